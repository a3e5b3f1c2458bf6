// The lumenfold executable: the shell's run picks the MCP server or the desktop. The
// shipped program takes no test overrides.
#include "shell/run.h"

int main(int argc, char** argv) { return lumenfold::run(argc, argv, lumenfold::TestOverrides{}); }
