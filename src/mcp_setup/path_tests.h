// Path tests of AI-client setup. They follow symbolic links; anything that cannot be
// examined fails them.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace lumenfold {

inline bool stat_ok(const std::filesystem::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
inline bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return stat_ok(path, st);
}
inline bool is_dir(const std::filesystem::path& path) {
  struct stat st;
  return stat_ok(path, st) && S_ISDIR(st.st_mode);
}
inline bool is_file(const std::filesystem::path& path) {
  struct stat st;
  return stat_ok(path, st) && S_ISREG(st.st_mode);
}

}  // namespace lumenfold
