// Path operations of the pages' path plugin (POSIX rules). Headless.
#pragma once

#include <string>
#include <vector>

#include "framework/result.h"

namespace lumenfold::framework {

// Joins like pushing components one after the other: an absolute one starts anew.
std::string path_join(const std::vector<std::string>& parts);
// Removes "." and resolves ".." lexically; never touches the disk.
std::string path_normalize(const std::string& path);
Result<std::string> path_dirname(const std::string& path);
// The last component, without `ext` when it ends with it.
Result<std::string> path_basename(const std::string& path, const std::string& ext = "");
// The extension without its dot; fails when the last component has none.
Result<std::string> path_extname(const std::string& path);
// A save dialog's answer with the chosen filter's extension added when its name has
// none ("photo" and "photo." become "photo.png"); other names are kept as they are.
std::string path_with_default_extension(const std::string& path, const std::string& ext);

}  // namespace lumenfold::framework
