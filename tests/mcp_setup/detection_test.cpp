/*
 * Checks which AI clients are found on a machine and where each one's configuration file is
 * expected, using a throwaway tree of home, configuration, program and data folders. Tests add
 * files or set variables and then ask for the table again, so it has to be worked out afresh on
 * each call. Two signs are kept apart: configuration on disk sets `detected`, while programs and
 * desktop entries set `presence`. Either sign moves a client to the front of the list, with table
 * order kept inside both groups.
 */
#include <gtest/gtest.h>

#include "setup_env.h"

namespace lumenfold::setup_test {
namespace {

// The order of the whole list when nothing is present, and the order kept within the present and
// the absent clients otherwise.
const std::vector<std::string> kTableOrder = {"claude-desktop", "claude-code", "codex",  "cursor", "vscode",
                                              "windsurf",       "gemini",      "antigravity", "zed"};

// The test framework builds a new fixture for each test, so each one starts from a tree of its
// own.
class Detection : public ::testing::Test, public SetupEnv {};

// A client that isn't there still has a configuration path, namely where its file would be, so
// that callers can show it or create it.
TEST_F(Detection, AnEmptyMachineListsAllNineInTableOrder) {
  auto clients = ai_client_table();
  EXPECT_EQ(ids(clients), kTableOrder);
  for (const auto& c : clients) {
    EXPECT_FALSE(c.client.detected) << c.client.id;
    EXPECT_EQ(c.presence, AppPresence::NotFound) << c.client.id;
    EXPECT_FALSE(c.desktop_entry) << c.client.id;
    EXPECT_TRUE(c.client.config_path) << c.client.id;
  }
  EXPECT_EQ(*client(clients, "claude-desktop").client.config_path, config() / "Claude/claude_desktop_config.json");
  EXPECT_EQ(*client(clients, "claude-code").client.config_path, home() / ".claude.json");
  EXPECT_EQ(*client(clients, "codex").client.config_path, home() / ".codex/config.toml");
  EXPECT_EQ(*client(clients, "vscode").client.config_path, config() / "Code/User/mcp.json");
  EXPECT_EQ(*client(clients, "windsurf").client.config_path, home() / ".codeium/windsurf/mcp_config.json");
  EXPECT_EQ(*client(clients, "zed").client.config_path, config() / "zed/settings.json");
}

// A folder is enough to be detected; the configuration file itself may still be missing. The two
// clients found move ahead together and the other seven keep their order.
TEST_F(Detection, PresentClientsComeFirstInTableOrder) {
  mkdir(config() / "zed");  // no settings.json: still detected
  mkdir(home() / ".cursor");
  auto clients = ai_client_table();
  EXPECT_EQ(ids(clients), (std::vector<std::string>{"cursor", "zed", "claude-desktop", "claude-code", "codex", "vscode",
                                                    "windsurf", "gemini", "antigravity"}));
  EXPECT_EQ(*client(clients, "zed").client.config_path, config() / "zed/settings.json");

  // A command-line program alone makes a client present.
  touch(bin() / "gemini");
  clients = ai_client_table();
  // Gemini slots in between Cursor and Zed because present clients follow table order, not the
  // order in which they appeared or the kind of sign that gave them away.
  EXPECT_EQ(ids(clients), (std::vector<std::string>{"cursor", "gemini", "zed", "claude-desktop", "claude-code",
                                                    "codex", "vscode", "windsurf", "antigravity"}));
  // A program sets the presence but not `detected`, which needs configuration on disk, and it
  // brings no desktop entry with it.
  EXPECT_EQ(client(clients, "gemini").presence, AppPresence::Installed);
  EXPECT_FALSE(client(clients, "gemini").client.detected);
  EXPECT_FALSE(client(clients, "gemini").desktop_entry);
}

// Gemini and Antigravity share ".gemini", so that folder alone proves neither: Gemini needs one of
// its own files in it, and Antigravity is told by the "config" folder. The kind matters too:
// ".claude.json" counts as a file but not as a folder, while ".claude" counts as a folder.
TEST_F(Detection, ConfigurationFolderTests) {
  struct Case {
    const char* name;
    std::vector<fs::path> dirs;
    std::vector<fs::path> files;
    std::vector<std::string> detected;
  } cases[] = {
      {"GEMINI.md alone", {}, {".gemini/GEMINI.md"}, {"gemini"}},
      {"empty .gemini", {".gemini"}, {}, {}},
      {"gemini names as folders do not count", {".gemini/settings.json"}, {}, {}},
      {".gemini/config alone", {".gemini/config"}, {}, {"antigravity"}},
      {".claude.json as a folder", {".claude.json"}, {}, {}},
      {".claude.json as a folder with .claude", {".claude.json", ".claude"}, {}, {"claude-code"}},
      {".claude.json as a file", {}, {".claude.json"}, {"claude-code"}},
      {"windsurf", {".codeium/windsurf"}, {}, {"windsurf"}},
      {".codeium alone", {".codeium"}, {}, {}},
      {"codex", {".codex"}, {}, {"codex"}},
  };
  for (const auto& c : cases) {
    // A new environment for each row, so that nothing a former row created can be detected again.
    SetupEnv env;
    for (const auto& d : c.dirs) env.mkdir(env.home() / d);
    for (const auto& f : c.files) env.touch(env.home() / f);
    std::vector<std::string> detected;
    for (const auto& found : ai_client_table())
      if (found.client.detected) detected.push_back(found.client.id);
    EXPECT_EQ(detected, c.detected) << c.name;
  }
  // These two clients keep their configuration under the configuration folder and not under home,
  // so they don't fit the table above, whose paths are relative to home.
  SetupEnv env;
  env.mkdir(env.config() / "Claude");
  env.mkdir(env.config() / "Code/User");
  auto clients = ai_client_table();
  EXPECT_TRUE(client(clients, "claude-desktop").client.detected);
  EXPECT_TRUE(client(clients, "vscode").client.detected);
}

TEST_F(Detection, AntigravityConfigurationFile) {
  const fs::path config_file = home() / ".gemini/config/mcp_config.json";
  const fs::path antigravity_file = home() / ".gemini/antigravity/mcp_config.json";
  // Asks for the table again at each call, since the answer must follow the files created in
  // between.
  auto path = [] { return *client(ai_client_table(), "antigravity").client.config_path; };
  EXPECT_EQ(path(), config_file);
  // The file in "antigravity" is used only while the one in "config" doesn't exist. With neither
  // or both present the answer is the one in "config".
  touch(antigravity_file);
  EXPECT_EQ(path(), antigravity_file);
  touch(config_file);
  EXPECT_EQ(path(), config_file);
}

TEST_F(Detection, CodexHomeReplacesDotCodex) {
  mkdir(root / "elsewhere");
  ScopedEnv codex("CODEX_HOME", (root / "elsewhere").string());
  auto clients = ai_client_table();
  EXPECT_TRUE(client(clients, "codex").client.detected);
  EXPECT_EQ(*client(clients, "codex").client.config_path, root / "elsewhere/config.toml");
  // The inner value replaces the first. A CODEX_HOME that points nowhere is not made up for by an
  // existing "~/.codex": the variable replaces that folder entirely.
  ScopedEnv missing("CODEX_HOME", (root / "missing").string());
  mkdir(home() / ".codex");
  EXPECT_FALSE(client(ai_client_table(), "codex").client.detected);
}

// The first name is looked for in each data directory before the second name is tried, so "code"
// in a later directory beats "code_code" in an earlier one.
TEST_F(Detection, DesktopEntriesNamesBeforeDataDirectories) {
  desktop_entry(root / "data", "code_code");
  desktop_entry(root / "share2", "code");
  auto found = find_desktop_file({"code", "com.visualstudio.code", "code_code"});
  EXPECT_EQ(found, root / "share2/applications/code.desktop");
  auto clients = ai_client_table();
  EXPECT_EQ(client(clients, "vscode").presence, AppPresence::Installed);
  EXPECT_EQ(client(clients, "vscode").desktop_entry, root / "share2/applications/code.desktop");
  // A desktop entry alone is enough to bring a client to the front.
  EXPECT_EQ(ids(clients)[0], "vscode");
  EXPECT_FALSE(find_desktop_file({}));
}

// Links are followed before the kind is checked: a folder and a link to nothing are refused, a
// link to a regular file is accepted. The path returned is the link itself, not its target.
TEST_F(Detection, DesktopEntryMustBeARegularFileAfterLinks) {
  mkdir(root / "data/applications/cursor.desktop");
  fs::create_symlink(root / "nowhere", root / "data/applications/windsurf.desktop");
  touch(root / "real.desktop");
  fs::create_directories(root / "share1/applications");
  fs::create_symlink(root / "real.desktop", root / "share1/applications/zed.desktop");
  EXPECT_FALSE(find_desktop_file({"cursor"}));
  EXPECT_FALSE(find_desktop_file({"windsurf"}));
  EXPECT_EQ(find_desktop_file({"zed"}), root / "share1/applications/zed.desktop");
}

TEST_F(Detection, CommandFoldersIncludeHomeFoldersAndPath) {
  touch(home() / ".local/bin/cursor");
  EXPECT_EQ(client(ai_client_table(), "cursor").presence, AppPresence::Installed);
  // A folder named like the program is not a program.
  mkdir(bin() / "windsurf");
  EXPECT_EQ(client(ai_client_table(), "windsurf").presence, AppPresence::NotFound);
}

TEST_F(Detection, AnEmptyPathEntryMeansTheWorkingDirectory) {
  mkdir(root / "cwd");
  touch(root / "cwd/zeditor");
  ScopedCwd cwd(root / "cwd");
  // The empty entry is placed at the start, in the middle and at the end, since splitting on ":"
  // can lose it at any of these places.
  for (std::string path : {":" + bin().string(), bin().string() + "::/nonexistent", bin().string() + ":"}) {
    ScopedEnv env("PATH", path);
    EXPECT_EQ(client(ai_client_table(), "zed").presence, AppPresence::Installed) << path;
  }
  // The counterpart: without an empty entry the working directory isn't searched, although the
  // program still lies there.
  ScopedEnv env("PATH", bin().string());
  EXPECT_EQ(client(ai_client_table(), "zed").presence, AppPresence::NotFound);
}

// The data home comes first, then the listed directories, with empty entries skipped, trailing
// slashes removed and repeats dropped. With "/a" as home, "/b::/a/:/b//:/c" adds just "/b" and
// "/c". An unset or empty variable gives the defaults, and a list that isn't valid UTF-8 is
// dropped as a whole, not entry by entry.
TEST_F(Detection, DataDirectories) {
  const std::string h = home().string();
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> data_dirs;
    std::vector<std::string> expected_head;
  } cases[] = {
      {std::nullopt, std::nullopt, {h + "/.local/share", "/usr/local/share", "/usr/share"}},
      {"", "", {h + "/.local/share", "/usr/local/share", "/usr/share"}},
      {"/usr/share", std::nullopt, {"/usr/share", "/usr/local/share"}},
      {"/a", "/b::/a/:/b//:/c", {"/a", "/b", "/c"}},
      {"/a", "/b:\xFF", {"/a", "/usr/local/share", "/usr/share"}},
  };
  for (const auto& c : cases) {
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv data_dirs("XDG_DATA_DIRS", c.data_dirs);
    std::vector<std::string> expected = c.expected_head;
    // These three follow whatever the variables say, so rows list only what precedes them.
    for (std::string tail : {h + "/.local/share/flatpak/exports/share", std::string("/var/lib/flatpak/exports/share"),
                             std::string("/var/lib/snapd/desktop")})
      expected.push_back(tail);
    // Compared as strings, because comparing paths would overlook doubled slashes.
    std::vector<std::string> got;
    for (const auto& dir : xdg_data_dirs()) got.push_back(dir.string());
    EXPECT_EQ(got, expected) << c.data_home.value_or("(unset)") << " " << c.data_dirs.value_or("(unset)");
  }
}

// With neither variable set, paths start at the working directory, and files there are really
// looked at: Cursor is detected through "cwd/.cursor".
TEST_F(Detection, WithoutAHomeDirectoryPathsAreRelative) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  mkdir(root / "cwd/.cursor");
  ScopedCwd cwd(root / "cwd");
  auto clients = ai_client_table();
  EXPECT_EQ(*client(clients, "claude-code").client.config_path, ".claude.json");
  EXPECT_EQ(*client(clients, "cursor").client.config_path, ".cursor/mcp.json");
  EXPECT_TRUE(client(clients, "cursor").client.detected);
  // USERPROFILE stands in for HOME.
  ScopedEnv profile2("USERPROFILE", (root / "profile").string());
  EXPECT_EQ(*client(ai_client_table(), "cursor").client.config_path, root / "profile/.cursor/mcp.json");
}

}  // namespace
}  // namespace lumenfold::setup_test
