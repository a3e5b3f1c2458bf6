// Window helpers of the shell; call them on the UI thread unless said otherwise.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "framework/app.h"
#include "shell/placement.h"

namespace lumenfold {

// Unminimize, show and focus; each failure is ignored and the next step still runs.
void bring_forward(framework::Window& window);

// A dialog-like window of fixed size, hidden until its page has laid itself out.
framework::WindowOptions fixed_window(std::string label, std::string url, std::string title, double width,
                                      double height);

// Centres the window on the main window, or on the screen when that is unknown.
void place_on_main(framework::App& app, framework::WindowOptions& options);

// Builds a window; the error is the framework's text.
Result<void> build_window(framework::App& app, const framework::WindowOptions& options);

// Where a width x height window centred on a visible, non-minimized `main` goes;
// none when `main` is missing, hidden, minimized or cannot be measured.
std::optional<Point> center_on_main(framework::App& app, double width, double height);

// Brings an existing window forward, or builds it (page "{label}.html", minimum
// 380 x 300, not minimizable) centred on `main`, else on the screen.
Result<void> open_secondary_window(framework::App& app, const std::string& label, const std::string& title,
                                   double width, double height);

// After 3 seconds on the UI thread, shows the window unless it is visible already
// or gone; nothing when the loop has ended by then. Any thread.
void show_window_after_delay(framework::App& app, std::string label);

// True for the first caller only: show_main_window and the delayed show of `main`
// each ask before showing it, so it is shown once. Any thread.
bool claim_main_window_show();

// After 3 seconds on the UI thread, shows `main` unless its page has asked for it
// already; nothing when the loop has ended by then. Any thread.
void show_main_window_after_delay(framework::App& app);

}  // namespace lumenfold
