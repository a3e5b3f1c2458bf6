// The desktop application: its build-time context, the start-up hook, the window
// and run events, and run_desktop, on the framework layer.
#pragma once

#include "config/test_overrides.h"
#include "framework/app.h"

namespace lumenfold {

// The build-time context: identity, the main window, the page policy, the command
// access list and the embedded pages; automation, the update feed and the dialogs
// as `overrides` has them.
framework::Context generate_context(const TestOverrides& overrides);

// Sets up and runs the desktop application; returns its exit status (101 when it
// cannot be set up). The overrides are managed state for the commands' requests.
int run_desktop(int argc, char** argv, const TestOverrides& overrides);

// What run_desktop registers with the framework besides the command dispatcher.
void app_setup(framework::App& app);
void on_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);
void on_run_event(framework::App& app, framework::RunEvent& event);

}  // namespace lumenfold
