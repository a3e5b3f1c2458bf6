// The command dispatcher of the pages: every command name with its entry point.
#pragma once

#include "framework/app.h"

namespace lumenfold {

// Runs the command of the call at once or as a task; false for a name it does not know.
bool invoke_handler(framework::App& app, framework::Invoke& call) noexcept;

}  // namespace lumenfold
