// The MCP activity log: one compact JSON record per answered request in
// "mcp-log.jsonl" of the configuration directory, moved aside to "mcp-log.1.jsonl"
// when it has grown past 2 MiB. Server processes append; the desktop reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumenfold {

inline constexpr const char* kMcpLogFileName = "mcp-log.jsonl";
inline constexpr const char* kMcpPreviousLogFileName = "mcp-log.1.jsonl";
// A current log larger than this is rotated before the next append.
inline constexpr uint64_t kMcpLogRotateBytes = 2097152;

// The application's configuration directory (".config/net.brackwell.lumenfold"
// relative to the current folder when no home directory is known).
std::filesystem::path mcp_log_dir();
std::filesystem::path mcp_log_path();
std::filesystem::path mcp_previous_log_path();

// What a logged request produced: a result value (may be null) or an error text.
struct LogOutcome {
  bool ok = true;
  nlohmann::ordered_json result;
  std::string error;

  static LogOutcome success(nlohmann::ordered_json value) { return {true, std::move(value), {}}; }
  static LogOutcome failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

struct McpLogSessionFields {
  std::string session;
  std::optional<std::string> client;
  std::string parent;
};

// One McpLogEntry, members in their fixed order; `ms` measured from `ts` at `now`.
nlohmann::ordered_json mcp_log_entry(const McpLogSessionFields& session, std::string_view method,
                                     const std::optional<std::string>& tool,
                                     const nlohmann::ordered_json* args, const LogOutcome& outcome,
                                     uint64_t ts, uint64_t now, bool blocked);

// Appends one line (a line feed is added) to the log in `dir`, creating the
// directory and rotating first. Silent: every failure drops the line.
void append_mcp_log_line(const std::filesystem::path& dir, std::string_view line);

// Builds the entry for this process's session and appends it. Never reports a
// failure. `args` may be null for "no arguments".
void append_mcp_log(std::string_view method, const std::optional<std::string>& tool,
                    const nlohmann::ordered_json* args, const LogOutcome& outcome, uint64_t ts,
                    bool blocked);

}  // namespace lumenfold

// ---- The desktop side: the activity watcher and the log commands ----------------------

#include <functional>

#include "common/result.h"

namespace lumenfold {

// What one look at the log decided: the next read offset and the entries to send
// (an array, empty when nothing is sent).
struct McpWatchLook {
  uint64_t offset = 0;
  nlohmann::ordered_json batch = nlohmann::ordered_json::array();
};

// One look, given the offset, the file's current size (0 when unreadable) and a
// reader of the whole file (none when the read fails). Only complete lines from the
// offset on are taken; a smaller file is read from its start.
McpWatchLook mcp_watch_look(uint64_t offset, uint64_t size,
                            const std::function<std::optional<std::string>()>& read_all);

// The file's size, or 0 when its metadata cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);

// One log line as a JSON value: JSON white space around it, nothing else.
std::optional<nlohmann::ordered_json> parse_log_line(std::string_view line);

// Follows the log from its size at the start, every 300 ms, and hands each batch
// of new entries (oldest first) to `emit`. Never returns.
[[noreturn]] void mcp_activity_watcher(const std::function<void(const nlohmann::ordered_json&)>& emit);

// A log file of `dir` as UTF-8 text; empty when missing, unreadable or not UTF-8.
std::string read_log_text(const std::filesystem::path& dir, const char* name);

// At most `limit` entries, newest first: the current file from its end, then the
// previous generation from its end.
nlohmann::ordered_json read_mcp_log(const std::filesystem::path& dir, uint64_t limit);

inline constexpr uint64_t kMcpLogDefaultLimit = 200;

// {"count": line feeds of both files, "latest": the newest entry or null}.
nlohmann::ordered_json mcp_log_stats_job(const std::filesystem::path& dir);

// Deletes the current log, then the previous one; a missing file is no error.
// The error is the whole answer: "Couldn't clear the log: {}".
Result<void> mcp_log_clear(const std::filesystem::path& dir);

}  // namespace lumenfold
