// The program's entry: picks the MCP server or the desktop application.
#pragma once

#include "config/test_overrides.h"

namespace lumenfold {

// The desktop takes `overrides` (empty in the shipped program); the MCP server has none.
int run(int argc, char** argv, const TestOverrides& overrides);

}  // namespace lumenfold
