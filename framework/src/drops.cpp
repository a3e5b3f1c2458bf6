// The page side's reading of the files dropped on its window (windows with DOM
// drops): the list of the last drop's files and the bytes of one of them. Only the
// paths recorded from that drop can be read, never any path a page names.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal.h"

namespace lumenfold::framework {
namespace {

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
