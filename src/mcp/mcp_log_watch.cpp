// The desktop side of the activity log: the watcher of new entries, and reading,
// counting and clearing the log.
#include "mcp/mcp_log_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "mcp/mcp_log.h"

namespace lumenfold {

namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(bytes.value());
}

// Calls `take` for each line of `text`, line feed (and a carriage return before
// it) removed; text after the last line feed is a line too.
template <typename Take>
void for_each_line(std::string_view text, Take take) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    take(line);
    start = end + 1;
  }
}

}  // namespace

std::optional<Json> parse_log_line(std::string_view line) {
  auto parsed = parse_json_text(line);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return uint64_t(info.st_size);
}

McpWatchLook mcp_watch_look(uint64_t offset, uint64_t size, const std::function<std::optional<std::string>()>& read_all) {
  const uint64_t start = size >= offset ? offset : 0;  // a smaller file was rotated or cleared
  McpWatchLook look{start, Json::array()};
  if (size == start) return look;
  const std::optional<std::string> bytes = read_all();
  if (!bytes) return look;  // tried again at the next look

  // Bytes appended after the size was taken wait for the next look.
  const uint64_t end = std::min<uint64_t>(size, bytes->size());
  const uint64_t from = std::min(start, end);
  uint64_t feed = end;
  while (feed > from && (*bytes)[feed - 1] != '\n') --feed;
  if (feed == from) return look;  // no line completed since the offset
  look.offset = feed;

  const std::string text = utf8_lossy(std::string_view(*bytes).substr(from, feed - from));
  for_each_line(text, [&](std::string_view line) {
    if (auto value = parse_log_line(line)) look.batch.push_back(std::move(*value));
  });
  return look;
}

uint64_t mcp_watch_tick(const std::filesystem::path& path, uint64_t offset,
                        const std::function<void(const Json&)>& emit) noexcept {
  // A look that runs out of memory (or fails otherwise) leaves the offset where it
  // was: the same entries are looked at again at the next tick, none is lost.
  try {
    McpWatchLook look = mcp_watch_look(offset, file_size_or_zero(path), [&] { return read_whole_file(path); });
    if (!look.batch.empty()) emit(look.batch);
    return look.offset;
  } catch (...) {
    return offset;
  }
}

void mcp_activity_watcher(const std::function<void(const Json&)>& emit) {
  std::optional<std::filesystem::path> path;
  uint64_t offset = 0;
  for (;;) {
    if (!path) {
      // The path and the size the watch starts from, as soon as there is memory for them.
      try {
        path = mcp_log_path();
        offset = file_size_or_zero(*path);
      } catch (...) {
        path.reset();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // resumes after signals
    if (path) offset = mcp_watch_tick(*path, offset, emit);
  }
}

std::string read_log_text(const std::filesystem::path& dir, const char* name) {
  std::optional<std::string> bytes = read_whole_file(dir / name);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

Json read_mcp_log(const std::filesystem::path& dir, uint64_t limit) {
  // Both files are read first, whether or not the second is needed.
  const std::string texts[] = {read_log_text(dir, kMcpLogFileName), read_log_text(dir, kMcpPreviousLogFileName)};
  Json entries = Json::array();
  for (const std::string& text : texts) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (entries.size() >= limit) return entries;
      if (auto value = parse_log_line(*it)) entries.push_back(std::move(*value));
    }
  }
  return entries;
}

Json mcp_log_stats_job(const std::filesystem::path& dir) {
  uint64_t count = 0;
  for (const char* name : {kMcpLogFileName, kMcpPreviousLogFileName})
    if (auto bytes = read_whole_file(dir / name)) count += uint64_t(std::count(bytes->begin(), bytes->end(), '\n'));
  Json latest = read_mcp_log(dir, 1);
  Json stats = Json::object();
  stats["count"] = count;
  stats["latest"] = latest.empty() ? Json(nullptr) : latest[0];
  return stats;
}

Result<void> mcp_log_clear(const std::filesystem::path& dir) {
  for (const char* name : {kMcpLogFileName, kMcpPreviousLogFileName}) {
    const std::filesystem::path path = dir / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail("Couldn't clear the log: " + os_error_text(errno));
  }
  return {};
}

}  // namespace lumenfold
