// The plugin commands the pages call: window, webview, event, app, resources, path,
// os, process, opener and window-state. Menus, dialogs and the updater live in
// their own files.
#include <fmt/format.h>
#include <sys/utsname.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "framework/files.h"
#include "framework/opener.h"
#include "internal.h"
#include "plugins_internal.h"

namespace lumenfold::framework {

namespace fs = std::filesystem;

namespace {

// Carries out the commands the pages call. dispatch_plugin picks the plugin by name, and its
// function reads the JSON arguments, acts on GTK or on the shared AppImpl, and answers through
// call.responder. Window commands act on the label in the arguments or else on the calling window.
// Revealing a file is handed to spawn_blocking and answers from there. save_window_states and
// restore_window_state share one JSON file keyed by window label, and the window-state commands
// lead to them.
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }

// convert is a function pointer, and T cannot be deduced from a lambda passed for it, so callers
// spell out answer<double> and the like.
template <typename T>
void answer(Invoke& call, const Result<T>& result, Json (*convert)(T)) {
  if (result) call.responder->resolve(convert(*result));
  else call.responder->reject(result.error());
}

void answer_void(Invoke& call, const Result<void>& result) {
  if (result) call.responder->resolve(nullptr);
  else call.responder->reject(result.error());
}

// Lets a page act on another window by its label; a label that is not a string is passed over and
// the caller's own window is used.
std::string target_label(const Invoke& call) {
  const Json& args = call.args.json;
  if (args.is_object() && args.contains("label") && args["label"].is_string()) return args["label"].get<std::string>();
  return call.label;
}

// {type: "Logical"|"Physical", width, height} or {x, y}; physical values are divided by the scale.
std::optional<std::pair<double, double>> read_pair(const Json& value, const char* a, const char* b, double scale) {
  if (!value.is_object() || !value.contains(a) || !value.contains(b) || !value[a].is_number() ||
      !value[b].is_number()) {
    return std::nullopt;
  }
  double first = value[a].get<double>(), second = value[b].get<double>();
  // 800 x 600 physical at scale 2 gives 400 x 300 logical. A value without a type counts as
  // logical, and a scale of 0 or less leaves it undivided.
  if (value.value("type", std::string("Logical")) == "Physical" && scale > 0) {
    first /= scale;
    second /= scale;
  }
  return std::make_pair(first, second);
}

// GDK measures monitors in application pixels, while the JSON carries physical ones: a width of
// 1920 at scale 2 is sent as 3840. The work area is the part that panels and docks leave free. No
// monitor gives null.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
              {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
              {"workArea",
               {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
                {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
              {"scaleFactor", scale}};
}

// Each branch answers the call once. get_all_windows comes before the lookup because it needs no
// target window.
void window_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  App& app = *impl.app;
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& [label, record] : impl.windows) labels.push_back(label);
    call.responder->resolve(labels);
    return;
  }
  std::string label = target_label(call);
  auto window = app.get_window(label);
  if (!window) {
    call.responder->reject(fmt::format("window not found: {}", label));
    return;
  }
  WindowRecord& record = *impl.find(label);
  GtkWindow* gtk_window = GTK_WINDOW(record.window);
  // A value left out reads as null, and some setters give null a meaning: set_theme passes on no
  // theme, request_user_attention passes false and set_background_color does nothing.
  const Json value = call.args.json.is_object() && call.args.json.contains("value") ? call.args.json["value"] : Json();
  auto boolean = [&](bool v) { call.responder->resolve(v); };

  if (command == "scale_factor") answer<double>(call, window->scale_factor(), [](double v) { return Json(v); });
  else if (command == "inner_size") answer<PhysicalSize>(call, window->inner_size(), size_json);
  else if (command == "outer_size") answer<PhysicalSize>(call, window->outer_size(), size_json);
  else if (command == "inner_position") answer<PhysicalPosition>(call, window->inner_position(), position_json);
  else if (command == "outer_position") answer<PhysicalPosition>(call, window->outer_position(), position_json);
  else if (command == "is_visible") answer<bool>(call, window->is_visible(), [](bool v) { return Json(v); });
  else if (command == "is_minimized") answer<bool>(call, window->is_minimized(), [](bool v) { return Json(v); });
  else if (command == "is_focused") answer<bool>(call, window->is_focused(), [](bool v) { return Json(v); });
  else if (command == "is_maximized") boolean(gtk_window_is_maximized(gtk_window));
  else if (command == "is_fullscreen") {
    // The GdkWindow exists only once the widget is realized; before that the answer is false.
    GdkWindow* gdk = gtk_widget_get_window(record.window);
    boolean(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN));
  } else if (command == "is_decorated") boolean(gtk_window_get_decorated(gtk_window));
  else if (command == "is_resizable") boolean(gtk_window_get_resizable(gtk_window));
  else if (command == "is_maximizable") boolean(record.options.maximizable && gtk_window_get_resizable(gtk_window));
  else if (command == "is_minimizable") boolean(record.options.minimizable);
  else if (command == "is_closable") boolean(gtk_window_get_deletable(gtk_window));
  else if (command == "is_enabled") boolean(gtk_widget_get_sensitive(record.window));
  else if (command == "is_always_on_top") {
    GdkWindow* gdk = gtk_widget_get_window(record.window);
    boolean(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE));
  } else if (command == "title") call.responder->resolve(gtk_window_get_title(gtk_window) ? gtk_window_get_title(gtk_window) : "");
  else if (command == "theme") {
    auto theme = window->theme();
    // A theme that cannot be read is reported as light.
    call.responder->resolve(theme && *theme == Theme::Dark ? "dark" : "light");
  } else if (command == "current_monitor" || command == "primary_monitor" || command == "monitor_from_point") {
    GdkDisplay* display = gtk_widget_get_display(record.window);
    GdkMonitor* monitor = nullptr;
    // Tried in turn: the monitor asked for, the primary one, the first in the list.
    // primary_monitor starts at the second step. Some displays name no primary monitor, and a
    // window not yet realized has no current one; with no monitor at all the answer is null.
    if (command == "current_monitor" && gtk_widget_get_window(record.window)) {
      monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(record.window));
    } else if (command == "monitor_from_point") {
      monitor = gdk_display_get_monitor_at_point(display, call.args.json.value("x", 0), call.args.json.value("y", 0));
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    call.responder->resolve(monitor_json(monitor));
  } else if (command == "available_monitors") {
    GdkDisplay* display = gtk_widget_get_display(record.window);
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    call.responder->resolve(list);
  } else if (command == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(record.window));
    int x = 0, y = 0;
    // Without a seat or pointer the position stays 0, 0. GDK reports application pixels, so the
    // scale turns 100 into 200 at a factor of 2.
    if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    int scale = gtk_widget_get_scale_factor(record.window);
    call.responder->resolve(Json{{"x", x * scale}, {"y", y * scale}});
  } else if (command == "activity_name" || command == "scene_identifier") {
    call.responder->resolve(nullptr);
  } else if (command == "internal_toggle_maximize") {
    // The same test as is_maximizable. A window that may not be maximized is left as it is, and
    // the page still gets a normal answer.
    if (record.options.maximizable && gtk_window_get_resizable(gtk_window)) {
      if (gtk_window_is_maximized(gtk_window)) gtk_window_unmaximize(gtk_window);
      else gtk_window_maximize(gtk_window);
    }
    call.responder->resolve(nullptr);
  } else if (command == "center") answer_void(call, window->center());
  else if (command == "close") answer_void(call, window->close());
  else if (command == "destroy") answer_void(call, window->destroy());
  else if (command == "hide") answer_void(call, window->hide());
  else if (command == "show") answer_void(call, window->show());
  else if (command == "set_focus") answer_void(call, window->set_focus());
  else if (command == "start_dragging") answer_void(call, window->start_dragging());
  else if (command == "request_user_attention") answer_void(call, window->request_user_attention(!value.is_null()));
  else if (command == "set_badge_label") call.responder->resolve(nullptr);  // no badge on this desktop
  else if (command == "set_title") {
    if (!value.is_string()) return call.responder->reject(invalid_args_text("value", "set_title", type_mismatch_text(value, "a string")));
    answer_void(call, window->set_title(value.get<std::string>()));
  } else if (command == "set_theme") {
    if (value.is_null()) return answer_void(call, window->set_theme(std::nullopt));
    if (value == "dark") return answer_void(call, window->set_theme(Theme::Dark));
    if (value == "light") return answer_void(call, window->set_theme(Theme::Light));
    call.responder->reject(invalid_args_text("value", "set_theme", "unknown variant, expected `light` or `dark`"));
  } else if (command == "set_background_color") {
    if (value.is_null()) return call.responder->resolve(nullptr);
    if (!value.is_array() || value.size() < 3) {
      return call.responder->reject(invalid_args_text("value", "set_background_color", type_mismatch_text(value, "a colour [r, g, b, a]")));
    }
    Rgba color;
    // Clamps first, because converting a double far outside 0 to 255 to a byte is undefined: 300
    // becomes 255 and -5 becomes 0. An entry that is not a number takes the fallback, and so does
    // an alpha left out, which makes the colour opaque.
    auto channel = [&](std::size_t i, std::uint8_t fallback) {
      return i < value.size() && value[i].is_number() ? static_cast<std::uint8_t>(std::clamp(value[i].get<double>(), 0.0, 255.0)) : fallback;
    };
    color = Rgba{channel(0, 0), channel(1, 0), channel(2, 0), channel(3, 255)};
    auto result = window->set_background_color(color);
    // The web view has a background of its own, set only after the window's succeeded; the page
    // hears of the first failure.
    if (result) result = window->set_webview_background_color(color);
    answer_void(call, result);
  } else if (command == "set_size" || command == "set_position") {
    // The setters take logical units, so the scale is used to convert physical input; 1.0 stands
    // in when it cannot be read and leaves the numbers as they are.
    double scale = window->scale_factor() ? *window->scale_factor() : 1.0;
    bool size = command == "set_size";
    auto pair = read_pair(value, size ? "width" : "x", size ? "height" : "y", scale);
    if (!pair) return call.responder->reject(invalid_args_text("value", command, type_mismatch_text(value, size ? "a size" : "a position")));
    answer_void(call, size ? window->set_size({pair->first, pair->second}) : window->set_position({pair->first, pair->second}));
  } else {
    call.responder->reject(fmt::format("window.{} is not available on this system", command));
  }
}

// A window and its web view go by one label, so the window's label finds the web view, and the
// list names the label twice.
void webview_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (command == "get_all_webviews") {
    Json list = Json::array();
    for (const auto& [label, record] : impl.windows) list.push_back({{"label", label}, {"windowLabel", label}});
    return call.responder->resolve(list);
  }
  auto window = impl.app->get_window(target_label(call));
  if (!window) return call.responder->reject("webview not found");
  if (command == "webview_position") return call.responder->resolve(Json{{"x", 0}, {"y", 0}});
  if (command == "webview_size") return answer<PhysicalSize>(call, window->inner_size(), size_json);
  if (command == "internal_toggle_devtools") {
    if (impl.ctx.dev_tools) webkit_web_inspector_show(webkit_web_view_get_inspector(impl.find(window->label())->view));
    return call.responder->resolve(nullptr);
  }
  call.responder->reject(fmt::format("webview.{} is not available on this system", command));
}

void event_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  const Json& args = call.args.json;
  auto event = arg_string(call.args, command, "event");
  if (!event) return call.responder->reject(event.error());
  if (command == "listen" || command == "unlisten") {
    WindowRecord* record = impl.find(call.label);
    if (record) {
      // Erasing through the iterator takes out one entry, not each equal one, and unlisten for an
      // event that is not listed changes nothing.
      if (command == "listen") record->listened.insert(*event);
      else if (auto it = record->listened.find(*event); it != record->listened.end()) record->listened.erase(it);
    }
    // The counter is shared with register_listener in app_plugin, so the two do not give out the
    // same id.
    return call.responder->resolve(command == "listen" ? Json(++impl.event_ids) : Json(nullptr));
  }
  Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
  if (command == "emit") {
    impl.emit_event_now(nullptr, *event, payload);
  } else {
    auto target = arg_string(call.args, command, "target");
    if (!target) return call.responder->reject(target.error());
    impl.emit_event_now(&*target, *event, payload);
  }
  call.responder->resolve(nullptr);
}

// Answers come from the build's context or are fixed. register_listener hands out an id but
// records nothing, so remove_listener has nothing to undo.
void app_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (command == "version") return call.responder->resolve(impl.ctx.version);
  if (command == "name") return call.responder->resolve(impl.ctx.product_name);
  if (command == "identifier") return call.responder->resolve(impl.ctx.identifier);
  if (command == "framework_version") return call.responder->resolve("1.0.0");
  if (command == "bundle_type") return call.responder->resolve(nullptr);
  if (command == "supports_multiple_windows") return call.responder->resolve(true);
  if (command == "register_listener") return call.responder->resolve(++impl.event_ids);
  if (command == "remove_listener") return call.responder->resolve(nullptr);
  call.responder->reject(fmt::format("app.{} is not available on this system", command));
}

void os_plugin(AppImpl&, Invoke& call, const std::string& command) {
  // Zeroed first, so a failed uname yields empty strings rather than stray bytes.
  struct utsname names {};
  uname(&names);
  if (command == "platform" || command == "os_type") return call.responder->resolve("linux");
  if (command == "family") return call.responder->resolve("unix");
  if (command == "arch") return call.responder->resolve(names.machine);
  if (command == "exe_extension") return call.responder->resolve("");
  // This is the kernel's release, not the distribution's version.
  if (command == "version") return call.responder->resolve(names.release);
  if (command == "locale") {
    // LC_ALL comes before LANG, and an empty variable counts as unset. The plain C and POSIX
    // locales name no language and give null.
    const char* lang = g_getenv("LC_ALL");
    if (!lang || !*lang) lang = g_getenv("LANG");
    if (!lang || !*lang || std::string_view(lang) == "C" || std::string_view(lang) == "POSIX") {
      return call.responder->resolve(nullptr);
    }
    std::string tag(lang);
    // "de_DE.UTF-8" is cut to "de_DE" and becomes "de-DE"; without a dot or @, find_first_of
    // returns npos and the text stays whole.
    tag = tag.substr(0, tag.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    return call.responder->resolve(tag);
  }
  call.responder->reject(fmt::format("os.{} is not available on this system", command));
}

// Restart and exit answer first, because the page may not be reachable once either has begun.
void process_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (command == "restart") {
    call.responder->resolve(nullptr);
    impl.app->restart();
    return;
  }
  if (command == "exit") {
    call.responder->resolve(nullptr);
    impl.app->exit(call.args.json.value("code", 0));
    return;
  }
  call.responder->reject(fmt::format("process.{} is not available on this system", command));
}

// Closing by id is how a page gives back what it was handed, such as the rid from the menu
// plugin's "new". An id that close_resource does not accept is rejected.
void resources_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  auto rid = arg_u64(call.args, command, "rid");
  if (!rid) return call.responder->reject(rid.error());
  if (!impl.app->close_resource(static_cast<std::uint32_t>(*rid))) {
    return call.responder->reject("resource id invalid");
  }
  call.responder->resolve(nullptr);
}

void opener_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (command == "open_url") {
    auto url = arg_string(call.args, command, "url");
    if (!url) return call.responder->reject(url.error());
    auto with = arg_optional_string(call.args, command, "with");
    if (!with) return call.responder->reject(with.error());
    // The access check comes before the refusal of a chosen application and before the launch, so
    // a URL outside the rules reaches neither.
    if (!opener_url_allowed(*impl.ctx.access, *url)) {
      return call.responder->reject(fmt::format("Not allowed to open url {}", *url));
    }
    if (*with) return call.responder->reject("Opening with a chosen application is not supported.");
    if (auto opened = open_with_launcher(*url); !opened) return call.responder->reject(opened.error());
    return call.responder->resolve(nullptr);
  }
  if (command == "reveal_item_in_dir") {
    auto path = arg_string(call.args, command, "path");
    if (!path) return call.responder->reject(path.error());
    // The D-Bus call can wait for seconds, so it is handed to spawn_blocking. The lambda owns its
    // copy of the responder and of the path, since call is a reference that need not outlive this
    // function.
    auto shared = call.responder;
    const bool handed = impl.app->spawn_blocking([shared, path = *path] {
      auto shown = reveal_in_file_manager(path);
      if (shown) shared->resolve(nullptr);
      else shared->reject(shown.error());
    });
    if (!handed) call.responder->reject(kNoThreadText);
    return;
  }
  call.responder->reject(fmt::format("opener.{} is not available on this system", command));
}

// ---- window state ------------------------------------------------------------

fs::path state_file(const AppImpl& impl) { return fs::path(impl.ctx.config_dir) / ".window-state.json"; }

// Without a config directory there is no place for the file; a label on the deny list is neither
// saved nor restored.
bool state_kept(const AppImpl& impl, const std::string& label) {
  if (impl.ctx.config_dir.empty()) return false;
  const auto& deny = impl.ctx.window_state_denylist;
  return std::find(deny.begin(), deny.end(), label) == deny.end();
}

// A file that is absent, broken or not an object counts as an empty one. The false argument makes
// parse return a discarded value instead of throwing, and is_object is false for that.
Json read_states(const AppImpl& impl) {
  std::ifstream in(state_file(impl));
  if (!in) return Json::object();
  Json value = Json::parse(in, nullptr, false);
  return value.is_object() ? value : Json::object();
}

void window_state_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (command == "filename") return call.responder->resolve(".window-state.json");
  if (command == "save_window_state") {
    save_window_states(impl);
    return call.responder->resolve(nullptr);
  }
  if (command == "restore_state") {
    auto label = arg_string(call.args, command, "label");
    if (!label) return call.responder->reject(label.error());
    if (WindowRecord* record = impl.find(*label)) restore_window_state(impl, *record);
    return call.responder->resolve(nullptr);
  }
  call.responder->reject(fmt::format("window-state.{} is not available on this system", command));
}

}  // namespace

// Size, position and maximizing are checked separately, so an entry with only some of the keys
// restores that much.
void restore_window_state(AppImpl& impl, WindowRecord& record) {
  if (!state_kept(impl, record.options.label)) return;
  Json states = read_states(impl);
  auto it = states.find(record.options.label);
  if (it == states.end() || !it->is_object()) return;
  const Json& s = *it;
  GtkWindow* window = GTK_WINDOW(record.window);
  // Size and position only: visibility is never restored.
  if (s.contains("width") && s.contains("height") && s["width"].is_number() && s["height"].is_number()) {
    int width = s["width"].get<int>(), height = s["height"].get<int>();
    if (width > 0 && height > 0) {
      // The default size serves a window that has not been shown, resize one already on screen.
      gtk_window_set_default_size(window, width, height);
      gtk_window_resize(window, width, height);
    }
  }
  if (s.contains("x") && s.contains("y") && s["x"].is_number() && s["y"].is_number()) {
    // Clears a placement rule such as centring, so that the move below decides the position.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, s["x"].get<int>(), s["y"].get<int>());
  }
  if (s.value("maximized", false) && record.options.maximizable) gtk_window_maximize(window);
}

// Starts from the file's present contents, so windows that are closed, hidden or on the deny list
// keep the entry they had.
void save_window_states(AppImpl& impl) {
  if (impl.ctx.config_dir.empty()) return;
  Json states = read_states(impl);
  bool changed = false;
  for (auto& [label, record] : impl.windows) {
    if (!state_kept(impl, label) || !gtk_widget_get_visible(record->window)) continue;
    GtkWindow* window = GTK_WINDOW(record->window);
    int width = 0, height = 0, x = 0, y = 0;
    // GTK's get and set calls for size and position use the same logical units, so no scale is
    // applied on the way to the file or back.
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    states[label] = Json{{"width", width}, {"height", height}, {"x", x}, {"y", y},
                         {"maximized", static_cast<bool>(gtk_window_is_maximized(window))}};
    changed = true;
  }
  if (!changed) return;
  std::error_code ec;
  // Saving is best effort: the error code here and the result of the write are both dropped, and
  // the caller is not told.
  fs::create_directories(impl.ctx.config_dir, ec);
  const std::string text = states.dump(2);
  (void)write_file_atomically(state_file(impl), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Names match exactly. The plugin functions return void, so each return just ends the search after
// the call was handed on; a name that matches none is rejected.
void dispatch_plugin(AppImpl& impl, Invoke& call, const std::string& plugin, const std::string& command) {
  if (plugin == "window") return window_plugin(impl, call, command);
  if (plugin == "webview") return webview_plugin(impl, call, command);
  if (plugin == "event") return event_plugin(impl, call, command);
  if (plugin == "app") return app_plugin(impl, call, command);
  if (plugin == "os") return os_plugin(impl, call, command);
  if (plugin == "process") return process_plugin(impl, call, command);
  if (plugin == "resources") return resources_plugin(impl, call, command);
  if (plugin == "opener") return opener_plugin(impl, call, command);
  if (plugin == "window-state") return window_state_plugin(impl, call, command);
  if (plugin == "path") return path_plugin(impl, call, command);
  if (plugin == "menu") return menu_plugin(impl, call, command);
  if (plugin == "dialog") return dialog_plugin(impl, call, command);
  if (plugin == "updater") return updater_plugin(impl, call, command);
  call.responder->reject(fmt::format("The {} plugin is not available on this system.", plugin));
}

}  // namespace lumenfold::framework
