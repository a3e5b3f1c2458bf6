# Writes INPUT as a C++ string constant into OUTPUT.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "namespace lumenfold::framework {\nextern const char* const kBridgeScript;\nconst char* const kBridgeScript = R\"LFBRIDGE(${text})LFBRIDGE\";\n}\n")
