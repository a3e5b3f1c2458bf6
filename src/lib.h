// The desktop application: its build-time context, command dispatcher, start-up
// hook and window and run events, on the framework layer.
#pragma once

#include "framework/app.h"

namespace lumenfold {

// The build-time context: identity, the main window, the page policy, the command
// access list and the embedded pages.
framework::Context generate_context();

// Sets up and runs the desktop application; returns its exit status (101 when it
// cannot be set up).
int run_desktop(int argc, char** argv);

}  // namespace lumenfold
