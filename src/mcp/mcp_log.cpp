// Writing the MCP activity log: where it lives, one record per answered request,
// and the rotation to its previous generation.
#include "mcp/mcp_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
bool ends_in_half_a_line(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

}  // namespace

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

  // Read access only serves the look at the last byte; a log that may only be
  // written to is still appended to.
  int fd = ::open(current.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per entry, so that lines of concurrent servers never interleave.
  std::string text;
  if (ends_in_half_a_line(fd)) text += '\n';
  text += line;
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
