#include "mcp/mcp_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "config.h"
#include "mcp/mcp.h"

namespace lumenfold {
namespace fs = std::filesystem;

fs::path mcp_log_dir() {
  if (auto dir = app_config_dir()) return *dir;
  return fs::path(".config") / kIdentifier;
}

fs::path mcp_log_path() { return mcp_log_dir() / kMcpLogFileName; }

fs::path mcp_previous_log_path() { return mcp_log_dir() / kMcpPreviousLogFileName; }

nlohmann::ordered_json mcp_log_entry(const McpLogSessionFields& session, std::string_view method,
                                     const std::optional<std::string>& tool,
                                     const nlohmann::ordered_json* args, const LogOutcome& outcome,
                                     uint64_t ts, uint64_t now, bool blocked) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["ts"] = ts;
  // A clock set back during the request, or one before the epoch, gives 0.
  entry["ms"] = (now == 0 || now < ts) ? uint64_t{0} : now - ts;
  entry["session"] = session.session;
  entry["client"] = session.client ? nlohmann::ordered_json(*session.client) : nullptr;
  entry["parent"] = session.parent;
  entry["method"] = std::string(method);
  entry["tool"] = tool ? nlohmann::ordered_json(*tool) : nullptr;
  entry["args"] = args ? *args : nullptr;
  entry["ok"] = outcome.ok;
  entry["blocked"] = blocked;
  entry["result"] = outcome.ok ? outcome.result : nullptr;
  entry["error"] = outcome.ok ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.error);
  return entry;
}

void append_mcp_log_line(const fs::path& dir, std::string_view line) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;

  const fs::path current = dir / kMcpLogFileName;
  struct stat info {};
  if (::stat(current.c_str(), &info) == 0 && uint64_t(info.st_size) > kMcpLogRotateBytes) {
    // Another server may rotate at the same moment; a failed rename is harmless.
    ::rename(current.c_str(), (dir / kMcpPreviousLogFileName).c_str());
  }

  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per entry, so that lines of concurrent servers never interleave.
  std::string text(line);
  text += '\n';
  (void)write_all(fd, text);  // a log line that cannot be written is dropped
  ::close(fd);
}

void append_mcp_log(std::string_view method, const std::optional<std::string>& tool,
                    const nlohmann::ordered_json* args, const LogOutcome& outcome, uint64_t ts,
                    bool blocked) {
  McpSession session = mcp_session_snapshot();
  McpLogSessionFields fields{session.session, session.client, session.parent};
  auto entry = mcp_log_entry(fields, method, tool, args, outcome, ts, unix_millis_now(), blocked);
  append_mcp_log_line(mcp_log_dir(), compact_json(entry));
}

}  // namespace lumenfold

// ---- The desktop side: the activity watcher and the log commands ----------------------

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/utf8.h"

namespace lumenfold {

namespace {

using Json = nlohmann::ordered_json;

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

void mcp_activity_watcher(const std::function<void(const Json&)>& emit) {
  const std::filesystem::path path = mcp_log_path();
  uint64_t offset = file_size_or_zero(path);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // resumes after signals
    McpWatchLook look = mcp_watch_look(offset, file_size_or_zero(path), [&] { return read_whole_file(path); });
    offset = look.offset;
    if (!look.batch.empty()) emit(look.batch);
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
