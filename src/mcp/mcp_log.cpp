// Writing the MCP activity log: where it lives, one record per answered request,
// and the rotation to its previous generation.
#include "mcp/mcp_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/files.h"
#include "config/config.h"
#include "mcp/mcp.h"
#include "mcp/session.h"

namespace lumenfold {
namespace fs = std::filesystem;

fs::path mcp_log_dir() {
  if (auto dir = app_config_dir()) return *dir;
  return fs::path(".config") / kIdentifier;
}

fs::path mcp_log_path() { return mcp_log_dir() / kMcpLogFileName; }

namespace {

using LogJson = nlohmann::ordered_json;

bool is_utf8_continuation(char byte) { return (uint8_t(byte) & 0xC0) == 0x80; }

void cut_long_strings(LogJson& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() > kMcpLogStringBytes) text = cut_for_log(text);
  } else if (value.is_array()) {
    for (LogJson& element : value) cut_long_strings(element);
  } else if (value.is_object()) {
    // Keys are cut too: the members are moved into an object of cut keys, in their order.
    LogJson cut = LogJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      cut_long_strings(it.value());
      cut[cut_for_log(it.key())] = std::move(it.value());
    }
    value = std::move(cut);
  }
}

}  // namespace

std::string cut_for_log(std::string_view text) {
  if (text.size() <= kMcpLogStringBytes) return std::string(text);
  size_t head = kMcpLogStringBytes / 2, tail = text.size() - kMcpLogStringBytes / 2;
  while (head > 0 && is_utf8_continuation(text[head])) --head;
  while (tail < text.size() && is_utf8_continuation(text[tail])) ++tail;
  return std::string(text.substr(0, head)) + "\u2026[" + std::to_string(tail - head) + " bytes cut]\u2026" +
         std::string(text.substr(tail));
}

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
  cut_long_strings(entry);
  if (compact_json(entry).size() > kMcpLogEntryBytes)
    for (const char* key : {"args", "result"})
      if (!entry[key].is_null()) entry[key] = cut_for_log(compact_json(entry[key]));
  return entry;
}

namespace {

// Whether the log ends in half a line, left by an append that was cut short (a
// full disk): the next entry must start on a line of its own, or both are lost.
bool ends_in_half_a_line(int fd, off_t size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

// Whether a file of `size` bytes may grow by `more` under the file-size limit.
bool may_grow(off_t size, size_t more) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return uint64_t(size) + more <= uint64_t(limit.rlim_cur);
}

// Writes all of `parts` with one call, and the rest of a call cut short after it.
void write_parts(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log line that cannot be written is dropped
    size_t left = size_t(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

}  // namespace

McpLogLine prepare_mcp_log_line(const fs::path& dir, std::string line) {
  McpLogLine prepared;
  prepared.head = std::move(line);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return prepared;
  prepared.current = dir / kMcpLogFileName;
  prepared.previous = dir / kMcpPreviousLogFileName;
  return prepared;
}

McpLogLine prepare_mcp_log(std::string_view method, const std::optional<std::string>& tool,
                           const nlohmann::ordered_json* args, const LogOutcome& outcome, uint64_t ts, bool blocked) {
  McpSession session = mcp_session_snapshot();
  McpLogSessionFields fields{session.session, session.client, session.parent};
  // Built with `ms` 0, which the text then leaves out: the line starts
  // {"ts":…,"ms":0, and the 0 is measured again when the line is written.
  const std::string text = compact_json(mcp_log_entry(fields, method, tool, args, outcome, ts, ts, blocked));
  const std::string head = "{\"ts\":" + std::to_string(ts) + ",\"ms\":";
  McpLogLine prepared = prepare_mcp_log_line(mcp_log_dir(), head);
  if (!text.starts_with(head) || text.size() <= head.size() || text[head.size()] != '0') {
    prepared.head = text;  // not the shape expected: written as it is
    return prepared;
  }
  prepared.tail = text.substr(head.size() + 1);
  prepared.measured = true;
  prepared.ts = ts;
  return prepared;
}

void write_mcp_log(const McpLogLine& line) noexcept {
  if (line.current.empty()) return;
  struct stat info {};
  if (::stat(line.current.c_str(), &info) == 0 && uint64_t(info.st_size) > kMcpLogRotateBytes) {
    // Another server may rotate at the same moment; a failed rename is harmless.
    ::rename(line.current.c_str(), line.previous.c_str());
  }

  // Read access only serves the look at the last byte; a log that may only be
  // written to is still appended to.
  int fd = ::open(line.current.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = ::open(line.current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char ms[24];
  size_t ms_size = 0;
  if (line.measured) {
    const uint64_t now = unix_millis_now();
    // A clock set back during the request, or one before the epoch, gives 0.
    ms_size = size_t(std::to_chars(ms, ms + sizeof ms, (now == 0 || now < line.ts) ? uint64_t{0} : now - line.ts).ptr - ms);
  }
  char line_feed = '\n';
  // One write per entry, so that lines of concurrent servers never interleave.
  iovec parts[] = {{&line_feed, 1},
                   {const_cast<char*>(line.head.data()), line.head.size()},
                   {ms, ms_size},
                   {const_cast<char*>(line.tail.data()), line.tail.size()},
                   {&line_feed, 1}};
  size_t total = 0;
  for (const iovec& part : parts) total += part.iov_len;
  if (::fstat(fd, &info) == 0) {
    const bool half_a_line = ends_in_half_a_line(fd, info.st_size);
    if (may_grow(info.st_size, total - (half_a_line ? 0 : 1))) {
      if (half_a_line) write_parts(fd, parts, 5);
      else write_parts(fd, parts + 1, 4);
    }
  }
  ::close(fd);
}

void append_mcp_log_line(const fs::path& dir, std::string_view line) noexcept {
  try {
    write_mcp_log(prepare_mcp_log_line(dir, std::string(line)));
  } catch (...) {
    // The log never disturbs the request: a line without memory is dropped.
  }
}

void append_mcp_log(std::string_view method, const std::optional<std::string>& tool,
                    const nlohmann::ordered_json* args, const LogOutcome& outcome, uint64_t ts,
                    bool blocked) noexcept {
  try {
    write_mcp_log(prepare_mcp_log(method, tool, args, outcome, ts, blocked));
  } catch (...) {
    // The log never disturbs the request: an entry without memory is dropped.
  }
}

}  // namespace lumenfold
