// The file named on the command line: found at start-up, kept in AppState and
// taken once by the page.
#include "shell/app_state.h"

#include <sys/stat.h>

#include <utility>

#include "common/utf8.h"

namespace lumenfold {

std::optional<std::string> find_startup_file(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!argument.empty() && argument[0] == '-') continue;
    struct stat info{};
    if (::stat(argument.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return argument;
    return std::nullopt;
  }
  return std::nullopt;
}

void store_pending_open(AppState& state, std::string path) {
  std::lock_guard lock(state.pending_open_mutex);
  state.pending_open = std::move(path);
}

nlohmann::ordered_json take_pending_open(AppState& state) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(state.pending_open_mutex);
    path = std::exchange(state.pending_open, std::nullopt);
  }
  if (!path) return nullptr;
  return utf8_lossy(*path);
}


}  // namespace lumenfold
