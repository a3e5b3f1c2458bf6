// Building a window: the GTK window from its options, the web view with the page
// bridge injected at document start, and the handlers of both, then its page.
#include <fmt/format.h>

#include "gref.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

// Leaves the window hidden, so that create_window can fill it, restore its state and load its page
// before it shows.
GtkWidget* new_gtk_window(const WindowOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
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
  // Only a window that can be neither minimized nor maximized gets the dialog hint; with just one
  // of the two off, the type stays normal.
  if (!options.minimizable && !options.maximizable) {
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_size->width);
    geometry.min_height = static_cast<int>(options.min_size->height);
    // The flag tells GTK to heed the minimum fields alone, so the zeros in the rest of the
    // geometry have no effect.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // An explicit position wins over centring; with neither, the placement is left to the window
  // manager.
  if (options.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(options.position->x),
                    static_cast<int>(options.position->y));
  } else if (options.center) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  return window;
}

// The window's accelerators (the application menu's keys); the window holds the group.
GtkAccelGroup* add_accel_group(GtkWidget* window) {
  auto accel = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(window), accel.get());
  return accel.get();
}

// The bridge, told its window's label and the application's origin, runs at the
// start of every page of the application's scheme.
GRef<WebKitUserContentManager> bridge_content(const AppImpl& impl, const std::string& label) {
  auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Label and origin go through json_for_script because they become JavaScript literals in the
  // source.
  std::string prelude = fmt::format(
      "window.__LUMENFOLD_WINDOW__={};window.__LUMENFOLD_ORIGIN__={};window.__LUMENFOLD_PLATFORM__=\"linux\";\n",
      json_for_script(label), json_for_script(impl.origin));
  // The prelude goes first so that the window's globals are set by the time the bridge's code
  // runs.
  std::string source = prelude + kBridgeScript;
  std::string allow = impl.ctx.app_scheme + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  // Top frame only: a frame embedded in a page doesn't get the bridge from this script, even at a
  // matching address.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  // The content manager holds its own reference to the script, so the one from its creation is
  // given up here.
  webkit_user_script_unref(script);
  return content;
}

WebKitWebView* new_web_view(const AppImpl& impl, const std::string& label) {
  auto content = bridge_content(impl, label);
  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), impl.ctx.dev_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  if (impl.ctx.console_messages) webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  // The context, content manager and automation flag can be set only while the view is being
  // constructed, hence g_object_new instead of setters afterwards. The view takes its own
  // references, so the local ones may end with this function.
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "user-content-manager",
                                      content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                      impl.ctx.automation ? TRUE : FALSE, nullptr));
}

}  // namespace

// Builds the window and its view, connects their handlers, records both, and only then loads the
// page and shows the window. A label already in use fails before any GTK object exists, so there
// is nothing to undo.
Result<Window> App::create_window(const WindowOptions& options) {
  AppImpl& impl = *impl_;
  if (impl.find(options.label)) {
    return fail(fmt::format("a window with label `{}` already exists", options.label));
  }
  auto record = std::make_unique<WindowRecord>();
  record->options = options;
  GtkWidget* window = new_gtk_window(options);
  record->window = window;
  record->accel = add_accel_group(window);
  // A parent label that no window has is passed over, and the window is then created without a
  // parent.
  if (WindowRecord* parent = options.parent.empty() ? nullptr : impl.find(options.parent)) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent->window));
  }

  WebKitWebView* view = new_web_view(impl, options.label);
  record->view = view;
  // Both layers are coloured: the view's colour shows until the page paints, the window's lies
  // behind it.
  if (options.background) {
    GdkRGBA color = to_gdk(*options.background);
    webkit_web_view_set_background_color(view, &color);
    apply_window_background(window, *options.background);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  record->box = box;
  // Packed from the end and expanding, the view fills the space that widgets packed at the start
  // leave above it.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  connect_window_signals(impl, *record);
  guard_navigation(impl, view);
  connect_drop_handlers(impl, *record);

  // Taken before the move below empties the pointer. The record itself stays at the same heap
  // address, so references handed to the connect calls above also remain good.
  WindowRecord& stored = *record;
  // Both lookups, by view and by label, are filled before loading begins, so a handler run for the
  // page can find its window.
  impl.view_labels[view] = options.label;
  impl.windows[options.label] = std::move(record);
  restore_window_state(impl, stored);

  // Puts exactly one slash after the origin when the URL has none in front: "" gives the origin
  // with "/", "a.html" gives "/a.html", and "/a.html" is kept as it is.
  std::string uri = impl.origin + (options.url.empty() || options.url[0] != '/' ? "/" : "") + options.url;
  webkit_web_view_load_uri(view, uri.c_str());
  // Shows the contents but not the window around them, so a window created with visible off stays
  // hidden.
  gtk_widget_show_all(box);
  // Creates the underlying GDK window even when nothing is shown yet.
  gtk_widget_realize(window);
  if (options.visible) {
    // Presenting also raises the window and asks for the focus; a window that shouldn't take it is
    // merely shown.
    if (options.focus) gtk_window_present(GTK_WINDOW(window));
    else gtk_widget_show(window);
  }
  return Window(this, options.label);
}

}  // namespace lumenfold::framework
