// The desktop web-view application: windows addressed by label, commands from the
// pages, events, managed state, the start-up hook and window and run events, on
// GTK 3 + WebKitGTK. Every Window method and every App method not marked
// thread-safe must be called on the UI thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/args.h"
#include "framework/assets.h"
#include "framework/capability.h"
#include "framework/result.h"
#include "framework/updater.h"

namespace lumenfold::framework {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
enum class Theme { Light, Dark };

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct PhysicalSize {
  std::int64_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int64_t x = 0, y = 0;
};

// A monitor's area in logical pixels (physical divided by its scale factor).
struct MonitorArea {
  double x = 0, y = 0, width = 0, height = 0;
};

struct WindowOptions {
  std::string label;
  std::string url;  // a path of the embedded assets, with an optional query
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;  // left out of the taskbar and the pager
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool focus = true;
  // The label of the window this one stands over: transient for it, and kept above
  // it by the window manager or, without one, by the framework. Empty: none.
  std::string parent;
  std::optional<Rgba> background;
  // Files dragged onto the window reach the page as native path notifications
  // instead of DOM drops.
  bool native_file_drops = false;
};

// What the application is built from: identity, the configured windows, the page
// policy, the command access list and the embedded assets.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string app_scheme = "lumenfold";
  std::string config_dir;  // the application's configuration directory (may be empty)
  std::vector<WindowOptions> windows;
  std::string policy;  // content-security policy before the script hashes
  const AccessList* access = nullptr;
  const AssetSet* assets = nullptr;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 default window icon, may be empty
  UpdaterSettings updater;
  // The program's file, restarted after an update replaced it; empty: the running
  // executable's file as found at start-up.
  std::string executable_path;
  std::vector<std::string> window_state_denylist;
  bool automation = false;  // allow WebDriver to drive the windows (tests only)
  // Tests only: a JSON file whose "open", "save" and "message" members answer the
  // dialogs instead of the native ones; each request is appended to "<file>.requests".
  std::string dialog_answers;
  bool console_messages = false;  // the pages' console messages to standard output (tests only)
  bool dev_tools = false;
};

// The one answer of a page's call; callable from any thread, answers once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const Json& value) = 0;
  // `keep_alive` is held until the page has the bytes (a reply's room in the
  // program's memory account stays taken while the reply and its copies exist).
  virtual void resolve_bytes(Bytes bytes, std::shared_ptr<void> keep_alive) = 0;
  void resolve_bytes(Bytes bytes) { resolve_bytes(std::move(bytes), nullptr); }
  virtual void reject(const std::string& text) = 0;
  // An answer made ahead of the work that decides whether it goes (a file put in
  // place last), so that sending it needs no memory: prepare makes it (false when
  // there is no memory for it; one made before then stays), send_prepared sends the
  // last one made, or nothing when none was.
  virtual bool prepare(const Json& value) noexcept {
    try {
      prepared_ = value;
      return true;
    } catch (...) {
      return false;
    }
  }
  virtual void send_prepared() noexcept {
    try {
      if (prepared_) resolve(*prepared_);
    } catch (...) {
    }
  }

 private:
  std::optional<Json> prepared_;
};

struct Invoke {
  std::string command;
  CallArgs args;
  std::string label;  // the calling window
  std::shared_ptr<Responder> responder;
};

class App;

// A handle of a window; stays valid after the window is gone (calls then fail).
class Window {
 public:
  Window() = default;
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  bool exists() const;

  Result<void> show();
  Result<void> hide();
  Result<void> unminimize();
  Result<void> set_focus();
  // Runs the close request (refusable by the window-event handler and the page).
  Result<void> close();
  Result<void> destroy();
  Result<void> set_title(const std::string& title);
  Result<void> set_always_on_top(bool on);
  Result<void> set_background_color(Rgba color);
  Result<void> set_webview_background_color(Rgba color);
  Result<void> set_theme(std::optional<Theme> theme);
  Result<Theme> theme();
  Result<PhysicalSize> inner_size();
  Result<PhysicalSize> outer_size();
  Result<PhysicalPosition> outer_position();
  Result<PhysicalPosition> inner_position();
  Result<double> scale_factor();
  Result<bool> is_visible();
  Result<bool> is_minimized();
  Result<bool> is_focused();
  Result<void> set_size(LogicalSize size);
  Result<void> set_position(LogicalPosition position);
  Result<void> center();
  Result<void> start_dragging();
  Result<void> request_user_attention(bool on);
  // Sends an event to this window's page (any thread).
  void emit(const std::string& event, const Json& payload) const;

 private:
  App* app_ = nullptr;
  std::string label_;
};

// WebProcessEnded: the page's web process ended and the window loads its page again
// (or, when it ended twice within a minute, says so instead).
enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Blurred, WebProcessEnded };
struct WindowEvent {
  WindowEventKind kind;
  bool prevent = false;  // CloseRequested: keep the window
};

struct RunEvent {
  enum Kind { Ready, ExitRequested, Exit } kind;
  std::optional<int> code;  // ExitRequested: none when the last window closed
  bool prevent = false;     // ExitRequested: keep running
};

inline constexpr int kRestartExitCode = 2147483647;

// The answer to a command whose work no thread can take.
inline constexpr char kNoThreadText[] = "Couldn't start the command: the system would start no more threads.";

using InvokeHandler = std::function<bool(App&, Invoke&)>;
using SetupHook = std::function<void(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

struct AppImpl;

class App {
 public:
  explicit App(Context context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const;

  // Registration, before run().
  void set_invoke_handler(InvokeHandler handler);
  void set_setup(SetupHook hook);
  void on_window_event(WindowEventHandler handler);
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  // Managed state by type (thread-safe); null when never managed.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Initialises GTK and builds the configured windows; fails without a display.
  Result<void> build();
  // Runs the event loop; returns the exit code. Re-executes the program after
  // restart() and then never returns, unless the program could not be run again:
  // then the error says why.
  Result<int> run(RunEventHandler handler);

  std::optional<Window> get_window(const std::string& label);
  std::vector<Window> windows();
  Result<Window> create_window(const WindowOptions& options);
  // The display's monitors in its own order.
  std::vector<MonitorArea> monitors();

  // Thread-safe. Events go out in the order they are sent.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  void exit(int code);
  void restart();
  void run_on_ui_thread(std::function<void()> work);
  // Runs `work` on the UI thread after `delay_ms`, unless the loop has ended by then
  // (work handed over after it has ended is dropped). Any thread.
  void run_on_ui_thread_after(unsigned delay_ms, std::function<void()> work);
  // Runs `work` on the UI thread and waits for it (runs it at once on the UI thread);
  // what `work` throws is thrown here.
  void run_on_ui_thread_sync(const std::function<void()>& work);
  bool on_ui_thread() const;
  // Each hand-off to a pool answers whether a thread will take the work: false (the
  // work dropped unrun) when the system would start no thread and none is running to
  // take it, and the caller answers for it in words (kNoThreadText).
  // A task of the command runtime (thread pool); and a blocking job whose result
  // the caller waits for.
  [[nodiscard]] bool spawn_task(std::function<void()> work);
  [[nodiscard]] bool spawn_blocking(std::function<void()> work);
  // A task that may wait long for something other than the processor (such as
  // memory that another job holds), or run long: it runs on a pool of its own, so
  // that however many wait or run, the tasks and blocking jobs never queue behind
  // them. Each lane has a pool with a cap of its own (waiting_threads(lane)); the
  // tasks beyond it wait in its queue, in order, on no thread. The window's lane is
  // for what a window waits on, which never queues behind the long lane's tasks.
  enum class Lane : std::uint8_t { Window, Long };
  [[nodiscard]] bool spawn_waiting(std::function<void()> work, Lane lane = Lane::Long);
  static unsigned waiting_threads(Lane lane = Lane::Long);
  // From a task: runs `job` on the pool for blocking jobs and waits for it. Fails
  // with the exception's text when the job throws, and with kNoThreadText at once
  // when no thread can take it.
  Result<void> run_blocking(const std::function<void()>& job);

  // Resource ids shared with the pages (thread-safe). A resource is found only as
  // the type it was added as: a page that hands one kind's id to another kind's
  // command gets nothing.
  template <typename T>
  std::uint32_t add_resource(std::shared_ptr<T> value) {
    return add_typed_resource(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  std::shared_ptr<T> resource(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(typed_resource(rid, std::type_index(typeid(T))));
  }
  bool close_resource(std::uint32_t rid);

  // The configuration directory the framework keeps its files in.
  std::string config_dir() const;

  AppImpl& impl() { return *impl_; }

 private:
  std::uint32_t add_typed_resource(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> typed_resource(std::uint32_t rid, std::type_index type) const;

  std::unique_ptr<AppImpl> impl_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Runs `job` on the calling thread, as App::run_blocking runs it on the pool: fails
// (with the exception's text) only when the job throws.
Result<void> run_caught(const std::function<void()>& job);

}  // namespace lumenfold::framework
