// The desktop side of the MCP activity log: the watcher that streams new entries
// to the pages, and reading, counting and clearing the log for its commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// One tick of the watcher: the look from `offset` at the file of `path`, its batch
// handed to `emit`; answers the next offset. Nothing leaves it: a look or a hand-off
// that fails (out of memory) answers `offset`, and the next tick looks again.
uint64_t mcp_watch_tick(const std::filesystem::path& path, uint64_t offset,
                        const std::function<void(const nlohmann::ordered_json&)>& emit) noexcept;

// Follows the log from its size at the start, every 300 ms, and hands each batch
// of new entries (oldest first) to `emit`. Never returns, and nothing leaves it.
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
