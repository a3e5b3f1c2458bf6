// The program's entry: picks the MCP server or the desktop application.
#pragma once

#include "config/test_overrides.h"

namespace lumenfold {

// The desktop takes `overrides` (empty in the shipped program); the MCP server has none.
int run(int argc, char** argv, const TestOverrides& overrides);

// The desktop library's one exported function, named kDesktopEntry: run_desktop.
using DesktopEntry = int(int argc, char** argv, const TestOverrides* overrides);
inline constexpr const char* kDesktopEntry = "lumenfold_desktop_main";

}  // namespace lumenfold
