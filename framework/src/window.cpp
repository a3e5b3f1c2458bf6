// Window: the handle by label through which the application shows, hides, moves,
// sizes, colours and asks about a window; every call fails once the window is gone.
#include <fmt/format.h>

#include <algorithm>

#include "internal.h"

namespace lumenfold::framework {

// Works on a window through the record kept for its label, looked up anew on each request, so a
// handle keeps no widget pointer that could outlive the window. Sizes and positions are taken in
// logical pixels and reported in physical ones, multiplied by GTK's whole-number scale factor.
// Success from a setter means GTK was asked: the window manager acts later, or not at all, so a
// query straight afterwards may still give the old value. The background and raising helpers take
// plain widgets; the signal handlers use the latter too.
void apply_window_background(GtkWidget* window, Rgba color) {
  // Kept on the widget so that a later colour reloads the same provider instead of stacking
  // another on the style context.
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), "lf-bg-provider"));
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Hands over the reference from gtk_css_provider_new, dropped with the window; the style
    // context holds its own.
    g_object_set_data_full(G_OBJECT(window), "lf-bg-provider", provider, g_object_unref);
  }
  // CSS takes alpha from 0 to 1, so 128 becomes 0.502. fmt writes a decimal point whatever the
  // locale, as CSS needs.
  std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", color.r, color.g,
                                color.b, color.a / 255.0);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

// Raises each child before going down to its own transients, so a dialog of a dialog ends on top.
// An unmapped child is skipped together with whatever stands over it.
void raise_transients_of(AppImpl& impl, GtkWidget* parent) {
  for (const auto& [label, record] : impl.windows) {
    GtkWidget* child = record->window;
    if (gtk_window_get_transient_for(GTK_WINDOW(child)) != GTK_WINDOW(parent) || !gtk_widget_get_mapped(child)) continue;
    gdk_window_raise(gtk_widget_get_window(child));
    raise_transients_of(impl, child);
  }
}

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Returns from the enclosing method when the label has no window, so it fits only methods that
// return a Result, once per scope.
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
  // Presenting may put the window above its own dialogs, so they are raised after it, not before.
  raise_transients_of(app_->impl(), record.window);
  gtk_widget_grab_focus(GTK_WIDGET(record.view));
  return {};
}
Result<void> Window::close() {
  LF_RECORD();
  // Takes the same path as the window's close button, whereas destroy() goes straight to
  // destroy_window.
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
  const bool desktop_dark = desktop_prefers_dark();
  // The call names no window, so the page preference isn't tied to this one; without a theme it
  // follows the desktop.
  prefer_dark_pages(theme ? *theme == Theme::Dark : desktop_dark);
  return {};
}
Result<Theme> Window::theme() {
  LF_RECORD();
  if (record.theme) return *record.theme;
  return desktop_prefers_dark() ? Theme::Dark : Theme::Light;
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
// The window's frame on screen, decorations included, once it is shown; before that,
// the position and size GTK holds for it. In physical pixels.
GdkRectangle outer_frame(GtkWidget* window) {
  GdkRectangle frame{};
  // A hidden window can still have a GdkWindow, so visibility is tested as well.
  if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && gtk_widget_get_visible(window)) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(GTK_WINDOW(window), &frame.x, &frame.y);
    gtk_window_get_size(GTK_WINDOW(window), &frame.width, &frame.height);
  }
  const int scale = gtk_widget_get_scale_factor(window);
  return GdkRectangle{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
}
}  // namespace

Result<PhysicalSize> Window::outer_size() {
  LF_RECORD();
  const GdkRectangle frame = outer_frame(record.window);
  return PhysicalSize{frame.width, frame.height};
}
Result<PhysicalPosition> Window::outer_position() {
  LF_RECORD();
  const GdkRectangle frame = outer_frame(record.window);
  return PhysicalPosition{frame.x, frame.y};
}
Result<PhysicalPosition> Window::inner_position() {
  LF_RECORD();
  int scale = gtk_widget_get_scale_factor(record.window);
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(record.window); gdk && gtk_widget_get_visible(record.window)) {
    // The origin is the content's corner, inside any decorations that outer_position() counts.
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
  // A window not yet realized has no GdkWindow and counts as not minimized.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}
Result<bool> Window::is_focused() {
  LF_RECORD();
  return static_cast<bool>(gtk_window_has_toplevel_focus(gtk_window));
}
Result<void> Window::set_size(LogicalSize size) {
  LF_RECORD();
  // Rounds to the nearest pixel and keeps at least 1, since GTK refuses a size of zero: 799.5
  // gives 800, 0 gives 1.
  int width = std::max(1, static_cast<int>(size.width + 0.5));
  int height = std::max(1, static_cast<int>(size.height + 0.5));
  // GTK sizes a fixed window by its size request and ignores the resize below.
  if (!gtk_window_get_resizable(gtk_window)) gtk_widget_set_size_request(record.window, width, height);
  gtk_window_resize(gtk_window, width, height);
  return {};
}
Result<void> Window::set_position(LogicalPosition position) {
  LF_RECORD();
  // The cast cuts towards zero, so the half is added away from it: -10.6 becomes -11, where +0.5
  // would give -10.
  gtk_window_move(gtk_window, static_cast<int>(position.x + (position.x < 0 ? -0.5 : 0.5)),
                  static_cast<int>(position.y + (position.y < 0 ? -0.5 : 0.5)));
  return {};
}
Result<void> Window::center() {
  LF_RECORD();
  GdkDisplay* display = gtk_widget_get_display(record.window);
  GdkWindow* gdk = gtk_widget_get_window(record.window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  // A window not yet realized, or a display that names no primary monitor, falls through to the
  // next choice.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail("no monitor");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window, &width, &height);
  // The work area leaves out panels, and its origin picks the monitor: at x 1920 and 1920 wide, an
  // 800 wide window goes to 2480.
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
  // The drag needs the pointer in root coordinates, which this gives.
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
  // Nothing is returned, so an event from a handle without an application is dropped silently.
  if (app_) app_->emit_to(label_, event, payload);
}

}  // namespace lumenfold::framework
