// Files dropped on a window. A window that asks for them gets native path
// notifications; every other window gets the web view's DOM drops, completed here:
// watchers note the local files of the last drop, and the page side reads back the
// list of those files and the bytes of one of them. Only the paths recorded from
// that drop can be read, never any path a page names.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal.h"

namespace lumenfold::framework {
namespace {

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

// ---- native file drops (windows that ask for path notifications) -------------

Json drop_position(GtkWidget* widget, int x, int y) {
  int scale = gtk_widget_get_scale_factor(widget);
  return Json{{"x", x * scale}, {"y", y * scale}};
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
          try {
            pending->impl->emit_event_now(&pending->label, "lumenfold://drag-drop", Json{{"type", "leave"}});
          } catch (...) {
            // The page misses this leave.
          }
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
  bool told = false;
  try {
    Json paths = file_paths(selection);
    int x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "lf-drop-x"));
    int y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "lf-drop-y"));
    sd->impl->emit_event_now(&sd->label, "lumenfold://drag-drop",
                             Json{{"type", "drop"}, {"paths", paths}, {"position", drop_position(widget, x, y)}});
    told = true;
  } catch (...) {
    // The drop is refused: its source hears so, and the page never heard of it.
  }
  gtk_drag_finish(context, told, FALSE, time);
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

// ---- the page side's reading of a DOM drop's files -----------------------------

// The MIME type a browser gives a dropped file: from its name, empty when unknown.
std::string file_type(const std::string& name) {
  gboolean uncertain = FALSE;
  gchar* content_type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
  std::string type = mime && !uncertain ? mime : "";
  g_free(mime);
  g_free(content_type);
  return type;
}

Json describe(const std::string& path) {
  gchar* base = g_path_get_basename(path.c_str());
  std::string name = base;
  g_free(base);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  return Json{{"path", path}, {"name", name}, {"type", file_type(name)}, {"lastModified", modified}};
}

}  // namespace

void connect_drop_handlers(AppImpl& impl, WindowRecord& record) {
  const std::string& label = record.options.label;
  if (record.options.native_file_drops) {
    connect_for_window(impl, label, record.view, "drag-motion", from_c<on_drag_motion, FALSE>());
    connect_for_window(impl, label, record.view, "drag-leave", from_c<on_drag_leave>());
    connect_for_window(impl, label, record.view, "drag-drop", from_c<on_drag_drop, FALSE>());
    connect_for_window(impl, label, record.view, "drag-data-received", G_CALLBACK(on_drag_data));
  } else {
    connect_for_window(impl, label, record.view, "drag-data-received", from_c<on_dom_drag_data>());
    connect_for_window(impl, label, record.view, "drag-drop", from_c<on_dom_drag_drop, FALSE>());
  }
}

bool handle_dropped_files_command(AppImpl& impl, Invoke& call) {
  const std::string& name = call.command;
  if (name != "internal:dropped_files" && name != "internal:dropped_file") return false;
  WindowRecord* record = impl.find(call.label);
  const std::vector<std::string> none;
  const std::vector<std::string>& dropped = record ? record->dropped_paths : none;
  if (name == "internal:dropped_files") {
    // Folders and files gone since the drop are left out.
    Json files = Json::array();
    for (const std::string& path : dropped) {
      if (Json entry = describe(path); !entry.is_null()) files.push_back(std::move(entry));
    }
    call.responder->resolve(files);
    return true;
  }
  auto path = arg_string(call.args, name, "path");
  if (!path) return call.responder->reject(path.error()), true;
  if (std::find(dropped.begin(), dropped.end(), *path) == dropped.end()) {
    return call.responder->reject(fmt::format("{} was not dropped on this window", *path)), true;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path->c_str(), &contents, &length, &error)) {
    std::string text = fmt::format("Couldn't read {}: {}", *path, error ? error->message : "unknown error");
    g_clear_error(&error);
    return call.responder->reject(text), true;
  }
  Bytes bytes(reinterpret_cast<std::uint8_t*>(contents), reinterpret_cast<std::uint8_t*>(contents) + length);
  g_free(contents);
  call.responder->resolve_bytes(std::move(bytes));
  return true;
}

}  // namespace lumenfold::framework
