/*
 * Checks how a client's configuration file is reported: "added" when our server entry holds
 * exactly the expected command, "other" when it holds a different one, "none" when no usable entry
 * is found. The fixture joins a GoogleTest case with the temporary environment, so a test writes
 * files there, asks for the client table and compares the status. Later tests follow the same data
 * into the full reply, its JSON form and the list of desktop entries, which lives on between
 * calls.
 */
#include <gtest/gtest.h>

#include "setup_env.h"

namespace lumenfold::setup_test {
namespace {

const std::string kExe = "/opt/lumenfold/lumenfold";

class Status : public ::testing::Test, public SetupEnv {
 protected:
  // Fetches the table anew on each call instead of keeping one, so no earlier result is carried
  // from case to case.
  std::string status_of(const std::string& id) {
    return client_status(client(ai_client_table(), id), kExe).status;
  }
};

// Only a text command inside the server's object counts as an entry; a wrong type for the root,
// map, entry or command, or a parse failure, gives "none". The comparison is then byte for byte
// after decoding escapes: "\/opt" matches "/opt", while a trailing space or a doubled slash makes
// it "other".
TEST_F(Status, JsonEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    const char* expected;
  } cases[] = {
      {"missing file", std::nullopt, "none"},
      {"empty file", "", "none"},
      {"blank file", " \n\t\n", "none"},
      {"comments and trailing commas",
       "// cursor\n{\n  \"mcpServers\": {\n    /* ours */ \"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\", "
       "\"args\": [\"--mcp\",],},\n  },\n}\n",
       "added"},
      {"another path", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/usr/bin/lumenfold\"}}}", "other"},
      {"bare and single-quoted names", "{mcpServers: {'lumenfold': {command: '/opt/lumenfold/lumenfold'}}}", "added"},
      {"escaped slashes are decoded", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"\\/opt\\/lumenfold\\/lumenfold\"}}}",
       "added"},
      {"no trimming of values", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold \"}}}", "other"},
      {"paths compare as text", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/opt//lumenfold/lumenfold\"}}}", "other"},
      {"entry is a string", "{\"mcpServers\": {\"lumenfold\": \"/opt/lumenfold/lumenfold\"}}", "none"},
      {"command is an array", "{\"mcpServers\": {\"lumenfold\": {\"command\": [\"/opt/lumenfold/lumenfold\"]}}}", "none"},
      {"no command", "{\"mcpServers\": {\"lumenfold\": {\"args\": [\"--mcp\"]}}}", "none"},
      {"server map is an array", "{\"mcpServers\": [{\"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\"}}]}", "none"},
      {"root is an array", "[{\"mcpServers\": {}}]", "none"},
      {"does not parse", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\"}}", "none"},
      {"first of two entries", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/x\"}, \"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\"}}}",
       "other"},
      {"not UTF-8", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\", \"x\": \"\xFF\"}}}", "none"},
  };
  const fs::path file = home() / ".cursor/mcp.json";
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.text) write_text(file, *c.text);
    EXPECT_EQ(status_of("cursor"), c.expected) << c.name;
  }
}

// The name of the server map depends on the client: the first file holds a matching command under
// "mcpServers", yet VS Code's status stays "none" until the entry sits under "servers".
TEST_F(Status, VsCodeLooksUnderServers) {
  const fs::path file = config() / "Code/User/mcp.json";
  write_text(file, "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\"}}}");
  EXPECT_EQ(status_of("vscode"), "none");
  write_text(file, "{\"servers\": {\"lumenfold\": {\"type\": \"stdio\", \"command\": \"/opt/lumenfold/lumenfold\"}}}");
  EXPECT_EQ(status_of("vscode"), "added");
  // Zed keeps its servers under "context_servers".
  write_text(config() / "zed/settings.json", "{\"context_servers\": {\"lumenfold\": {\"command\": \"/other\"}}}");
  EXPECT_EQ(status_of("zed"), "other");
}

// The header must fill its line apart from indentation and line ending, and the first command line
// below it decides. A bare "command =" still counts as an entry, with a value that differs from
// the program path, hence "other" and not "none".
TEST_F(Status, TomlEntries) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"single quotes and a comment", "[mcp_servers.lumenfold]\ncommand = '/opt/lumenfold/lumenfold' # ours\n", "added"},
      {"double quotes without spaces", "[mcp_servers.lumenfold]\ncommand=\"/opt/lumenfold/lumenfold\"\n", "added"},
      {"another path", "[mcp_servers.lumenfold]\ncommand = '/usr/bin/lumenfold'\n", "other"},
      {"a hash inside double quotes cuts the value", "[mcp_servers.lumenfold]\ncommand = \"/opt/lumenfold/lumenfold #x\"\n", "other"},
      {"commands is another key", "[mcp_servers.lumenfold]\ncommands = '/opt/lumenfold/lumenfold'\n", "none"},
      {"a sub-table ends the section", "[mcp_servers.lumenfold]\n[mcp_servers.lumenfold.env]\ncommand = '/opt/lumenfold/lumenfold'\n", "none"},
      {"a header with a comment is not the header", "[mcp_servers.lumenfold] # x\ncommand = '/opt/lumenfold/lumenfold'\n", "none"},
      {"indented lines", "  [mcp_servers.lumenfold]\n\tcommand = '/opt/lumenfold/lumenfold'\n", "added"},
      {"the first command line wins", "[mcp_servers.lumenfold]\ncommand = '/x'\ncommand = '/opt/lumenfold/lumenfold'\n", "other"},
      {"CRLF lines", "[other]\r\nx = 1\r\n[mcp_servers.lumenfold]\r\ncommand = '/opt/lumenfold/lumenfold'\r\n", "added"},
      {"another server's command", "[mcp_servers.other]\ncommand = '/opt/lumenfold/lumenfold'\n", "none"},
      {"empty value", "[mcp_servers.lumenfold]\ncommand =\n", "other"},
  };
  const fs::path file = home() / ".codex/config.toml";
  EXPECT_EQ(status_of("codex"), "none");
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(status_of("codex"), c.expected) << c.name;
  }
}

TEST_F(Status, TomlDoubleQuotedEscapes) {
  // The C++ literal puts command = "/opt/a\\b \"q\"" in the file; undoing the TOML escapes leaves
  // /opt/a\b "q", the path compared on the next line.
  write_text(home() / ".codex/config.toml", "[mcp_servers.lumenfold]\ncommand = \"/opt/a\\\\b \\\"q\\\"\"\n");
  EXPECT_EQ(client_status(client(ai_client_table(), "codex"), "/opt/a\\b \"q\"").status, "added");
}

// Ranges are byte offsets, start included and end excluded, from the header to the next header
// line or the end of the text. In the third case the header starts at 6, after "a = 1\n"; 24
// header bytes, 6 for "x = 1\n" and one blank line put the end at 37, where "[next]" begins. A
// second header of the same name also ends the section.
TEST_F(Status, FindsTheTomlSection) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> range;
  } cases[] = {
      {"", std::nullopt},
      {"[mcp_servers.lumenfold]", std::make_pair(0, 23)},
      {"a = 1\n[mcp_servers.lumenfold]\nx = 1\n\n[next]\n", std::make_pair(6, 37)},
      {"[mcp_servers.lumenfold]\n[[array]]\n", std::make_pair(0, 24)},
      {"[mcp_servers.lumenfold]\nx = 1\n[mcp_servers.lumenfold]\n", std::make_pair(0, 30)},
      {"[mcp_servers.'lumenfold']\n", std::nullopt},
      {"[ mcp_servers.lumenfold ]\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_toml_server_section(c.text), c.range) << c.text;
}

TEST_F(Status, RecordFieldsAndJsonForm) {
  touch(bin() / "cursor");  // installed, no configuration folder
  auto status = client_status(client(ai_client_table(), "cursor"), kExe);
  EXPECT_TRUE(status.detected);
  EXPECT_FALSE(status.app_missing);
  EXPECT_EQ(to_json(status).dump(),
            "{\"id\":\"cursor\",\"label\":\"Cursor\",\"path\":\"" + (home() / ".cursor/mcp.json").string() +
                "\",\"detected\":true,\"appMissing\":false,\"status\":\"none\",\"note\":\"Restart Cursor afterwards.\"}");
  // A Missing presence only counts together with a detected folder.
  DetectedClient missing = client(ai_client_table(), "zed");
  missing.presence = AppPresence::Missing;
  EXPECT_FALSE(client_status(missing, kExe).app_missing);
  missing.client.detected = true;
  EXPECT_TRUE(client_status(missing, kExe).app_missing);
  // A row without a configuration file.
  missing.client.config_path.reset();
  EXPECT_EQ(client_status(missing, kExe).path, "");
  EXPECT_EQ(client_status(missing, kExe).status, "none");
}

TEST_F(Status, McpInfoReply) {
  mkdir(home() / ".cursor");
  mkdir(config() / "zed");
  write_text(home() / ".cursor/mcp.json", "{\"mcpServers\": {\"lumenfold\": {\"command\": \"/opt/lumenfold/lumenfold\"}}}");
  json reply = to_json(mcp_info_job(kExe));
  EXPECT_EQ(reply["command"], kExe);
  EXPECT_EQ(reply["args"], json::array({"--mcp"}));
  EXPECT_EQ(reply["devBuild"], false);
  ASSERT_EQ(reply["clients"].size(), 9u);
  std::vector<std::string> order;
  for (const auto& c : reply["clients"]) order.push_back(c["id"]);
  // Cursor and Zed have folders from the lines above and come first; the seven clients without any
  // follow in a fixed order.
  EXPECT_EQ(order, (std::vector<std::string>{"cursor", "zed", "claude-desktop", "claude-code", "codex", "vscode",
                                             "windsurf", "gemini", "antigravity"}));
  EXPECT_EQ(reply["clients"][0]["status"], "added");
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this pins the order of the keys as well as their
  // names.
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "args", "devBuild", "clients"}));
}

// The cases want a whole "target/release/" or "target/debug/" part in lower case, with either kind
// of slash; a path that ends in "release" has no separator after it and so does not match.
TEST_F(Status, DevBuildTest) {
  struct Case {
    const char* exe;
    bool dev;
  } cases[] = {
      {"/home/u/src/target/release/lumenfold", true},
      {"/home/u/src/target/debug/lumenfold", true},
      {"C:\\src\\target\\debug\\lumenfold.exe", true},
      {"/home/u/src/Target/Release/lumenfold", false},
      {"/home/u/src/target/release", false},
      {"/usr/bin/lumenfold", false},
      {"", false},
  };
  for (const auto& c : cases) {
    McpInfo info = mcp_info_job(c.exe);
    EXPECT_EQ(info.dev_build, c.dev) << c.exe;
    EXPECT_EQ(info.command, c.exe);
  }
}

TEST_F(Status, McpInfoRefillsTheDesktopEntries) {
  // Holds because the earlier tests that call mcp_info_job write no desktop entries, and each call
  // refills the list. A test placed before this one must not leave entries behind.
  EXPECT_TRUE(client_desktop_entries().empty());
  desktop_entry(root / "share2", "dev.zed.Zed");
  desktop_entry(root / "data", "code");
  touch(bin() / "cursor");  // found as a program only: no pair
  mcp_info_job(kExe);
  auto entries = client_desktop_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("vscode"), root / "data/applications/code.desktop"));
  EXPECT_EQ(entries[1], std::make_pair(std::string("zed"), root / "share2/applications/dev.zed.Zed.desktop"));
  fs::remove(root / "data/applications/code.desktop");
  // A second run rebuilds the list, so the deleted file's entry goes instead of lingering next to
  // Zed's.
  mcp_info_job(kExe);
  EXPECT_EQ(client_desktop_entries().size(), 1u);
}

// The expected name is that of the test program itself, so renaming the build target means
// changing it here.
TEST(CurrentExe, IsTheRunningProgram) {
  std::string exe = current_exe_text();
  EXPECT_EQ(fs::path(exe).filename(), "mcp_setup_tests");
  EXPECT_TRUE(fs::path(exe).is_absolute());
}

}  // namespace
}  // namespace lumenfold::setup_test
