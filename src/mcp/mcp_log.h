// The MCP activity log: one compact JSON record per answered request in
// "mcp-log.jsonl" of the configuration directory, moved aside to "mcp-log.1.jsonl"
// when it has grown past 2 MiB. Server processes append; the desktop reads.
#pragma once

#include <cstddef>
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

// The most bytes a string keeps in a log entry (paths, error texts, any string of
// the arguments or the result, object keys too); a longer one keeps its first and
// last 2 KiB around a mark that says how much was cut: "…[N bytes cut]…".
inline constexpr size_t kMcpLogStringBytes = 4096;
// An entry still longer than this once its strings are cut (an array of a great
// many short strings, say) keeps its arguments and result as cut JSON text, so no
// entry comes near the rotation size.
inline constexpr size_t kMcpLogEntryBytes = 64 * 1024;

// `text` as a log entry keeps it: whole up to kMcpLogStringBytes, else cut in the
// middle at whole UTF-8 characters, with the mark.
std::string cut_for_log(std::string_view text);

// The application's configuration directory (".config/net.brackwell.lumenfold"
// relative to the current folder when no home directory is known).
std::filesystem::path mcp_log_dir();
std::filesystem::path mcp_log_path();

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

// One McpLogEntry, members in their fixed order, its strings cut for the log; `ms`
// measured from `ts` at `now`.
nlohmann::ordered_json mcp_log_entry(const McpLogSessionFields& session, std::string_view method,
                                     const std::optional<std::string>& tool,
                                     const nlohmann::ordered_json* args, const LogOutcome& outcome,
                                     uint64_t ts, uint64_t now, bool blocked);

// A line of the log made ready before what it records takes effect: its text, the
// files' paths and the directory are made here, so that writing it allocates
// nothing and can go wrong in no way that would matter to the request. An entry's
// `ms` is measured when the line is written: the text stands around it.
struct McpLogLine {
  std::string head;  // the line, or its text up to and including "ms":
  std::string tail;  // the text after `ms`'s value; with `measured` only
  bool measured = false;  // `ms` goes between head and tail, measured from `ts`
  uint64_t ts = 0;
  std::filesystem::path current, previous;  // empty: the line is dropped
};

// The line `line` for the log in `dir`, the directory created (a line for a
// directory that can't be made is dropped). May throw std::bad_alloc.
McpLogLine prepare_mcp_log_line(const std::filesystem::path& dir, std::string line);
// The entry for this process's session, to be written into the log of the
// configuration directory. May throw std::bad_alloc. `args` may be null for "no arguments".
McpLogLine prepare_mcp_log(std::string_view method, const std::optional<std::string>& tool,
                           const nlohmann::ordered_json* args, const LogOutcome& outcome, uint64_t ts, bool blocked);
// Appends the line (a line feed is added), rotating first. A log that ends in half a
// line gets a line feed first, in the same write; a line the log can't take whole
// (a file-size limit) is not begun. Silent: every failure drops the line.
void write_mcp_log(const McpLogLine& line) noexcept;

// Appends one line to the log in `dir`: prepare and write at once.
void append_mcp_log_line(const std::filesystem::path& dir, std::string_view line) noexcept;

// Builds the entry for this process's session and appends it. Never reports a
// failure, memory that can't be had included. `args` may be null for "no arguments".
void append_mcp_log(std::string_view method, const std::optional<std::string>& tool,
                    const nlohmann::ordered_json* args, const LogOutcome& outcome, uint64_t ts,
                    bool blocked) noexcept;

}  // namespace lumenfold
