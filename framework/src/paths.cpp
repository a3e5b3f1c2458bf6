// The path plugin: joining, normalising and splitting paths, default extensions, and
// the plugin's commands.
#include "framework/paths.h"

#include <filesystem>

#include "plugins_internal.h"

namespace lumenfold::framework {

namespace fs = std::filesystem;

// Works on paths as text and answers the path commands; the disk is not consulted apart from the
// current directory, which "resolve" needs. path_plugin reads the arguments, calls a helper and
// turns a failed Result into a rejection. path_join appends the parts in turn, and an absolute
// part discards what came before it: "a" and "/b" give "/b". path_with_default_extension builds on
// path_extname to tell whether a name already has an extension.
std::string path_join(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out.string();
}

std::string path_normalize(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  // "/a/b/.." normalises to "/a/", which becomes "/a"; the size test keeps the root "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> path_dirname(const std::string& path) {
  fs::path p(path);
  if (!p.has_relative_path() || !p.has_parent_path()) return fail("Path does not have a parent");
  // parent_path of "/a/b/" is "/a/b", so the slashes at the end go first and the result is "/a".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  fs::path parent = fs::path(trimmed).parent_path();
  return parent.string();
}

Result<std::string> path_basename(const std::string& path, const std::string& ext) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = fs::path(trimmed).filename().string();
  if (name.empty() || name == "/" || name == "..") return fail("Couldn't get the basename");
  // ext is compared as written, dot included: "a.txt" with ".txt" gives "a". A name equal to ext
  // stays whole.
  if (!ext.empty() && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    name.resize(name.size() - ext.size());
  }
  return name;
}

Result<std::string> path_extname(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  // ".bashrc" and "a." count as having no extension; "a.tar.gz" has "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return fail("Couldn't get the extension of the file");
  return name.substr(dot + 1);
}

std::string path_with_default_extension(const std::string& path, const std::string& ext) {
  if (ext.empty() || path.empty() || path.back() == '/' || path_extname(path)) return path;
  // With "png", both "a" and "a." become "a.png", so ext is expected without its dot.
  return path.back() == '.' ? path + ext : path + "." + ext;
}

void path_plugin(AppImpl&, Invoke& call, const std::string& command) {
  auto respond = [&](const Result<std::string>& r) {
    if (r) call.responder->resolve(*r);
    else call.responder->reject(r.error());
  };
  if (command == "join" || command == "resolve") {
    auto paths = required_arg(call.args, command, "paths");
    if (!paths) return call.responder->reject(paths.error());
    std::vector<std::string> parts;
    if (paths->is_array()) {
      for (const auto& p : *paths) {
        if (!p.is_string()) return call.responder->reject(invalid_args_text("paths", command, type_mismatch_text(p, "a string")));
        parts.push_back(p.get<std::string>());
      }
    }
    std::string joined = path_join(parts);
    if (command == "resolve") {
      // With no parts, joined is empty and the result is the current directory; normalising drops
      // the slash that joining an empty part adds.
      if (joined.empty() || joined[0] != '/') joined = path_join({fs::current_path().string(), joined});
      joined = path_normalize(joined);
    }
    return call.responder->resolve(joined);
  }
  if (command == "resolve_directory" || command == "resolve_external_bin") {
    return call.responder->reject("path." + command + " is not available on this system");
  }
  auto path = arg_string(call.args, command, "path");
  if (!path) return call.responder->reject(path.error());
  if (command == "dirname") return respond(path_dirname(*path));
  if (command == "extname") return respond(path_extname(*path));
  if (command == "basename") {
    auto ext = arg_optional_string(call.args, command, "ext");
    if (!ext) return call.responder->reject(ext.error());
    return respond(path_basename(*path, ext->value_or("")));
  }
  if (command == "normalize") return call.responder->resolve(path_normalize(*path));
  if (command == "is_absolute") return call.responder->resolve(!path->empty() && (*path)[0] == '/');
  call.responder->reject("path." + command + " is not available on this system");
}

}  // namespace lumenfold::framework
