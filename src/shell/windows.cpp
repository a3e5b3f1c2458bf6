// The window helpers of the shell: bringing windows forward, building fixed and
// secondary windows centred on the main window, and the delayed shows.
#include "shell/windows.h"

#include <atomic>

#include "shell/placement.h"

namespace lumenfold {

namespace fw = framework;

namespace {

// Set by whichever of show_main_window and the delayed show shows `main` first.
std::atomic<bool> main_window_shown{false};

// How long a hidden window waits for its page to show it before it is shown anyway.
constexpr unsigned kFallbackShowMs = 3000;

}  // namespace

bool claim_main_window_show() { return !main_window_shown.exchange(true); }

void bring_forward(fw::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

fw::WindowOptions fixed_window(std::string label, std::string url, std::string title, double width, double height) {
  fw::WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(url);
  options.title = std::move(title);
  options.size = {width, height};
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.visible = false;
  return options;
}

void place_on_main(fw::App& app, fw::WindowOptions& options) {
  if (auto position = center_on_main(app, options.size.width, options.size.height))
    options.position = fw::LogicalPosition{position->first, position->second};
  else
    options.center = true;
}

Result<void> build_window(fw::App& app, const fw::WindowOptions& options) {
  auto built = app.create_window(options);
  if (!built) return fail(built.error());
  return {};
}

std::optional<Point> center_on_main(fw::App& app, double width, double height) {
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  auto visible = main->is_visible();
  if (!visible || !*visible) return std::nullopt;
  auto minimized = main->is_minimized();
  if (!minimized || *minimized) return std::nullopt;
  auto scale = main->scale_factor();
  if (!scale || *scale <= 0) return std::nullopt;
  auto position = main->outer_position();
  if (!position) return std::nullopt;
  auto size = main->outer_size();
  if (!size) return std::nullopt;
  const double s = *scale;
  const Area frame{double(position->x) / s, double(position->y) / s, double(size->width) / s, double(size->height) / s};
  return center_on(frame, width, height);
}

Result<void> open_secondary_window(fw::App& app, const std::string& label, const std::string& title, double width,
                                   double height) {
  if (auto window = app.get_window(label)) {
    bring_forward(*window);
    return {};
  }
  fw::WindowOptions options;
  options.label = label;
  options.url = label + ".html";
  options.title = title;
  options.size = {width, height};
  options.min_size = fw::LogicalSize{380, 300};
  options.minimizable = false;
  place_on_main(app, options);
  return build_window(app, options);
}

// The shows are timers of the application's loop, not threads of their own: a quit
// before they fire ends them with the loop, so none reaches the application after.
void show_window_after_delay(fw::App& app, std::string label) {
  fw::App* handle = &app;
  app.run_on_ui_thread_after(kFallbackShowMs, [handle, label = std::move(label)] {
    auto window = handle->get_window(label);
    if (!window) return;
    auto visible = window->is_visible();
    if (!visible || *visible) return;
    (void)window->show();
  });
}

void show_main_window_after_delay(fw::App& app) {
  fw::App* handle = &app;
  app.run_on_ui_thread_after(kFallbackShowMs, [handle] {
    if (!claim_main_window_show()) return;
    if (auto window = handle->get_window("main")) (void)window->show();
  });
}

}  // namespace lumenfold
