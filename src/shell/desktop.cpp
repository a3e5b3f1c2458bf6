// Desktop start-up and events: the build-time context handed to the framework, the
// start-up hook, the window and run events, and run_desktop.
#include "shell/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "config/config.h"
#include "config/test_overrides.h"
#include "framework/engine_room.h"
#include "mcp/mcp_log_watch.h"
#include "pipeline/parallel_pool.h"
#include "shell/access_list.h"
#include "shell/app_state.h"
#include "shell/lib.h"
#include "shell/updates.h"
#include "shell/windows.h"
#include "support/support.h"
#include "ui_assets.h"

namespace lumenfold {

namespace fw = framework;

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'";

constexpr fw::Rgba kDarkBackground{24, 24, 27, 255};
constexpr fw::Rgba kLightBackground{236, 236, 236, 255};

// The command-line arguments after the program name, as the system gave them.
std::vector<std::string> startup_arguments;

// A thread the start-up cannot do without; failing to start one ends set-up. What
// its body lets out stops it, in words, never the program.
void start_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)]() noexcept {
      try {
        body();
      } catch (...) {
        std::fprintf(stderr, "%s: a thread of its own stopped: it failed unexpectedly\n", kProductName);
      }
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "failed to start a thread of %s: %s\n", kProductName, error.what());
    std::fflush(stderr);
    _exit(101);
  }
}

std::shared_ptr<AppState> app_state(fw::App& app) { return app.state<AppState>(); }

// Runs `work` on a thread with an 8 MiB stack and waits for it.
template <typename Work>
bool run_with_large_stack(Work& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto entry = [](void* data) -> void* {
    try {
      (*static_cast<Work*>(data))();
    } catch (...) {
      // Reported by the caller: no context came back.
    }
    return nullptr;
  };
  bool started = pthread_create(&thread, &attr, entry, &work) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

// While an update waits for installation on quit, quitting waits for the main page
// to install it. A page that is gone or hung never answers, so after this long the
// application quits anyway and leaves the update uninstalled.
constexpr unsigned kUpdateInstallWaitMs = 10000;

void quit_without_update_after_wait(fw::App& app) {
  auto state = app_state(app);
  if (!state || state->update_install_wait.exchange(true)) return;
  fw::App* handle = &app;
  app.run_on_ui_thread_after(kUpdateInstallWaitMs, [handle, state] {
    state->update_install_wait = false;
    if (!state->update_ready.exchange(false)) return;
    std::fprintf(stderr, "%s: the main window did not install the downloaded update; quitting without it\n",
                 kProductName);
    handle->exit(0);
  });
}

// The test program's own command besides the pages' (automation on): what the engine
// the desktop runs on reads, which is the program's.
bool invoke_with_test_commands(fw::App& app, fw::Invoke& call) {
  if (call.command != "test_engine") return invoke_handler(app, call);
  call.responder->resolve(Json{{"poolWorkers", parallel_pool_started()}});
  return true;
}

}  // namespace

// ---- Start-up hook, window and run events -------------------------------------------------

void app_setup(fw::App& app) {
  fw::App* handle = &app;
  start_detached([handle] {
    mcp_activity_watcher([handle](const Json& batch) { handle->emit("mcp-activity", batch); });
  });

  if (auto window = app.get_window("main")) {
    auto theme = window->theme();
    const fw::Rgba color = theme && *theme == fw::Theme::Dark ? kDarkBackground : kLightBackground;
    if (window->set_background_color(color)) (void)window->set_webview_background_color(color);
    show_main_window_after_delay(app);
  }

  if (auto file = find_startup_file(startup_arguments)) store_pending_open(*app_state(app), std::move(*file));
}

void on_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event) {
  if (window.label() != "main") return;
  if (event.kind == fw::WindowEventKind::CloseRequested) {
    if (!app_state(app)->update_ready.load()) return;
    event.prevent = true;
    app.emit_to("main", "install-update-on-quit", nullptr);
    quit_without_update_after_wait(app);
  } else if (event.kind == fw::WindowEventKind::WebProcessEnded) {
    app_state(app)->page_restored = true;
    reopen_opened_file(*app_state(app));
  } else if (event.kind == fw::WindowEventKind::Destroyed) {
    for (fw::Window& other : app.windows())
      if (other.label() != "main") (void)other.destroy();
  }
}

void on_run_event(fw::App& app, fw::RunEvent& event) {
  if (event.kind != fw::RunEvent::ExitRequested) return;
  if (!app_state(app)->update_ready.load()) return;
  if (!app.get_window("main")) return;
  if (event.code != fw::kRestartExitCode) event.prevent = true;
  app.emit_to("main", "install-update-on-quit", nullptr);
  if (event.prevent) quit_without_update_after_wait(app);
}

// ---- Context and start-up ------------------------------------------------------------------

fw::Context generate_context(const TestOverrides& overrides) {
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
  main.background = kLightBackground;
  main.native_file_drops = true;
  context.windows.push_back(main);
  context.policy = kPolicy;
  context.access = &app_access_list();
  context.assets = &ui_assets();
  context.window_state_denylist = {"filename-tokens", "setup"};
  if (auto dir = app_config_dir()) context.config_dir = dir->string();
  context.automation = overrides.automation;
  context.dialog_answers = overrides.dialog_answers;
  context.console_messages = overrides.console_messages;
  context.updater = update_settings(overrides);
#ifndef NDEBUG
  context.dev_tools = true;
#endif
  return context;
}

int run_desktop(int argc, char** argv, const TestOverrides& overrides) {
  startup_arguments.assign(argv + std::min(argc, 1), argv + argc);
  // Before anything of the web engine or GTK runs: under these limits they would end
  // the process from inside, with no word.
  if (auto refused = fw::web_engine_refusal(kProductName, "lumenfold --mcp")) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    fw::show_start_refusal(kProductName, *refused);
    return 1;
  }

  std::optional<fw::Context> context;
  auto build_context = [&] { context = generate_context(overrides); };
  if (!run_with_large_stack(build_context) || !context) {
    std::fprintf(stderr, "%s could not prepare its windows and pages\n", kProductName);
    return 101;
  }

  fw::App app(std::move(*context));
  app.manage(std::make_shared<AppState>());
  app.manage(std::make_shared<SupportState>());
  app.manage(std::make_shared<TestOverrides>(overrides));
  app.set_setup(app_setup);
  app.set_invoke_handler(overrides.automation ? invoke_with_test_commands : invoke_handler);
  app.on_window_event(on_window_event);
  if (auto built = app.build(); !built) {
    std::fprintf(stderr, "error while building %s: %s\n", kProductName, built.error().c_str());
    return 101;
  }
  auto code = app.run(on_run_event);
  if (!code) std::fprintf(stderr, "%s: %s\n", kProductName, code.error().c_str());
  // The loop has ended: end the process here. Tasks, blocking jobs and detached
  // threads may still hold the application, so nothing is torn down under them.
  std::fflush(nullptr);
  _exit(code ? *code : 101);
}

}  // namespace lumenfold
