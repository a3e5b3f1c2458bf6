// Installing an update: the running executable's file replaced whole, as every file
// of the program is (the writer syncs the folder too).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "framework/files.h"
#include "framework/updater.h"

namespace lumenfold::framework {

namespace {

// Swaps a program's file for new bytes and puts errno values into words. The path is checked
// first, then write_file_atomically does the work; its failures leave the old file in place, while
// a failed folder sync after the rename still counts as installed. The path lookup stands apart
// and shares no state.
std::string error_text(int error) { return std::strerror(error); }

}  // namespace

Result<Installation> replace_executable(const std::string& path, std::span<const std::uint8_t> bytes,
                                       WriteOptions options) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string folder = target.parent_path().string();
  const std::string name = target.filename().string();
  struct stat old {};
  // A path ending in a slash has an empty name and stops here, before anything is written.
  if (path.empty() || name.empty() || ::stat(path.c_str(), &old) != 0) {
    return fail(fmt::format("cannot install the update: the program's file {} is missing", path));
  }
  if (!S_ISREG(old.st_mode)) return fail(fmt::format("cannot install the update: {} is not a regular file", path));

  // The old file's permission bits; a downloaded program never gains set-id bits.
  options.mode = old.st_mode & 0777;
  // The rename gives the name a new inode, so the running process keeps executing the old one;
  // writing into a running executable would fail with ETXTBSY.
  auto written = write_file_atomically(target, bytes, options);
  if (!written) {
    const int error = written.error();
    if (error == EACCES || error == EPERM || error == EROFS)
      return fail(fmt::format("cannot install the update: the folder {} cannot be written to ({})", folder,
                              error_text(error)));
    return fail(fmt::format("cannot install the update: writing the new program failed ({})", error_text(error)));
  }
  Installation installed;
  if (const int error = written->unsynced)
    installed.caveat = fmt::format(
        "the update was installed, but the folder {} couldn't be synced ({}): a power cut soon after may bring "
        "back the version before",
        folder, error_text(error));
  return installed;
}

std::string running_executable_path() {
  char resolved[PATH_MAX];
  // Once the running file has been replaced, the link reads as a deleted path and this yields an
  // empty string, so look it up before installing.
  if (!::realpath("/proc/self/exe", resolved)) return {};
  return resolved;
}

}  // namespace lumenfold::framework
