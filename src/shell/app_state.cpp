// The file named on the command line: found at start-up, kept in AppState and
// taken once by the page; and the open document's file, handed the same way to a new
// page of the main window.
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

void note_opened_file(AppState& state, uint64_t id, std::string path) {
  std::lock_guard lock(state.pending_open_mutex);
  state.opened_file.emplace(id, std::move(path));
}

void reopen_opened_file(AppState& state) {
  std::optional<uint64_t> open_id;
  {
    std::lock_guard lock(state.document_mutex);
    if (state.document) open_id = state.document->id;
  }
  std::lock_guard lock(state.pending_open_mutex);
  if (!open_id || !state.opened_file || state.opened_file->first != *open_id) return;
  state.pending_open = state.opened_file->second;
}

}  // namespace lumenfold
