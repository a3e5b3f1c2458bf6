// The desktop library's bytes, carried inside the program (see shell/run.cpp).
// LUMENFOLD_DESKTOP_LIBRARY is the built library's path.
asm(".pushsection .rodata\n"
    ".balign 64\n"
    ".globl lumenfold_desktop_library\n"
    "lumenfold_desktop_library:\n"
    ".incbin \"" LUMENFOLD_DESKTOP_LIBRARY "\"\n"
    ".globl lumenfold_desktop_library_end\n"
    "lumenfold_desktop_library_end:\n"
    ".popsection\n");
