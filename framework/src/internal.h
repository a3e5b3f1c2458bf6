// Shared between the framework's sources: the application's private state and the
// functions its files call of each other.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "framework/app.h"

namespace lumenfold::framework {

struct MenuBinding;

// A function that GLib, GTK or WebKit call from C, made of `Body`: no exception may pass
// through their frames, where it would end the process. What the body could not do
// is dropped (an event a page then misses), and the C side hears `Otherwise` (for an
// event's handler, whether it dealt with the event). A body that holds a page's call
// answers it in words itself, or lets its responder go, which answers that the
// command ended without an answer.
template <auto Body, auto Otherwise = 0>
struct FromC;
template <typename R, typename... Args, R (*Body)(Args...), auto Otherwise>
struct FromC<Body, Otherwise> {
  static R call(Args... args) noexcept {
    try {
      return Body(args...);
    } catch (...) {
      if constexpr (std::is_pointer_v<R>) return nullptr;
      else if constexpr (!std::is_void_v<R>) return R(Otherwise);
    }
  }
};
// The same, as the GCallback of a signal.
template <auto Body, auto Otherwise = 0>
GCallback from_c() {
  return G_CALLBACK((&FromC<Body, Otherwise>::call));
}

// Large replies through shared memory (shared_replies.cpp).
inline constexpr std::size_t kSharedReplyMinBytes = 256 * 1024;
inline constexpr const char* kSharedReplyType = "application/x-lumenfold-shared-reply";
// Writes the web-process extension under the user's runtime directory; its folder,
// or empty when it could not be written.
std::string install_web_extension(const std::string& identifier);
// A sealed memory file holding the bytes, or -1.
int shared_memory_holding(const std::uint8_t* data, std::size_t size);
// Offers the memory file (taken) to the page of `view`; `done` runs later on the UI
// thread with the token the page keeps the bytes under, or with nothing when it did
// not take them, and must not throw. False when the offer could not be made (no view,
// or no memory for it): `done` never runs and the file is closed.
using SharedReplyDone = std::function<void(const std::optional<std::string>&)>;
bool offer_shared_reply(WebKitWebView* view, int fd, SharedReplyDone done) noexcept;

// Re-executes the program with the arguments it was started with: `executable`
// first (when not empty), then `fallback`. Returns only when neither could be run,
// with the programs tried and why each failed.
Result<void> restart_program(const std::string& executable, const std::string& fallback = "/proc/self/exe");

struct GdkEventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

struct WindowRecord {
  WindowOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::optional<Theme> theme;
  std::multiset<std::string> listened;  // event names the page listens to
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
  std::shared_ptr<MenuBinding> app_menu;  // keeps the installed menu's actions alive
  // Files of the last drop on a window that takes DOM drops: the only paths the
  // page may read back to build its File objects (see bridge.js).
  std::vector<std::string> dropped_paths;
  // The last mouse press on the page: a menu the page pops up later, from an IPC call
  // with no event of its own, needs it to take the pointer and open at it.
  std::unique_ptr<GdkEvent, GdkEventFree> last_press;
  // Counts the page's loads (and crashes of its web process): a channel belongs to
  // the page that created it.
  std::uint64_t page = 0;
  // When its web process last ended (monotonic microseconds): a second end within a
  // minute is not answered with another load.
  std::optional<std::int64_t> web_process_ended_at;
};

struct AppImpl {
  App* app = nullptr;
  Context ctx;
  InvokeHandler invoke;
  SetupHook setup;
  WindowEventHandler window_handler;
  RunEventHandler run_handler;

  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows;
  std::map<WebKitWebView*, std::string> view_labels;
  std::string origin;  // "lumenfold://localhost"
  // The web processes load the extension that takes large replies through shared
  // memory (shared_replies.cpp); without it every reply travels in the response body.
  bool shared_replies = false;

  GThreadPool* task_pool = nullptr;
  GThreadPool* blocking_pool = nullptr;
  GThreadPool* waiting_pool = nullptr;
  GThreadPool* window_pool = nullptr;  // the waiting tasks a window waits on
  std::thread::id ui_thread;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool restart_requested = false;
  bool exiting = false;
  std::atomic<std::uint64_t> event_ids{0};

  // The program's file as found at start-up: an installed update replaces it, and a
  // restart runs it (the running image may be the replaced, deleted file).
  std::string executable;
  // Held while an update is written; once the loop has ended no installation
  // starts, so the process never ends in the middle of one.
  std::mutex install_mutex;
  bool installs_closed = false;

  // Delayed work not yet run; dropped when the loop ends, and none is taken after.
  std::mutex timer_mutex;
  std::set<guint> timers;
  bool timers_closed = false;

  mutable std::mutex resource_mutex;
  std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> resources;
  std::uint32_t next_rid = 1;

  WindowRecord* find(const std::string& label);
  Result<WindowRecord*> require(const std::string& label);
  void deliver(WindowRecord& record, const std::string& script);
  void emit_event_now(const std::string* target, const std::string& event, const Json& payload);
  void request_close(const std::string& label);
  void destroy_window(const std::string& label);
  bool request_exit(std::optional<int> code);
  void on_window_gone(const std::string& label);
};

// Start-up, before any thread but this one runs and before WebKit starts: the web
// views' renderer for this machine (web_context.cpp).
void choose_renderer(bool automation);
// The web context all windows share, with the two schemes registered on it.
void create_web_context(AppImpl& impl);
// The application's scheme (the embedded pages) and "ipc" (the pages' commands) on
// the web context (schemes.cpp).
void register_schemes(AppImpl& impl);
// Lets WebDriver drive the windows and turns the command trace on (tests only;
// testing.cpp).
void allow_automation(AppImpl& impl);

// The desktop's colour scheme: read once at start-up and followed while no window
// has a theme of its own (colour_scheme.cpp).
void follow_desktop_colour_scheme(AppImpl& impl);
bool desktop_prefers_dark();
// WebKit follows GTK's process-wide preference for the pages' colour scheme.
void prefer_dark_pages(bool dark);

// The handlers of a window's signals find the window again by label: an earlier
// handler may have closed it.
struct SignalData {
  AppImpl* impl;
  std::string label;
};
// Connects `callback` to `signal` of `instance` with the window's SignalData.
void connect_for_window(AppImpl& impl, const std::string& label, gpointer instance, const char* signal,
                        GCallback callback);
// Closing, destruction, geometry, focus, page loads and presses (window_signals.cpp).
void connect_window_signals(AppImpl& impl, WindowRecord& record);
// Runs the window-event handler, if any, for the window.
void send_window_event(AppImpl& impl, const std::string& label, WindowEventKind kind);
// Keeps the view on the application's origin, without new windows, and its own
// context menu to editable text (navigation.cpp).
void guard_navigation(AppImpl& impl, WebKitWebView* view);
// Native path notifications or the DOM drops' watchers, as the window asks (drops.cpp).
void connect_drop_handlers(AppImpl& impl, WindowRecord& record);

// The window's and the web view's background (window.cpp).
void apply_window_background(GtkWidget* window, Rgba color);
// Raises the shown windows that are transient for `parent` above it, after it was
// shown or raised: without a window manager nothing else keeps them there (window.cpp).
void raise_transients_of(AppImpl& impl, GtkWidget* parent);
GdkRGBA to_gdk(Rgba color);

// Commands for tests ("test_…"), answered only when automation is on; false for
// any other name.
bool handle_test_command(AppImpl& impl, Invoke& call);
// The page side's commands for reading the files of the window's last DOM drop.
bool handle_dropped_files_command(AppImpl& impl, Invoke& call);
// The page side's command for reading an image on the clipboard when it pastes.
bool handle_clipboard_command(AppImpl& impl, Invoke& call);
// Plugin commands ("plugin:<name>|<command>"): answers the call.
void dispatch_plugin(AppImpl& impl, Invoke& call, const std::string& plugin, const std::string& command);
// The window-state plugin: restore before a window is first shown, save on exit.
void restore_window_state(AppImpl& impl, WindowRecord& record);
void save_window_states(AppImpl& impl);
// The page-side bridge script.
extern const char* const kBridgeScript;

std::string json_for_script(const Json& value);

}  // namespace lumenfold::framework
