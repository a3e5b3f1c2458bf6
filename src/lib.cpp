/*
 * Builds the desktop application's context, runs its event loop and decides when the main window
 * first appears. run_desktop makes the context on a large-stack thread, registers the command
 * handler and the setup hook, then builds and runs the application. The main window starts hidden:
 * its page asks for it with show_main_window, and a detached timer shows it after three seconds if
 * no such call came. The two share one atomic flag, so only the first of them acts.
 */
#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "config.h"
#include "ui_assets.h"

namespace lumenfold {

namespace fw = framework;
using Json = nlohmann::ordered_json;

namespace {

// Kinds of content without a directive of their own, such as fonts, fall back to default-src and
// load from the program itself only.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'";

std::atomic<bool> main_window_shown{false};

bool automation_requested() {
  const char* value = std::getenv("LUMENFOLD_AUTOMATION");
  return value && std::strcmp(value, "1") == 0;
}

bool invoke_handler(fw::App& app, fw::Invoke& call) {
  const std::string& name = call.command;
  if (name == "show_main_window") {
    // The label is tested before the exchange, so a call from another window does not use up the
    // flag. The command resolves either way, also when repeated.
    if (call.label == "main" && !main_window_shown.exchange(true)) {
      if (auto window = app.get_window("main")) {
        (void)window->show();
        (void)window->set_focus();
      }
    }
    call.responder->resolve(nullptr);
    return true;
  }
  if (name == "main_window_hidden") {
    call.responder->resolve(nullptr);
    return true;
  }
  if (name == "app_info") {
    call.responder->resolve(to_json(app_info()));
    return true;
  }
  return false;
}

void show_main_after_delay(fw::App* app) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (main_window_shown.exchange(true)) return;
  // Window calls are handed to the UI thread. The raw pointer must still be valid by then; after
  // the loop run_desktop leaves through _exit without destroying the App.
  app->run_on_ui_thread([app] {
    if (auto window = app->get_window("main")) (void)window->show();
  });
}

void app_setup(fw::App& app) {
  if (auto window = app.get_window("main")) {
    auto theme = window->theme();
    // An unreadable theme gets the light colour, which matches the background set in
    // generate_context.
    fw::Rgba color = theme && *theme == fw::Theme::Dark ? fw::Rgba{24, 24, 27, 255} : fw::Rgba{236, 236, 236, 255};
    if (window->set_background_color(color)) (void)window->set_webview_background_color(color);
    std::thread(show_main_after_delay, &app).detach();
  }
}

// Runs `work` on a thread with an 8 MiB stack and waits for it.
template <typename Work>
bool run_with_large_stack(Work& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer pthread_create takes. work
  // travels by address, which holds because the caller joins before returning.
  auto entry = [](void* data) -> void* {
    (*static_cast<Work*>(data))();
    return nullptr;
  };
  bool started = pthread_create(&thread, &attr, entry, &work) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace

fw::Context generate_context() {
  fw::Context context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = kIdentifier;
  fw::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.size = {1180, 780};
  main.min_size = fw::LogicalSize{480, 400};
  main.visible = false;
  main.background = fw::Rgba{236, 236, 236, 255};
  main.native_file_drops = true;
  context.windows.push_back(main);
  context.policy = kPolicy;
  context.access = &fw::app_access_list();
  context.assets = &ui_assets();
  context.updater_user_agent = fmt::format("{}/{} ({}; {}) updater", kProductName, kVersion, "Linux", architecture_name());
  context.window_state_denylist = {"filename-tokens", "setup"};
  if (auto dir = app_config_dir()) context.config_dir = dir->string();
  context.automation = automation_requested();
#ifndef NDEBUG
  context.dev_tools = true;
#endif
  return context;
}

int run_desktop(int, char**) {
  std::optional<fw::Context> context;
  auto build_context = [&] { context = generate_context(); };
  if (!run_with_large_stack(build_context) || !context) return 101;

  fw::App app(std::move(*context));
  app.set_invoke_handler(invoke_handler);
  app.set_setup(app_setup);
  if (auto built = app.build(); !built) {
    std::fprintf(stderr, "error while building %s: %s\n", kProductName, built.error().c_str());
    return 101;
  }
  int code = app.run([](fw::App&, fw::RunEvent&) {});
  // The loop has ended: end the process here. Tasks, blocking jobs and detached
  // threads may still hold the application, so nothing is torn down under them.
  std::fflush(nullptr);
  // _exit runs neither destructors nor atexit handlers and flushes no stdio buffers, hence the
  // fflush before it.
  _exit(code);
}

}  // namespace lumenfold
