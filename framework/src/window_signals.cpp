// A window's own signals: the close request and destruction, moves, resizes and
// focus for the window-event handler and the page, page loads and the end of the
// page's web process, the last press, and the windows that stand over it raised
// again when it comes on screen.
#include <fmt/format.h>

#include <cstdio>

#include "internal.h"

namespace lumenfold::framework {

namespace {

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

// A web process that ends again this soon after the last end is not started once more:
// something (a limit, the memory it is given) stops it each time.
constexpr std::int64_t kWebProcessRetryWindowUs = 60 * G_USEC_PER_SEC;

const char* termination_words(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated by the API";
  }
  return "ended";
}

void on_stopped_message_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

// Tells, on standard error and in a message over the window, that its pages can't be
// shown; the rest of the program keeps running.
void tell_web_view_stopped(AppImpl& impl, WindowRecord& record, WebKitWebProcessTerminationReason reason) {
  const std::string& product = impl.ctx.product_name;
  const std::string text = fmt::format(
      "The window's web view stopped ({}). {} can't show its pages: its web process ended twice within a minute, "
      "as it does when a limit on memory or processes leaves it too little.",
      termination_words(reason), product);
  const std::string detail =
      fmt::format("{} goes on answering AI clients. Quit it and start it again to use its windows.", product);
  std::fprintf(stderr, "%s (window \"%s\"): %s %s\n", product.c_str(), record.options.label.c_str(), text.c_str(),
               detail.c_str());
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(record.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
  g_signal_connect(dialog, "response", from_c<on_stopped_message_response>(), nullptr);
  gtk_widget_show(dialog);
}

// The page's state lives in the program (the open document, the preferences, the MCP
// log), so a new load of the same page shows it again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  next_page(data);
  auto* sd = static_cast<SignalData*>(data);
  WindowRecord* record = sd->impl->find(sd->label);
  if (!record || sd->impl->exiting) return;
  const std::int64_t now = g_get_monotonic_time();
  const bool again = record->web_process_ended_at && now - *record->web_process_ended_at < kWebProcessRetryWindowUs;
  record->web_process_ended_at = now;
  AppImpl* impl = sd->impl;
  std::string label = sd->label;
  send_window_event(*impl, label, WindowEventKind::WebProcessEnded);
  record = impl->find(label);  // the handler may have closed it
  if (!record) return;
  if (again) {
    tell_web_view_stopped(*impl, *record, reason);
    return;
  }
  // Out of WebKit's own handling of the end.
  impl->app->run_on_ui_thread([impl, label] {
    if (WindowRecord* found = impl->find(label)) webkit_web_view_reload(found->view);
  });
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  try {
    sd->impl->on_window_gone(sd->label);
  } catch (...) {
    // The last window gone ends the program even when its handlers could not run.
    AppImpl& impl = *sd->impl;
    if (impl.windows.empty() && !impl.exiting && impl.loop) {
      impl.exiting = true;
      g_main_loop_quit(impl.loop);
    }
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (WindowRecord* record = sd->impl->find(sd->label)) {
    record->last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  }
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  WindowRecord* record = sd->impl->find(sd->label);
  if (!record) return FALSE;
  // A configure also tells of a restack: whatever raised this window, the windows
  // that stand over it go back on top.
  raise_transients_of(*sd->impl, widget);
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

// Runs after the window is on screen, which put it on top of the stack.
void on_map(GtkWidget* widget, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  raise_transients_of(*sd->impl, widget);
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  bool in = event->in;
  send_window_event(*sd->impl, sd->label, in ? WindowEventKind::Focused : WindowEventKind::Blurred);
  std::string label = sd->label;
  sd->impl->emit_event_now(&label, in ? "lumenfold://focus" : "lumenfold://blur", nullptr);
  return FALSE;
}

}  // namespace

void connect_for_window(AppImpl& impl, const std::string& label, gpointer instance, const char* signal,
                        GCallback callback) {
  g_signal_connect_data(instance, signal, callback, new SignalData{&impl, label}, free_signal_data, GConnectFlags(0));
}

void send_window_event(AppImpl& impl, const std::string& label, WindowEventKind kind) {
  if (!impl.window_handler) return;
  Window window(impl.app, label);
  WindowEvent event{kind, false};
  impl.window_handler(*impl.app, window, event);
}

void connect_window_signals(AppImpl& impl, WindowRecord& record) {
  const std::string& label = record.options.label;
  connect_for_window(impl, label, record.window, "delete-event", from_c<on_delete_event, TRUE>());
  connect_for_window(impl, label, record.window, "destroy", G_CALLBACK(on_destroy));
  connect_for_window(impl, label, record.window, "configure-event", from_c<on_configure, FALSE>());
  connect_for_window(impl, label, record.window, "map", from_c<on_map>());
  connect_for_window(impl, label, record.window, "focus-in-event", from_c<on_focus_change, FALSE>());
  connect_for_window(impl, label, record.window, "focus-out-event", from_c<on_focus_change, FALSE>());
  connect_for_window(impl, label, record.view, "button-press-event", from_c<on_button_press, FALSE>());
  connect_for_window(impl, label, record.view, "close", from_c<on_view_close>());
  connect_for_window(impl, label, record.view, "load-changed", from_c<on_load_changed>());
  connect_for_window(impl, label, record.view, "web-process-terminated", from_c<on_web_process_terminated>());
}

}  // namespace lumenfold::framework
