#include <fmt/format.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <optional>

#include "framework/trace.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

// ---- threads -------------------------------------------------------------

void run_pool_job(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
}

gboolean run_idle(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- rendering -------------------------------------------------------------

// WebKit composites with the GPU through a DRM render node. Without one, its
// DMA-BUF renderer falls back to a software GL compositor that redraws and copies the
// whole window on every frame while anything on the page animates: about one
// processor core for the status bar's spinner, taken from the image work the spinner
// waits for. Its other renderer updates only what changed. (The hardware
// acceleration policy "never" does that too.) WebDriver's screenshots wait for a
// frame, which these renderers draw only when something changes, so runs for tests
// keep the composited one; the page benchmark asks for the other itself.
bool has_gpu_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

// Before any thread but this one runs and before WebKit starts; a value the user set
// is kept.
void choose_renderer(bool automation) {
  if (!automation && !has_gpu_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

// ---- replies on the ipc scheme ---------------------------------------------

// Hands a buffer to GLib without copying it.
template <typename Buffer>
GBytes* bytes_taking(Buffer buffer) {
  auto* heap = new Buffer(std::move(buffer));
  return g_bytes_new_with_free_func(heap->data(), heap->size(),
                                    [](gpointer p) { delete static_cast<Buffer*>(p); }, heap);
}

// Answers the request; takes `bytes`.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type,
                    std::string_view origin, GBytes* bytes, const std::string* policy = nullptr) {
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  if (!origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(origin).c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type,
                    std::string_view origin, const void* data, std::size_t size,
                    const std::string* policy = nullptr) {
  finish_request(request, status, content_type, origin, g_bytes_new(data, size), policy);
}

class SchemeResponder final : public Responder {
 public:
  SchemeResponder(AppImpl* impl, WebKitURISchemeRequest* request, std::string origin, std::string command)
      : impl_(impl),
        request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        origin_(std::move(origin)),
        command_(std::move(command)) {}
  ~SchemeResponder() override {
    if (!answered_.exchange(true)) send(400, "text/plain", bytes_taking(std::string("the command ended without an answer")));
    else if (request_) release();
  }
  void resolve(const Json& value) override {
    if (answered_.exchange(true)) return;
    trace("answer " + command_);
    send(200, "application/json", bytes_taking(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  void resolve_bytes(Bytes bytes) override {
    if (answered_.exchange(true)) return;
    trace(fmt::format("answer {} {} bytes", command_, bytes.size()));
    if (impl_->shared_replies && bytes.size() >= kSharedReplyMinBytes) {
      const int fd = shared_memory_holding(bytes.data(), bytes.size());
      trace("shared memory written " + command_);
      if (fd >= 0) {
        send_shared(fd, bytes_taking(std::move(bytes)));
        return;
      }
    }
    send(200, "application/octet-stream", bytes_taking(std::move(bytes)));
  }
  void resolve_json_text(std::string json) override {
    if (answered_.exchange(true)) return;
    trace("answer " + command_);
    send(200, "application/json", bytes_taking(std::move(json)));
  }
  void reject(const std::string& text) override {
    if (answered_.exchange(true)) return;
    trace("reject " + command_);
    send(400, "text/plain; charset=utf-8", bytes_taking(text));
  }

 private:
  void send(guint status, const char* type, GBytes* body) {
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    std::string origin = origin_;
    std::string content_type = type;
    impl_->app->run_on_ui_thread([request, status, content_type, origin, body, command = command_] {
      finish_request(request, status, content_type.c_str(), origin, body);
      g_object_unref(request);
      trace("finished " + command);
    });
  }
  // The page gets the bytes from the web-process extension and the response names
  // them by token; when the page does not take them, they go in the body after all.
  void send_shared(int fd, GBytes* body) {
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    std::string origin = origin_;
    impl_->app->run_on_ui_thread([request, origin, fd, body, command = command_] {
      trace("offered " + command);
      offer_shared_reply(webkit_uri_scheme_request_get_web_view(request), fd,
                         [request, origin, body, command](std::optional<std::string> token) {
                           trace((token ? "taken by the page " : "refused by the page ") + command);
                           if (token) {
                             finish_request(request, 200, kSharedReplyType, origin, bytes_taking(std::move(*token)));
                             g_bytes_unref(body);
                           } else {
                             finish_request(request, 200, "application/octet-stream", origin, body);
                           }
                           g_object_unref(request);
                           trace("finished " + command);
                         });
    });
  }
  void release() {
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    impl_->app->run_on_ui_thread([request] { g_object_unref(request); });
  }
  AppImpl* impl_;
  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);

  auto known = impl->view_labels.find(view);
  if (known == impl->view_labels.end() || origin != impl->origin) {
    static const char kText[] = "the call does not come from a page of this application";
    finish_request(request, 403, "text/plain", impl->origin, kText, sizeof kText - 1);
    return;
  }
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish_request(request, 204, "text/plain", impl->origin, "", 0);
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0) {
    static const char kText[] = "commands are sent with POST";
    finish_request(request, 405, "text/plain", impl->origin, kText, sizeof kText - 1);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  bool local = uri && std::string_view(uri).rfind(impl->origin + "/", 0) == 0;

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  if (!command.empty() && command[0] == '/') command.erase(0, 1);

  trace("received " + command);
  Invoke call;
  call.command = command;
  call.label = known->second;
  call.responder = std::make_shared<SchemeResponder>(impl, request, impl->origin, command);
  std::string body = read_body(request);
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  if (type && std::strcmp(type, "application/octet-stream") == 0) {
    call.args.raw_bytes = true;
  } else {
    // Read and checked here, on the UI thread, before the call is copied into a task.
    auto args = read_call_body(body);
    if (!args) {
      call.responder->reject(args.error());
      return;
    }
    call.args = std::move(*args);
  }

  if (command.rfind("plugin:", 0) == 0) {
    std::size_t bar = command.find('|');
    std::string plugin = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string name = bar == std::string::npos ? "" : command.substr(bar + 1);
    if (!plugin_call_allowed(*impl->ctx.access, command, call.label, local)) {
      std::string permission = name;
      std::replace(permission.begin(), permission.end(), '_', '-');
      call.responder->reject(fmt::format("{}.{} not allowed. Permissions associated with this command: {}:allow-{}",
                                         plugin, name, plugin, permission));
      return;
    }
    dispatch_plugin(*impl, call, plugin, name);
    return;
  }
  bool handled = (local && handle_dropped_files_command(*impl, call)) ||
                 (local && handle_clipboard_command(*impl, call)) ||
                 (impl->ctx.automation && handle_test_command(*impl, call)) ||
                 (impl->invoke && impl->invoke(*impl->app, call));
  if (!handled) call.responder->reject(fmt::format("Command {} not found", command));
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  if (std::size_t query = path.find('?'); query != std::string::npos) path.resize(query);
  auto bytes = impl->ctx.assets ? asset_bytes(*impl->ctx.assets, path) : std::nullopt;
  if (!bytes) {
    static const char kText[] = "Not Found";
    finish_request(request, 404, "text/plain", "", kText, sizeof kText - 1);
    return;
  }
  std::string type(mime_type_for(path));
  if (is_page_path(path)) {
    std::string policy = page_policy(impl->ctx.policy, page_script_hashes(*impl->ctx.assets, path));
    finish_request(request, 200, (type + "; charset=utf-8").c_str(), "", bytes->data(), bytes->size(), &policy);
  } else {
    finish_request(request, 200, type.c_str(), "", bytes->data(), bytes->size());
  }
}

// ---- navigation ------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || std::string_view(uri).rfind(impl->origin + "/", 0) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The web view's own menu: everywhere with the developer tools; otherwise only in
// editable text (cut, copy, paste and spelling), never on the page itself.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  if (static_cast<AppImpl*>(data)->ctx.dev_tools) return FALSE;
  return hit && webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

// ---- window signals ----------------------------------------------------------

struct SignalData {
  AppImpl* impl;
  std::string label;
};

void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  sd->impl->request_close(sd->label);
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  sd->impl->request_close(sd->label);
}

// A new page (or none, after its web process ended) no longer knows the old page's
// channels.
void next_page(gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (WindowRecord* record = sd->impl->find(sd->label)) ++record->page;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) next_page(data);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) { next_page(data); }

void on_destroy(GtkWidget*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  sd->impl->on_window_gone(sd->label);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (WindowRecord* record = sd->impl->find(sd->label)) {
    record->last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  }
  return FALSE;
}

void send_window_event(AppImpl& impl, const std::string& label, WindowEventKind kind) {
  if (!impl.window_handler) return;
  Window window(impl.app, label);
  WindowEvent event{kind, false};
  impl.window_handler(*impl.app, window, event);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  WindowRecord* record = sd->impl->find(sd->label);
  if (!record) return FALSE;
  int scale = gtk_widget_get_scale_factor(widget);
  bool moved = event->x != record->last_x || event->y != record->last_y;
  bool resized = event->width != record->last_w || event->height != record->last_h;
  record->last_x = event->x;
  record->last_y = event->y;
  record->last_w = event->width;
  record->last_h = event->height;
  // The handlers may close the window; nothing below touches `record`.
  std::string label = sd->label;
  AppImpl* impl = sd->impl;
  if (moved) {
    send_window_event(*impl, label, WindowEventKind::Moved);
    impl->emit_event_now(&label, "lumenfold://move", Json{{"x", event->x * scale}, {"y", event->y * scale}});
  }
  if (resized) {
    send_window_event(*impl, label, WindowEventKind::Resized);
    impl->emit_event_now(&label, "lumenfold://resize",
                         Json{{"width", event->width * scale}, {"height", event->height * scale}});
  }
  return FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  bool in = event->in;
  send_window_event(*sd->impl, sd->label, in ? WindowEventKind::Focused : WindowEventKind::Blurred);
  std::string label = sd->label;
  sd->impl->emit_event_now(&label, in ? "lumenfold://focus" : "lumenfold://blur", nullptr);
  return FALSE;
}

// ---- native file drops (windows that ask for path notifications) -------------

Json drop_position(GtkWidget* widget, int x, int y) {
  int scale = gtk_widget_get_scale_factor(widget);
  return Json{{"x", x * scale}, {"y", y * scale}};
}

// The local files named by a drag's URI list (other URIs are left out).
std::vector<std::string> file_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  return paths;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  bool entering = !g_object_get_data(G_OBJECT(widget), "lf-drag-inside");
  g_object_set_data(G_OBJECT(widget), "lf-drag-inside", GINT_TO_POINTER(1));
  Json payload{{"type", entering ? "enter" : "over"}, {"position", drop_position(widget, x, y)}};
  if (entering) payload["paths"] = Json::array();
  sd->impl->emit_event_now(&sd->label, "lumenfold://drag-drop", payload);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends drag-leave right before drag-drop too; the page hears "leave" only when
// no drop follows in the same turn of the loop.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!g_object_get_data(G_OBJECT(widget), "lf-drag-inside")) return;
  g_object_set_data(G_OBJECT(widget), "lf-drag-inside", nullptr);
  g_object_set_data(G_OBJECT(widget), "lf-leave-pending", GINT_TO_POINTER(1));
  struct Pending {
    AppImpl* impl;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        auto* pending = static_cast<Pending*>(p);
        WindowRecord* record = pending->impl->find(pending->label);
        if (record && g_object_get_data(G_OBJECT(record->view), "lf-leave-pending")) {
          g_object_set_data(G_OBJECT(record->view), "lf-leave-pending", nullptr);
          pending->impl->emit_event_now(&pending->label, "lumenfold://drag-drop", Json{{"type", "leave"}});
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{sd->impl, sd->label}, [](gpointer p) { delete static_cast<Pending*>(p); });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  g_object_set_data(G_OBJECT(widget), "lf-leave-pending", nullptr);
  g_object_set_data(G_OBJECT(widget), "lf-drop-x", GINT_TO_POINTER(x));
  g_object_set_data(G_OBJECT(widget), "lf-drop-y", GINT_TO_POINTER(y));
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  g_object_set_data(G_OBJECT(widget), "lf-drag-inside", nullptr);
  Json paths = file_paths(selection);
  int x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "lf-drop-x"));
  int y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "lf-drop-y"));
  sd->impl->emit_event_now(&sd->label, "lumenfold://drag-drop",
                           Json{{"type", "drop"}, {"paths", paths}, {"position", drop_position(widget, x, y)}});
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

// ---- DOM file drops (every other window) --------------------------------------
// WebKitGTK hands a page the dropped files' URI list but no File objects. These
// handlers only watch the web view's own drag handling (they never stop it): they
// note which local files the drop carried, so that the page side can build the File
// objects from exactly those files.

using PathList = std::vector<std::string>;

void remember_drop(AppImpl& impl, const std::string& label, const PathList* paths) {
  if (WindowRecord* record = impl.find(label)) record->dropped_paths = paths ? *paths : PathList{};
}

// Kept on the drag itself, so that nothing outlives the drag or leaks into the next.
void on_dom_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                      gpointer data) {
  if (gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list")) return;
  auto* paths = new PathList(file_paths(selection));
  g_object_set_data_full(G_OBJECT(context), "lf-drag-paths", paths,
                         [](gpointer p) { delete static_cast<PathList*>(p); });
  // The data may also arrive only after the drop.
  if (g_object_get_data(G_OBJECT(context), "lf-dropped")) {
    auto* sd = static_cast<SignalData*>(data);
    remember_drop(*sd->impl, sd->label, paths);
  }
}

gboolean on_dom_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  g_object_set_data(G_OBJECT(context), "lf-dropped", GINT_TO_POINTER(1));
  remember_drop(*sd->impl, sd->label, static_cast<PathList*>(g_object_get_data(G_OBJECT(context), "lf-drag-paths")));
  return FALSE;
}

// ---- automation (tests only) ------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  if (WindowRecord* record = impl->find("main")) return record->view;
  if (!impl->windows.empty()) return impl->windows.begin()->second->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->ctx.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(impl->ctx.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

void apply_window_background(GtkWidget* window, Rgba color) {
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), "lf-bg-provider"));
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(window), "lf-bg-provider", provider, g_object_unref);
  }
  std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", color.r, color.g,
                                color.b, color.a / 255.0);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

bool system_prefers_dark() {
  // The desktop's colour scheme through the settings portal; then GTK's own hints.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 300, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
      }
      bool dark = value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
      return dark;
    }
  }
  if (const char* theme = g_getenv("GTK_THEME"); theme && std::strstr(theme, ":dark")) return true;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  bool dark = name && g_str_has_suffix(name, "-dark");
  g_free(name);
  return dark;
}

std::optional<bool>& cached_system_dark() {
  static std::optional<bool> value;
  return value;
}

// Follows the desktop's colour scheme while no window has a theme of its own.
void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::strcmp(space, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    cached_system_dark() = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
    bool explicit_theme = false;
    for (const auto& [label, record] : impl->windows) explicit_theme = explicit_theme || record->theme.has_value();
    if (!explicit_theme) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *cached_system_dark(), nullptr);
    }
  }
  if (value) g_variant_unref(value);
}

void follow_desktop_colour_scheme(AppImpl& impl) {
  cached_system_dark() = system_prefers_dark();
  if (*cached_system_dark()) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                       "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting, &impl, nullptr);
    // The subscription lives as long as the process; keep the connection with it.
  }
}

}  // namespace

std::string json_for_script(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 end a line in older script parsers; escape them.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- AppImpl ------------------------------------------------------------------

WindowRecord* AppImpl::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<WindowRecord*> AppImpl::require(const std::string& label) {
  if (WindowRecord* record = find(label)) return record;
  return fail(fmt::format("window not found: {}", label));
}

void AppImpl::deliver(WindowRecord& record, const std::string& script) {
  webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void AppImpl::emit_event_now(const std::string* target, const std::string& event, const Json& payload) {
  emit_event_text_now(target, event, json_for_script(payload));
}

void AppImpl::emit_event_text_now(const std::string* target, const std::string& event,
                                  const std::string& payload_json) {
  // The payload text is spliced in as it is, so the page parses exactly those bytes.
  std::string script = "window.__LUMENFOLD_INTERNALS__&&window.__LUMENFOLD_INTERNALS__.event({\"event\":" +
                       json_for_script(event) + ",\"id\":" + std::to_string(++event_ids) +
                       ",\"payload\":JSON.parse(" + json_for_script(payload_json) + ")})";
  if (target) {
    if (WindowRecord* record = find(*target)) deliver(*record, script);
    return;
  }
  for (auto& [label, record] : windows) deliver(*record, script);
}

void AppImpl::request_close(const std::string& label) {
  if (!find(label)) return;
  if (window_handler) {
    Window window(app, label);
    WindowEvent event{WindowEventKind::CloseRequested, false};
    window_handler(*app, window, event);
    if (event.prevent) return;
  }
  // The handler may have closed windows itself: look the window up again.
  WindowRecord* record = find(label);
  if (!record) return;
  if (record->listened.count("lumenfold://close-requested")) {
    // The page decides: it destroys the window unless its handler prevents it.
    emit_event_now(&label, "lumenfold://close-requested", nullptr);
    return;
  }
  destroy_window(label);
}

void AppImpl::destroy_window(const std::string& label) {
  if (WindowRecord* record = find(label)) {
    save_window_states(*this);  // while the window is still visible
    gtk_widget_destroy(record->window);
  }
}

void AppImpl::on_window_gone(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  view_labels.erase(it->second->view);
  windows.erase(it);
  send_window_event(*this, label, WindowEventKind::Destroyed);
  if (windows.empty() && !exiting) request_exit(std::nullopt);
}

bool AppImpl::request_exit(std::optional<int> code) {
  if (exiting) return true;
  if (run_handler) {
    RunEvent event{RunEvent::ExitRequested, code, false};
    run_handler(*app, event);
    if (event.prevent && !windows.empty()) return false;
  }
  exiting = true;
  exit_code = code.value_or(0);
  restart_requested = code == kRestartExitCode;
  save_window_states(*this);
  if (loop) g_main_loop_quit(loop);
  return true;
}

// ---- App ------------------------------------------------------------------------

App::App(Context context) : impl_(std::make_unique<AppImpl>()) {
  impl_->app = this;
  impl_->ctx = std::move(context);
  impl_->origin = impl_->ctx.app_scheme + "://localhost";
  impl_->ui_thread = std::this_thread::get_id();
  impl_->executable =
      impl_->ctx.executable_path.empty() ? running_executable_path() : impl_->ctx.executable_path;
}

App::~App() {
  if (impl_->task_pool) g_thread_pool_free(impl_->task_pool, FALSE, TRUE);
  if (impl_->blocking_pool) g_thread_pool_free(impl_->blocking_pool, FALSE, TRUE);
}

const Context& App::context() const { return impl_->ctx; }
void App::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void App::set_setup(SetupHook hook) { impl_->setup = std::move(hook); }
void App::on_window_event(WindowEventHandler handler) { impl_->window_handler = std::move(handler); }
std::string App::config_dir() const { return impl_->ctx.config_dir; }
bool App::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

Result<void> App::build() {
  impl_->ui_thread = std::this_thread::get_id();
  choose_renderer(impl_->ctx.automation);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  follow_desktop_colour_scheme(*impl_);
  impl_->task_pool = g_thread_pool_new(run_pool_job, nullptr, std::max(4u, g_get_num_processors()), FALSE, nullptr);
  impl_->blocking_pool = g_thread_pool_new(run_pool_job, nullptr, 16, FALSE, nullptr);

  std::string data_dir = impl_->ctx.config_dir.empty() ? std::string() : impl_->ctx.config_dir + "/webview";
  WebKitWebsiteDataManager* manager =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", (data_dir + "/cache").c_str(),
                                                         nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The browser model keeps decoded pictures in memory: the main window switches
  // between previews it has shown before, and the document-viewer model drops their
  // decoded pixels at once, so every switch decoded the whole picture again.
  webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  const std::string extension_dir = install_web_extension(impl_->ctx.identifier.empty() ? "lumenfold" : impl_->ctx.identifier);
  if (!extension_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(impl_->web_context, extension_dir.c_str());
    impl_->shared_replies = true;
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  for (const char* scheme : {impl_->ctx.app_scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(impl_->web_context, impl_->ctx.app_scheme.c_str(), on_app_request,
                                         impl_.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl_->web_context, "ipc", on_ipc_request, impl_.get(), nullptr);
  if (impl_->ctx.automation) {
    set_tracing(true);
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  if (impl_->ctx.icon_rgba.empty() && impl_->ctx.assets) {
    // Without pixels of its own the context takes the application icon of the pages.
    if (auto png = asset_bytes(*impl_->ctx.assets, "/icon.png")) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
        GdkPixbuf* small = full ? gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_HYPER) : nullptr;
        if (small && gdk_pixbuf_get_has_alpha(small) && gdk_pixbuf_get_n_channels(small) == 4) {
          const guint8* pixels = gdk_pixbuf_read_pixels(small);
          int stride = gdk_pixbuf_get_rowstride(small);
          for (int y = 0; y < 32; ++y) {
            impl_->ctx.icon_rgba.insert(impl_->ctx.icon_rgba.end(), pixels + y * stride, pixels + y * stride + 32 * 4);
          }
        }
        if (small) g_object_unref(small);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
  }
  if (impl_->ctx.icon_rgba.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(impl_->ctx.icon_rgba.data(), impl_->ctx.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  for (const auto& options : impl_->ctx.windows) {
    auto window = create_window(options);
    if (!window) return fail(window.error());
  }
  return {};
}

int App::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  if (impl_->setup) impl_->setup(*this);
  if (impl_->run_handler) {
    RunEvent ready{RunEvent::Ready, std::nullopt, false};
    impl_->run_handler(*this, ready);
  }
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  {
    std::lock_guard lock(impl_->timer_mutex);
    for (guint id : impl_->timers) g_source_remove(id);
    impl_->timers.clear();
  }
  {
    // An installation under way is finished first; none starts after this.
    std::lock_guard lock(impl_->install_mutex);
    impl_->installs_closed = true;
  }
  if (impl_->run_handler) {
    RunEvent done{RunEvent::Exit, impl_->exit_code, false};
    impl_->run_handler(*this, done);
  }
  if (impl_->restart_requested) {
    // Re-execute the program with the arguments it was started with.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The file recorded at start-up: after an update was installed over it,
    // /proc/self/exe still names the old, replaced program.
    if (!args.empty() && !impl_->executable.empty()) execv(impl_->executable.c_str(), argv.data());
    if (!args.empty()) execv("/proc/self/exe", argv.data());
  }
  return impl_->exit_code;
}

std::optional<Window> App::get_window(const std::string& label) {
  if (!impl_->find(label)) return std::nullopt;
  return Window(this, label);
}

std::vector<Window> App::windows() {
  std::vector<Window> out;
  for (const auto& [label, record] : impl_->windows) out.push_back(Window(this, label));
  return out;
}

std::vector<MonitorArea> App::monitors() {
  std::vector<MonitorArea> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  // GDK 3 gives monitor geometry in logical (scaled) pixels already.
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    out.push_back({double(area.x), double(area.y), double(area.width), double(area.height)});
  }
  return out;
}

Result<Window> App::create_window(const WindowOptions& options) {
  AppImpl& impl = *impl_;
  if (impl.find(options.label)) {
    return fail(fmt::format("a window with label `{}` already exists", options.label));
  }
  auto record = std::make_unique<WindowRecord>();
  record->options = options;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.size.width),
                              static_cast<int>(options.size.height));
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), options.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), options.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), options.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), options.focus);
  if (!options.minimizable && !options.maximizable) {
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_size->width);
    geometry.min_height = static_cast<int>(options.min_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(options.position->x),
                    static_cast<int>(options.position->y));
  } else if (options.center) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  record->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), record->accel);
  g_object_unref(record->accel);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string prelude = fmt::format(
      "window.__LUMENFOLD_WINDOW__={};window.__LUMENFOLD_ORIGIN__={};window.__LUMENFOLD_PLATFORM__=\"linux\";\n",
      json_for_script(options.label), json_for_script(impl.origin));
  std::string source = prelude + kBridgeScript;
  std::string allow = impl.ctx.app_scheme + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, impl.ctx.dev_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (impl.ctx.console_messages) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", impl.ctx.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  record->view = view;
  if (options.background) {
    GdkRGBA color = to_gdk(*options.background);
    webkit_web_view_set_background_color(view, &color);
    apply_window_background(window, *options.background);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  record->box = box;
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new SignalData{&impl, options.label}, free_signal_data,
                          GConnectFlags(0));
  };
  connect(window, "delete-event", G_CALLBACK(on_delete_event));
  connect(window, "destroy", G_CALLBACK(on_destroy));
  connect(window, "configure-event", G_CALLBACK(on_configure));
  connect(window, "focus-in-event", G_CALLBACK(on_focus_change));
  connect(window, "focus-out-event", G_CALLBACK(on_focus_change));
  connect(view, "button-press-event", G_CALLBACK(on_button_press));
  connect(view, "close", G_CALLBACK(on_view_close));
  connect(view, "load-changed", G_CALLBACK(on_load_changed));
  connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), &impl);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &impl);
  if (options.native_file_drops) {
    connect(view, "drag-motion", G_CALLBACK(on_drag_motion));
    connect(view, "drag-leave", G_CALLBACK(on_drag_leave));
    connect(view, "drag-drop", G_CALLBACK(on_drag_drop));
    connect(view, "drag-data-received", G_CALLBACK(on_drag_data));
  } else {
    connect(view, "drag-data-received", G_CALLBACK(on_dom_drag_data));
    connect(view, "drag-drop", G_CALLBACK(on_dom_drag_drop));
  }

  WindowRecord& stored = *record;
  impl.view_labels[view] = options.label;
  impl.windows[options.label] = std::move(record);
  restore_window_state(impl, stored);

  std::string uri = impl.origin + (options.url.empty() || options.url[0] != '/' ? "/" : "") + options.url;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(box);
  gtk_widget_realize(window);
  if (options.visible) {
    if (options.focus) gtk_window_present(GTK_WINDOW(window));
    else gtk_widget_show(window);
  }
  return Window(this, options.label);
}

void App::emit(const std::string& event, const Json& payload) {
  run_on_ui_thread([this, event, payload] { impl_->emit_event_now(nullptr, event, payload); });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  run_on_ui_thread([this, label, event, payload] { impl_->emit_event_now(&label, event, payload); });
}

void App::emit_json_text(const std::string& event, std::string payload_json) {
  run_on_ui_thread([this, event, payload = std::move(payload_json)] {
    impl_->emit_event_text_now(nullptr, event, payload);
  });
}

void App::emit_to_json_text(const std::string& label, const std::string& event, std::string payload_json) {
  run_on_ui_thread([this, label, event, payload = std::move(payload_json)] {
    impl_->emit_event_text_now(&label, event, payload);
  });
}

void App::exit(int code) {
  run_on_ui_thread([this, code] { impl_->request_exit(code); });
}

void App::restart() { exit(kRestartExitCode); }

void App::run_on_ui_thread(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new std::function<void()>(std::move(work)), free_function);
}

namespace {
struct DelayedWork {
  AppImpl* impl;
  std::function<void()> work;
  guint id = 0;
};
}  // namespace

void App::run_on_ui_thread_after(unsigned delay_ms, std::function<void()> work) {
  auto* delayed = new DelayedWork{impl_.get(), std::move(work)};
  std::lock_guard lock(impl_->timer_mutex);
  delayed->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) {
        auto* d = static_cast<DelayedWork*>(data);
        {
          std::lock_guard lock(d->impl->timer_mutex);
          d->impl->timers.erase(d->id);
        }
        d->work();
        return G_SOURCE_REMOVE;
      },
      delayed, [](gpointer data) { delete static_cast<DelayedWork*>(data); });
  impl_->timers.insert(delayed->id);
}

void App::run_on_ui_thread_sync(const std::function<void()>& work) {
  if (on_ui_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  run_on_ui_thread([&] {
    work();
    done.set_value();
  });
  future.wait();
}

void App::spawn_task(std::function<void()> work) {
  g_thread_pool_push(impl_->task_pool, new std::function<void()>(std::move(work)), nullptr);
}

void App::spawn_blocking(std::function<void()> work) {
  g_thread_pool_push(impl_->blocking_pool, new std::function<void()>(std::move(work)), nullptr);
}

Result<void> App::run_blocking(const std::function<void()>& job) {
  std::promise<std::string> done;
  auto future = done.get_future();
  spawn_blocking([&] {
    try {
      job();
      done.set_value(std::string());
    } catch (const std::exception& error) {
      done.set_value(error.what()[0] ? error.what() : "the job failed");
    } catch (...) {
      done.set_value("the job failed");
    }
  });
  std::string error = future.get();
  if (!error.empty()) return fail(error);
  return {};
}

std::uint32_t App::add_typed_resource(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->resource_mutex);
  std::uint32_t rid = impl_->next_rid++;
  impl_->resources.emplace(rid, std::make_pair(type, std::move(value)));
  return rid;
}

std::shared_ptr<void> App::typed_resource(std::uint32_t rid, std::type_index type) const {
  std::lock_guard lock(impl_->resource_mutex);
  auto it = impl_->resources.find(rid);
  if (it == impl_->resources.end() || it->second.first != type) return nullptr;
  return it->second.second;
}

bool App::close_resource(std::uint32_t rid) {
  std::shared_ptr<void> value;  // released outside the lock
  std::lock_guard lock(impl_->resource_mutex);
  auto it = impl_->resources.find(rid);
  if (it == impl_->resources.end()) return false;
  value = std::move(it->second.second);
  impl_->resources.erase(it);
  return true;
}

// ---- Window ---------------------------------------------------------------------

#define LF_RECORD()                                            \
  auto found = app_->impl().require(label_);                  \
  if (!found) return fail(found.error());                     \
  WindowRecord& record = **found;                             \
  GtkWindow* gtk_window = GTK_WINDOW(record.window);          \
  (void)gtk_window

bool Window::exists() const { return app_ && app_->impl().find(label_); }

Result<void> Window::show() {
  LF_RECORD();
  gtk_widget_show(record.window);
  return {};
}
Result<void> Window::hide() {
  LF_RECORD();
  gtk_widget_hide(record.window);
  return {};
}
Result<void> Window::unminimize() {
  LF_RECORD();
  gtk_window_deiconify(gtk_window);
  return {};
}
Result<void> Window::set_focus() {
  LF_RECORD();
  gtk_window_present(gtk_window);
  gtk_widget_grab_focus(GTK_WIDGET(record.view));
  return {};
}
Result<void> Window::close() {
  LF_RECORD();
  app_->impl().request_close(label_);
  return {};
}
Result<void> Window::destroy() {
  LF_RECORD();
  app_->impl().destroy_window(label_);
  return {};
}
Result<void> Window::set_title(const std::string& title) {
  LF_RECORD();
  gtk_window_set_title(gtk_window, title.c_str());
  return {};
}
Result<void> Window::set_always_on_top(bool on) {
  LF_RECORD();
  gtk_window_set_keep_above(gtk_window, on);
  return {};
}
Result<void> Window::set_background_color(Rgba color) {
  LF_RECORD();
  apply_window_background(record.window, color);
  return {};
}
Result<void> Window::set_webview_background_color(Rgba color) {
  LF_RECORD();
  GdkRGBA gdk = to_gdk(color);
  webkit_web_view_set_background_color(record.view, &gdk);
  return {};
}
Result<void> Window::set_theme(std::optional<Theme> theme) {
  LF_RECORD();
  record.theme = theme;
  // WebKit follows GTK's process-wide preference for the pages' colour scheme.
  if (!cached_system_dark()) cached_system_dark() = system_prefers_dark();
  bool dark = theme ? *theme == Theme::Dark : *cached_system_dark();
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  return {};
}
Result<Theme> Window::theme() {
  LF_RECORD();
  if (record.theme) return *record.theme;
  if (!cached_system_dark()) cached_system_dark() = system_prefers_dark();
  return *cached_system_dark() ? Theme::Dark : Theme::Light;
}
Result<double> Window::scale_factor() {
  LF_RECORD();
  return static_cast<double>(gtk_widget_get_scale_factor(record.window));
}
Result<PhysicalSize> Window::inner_size() {
  LF_RECORD();
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window, &width, &height);
  int scale = gtk_widget_get_scale_factor(record.window);
  return PhysicalSize{width * scale, height * scale};
}
namespace {
// The window's frame on screen, decorations included, once it is shown.
std::optional<GdkRectangle> shown_frame(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !gtk_widget_get_visible(window)) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}
}  // namespace

Result<PhysicalSize> Window::outer_size() {
  LF_RECORD();
  int scale = gtk_widget_get_scale_factor(record.window);
  if (auto frame = shown_frame(record.window)) return PhysicalSize{frame->width * scale, frame->height * scale};
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window, &width, &height);
  return PhysicalSize{width * scale, height * scale};
}
Result<PhysicalPosition> Window::outer_position() {
  LF_RECORD();
  int scale = gtk_widget_get_scale_factor(record.window);
  if (auto frame = shown_frame(record.window)) return PhysicalPosition{frame->x * scale, frame->y * scale};
  int x = 0, y = 0;
  gtk_window_get_position(gtk_window, &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}
Result<PhysicalPosition> Window::inner_position() {
  LF_RECORD();
  int scale = gtk_widget_get_scale_factor(record.window);
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(record.window); gdk && gtk_widget_get_visible(record.window)) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(gtk_window, &x, &y);
  }
  return PhysicalPosition{x * scale, y * scale};
}
Result<bool> Window::is_visible() {
  LF_RECORD();
  return static_cast<bool>(gtk_widget_get_visible(record.window));
}
Result<bool> Window::is_minimized() {
  LF_RECORD();
  GdkWindow* gdk = gtk_widget_get_window(record.window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}
Result<bool> Window::is_focused() {
  LF_RECORD();
  return static_cast<bool>(gtk_window_has_toplevel_focus(gtk_window));
}
Result<void> Window::set_size(LogicalSize size) {
  LF_RECORD();
  int width = std::max(1, static_cast<int>(size.width + 0.5));
  int height = std::max(1, static_cast<int>(size.height + 0.5));
  if (!gtk_window_get_resizable(gtk_window)) gtk_widget_set_size_request(record.window, width, height);
  gtk_window_resize(gtk_window, width, height);
  return {};
}
Result<void> Window::set_min_size(std::optional<LogicalSize> size) {
  LF_RECORD();
  GdkGeometry geometry{};
  if (size) {
    geometry.min_width = static_cast<int>(size->width);
    geometry.min_height = static_cast<int>(size->height);
  }
  gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
  return {};
}
Result<void> Window::set_position(LogicalPosition position) {
  LF_RECORD();
  gtk_window_move(gtk_window, static_cast<int>(position.x + (position.x < 0 ? -0.5 : 0.5)),
                  static_cast<int>(position.y + (position.y < 0 ? -0.5 : 0.5)));
  return {};
}
Result<void> Window::center() {
  LF_RECORD();
  GdkDisplay* display = gtk_widget_get_display(record.window);
  GdkWindow* gdk = gtk_widget_get_window(record.window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail("no monitor");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window, &width, &height);
  gtk_window_move(gtk_window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}
Result<void> Window::start_dragging() {
  LF_RECORD();
  GdkDisplay* display = gtk_widget_get_display(record.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
  return {};
}
Result<void> Window::request_user_attention(bool on) {
  LF_RECORD();
  gtk_window_set_urgency_hint(gtk_window, on);
  return {};
}
void Window::emit(const std::string& event, const Json& payload) const {
  if (app_) app_->emit_to(label_, event, payload);
}

}  // namespace lumenfold::framework
