// The application's identity, its per-user configuration directory and the
// preferences document. Both modes use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumenfold {

inline constexpr const char* kProductName = "Lumenfold";
inline constexpr const char* kVersion = "1.0.2";
inline constexpr const char* kIdentifier = "net.brackwell.lumenfold";

// "Linux (x86_64)": the system name and the processor architecture of the build.
std::string system_text();
// The processor architecture name of the build ("x86_64").
const char* architecture_name();

// The user's configuration base directory: XDG_CONFIG_HOME when absolute, else
// ".config" in the home directory (HOME when set and not empty, else the user
// database). None when no home directory is found.
std::optional<std::filesystem::path> config_dir();
// config_dir joined with the application identifier.
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> preferences_path();

// Arrays and objects in the preferences nest at most this deep.
inline constexpr int kMaxPreferencesDepth = 128;
// The largest preferences file read, by the desktop and by the MCP server before
// each tool call alike: the document is a few kilobytes, and a larger file counts
// as unreadable on both sides.
inline constexpr uint64_t kMaxPreferencesBytes = 1024 * 1024;

// The preferences file's text as read_preferences reads it: the value, or why it
// is refused (larger than kMaxPreferencesBytes, not UTF-8, a byte-order mark,
// nested deeper than kMaxPreferencesDepth, not JSON).
Result<nlohmann::ordered_json> parse_preferences_text(const std::string& text);
// The stored preferences document, as the desktop and the MCP server both read it,
// so that the two always agree on what it says; the error says why it can't be
// read: no configuration folder, a missing file, anything but a regular file,
// more than kMaxPreferencesBytes, or refused by parse_preferences_text. The file
// is read no further than the size it states.
Result<nlohmann::ordered_json> read_preferences();
// read_preferences, or an empty object when it fails.
nlohmann::ordered_json load_preferences();
// Pretty-printed the way it is stored on disk: two spaces, no final line feed.
std::string preferences_text(const nlohmann::ordered_json& value);
// Replaces the file whole with write_file_atomically, creating its folder first;
// the old file keeps its permission bits. A document whose
// text load_preferences would not read back is refused and nothing is written. The
// caller sends "preferences-changed" on success.
Result<void> save_preferences(const nlohmann::ordered_json& value);

}  // namespace lumenfold
