// Setting up AI client programs to start our MCP server: the table of supported
// clients and their detection on this machine, the status of the "lumenfold"
// entry in each client's configuration file, and adding and removing that entry.
// The desktop shell wires mcp_info and mcp_set to the functions at the end of this
// header (the icons are in client_icons.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "mcp_setup/jsonc.h"

namespace lumenfold {

// The name of our entry in every client's configuration.
inline constexpr const char* kMcpEntryName = "lumenfold";

// ---- The client table and detection ----

enum class ClientConfigKind {
  JsonUnderKey,  // the root member named by `key` holds the server entries
  JsonServers,   // the root member "servers" holds them; each carries "type": "stdio"
  Toml,          // one [mcp_servers.NAME] table per server
};

enum class AppPresence {
  Installed,  // a desktop entry or a command-line program was found
  Missing,    // known to be absent (never produced on this system)
  NotFound,   // nothing found, which proves nothing
};

struct AiClient {
  std::string id;
  std::string label;
  ClientConfigKind kind = ClientConfigKind::JsonUnderKey;
  std::string key;  // JsonUnderKey only
  std::optional<std::filesystem::path> config_path;
  bool detected = false;  // the client's configuration folder or files exist
  std::vector<std::string> cli_names;
  std::vector<std::string> desktop_names;
  std::string note;  // shown after the entry was added or removed
};

struct DetectedClient {
  AiClient client;
  AppPresence presence = AppPresence::NotFound;
  std::optional<std::filesystem::path> desktop_entry;
};

// The nine clients, worked out afresh from the environment and the file system:
// present clients (detected or installed) first, each group in table order.
std::vector<DetectedClient> ai_client_table();
// The first "<data dir>/applications/<name>.desktop" that is a regular file;
// names form the outer loop.
std::optional<std::filesystem::path> find_desktop_file(const std::vector<std::string>& names);
// Where desktop entries and icons are looked for, in search order, duplicates dropped.
std::vector<std::filesystem::path> xdg_data_dirs();

// ---- Status of one client's entry ----

struct ClientStatus {
  std::string id;
  std::string label;
  std::string path;
  bool detected = false;
  bool app_missing = false;
  std::string status;  // "added", "other" or "none"
  std::string note;
};
nlohmann::ordered_json to_json(const ClientStatus& status);

// Reads a JSON (with comments) configuration file; a missing or blank file reads
// as an empty object. Fails with the user-facing message.
Result<jsonc::Document> read_json_config(const std::filesystem::path& path);
// The byte range [first, second) of the [mcp_servers.lumenfold] section.
std::optional<std::pair<std::size_t, std::size_t>> find_toml_server_section(std::string_view text);
// Never fails: anything unreadable gives the status "none".
ClientStatus client_status(const DetectedClient& client, const std::string& exe_text);

// ---- mcp_info ----

// The running executable's path as UTF-8 text (invalid bytes replaced), or "".
std::string current_exe_text();

struct McpInfo {
  std::string command;
  bool dev_build = false;
  std::vector<ClientStatus> clients;
};
nlohmann::ordered_json to_json(const McpInfo& info);

McpInfo mcp_info_job(const std::string& exe_text);
// The process-wide (client id, desktop entry) pairs of the latest mcp_info.
std::vector<std::pair<std::string, std::filesystem::path>> client_desktop_entries();

// ---- mcp_set ----

// The TOML section of our entry, three lines.
std::string toml_server_section(const std::string& exe_text);
// The edits below give a new text, nothing to write (none), or a message.
Result<std::optional<std::string>> json_config_edit(const AiClient& client, bool add, const std::string& exe_text);
Result<std::optional<std::string>> toml_config_edit(const std::filesystem::path& path, bool add,
                                                    const std::string& exe_text);
// Creates missing folders, backs the file up once, and replaces it atomically.
Result<void> write_client_config(const std::filesystem::path& path, const std::string& text);

// Adds (add) or removes the entry in one client's file and reads its status back.
Result<ClientStatus> set_client_entry(const DetectedClient& client, bool add, const std::string& exe_text);
// The same for the client of that id in a freshly built table.
Result<ClientStatus> mcp_set_job(const std::string& id, bool add, const std::string& exe_text);

// ---- Command bodies for the desktop shell (run them on a blocking-job thread) ----

// McpInfo as JSON; also refills client_desktop_entries. Never fails.
nlohmann::ordered_json mcp_info();
// The client's ClientStatus as JSON after adding (add) or removing the entry,
// or the message that rejects the call.
Result<nlohmann::ordered_json> mcp_set(const std::string& id, bool add);

}  // namespace lumenfold
