// The AI clients: their table and detection, the status of our entry in each
// client's configuration, and adding or removing it with a one-time backup.
#include "mcp_setup/mcp_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/files.h"
#include "common/utf8.h"
#include "config/config.h"
#include "mcp_setup/path_tests.h"

namespace lumenfold {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// ---- Small helpers ----

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// A variable that is set but empty comes back as an empty string, not as nullopt, so a caller that
// wants to treat empty as unset must test for it, as xdg_data_dirs does.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// HOME wins over USERPROFILE. With neither set the result is an empty path, and joining onto it
// gives a relative path: "" / ".codex" is ".codex".
fs::path home_dir() {
  if (auto home = env("HOME")) return *home;
  if (auto profile = env("USERPROFILE")) return *profile;
  return {};
}

fs::path config_base() {
  auto dir = config_dir();
  return dir ? *dir : fs::path(".config");
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// ---- The client table ----

AiClient row(std::string id, std::string label, ClientConfigKind kind, std::string key, fs::path config,
             bool detected, std::vector<std::string> cli, std::vector<std::string> desktop, std::string note) {
  return AiClient{std::move(id), std::move(label), kind,          std::move(key), std::move(config),
                  detected,      std::move(cli),   std::move(desktop), std::move(note)};
}

// Rebuilt on each call, so a changed environment or a newly created folder shows up the next time.
// The order of the rows matters, because ai_client_table keeps it within its two groups.
// CODEX_HOME, when set, takes the place of ~/.codex as a whole.
std::vector<AiClient> client_rows() {
  using K = ClientConfigKind;
  const fs::path home = home_dir();
  const fs::path config = config_base();
  const fs::path codex = env("CODEX_HOME") ? fs::path(*env("CODEX_HOME")) : home / ".codex";
  const fs::path gemini = home / ".gemini";

  // Antigravity keeps its files under ~/.gemini too, so the folder alone doesn't prove that the
  // Gemini CLI is there. One of these files has to exist.
  bool gemini_detected = false;
  for (const char* name : {"settings.json", "oauth_creds.json", "google_accounts.json", "GEMINI.md"})
    if (is_file(gemini / name)) {
      gemini_detected = true;
      break;
    }
  // The counterpart of the Gemini test: here subfolders of ~/.gemini count, so the two clients are
  // told apart although they share the parent folder.
  bool antigravity_detected = false;
  for (const char* name : {"antigravity", "antigravity-ide", "antigravity-cli", "config"})
    if (is_dir(gemini / name)) {
      antigravity_detected = true;
      break;
    }
  // The path under config/ is the default, and is also where a new file goes when neither exists.
  // The one under antigravity/ is chosen just when it exists and the default doesn't.
  fs::path antigravity_config = gemini / "config/mcp_config.json";
  if (!path_exists(antigravity_config) && path_exists(gemini / "antigravity/mcp_config.json"))
    antigravity_config = gemini / "antigravity/mcp_config.json";

  // Claude Desktop and Claude Code both go by the name "claude", so it is listed as a desktop name
  // for the first and as a command for the second. Finding the command therefore doesn't mark the
  // desktop app as installed.
  return {
      row("claude-desktop", "Claude Desktop", K::JsonUnderKey, "mcpServers", config / "Claude/claude_desktop_config.json",
          is_dir(config / "Claude"), {}, {"claude-desktop", "claude"}, "Quit and reopen Claude afterwards."),
      row("claude-code", "Claude Code", K::JsonUnderKey, "mcpServers", home / ".claude.json",
          is_file(home / ".claude.json") || is_dir(home / ".claude"), {"claude"}, {},
          "Added for every project (user scope). Start a new session afterwards."),
      row("codex", "ChatGPT & Codex", K::Toml, "", codex / "config.toml", is_dir(codex), {"codex"}, {},
          "The ChatGPT desktop app, the Codex CLI and the IDE extension share this config. Restart them afterwards."),
      row("cursor", "Cursor", K::JsonUnderKey, "mcpServers", home / ".cursor/mcp.json", is_dir(home / ".cursor"),
          {"cursor"}, {"cursor"}, "Restart Cursor afterwards."),
      row("vscode", "VS Code", K::JsonServers, "", config / "Code/User/mcp.json", is_dir(config / "Code/User"),
          {"code"}, {"code", "com.visualstudio.code", "code_code"},
          "For GitHub Copilot's agent mode. Reload the window afterwards."),
      row("windsurf", "Windsurf", K::JsonUnderKey, "mcpServers", home / ".codeium/windsurf/mcp_config.json",
          is_dir(home / ".codeium/windsurf"), {"windsurf"}, {"windsurf"}, "Refresh the MCP list in Cascade afterwards."),
      row("gemini", "Gemini CLI", K::JsonUnderKey, "mcpServers", gemini / "settings.json", gemini_detected,
          {"gemini"}, {}, "Start a new session afterwards."),
      row("antigravity", "Antigravity", K::JsonUnderKey, "mcpServers", antigravity_config, antigravity_detected,
          {"antigravity-ide", "antigravity"}, {"antigravity-ide", "antigravity"},
          "Google's Antigravity app, IDE and CLI share this config. Refresh its MCP servers afterwards."),
      row("zed", "Zed", K::JsonUnderKey, "context_servers", config / "zed/settings.json", is_dir(config / "zed"),
          {"zed", "zeditor"}, {"dev.zed.Zed", "dev.zed.Zed-Preview", "zed"},
          "Added to Zed's settings.json (its comments are kept). Zed picks it up straight away."),
  };
}

// The fixed folders come before those of PATH, so programs in them are found even when the process
// was started with a short PATH. Folders that don't exist do no harm, since is_file fails for
// whatever is looked up in them.
std::vector<fs::path> command_folders() {
  const fs::path home = home_dir();
  std::vector<fs::path> folders = {
      home / ".npm-global/bin", home / ".local/bin", home / ".volta/bin", home / ".bun/bin", home / ".claude/local",
      "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin", "/var/lib/flatpak/exports/bin",
      home / ".local/share/flatpak/exports/bin"};
  if (auto path = env("PATH")) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = path->find(':', start);
      // An empty element of PATH is kept as an empty path. Joined with a program name it gives the
      // bare name, which is looked up in the working directory.
      folders.emplace_back(path->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return folders;
}

// Paths compare component by component: "/usr/share/" and "/usr//share" are "/usr/share".
std::string component_key(const std::string& path) {
  // The leading "/" keeps absolute and relative paths apart: "/usr//share/" gives "/", "usr", NUL,
  // "share", NUL, while "usr/share" gives the same without the "/". A NUL can't occur in a path,
  // so it marks the end of a component without ambiguity. "." and ".." are compared as they are
  // written.
  std::string key = !path.empty() && path[0] == '/' ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // A slash at the start position means an empty component, from a doubled, leading or trailing
    // slash, and adds nothing to the key.
    if (slash > start) key += path.substr(start, slash - start) + '\0';
    start = slash + 1;
  }
  return key;
}

// Splits at colons and drops empty parts: "/a::/b:" gives "/a" and "/b". The last part has no
// colon after it, so the end of the text stands in for one, and start then moves past the size and
// ends the loop.
std::vector<std::string> split_nonempty(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string::npos) colon = text.size();
    if (colon > start) parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return parts;
}

}  // namespace

std::vector<fs::path> xdg_data_dirs() {
  // Taken from HOME alone, without the USERPROFILE fallback of home_dir.
  const fs::path home = env("HOME") ? fs::path(*env("HOME")) : fs::path();
  std::vector<std::string> dirs;
  auto data_home = env("XDG_DATA_HOME");
  dirs.push_back(data_home && !data_home->empty() ? *data_home : (home / ".local/share").string());
  auto data_dirs = env("XDG_DATA_DIRS");
  // An unset, empty or non-UTF-8 value is replaced as a whole by the default pair, so one bad
  // element discards the others with it.
  if (!data_dirs || data_dirs->empty() || !is_valid_utf8(*data_dirs)) data_dirs = "/usr/local/share:/usr/share";
  for (auto& dir : split_nonempty(*data_dirs)) dirs.push_back(std::move(dir));
  dirs.push_back((home / ".local/share/flatpak/exports/share").string());
  dirs.push_back("/var/lib/flatpak/exports/share");
  dirs.push_back("/var/lib/snapd/desktop");

  // The first spelling of a folder keeps its place and later ones are dropped. If XDG_DATA_DIRS
  // already lists "/var/lib/snapd/desktop/", that entry stays where the user put it and the fixed
  // one at the end is skipped.
  std::vector<fs::path> unique;
  std::vector<std::string> seen;
  for (const auto& dir : dirs) {
    std::string key = component_key(dir);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    unique.emplace_back(dir);
  }
  return unique;
}

std::optional<fs::path> find_desktop_file(const std::vector<std::string>& names) {
  // Clients without desktop names, such as the command-line ones, are done here before the data
  // folders are worked out.
  if (names.empty()) return std::nullopt;
  const auto dirs = xdg_data_dirs();
  // A name's position outranks the folder's: for VS Code, "code.desktop" in the last folder beats
  // "com.visualstudio.code.desktop" in the first.
  for (const auto& name : names)
    for (const auto& dir : dirs) {
      fs::path candidate = dir / "applications" / (name + ".desktop");
      if (is_file(candidate)) return candidate;
    }
  return std::nullopt;
}

std::vector<DetectedClient> ai_client_table() {
  const auto folders = command_folders();
  std::vector<DetectedClient> clients;
  for (auto& client : client_rows()) {
    DetectedClient found{std::move(client), AppPresence::NotFound, std::nullopt};
    // A desktop entry settles the matter, and commands are tried just when there is none. A client
    // found through its command is thus Installed with an empty desktop_entry.
    if (auto entry = find_desktop_file(found.client.desktop_names)) {
      found.presence = AppPresence::Installed;
      found.desktop_entry = std::move(entry);
    } else {
      for (const auto& name : found.client.cli_names) {
        auto hit = std::find_if(folders.begin(), folders.end(), [&](const fs::path& dir) { return is_file(dir / name); });
        if (hit != folders.end()) {
          found.presence = AppPresence::Installed;
          break;
        }
      }
    }
    clients.push_back(std::move(found));
  }
  // The partition must be stable, as a plain one could shuffle the table order inside the two
  // groups.
  std::stable_partition(clients.begin(), clients.end(), [](const DetectedClient& c) {
    return c.client.detected || c.presence == AppPresence::Installed;
  });
  return clients;
}

// ---- Status ----

json to_json(const ClientStatus& s) {
  return json{{"id", s.id},           {"label", s.label},   {"path", s.path}, {"detected", s.detected},
              {"appMissing", s.app_missing}, {"status", s.status}, {"note", s.note}};
}

namespace {

// A client's configuration file as UTF-8 text; a missing file reads as empty.
Result<std::string> read_config_text(const fs::path& path) {
  auto read = read_file(path);
  if (read.ok()) {
    // Invalid UTF-8 is refused, not replaced, because the edits write this text back and
    // replacement characters would then change the user's file.
    if (!is_valid_utf8(read.value())) return fail(fmt::format("Couldn't read {}: {}", path_text(path), kNotUtf8));
    return std::move(read.value());
  }
  // Just ENOENT counts as missing. If another error, such as a denied permission, also read as
  // empty, adding the entry would replace a file whose contents were never seen.
  if (read.error() != ENOENT)
    return fail(fmt::format("Couldn't read {}: {}", path_text(path), os_error_text(read.error())));
  return std::string();
}

}  // namespace

Result<jsonc::Document> read_json_config(const fs::path& path) {
  auto read = read_config_text(path);
  if (!read) return fail(read.error());
  std::string text = std::move(read.value());
  // A blank text is no JSON value, so it becomes an empty object that json_config_edit can add
  // members to. The substitute lives in memory; nothing is written here.
  if (jsonc::trim_space(text).empty()) text = "{}\n";
  auto doc = jsonc::parse(std::move(text));
  if (!doc)
    return fail(fmt::format("{} isn't valid JSON ({}), so it was left alone. Fix it, or add the entry by hand.",
                            path_text(path), doc.error().description()));
  return std::move(doc.value());
}

// Scans line by line for the trimmed header and ends the section at the next line that starts with
// "[", or at the end of the text. In "a = 1\n[mcp_servers.lumenfold]\ncommand = 'x'\n[other]\n"
// the first line takes 6 bytes, the header 24 and the command 14, so the range is [6, 44). Blank
// lines before the next header belong to the section, which toml_config_edit allows for.
std::optional<std::pair<std::size_t, std::size_t>> find_toml_server_section(std::string_view text) {
  const std::string header = fmt::format("[mcp_servers.{}]", kMcpEntryName);
  std::optional<std::size_t> start;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    // One past the line feed, or the end of the text for a last line without one. It is greater
    // than pos in both cases, so the loop ends.
    std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = jsonc::trim_space(text.substr(pos, next - pos));
    if (!start) {
      if (line == header) start = pos;
    } else if (!line.empty() && line[0] == '[') {
      return std::make_pair(*start, pos);
    }
    pos = next;
  }
  if (start) return std::make_pair(*start, text.size());
  return std::nullopt;
}

namespace {

// The value of a `command = ...` line of the TOML section, read the simple way
// the status has always been judged.
std::optional<std::string> toml_command_value(std::string_view line) {
  line = jsonc::trim_space(line);
  if (line.substr(0, 7) != "command") return std::nullopt;
  // Testing for "=" next rejects longer keys that share the prefix: "commands = 1" leaves "s = 1"
  // here.
  line = jsonc::trim_space(line.substr(7));  // only the start matters: it begins with "="
  if (line.empty() || line[0] != '=') return std::nullopt;
  line = jsonc::trim_space(line.substr(1));
  if (std::size_t cut = line.find(" #"); cut != std::string_view::npos) line = jsonc::trim_space(line.substr(0, cut));
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
    std::string inner(line.substr(1, line.size() - 2));
    // Unescapes in two passes, first a doubled backslash to a single one, then a backslash and
    // quote to the quote. The inner text a\\b\"c becomes a\b\"c and then a\b"c.
    std::string once;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      once += inner[i];
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') ++i;
    }
    std::string out;
    for (std::size_t i = 0; i < once.size(); ++i) {
      if (once[i] == '\\' && i + 1 < once.size() && once[i + 1] == '"') continue;
      out += once[i];
    }
    return out;
  }
  // Literal strings have no escapes in TOML, so the text between the single quotes is the value as
  // it stands.
  if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') return std::string(line.substr(1, line.size() - 2));
  return std::string(line);
}

// A file that is missing, unreadable or not UTF-8 gives no value, as does one without our section,
// and client_status turns that into "none".
std::optional<std::string> toml_command(const fs::path& path) {
  auto read = read_file(path);
  if (!read || !is_valid_utf8(read.value())) return std::nullopt;
  const std::string& text = read.value();
  auto section = find_toml_server_section(text);
  if (!section) return std::nullopt;
  // The search stays within our section, so the command of another server is not taken for ours.
  std::string_view body = std::string_view(text).substr(section->first, section->second - section->first);
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t lf = body.find('\n', pos);
    std::string_view line = body.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // Lines are cut at the line feed, so a file with CRLF endings leaves a carriage return here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto value = toml_command_value(line)) return value;
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::nullopt;
}

// Both reading the status and editing go through this name, which keeps them on the same member. A
// JsonServers client has an empty key, so its fixed name is supplied here.
std::string map_member_name(const AiClient& client) {
  return client.kind == ClientConfigKind::JsonServers ? "servers" : client.key;
}

// The caller must have checked that config_path is set. The path walked is root, server map, our
// entry, "command"; a step that is absent or of the wrong type gives no value, as does a file that
// doesn't parse.
std::optional<std::string> json_command(const AiClient& client) {
  auto doc = read_json_config(*client.config_path);
  if (!doc || !doc->root || doc->root->kind != jsonc::Kind::Object) return std::nullopt;
  const jsonc::Member* map = jsonc::find_member(*doc->root, map_member_name(client));
  if (!map || map->value.kind != jsonc::Kind::Object) return std::nullopt;
  const jsonc::Member* entry = jsonc::find_member(map->value, kMcpEntryName);
  if (!entry || entry->value.kind != jsonc::Kind::Object) return std::nullopt;
  const jsonc::Member* command = jsonc::find_member(entry->value, "command");
  if (!command || command->value.kind != jsonc::Kind::String) return std::nullopt;
  return command->value.string_value;
}

}  // namespace

ClientStatus client_status(const DetectedClient& found, const std::string& exe_text) {
  const AiClient& client = found.client;
  std::optional<std::string> command;
  if (client.config_path)
    command = client.kind == ClientConfigKind::Toml ? toml_command(*client.config_path) : json_command(client);
  ClientStatus status;
  status.id = client.id;
  status.label = client.label;
  status.path = client.config_path ? path_text(*client.config_path) : "";
  status.detected = found.presence == AppPresence::Installed || client.detected;
  // ai_client_table assigns Installed or leaves NotFound, so this is false for its rows.
  status.app_missing = found.presence == AppPresence::Missing && client.detected;
  // The comparison is exact, character by character. An entry that starts another copy of the
  // program gives "other", while an entry without a readable command gives "none", just like no
  // entry.
  status.status = !command ? "none" : *command == exe_text ? "added" : "other";
  status.note = client.note;
  return status;
}

// ---- mcp_info ----

namespace {
// Guards desktop_entries, which mcp_info_job replaces and client_desktop_entries copies, possibly
// on different threads.
std::mutex desktop_entries_mutex;
std::vector<std::pair<std::string, fs::path>> desktop_entries;
}  // namespace

// On Linux this link names the running executable, whatever the working directory or the name it
// was started by. The same text is written into the entries and compared with them, so both uses
// have to take it from here.
std::string current_exe_text() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return path_text(exe);
}

json to_json(const McpInfo& info) {
  json clients = json::array();
  for (const auto& client : info.clients) clients.push_back(to_json(client));
  // These arguments must stay equal to those json_config_edit and toml_server_section write, so
  // that an entry added by hand starts the program the same way.
  return json{{"command", info.command}, {"args", json::array({"--mcp"})}, {"devBuild", info.dev_build},
              {"clients", std::move(clients)}};
}

// Builds the table once and uses it both for the shared desktop entries and for the statuses, so
// the two agree on what was detected.
McpInfo mcp_info_job(const std::string& exe_text) {
  McpInfo info;
  info.command = exe_text;
  const auto clients = ai_client_table();
  std::vector<std::pair<std::string, fs::path>> entries;
  for (const auto& client : clients)
    if (client.desktop_entry) entries.emplace_back(client.client.id, *client.desktop_entry);
  {
    // The new list is complete before the lock is taken, so the lock covers just a swap and a
    // reader sees either the old list or the new one. The old list is freed after the lock is
    // released, when entries goes out of scope.
    std::lock_guard lock(desktop_entries_mutex);
    desktop_entries.swap(entries);
  }
  // Backslashes become slashes in a copy, so one pair of patterns covers both separators;
  // info.command keeps the original text. "/home/me/app/target/debug/lumenfold" counts as a
  // development build.
  std::string slashed = exe_text;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  info.dev_build = slashed.find("/target/debug/") != std::string::npos ||
                   slashed.find("/target/release/") != std::string::npos;
  for (const auto& client : clients) info.clients.push_back(client_status(client, exe_text));
  return info;
}

std::vector<std::pair<std::string, fs::path>> client_desktop_entries() {
  // The copy is made while the lock is held, so the caller can go through it without locking.
  std::lock_guard lock(desktop_entries_mutex);
  return desktop_entries;
}

json mcp_info() { return to_json(mcp_info_job(current_exe_text())); }

// ---- mcp_set ----

std::string toml_server_section(const std::string& exe_text) {
  // Literal (single-quoted) strings cannot hold a single quote or control
  // characters other than tab; those paths get a basic string with escapes.
  bool literal = std::none_of(exe_text.begin(), exe_text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would pass
    // for control characters without this cast.
    auto u = static_cast<unsigned char>(c);
    return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F;
  });
  std::string quoted;
  if (literal) {
    // Backslashes need no escaping in this form, so 'C:\x' stands for exactly that path.
    quoted = "'" + exe_text + "'";
  } else {
    quoted = "\"";
    for (char c : exe_text) {
      auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        default:
          if (u < 0x20 || u == 0x7F) quoted += fmt::format("\\u{:04X}", u);
          else quoted += c;
      }
    }
    quoted += "\"";
  }
  // Ends with a line feed but holds no blank lines around it; toml_config_edit adds those where
  // the section meets other text.
  return fmt::format("[mcp_servers.{}]\ncommand = {}\nargs = [\"--mcp\"]\n", kMcpEntryName, quoted);
}

// Loads the file, changes the parsed document through jsonc and hands back its text without
// writing it. config_path must be set. Removal returns none when there is nothing to remove, which
// tells set_client_entry to leave the file alone.
Result<std::optional<std::string>> json_config_edit(const AiClient& client, bool add, const std::string& exe_text) {
  const fs::path& path = *client.config_path;
  auto read = read_json_config(path);
  if (!read) return fail(read.error());
  jsonc::Document doc = std::move(read.value());
  if (!doc.root || doc.root->kind != jsonc::Kind::Object)
    return fail(fmt::format("{} doesn't hold a JSON object, so it was left alone.", path_text(path)));
  const std::string map = map_member_name(client);
  // Belongs to doc's root, so it is read just before the edits below and not after they have
  // changed the document.
  const jsonc::Member* existing = jsonc::find_member(*doc.root, map);

  if (add) {
    // A member of the right name but the wrong type is the user's data; it is reported, not
    // overwritten.
    if (existing && existing->value.kind != jsonc::Kind::Object)
      return fail(fmt::format("`{}` in {} isn't an object.", map, path_text(path)));
    // The server map is created empty first, so that the entry has an object to go into.
    if (!existing) {
      auto added = jsonc::set_member(doc, {}, map, json::object());
      if (!added) return fail(added.error());
    }
    json entry = json::object();
    if (client.kind == ClientConfigKind::JsonServers) entry["type"] = "stdio";
    entry["command"] = exe_text;
    entry["args"] = json::array({"--mcp"});
    auto set = jsonc::set_member(doc, {map}, kMcpEntryName, entry);
    if (!set) return fail(set.error());
  } else {
    // Without a server map, or with something else under its name, our entry can't be there, so
    // removal succeeds with nothing to write.
    if (!existing || existing->value.kind != jsonc::Kind::Object) return std::optional<std::string>();
    auto removed = jsonc::remove_member(doc, {map}, kMcpEntryName);
    if (!removed) return fail(removed.error());
    if (!removed.value()) return std::optional<std::string>();
  }
  std::string text = std::move(doc.text);
  if (text.empty() || text.back() != '\n') text += '\n';
  return std::optional<std::string>(std::move(text));
}


namespace {

// toml++'s verdict on a text: its problem with line and column, or none.
std::optional<std::string> toml_problem(const std::string& text) {
  // The parse error has to be caught ahead of std::exception, its base class, or the line and
  // column would be lost from the message.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& error) {
    return fmt::format("{} on line {} column {}", error.description(), error.source().begin.line,
                       error.source().begin.column);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace

// Replaces, deletes or appends our section in the text and parses just the result, so a file that
// was already broken elsewhere is refused too. Text outside the section keeps its comments and
// layout.
Result<std::optional<std::string>> toml_config_edit(const fs::path& path, bool add, const std::string& exe_text) {
  auto read = read_config_text(path);
  if (!read) return fail(read.error());
  const std::string text = std::move(read.value());

  // For removal this is empty, so the same splice below deletes the section.
  const std::string section = add ? toml_server_section(exe_text) : "";
  std::string updated;
  if (auto range = find_toml_server_section(text)) {
    std::string before = text.substr(0, range->first), after = text.substr(range->second);
    // The range found includes the blank lines up to the next header, so one is put back after the
    // new section when text follows. Adding the same entry twice therefore gives the same text.
    updated = before + section + (add && !after.empty() ? "\n" : "") + after;
  } else if (!add) {
    return std::optional<std::string>();
  } else {
    updated = text;
    // Leaves a blank line between the existing text and the section: "a = 1" gets two line feeds
    // and "a = 1\n" gets one more. An empty file starts with the section itself.
    if (!updated.empty()) {
      if (updated.back() != '\n') updated += '\n';
      updated += '\n';
    }
    updated += section;
  }

  // The section is spliced in as text; make sure the client can still read the file.
  if (auto problem = toml_problem(updated))
    return fail(fmt::format("{} wouldn't be valid TOML after this change ({}), so it was left alone. "
                            "Fix it, or change the entry by hand.",
                            path_text(path), *problem));
  return std::optional<std::string>(std::move(updated));
}

namespace {

// Copies the file to its backup name once, with its permission bits. The backup
// appears whole or not at all, never over anything at its name (a planted link
// included), so a failed or interrupted copy lets a later change make it again.
// Failures are not reported.
void make_backup(const fs::path& path) {
  struct stat st;
  // No file yet means nothing to preserve, as when the entry creates the configuration.
  if (!stat_ok(path, st)) return;
  const fs::path backup = path.native() + ".lumenfold-backup";
  // An existing backup is kept, so it holds the state from before our first change and not that of
  // a later one.
  if (stat_ok(backup, st)) return;
  auto contents = read_file(path);
  // The test of the backup name reused st, so the file is examined again for its own mode.
  if (!contents || !stat_ok(path, st)) return;
  WriteOptions options;
  // Drops the file type bits: a regular file's 0100600 becomes 0600, so the copy of a private
  // configuration stays private.
  options.mode = st.st_mode & 07777;
  (void)write_file_no_replace(
      backup, std::span(reinterpret_cast<const uint8_t*>(contents->data()), contents->size()), options);
}

}  // namespace

Result<void> write_client_config(const fs::path& path, const std::string& text) {
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Couldn't create {}: {}", path_text(folder), os_error_text(ec.value())));
  }
  // Must come before the write, which replaces the contents it copies. A failed backup doesn't
  // stop the change.
  make_backup(path);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto written = write_file_atomically(path, bytes);
  if (!written) return fail(fmt::format("Couldn't write {}: {}", path_text(path), os_error_text(written.error())));
  return {};
}

Result<ClientStatus> set_client_entry(const DetectedClient& found, bool add, const std::string& exe_text) {
  const AiClient& client = found.client;
  // The edit functions dereference config_path without a test of their own, so it is checked here
  // first.
  if (!client.config_path) return fail("No config file for this app on this system.");

  auto edit = client.kind == ClientConfigKind::Toml ? toml_config_edit(*client.config_path, add, exe_text)
                                                    : json_config_edit(client, add, exe_text);
  if (!edit) return fail(edit.error());
  // None means the file already lacks the entry, so neither it nor a backup is written.
  if (edit.value()) {
    auto written = write_client_config(*client.config_path, *edit.value());
    if (!written) return fail(written.error());
  }
  // Reads the file again, so the status tells what is now on disk. The detection part still comes
  // from found, as it was before the write.
  return client_status(found, exe_text);
}

Result<ClientStatus> mcp_set_job(const std::string& id, bool add, const std::string& exe_text) {
  // The id is looked up in a fresh table, so the path to change comes from the table and not from
  // the caller.
  const auto clients = ai_client_table();
  auto found = std::find_if(clients.begin(), clients.end(), [&](const DetectedClient& c) { return c.client.id == id; });
  if (found == clients.end()) return fail(fmt::format("Unknown app: {}", id));
  return set_client_entry(*found, add, exe_text);
}

Result<json> mcp_set(const std::string& id, bool add) {
  // Exceptions end here as an ordinary failure with their message, so the desktop shell handles
  // them like a rejected edit.
  try {
    auto status = mcp_set_job(id, add, current_exe_text());
    if (!status) return fail(status.error());
    return to_json(status.value());
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
}

}  // namespace lumenfold
