// The program's entry: picks the MCP server or the desktop application.
#pragma once

namespace lumenfold {
int run(int argc, char** argv);
}
