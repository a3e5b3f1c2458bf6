# Writes the bytes of INPUT into OUTPUT as the C++ array NAME (and NAME##Size).
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "#include <cstddef>\nnamespace lumenfold::framework {\n"
  "extern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n"
  "const unsigned char ${NAME}[] = {${bytes}};\nconst std::size_t ${NAME}Size = sizeof(${NAME});\n}\n")
