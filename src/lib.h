// The desktop application: its build-time context, command dispatcher, start-up
// hook and window and run events, on the framework layer.
#pragma once

#include <optional>
#include <string>

#include "framework/app.h"
#include "placement.h"
#include "common/result.h"

namespace lumenfold {

// The build-time context: identity, the main window, the page policy, the command
// access list and the embedded pages.
framework::Context generate_context();

// Sets up and runs the desktop application; returns its exit status (101 when it
// cannot be set up).
int run_desktop(int argc, char** argv);

// What run_desktop registers with the framework.
void app_setup(framework::App& app);
bool invoke_handler(framework::App& app, framework::Invoke& call);
void on_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);
void on_run_event(framework::App& app, framework::RunEvent& event);

// Window helpers; call them on the UI thread.

// Where a width x height window centred on a visible, non-minimized `main` goes;
// none when `main` is missing, hidden, minimized or cannot be measured.
std::optional<Point> center_on_main(framework::App& app, double width, double height);

// Brings an existing window forward, or builds it (page "{label}.html", minimum
// 380 x 300, not minimizable) centred on `main`, else on the screen.
Result<void> open_secondary_window(framework::App& app, const std::string& label, const std::string& title,
                                   double width, double height);

// Body of a detached thread: after 3 seconds, shows the window unless it is
// visible already or gone.
void show_window_after_delay(framework::App* app, std::string label);

}  // namespace lumenfold
