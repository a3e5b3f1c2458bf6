/*
 * Adds and removes a server entry in the config files of several AI clients, using real files
 * under a temporary root. The fixture's helpers run mcp_set_job for a client id and hand back its
 * status or its error text; the tests then read the config file and its backup again. JSON files
 * are edited with their comments and layout kept, while the codex file is TOML and is edited by
 * section. Refused and failed changes must leave the files alone, so some tests compare snapshots
 * of the whole tree taken before and after.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "setup_env.h"

namespace lumenfold::setup_test {
namespace {

const std::string kExe = "/opt/lumenfold/lumenfold";

// The indentation is fixed for a file with a two-space step and the entry one level inside a
// top-level map: six spaces for its fields, four for the closing brace. The first line has none,
// so the surrounding text has to supply it.
const std::string kEntry =
    "\"lumenfold\": {\n"
    "      \"command\": \"/opt/lumenfold/lumenfold\",\n"
    "      \"args\": [\"--mcp\"]\n"
    "    }";

// gtest builds a new fixture for each test, but the cases of a table share one, so those loops
// have to clear leftover files themselves.
class SetEntry : public ::testing::Test, public SetupEnv {
 protected:
  fs::path cursor_file() const { return home() / ".cursor/mcp.json"; }
  fs::path vscode_file() const { return config() / "Code/User/mcp.json"; }
  fs::path codex_file() const { return home() / ".codex/config.toml"; }
  // Every file and folder under the temporary root, with the files' contents.
  std::map<fs::path, std::string> snapshot() const {
    std::map<fs::path, std::string> files;
    // The iterator gives no fixed order; the sorted map makes two snapshots comparable. The
    // regular-file test follows links, so a link to a file records its target's text, while
    // folders, dangling links and links to devices get the fixed mark. Permission bits are not
    // recorded.
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
      files[entry.path()] = entry.is_regular_file() ? read_text(entry.path()) : "(other)";
    return files;
  }
  // The suffix follows the whole name and doesn't replace the extension: mcp.json becomes
  // mcp.json.lumenfold-backup.
  static fs::path backup(const fs::path& file) { return file.native() + ".lumenfold-backup"; }

  // An unexpected error is recorded with its text, and the caller gets an empty ClientStatus, so
  // the value of a failed result is never read.
  ClientStatus set_ok(const std::string& id, bool add, const std::string& exe = kExe) {
    auto status = mcp_set_job(id, add, exe);
    EXPECT_TRUE(status.ok()) << id << ": " << (status.ok() ? "" : status.error());
    return status.ok() ? status.value() : ClientStatus{};
  }
  // The counterpart of set_ok for changes that must be refused. It returns an empty string if the
  // change went through, so a comparison with the expected message fails as well.
  std::string set_error(const std::string& id, bool add) {
    auto status = mcp_set_job(id, add, kExe);
    EXPECT_FALSE(status.ok()) << id;
    return status.ok() ? "" : status.error();
  }
};

TEST_F(SetEntry, AddingToAMissingFileCreatesFolderAndFile) {
  ClientStatus status = set_ok("cursor", true);
  EXPECT_EQ(status.status, "added");
  EXPECT_EQ(status.id, "cursor");
  EXPECT_EQ(read_text(cursor_file()), "{\n  \"mcpServers\": {\n    " + kEntry + "\n  }\n}\n");
  // There was no earlier content, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(backup(cursor_file())));
}

TEST_F(SetEntry, VsCodeKeepsCommentsAndOtherServers) {
  const std::string before =
      "// my servers\n"
      "{\n"
      "  \"servers\": {\n"
      "    /* the database */\n"
      "    \"db\": {\"type\": \"stdio\", \"command\": \"db-server\"}, // keep me\n"
      "  },\n"
      "  \"inputs\": []\n"
      "}";
  // This text has a trailing comma in its map and no final line feed. The new entry has to follow
  // the comma style, and the written file gains the line feed. The expected entry is spelled out
  // because this client's entries carry a "type" that kEntry lacks.
  write_text(vscode_file(), before);
  EXPECT_EQ(set_ok("vscode", true).status, "added");
  EXPECT_EQ(read_text(vscode_file()),
            "// my servers\n"
            "{\n"
            "  \"servers\": {\n"
            "    /* the database */\n"
            "    \"db\": {\"type\": \"stdio\", \"command\": \"db-server\"}, // keep me\n"
            "    \"lumenfold\": {\n"
            "      \"type\": \"stdio\",\n"
            "      \"command\": \"/opt/lumenfold/lumenfold\",\n"
            "      \"args\": [\"--mcp\"]\n"
            "    },\n"
            "  },\n"
            "  \"inputs\": []\n"
            "}\n");
  // The backup holds the exact bytes from before the edit, still without a final line feed.
  EXPECT_EQ(read_text(backup(vscode_file())), before);
  // Removing gives back the file as it was, but for the final line feed.
  EXPECT_EQ(set_ok("vscode", false).status, "none");
  EXPECT_EQ(read_text(vscode_file()), before + "\n");
}

TEST_F(SetEntry, ReplacingAnEntryKeepsItsPlace) {
  const std::string before =
      "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"lumenfold\": {\"command\": \"/old/lumenfold\"},\n    \"z\": {}\n  }\n}\n";
  write_text(cursor_file(), before);
  // "other" means that there is an entry of this name, but not one that runs the given program.
  EXPECT_EQ(client_status(client(ai_client_table(), "cursor"), kExe).status, "other");
  EXPECT_EQ(set_ok("cursor", true).status, "added");
  EXPECT_EQ(read_text(cursor_file()),
            "{\n  \"mcpServers\": {\n    \"a\": {},\n    " + kEntry + ",\n    \"z\": {}\n  }\n}\n");

  // An entry of the wrong type is replaced too. Indentation follows that of the line the entry
  // stands on, here none, so the fields get two spaces although the entry is nested two levels
  // deep.
  write_text(cursor_file(), "{\"mcpServers\": {\"lumenfold\": \"a string\"}}\n");
  EXPECT_EQ(set_ok("cursor", true).status, "added");
  EXPECT_EQ(read_text(cursor_file()),
            "{\"mcpServers\": {\"lumenfold\": {\n  \"command\": \"/opt/lumenfold/lumenfold\",\n  \"args\": [\"--mcp\"]\n}}}\n");
}

TEST_F(SetEntry, RemovingTheOnlyEntryLeavesAnEmptyMap) {
  write_text(cursor_file(), "{\n  \"mcpServers\": {\n    " + kEntry + "\n  }\n}");
  EXPECT_EQ(set_ok("cursor", false).status, "none");
  // The server map itself stays, even when empty.
  EXPECT_EQ(read_text(cursor_file()), "{\n  \"mcpServers\": {\n  }\n}\n");
}

TEST_F(SetEntry, NothingToRemoveWritesNothing) {
  EXPECT_EQ(set_ok("cursor", false).status, "none");
  // Not even the folder may be created when there is nothing to remove.
  EXPECT_FALSE(fs::exists(home() / ".cursor"));

  const std::string text = "{\"mcpServers\": {\"other\": {}}}";
  write_text(cursor_file(), text);
  EXPECT_EQ(set_ok("cursor", false).status, "none");
  // The text lacks a final line feed on purpose: a rewrite would have added one, so equality shows
  // that the file wasn't written.
  EXPECT_EQ(read_text(cursor_file()), text);
  EXPECT_FALSE(fs::exists(backup(cursor_file())));

  // Here the server map itself is missing, which also counts as nothing to remove.
  write_text(cursor_file(), "{\"other\": 1}");
  EXPECT_EQ(set_ok("cursor", false).status, "none");
  EXPECT_EQ(read_text(cursor_file()), "{\"other\": 1}");
}

TEST_F(SetEntry, AServerMapThatIsNotAnObject) {
  const std::string text = "{\"mcpServers\": []}";
  write_text(cursor_file(), text);
  EXPECT_EQ(set_error("cursor", true), "`mcpServers` in " + cursor_file().string() + " isn't an object.");
  // Adding needs an object to put the entry in and must fail, but a map of the wrong type can't
  // hold the entry, so removing has nothing to do and succeeds.
  EXPECT_EQ(set_ok("cursor", false).status, "none");
  EXPECT_EQ(read_text(cursor_file()), text);
  EXPECT_FALSE(fs::exists(backup(cursor_file())));
}

TEST_F(SetEntry, TheMessages) {
  // Each case carries its own arrange step, run just before the call, because many cases put
  // something different at the same path.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    bool add;
    std::string message;
  } cases[] = {
      {"unknown id", [] {}, "nope", true, "Unknown app: nope"},
      {"a folder where the file should be", [&] { mkdir(cursor_file()); }, "cursor", true,
       "Couldn't read " + cursor_file().string() + ": Is a directory (os error 21)"},
      {"not UTF-8", [&] { write_text(cursor_file(), "{\"a\": \"\xC3\x28\"}"); }, "cursor", false,
       "Couldn't read " + cursor_file().string() + ": stream did not contain valid UTF-8"},
      {"TOML not UTF-8", [&] { write_text(codex_file(), "a = '\xFF'\n"); }, "codex", true,
       "Couldn't read " + codex_file().string() + ": stream did not contain valid UTF-8"},
      {"not JSON", [&] { write_text(cursor_file(), "{\n  \"mcpServers\": {\n}"); }, "cursor", true,
       cursor_file().string() +
           " isn't valid JSON (Unterminated object on line 3 column 2), so it was left alone. Fix it, or add the entry by hand."},
      {"root is an array", [&] { write_text(cursor_file(), "[]"); }, "cursor", true,
       cursor_file().string() + " doesn't hold a JSON object, so it was left alone."},
      {"only a comment", [&] { write_text(cursor_file(), "// nothing yet\n"); }, "cursor", false,
       cursor_file().string() + " doesn't hold a JSON object, so it was left alone."},
      {"map is a string", [&] { write_text(config() / "zed/settings.json", "{context_servers: 'x'}"); }, "zed", true,
       "`context_servers` in " + (config() / "zed/settings.json").string() + " isn't an object."},
      {"folder cannot be created",
       [&] {
         mkdir(home() / ".codeium");
         // The dangling link takes the folder's name but leads nowhere, so the folder seems to be
         // missing and yet creating it fails with "File exists".
         fs::create_symlink(root / "missing", home() / ".codeium/windsurf");
       },
       "windsurf", true, "Couldn't create " + (home() / ".codeium/windsurf").string() + ": File exists (os error 17)"},
      {"a link to a device where the file should be", [&] {
         mkdir(home() / ".cursor");
         // Reading /dev/null gives empty text and no error, so the refusal has to come from
         // checking the kind of file.
         fs::create_symlink("/dev/null", cursor_file());
       },
       "cursor", true,
       "Couldn't read " + cursor_file().string() + ": not a regular file but a device, a pipe or a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases use this folder, so it is cleared each time. A link inside it is removed itself,
    // not what it points to.
    fs::remove_all(home() / ".cursor");
    c.arrange();
    // Taken after arrange, so that any difference below comes from the refused change alone.
    const auto files = snapshot();
    std::string message = set_error(c.id, c.add);
    EXPECT_EQ(snapshot(), files) << "a refused change touched a file";
    EXPECT_EQ(message, c.message);
  }
  // A missing config path is made by clearing it on a copy of a known client, which is then passed
  // straight to set_client_entry, as mcp_set_job takes only an id.
  DetectedClient pathless = client(ai_client_table(), "cursor");
  pathless.client.config_path.reset();
  auto status = set_client_entry(pathless, true, kExe);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "No config file for this app on this system.");
}

TEST_F(SetEntry, AddsAFinalLineFeed) {
  write_text(cursor_file(), "{}");
  set_ok("cursor", true);
  std::string text = read_text(cursor_file());
  EXPECT_EQ(text.back(), '\n');
  // One line feed is added, not two; the text should end in a brace and a single line feed.
  EXPECT_NE(text.substr(text.size() - 2), "\n\n");
}

TEST_F(SetEntry, BackupIsMadeOnceAndAgainAfterDeletion) {
  write_text(cursor_file(), "{\"first\": 1}");
  set_ok("cursor", true);
  set_ok("cursor", false);
  set_ok("cursor", true);
  // Three changes were made, yet the backup still holds the text from before the first: an
  // existing backup isn't overwritten.
  EXPECT_EQ(read_text(backup(cursor_file())), "{\"first\": 1}");
  fs::remove(backup(cursor_file()));
  const std::string now = read_text(cursor_file());
  // The entry is present at this point, so removing it is a real change and makes a new backup,
  // this time of the text just before it.
  set_ok("cursor", false);
  EXPECT_EQ(read_text(backup(cursor_file())), now);
}

TEST_F(SetEntry, PermissionBitsSurvive) {
  write_text(cursor_file(), "{}");
  fs::permissions(cursor_file(), fs::perms(0600));
  set_ok("cursor", true);
  auto mode = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(cursor_file()), 0600u);
  // The backup has to be as private as the file it copies, or it would open the same content to
  // other users.
  EXPECT_EQ(mode(backup(cursor_file())), 0600u);
  // A second, different mode shows that the bits come from the file as it stands and are not a
  // fixed 0600.
  fs::permissions(cursor_file(), fs::perms(0640));
  set_ok("cursor", false);
  EXPECT_EQ(mode(cursor_file()), 0640u);
}

TEST_F(SetEntry, ASymbolicLinkIsReplacedAndItsTargetKept) {
  const fs::path target = root / "dotfiles/mcp.json";
  write_text(target, "{\"mine\": true}\n");
  mkdir(home() / ".cursor");
  fs::create_symlink(target, cursor_file());
  set_ok("cursor", true);
  // The new text takes the place of the link instead of being written through it, so the target
  // keeps its bytes. The backup holds the text that was read through the link.
  EXPECT_FALSE(fs::is_symlink(cursor_file()));
  EXPECT_EQ(read_text(target), "{\"mine\": true}\n");
  EXPECT_EQ(read_text(backup(cursor_file())), "{\"mine\": true}\n");
  EXPECT_NE(read_text(cursor_file()).find("lumenfold"), std::string::npos);
}

TEST_F(SetEntry, TheBackupNeverFollowsALink) {
  write_text(cursor_file(), "{}\n");
  const fs::path elsewhere = root / "planted";
  fs::create_symlink(elsewhere, backup(cursor_file()));  // dangling: looks like nothing is there
  EXPECT_EQ(set_ok("cursor", true).status, "added");
  // exists() follows links, so this would be true if the backup had been written through the
  // dangling link. The change itself still succeeds, without a backup.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(backup(cursor_file())));
}

TEST_F(SetEntry, TomlSections) {
  const std::string section = "[mcp_servers.lumenfold]\ncommand = '/opt/lumenfold/lumenfold'\nargs = [\"--mcp\"]\n";
  // A section runs from its header to the next header of any kind, so a replacement drops the old
  // comments and extra keys in it but keeps a sub-table such as [mcp_servers.lumenfold.env]. One
  // blank line is put between the new section and what follows: the two blank lines before [other]
  // become one. An appended section always gets a blank line before it, even after an existing
  // one. Unlike the JSON files, a TOML file gains no final line feed when an entry is removed.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool add;
    std::optional<std::string> after;  // none: the file is left as it was
  } cases[] = {
      {"add to a missing file", std::nullopt, true, section},
      {"add after a line without a line feed", "model = 'o3'", true, "model = 'o3'\n\n" + section},
      {"add after a blank-line-terminated file", "model = 'o3'\n\n", true, "model = 'o3'\n\n\n" + section},
      {"replace a section followed by a table",
       "a = 1\n[mcp_servers.lumenfold]\n# old\ncommand = '/old'\nenv_x = 1\n\n\n[other]\nb = 2\n", true,
       "a = 1\n" + section + "\n[other]\nb = 2\n"},
      {"a sub-table of the entry stays after it",
       "[mcp_servers.lumenfold]\ncommand = '/old'\n[mcp_servers.lumenfold.env]\nX = '1'\n", true,
       section + "\n[mcp_servers.lumenfold.env]\nX = '1'\n"},
      {"replace the last section", "[mcp_servers.lumenfold]\ncommand = '/old'", true, section},
      {"remove cuts the section and its blank lines", "a = 1\n[mcp_servers.lumenfold]\ncommand = '/x'\n\n[other]\nb = 2",
       false, "a = 1\n[other]\nb = 2"},
      {"remove with nothing there", "a = 1\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(codex_file());
    // A backup left by an earlier case would make the check for no backup below fail.
    fs::remove(backup(codex_file()));
    if (c.before) write_text(codex_file(), *c.before);
    ClientStatus status = set_ok("codex", c.add);
    EXPECT_EQ(status.status, c.add ? "added" : "none");
    if (c.after) {
      EXPECT_EQ(read_text(codex_file()), *c.after);
    } else {
      EXPECT_EQ(read_text(codex_file()), c.before.value_or(""));
      EXPECT_FALSE(fs::exists(backup(codex_file())));
    }
  }
}

TEST_F(SetEntry, TomlQuotingOfTheCommand) {
  // A path is written in single quotes, where TOML takes backslashes as they are, unless it holds
  // a single quote or a control character. Then it goes in double quotes with escapes: `it's
  // "q"\x` becomes `it's \"q\"\\x`.
  struct Case {
    std::string exe;
    std::string line;
  } cases[] = {
      {"/opt/a b/lumenfold", "command = '/opt/a b/lumenfold'"},
      {"C:\\Apps\\lumenfold.exe", "command = 'C:\\Apps\\lumenfold.exe'"},
      {"/opt/it's/lumenfold", "command = \"/opt/it's/lumenfold\""},
      {"/opt/it's \"q\"\\x", "command = \"/opt/it's \\\"q\\\"\\\\x\""},
      {"/opt/line\nfeed", "command = \"/opt/line\\nfeed\""},
      {"/opt/bell\x07", "command = \"/opt/bell\\u0007\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    fs::remove(codex_file());
    ClientStatus status = set_ok("codex", true, c.exe);
    std::string text = read_text(codex_file());
    EXPECT_EQ(text, "[mcp_servers.lumenfold]\n" + c.line + "\nargs = [\"--mcp\"]\n");
    // Paths with control characters need escapes the simple status reader does not undo.
    bool control = c.exe.find_first_of("\n\x07") != std::string::npos;
    EXPECT_EQ(status.status, control ? "other" : "added");
  }
}

TEST_F(SetEntry, RefusesToBreakATomlFile) {
  // The first two texts already define the entry in a form the section search doesn't match, so
  // adding a section would define the same key twice. The third has a key without a value and is
  // invalid whatever is added.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"entry defined inline", "[mcp_servers]\nlumenfold = { command = '/x' }\n"},
      {"entry under a quoted header", "[mcp_servers.\"lumenfold\"]\ncommand = '/x'\n"},
      {"a file that was already broken", "a = \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(codex_file(), c.text);
    std::string message = set_error("codex", true);
    // The parser's own message stands between the parentheses, so only the fixed text on both
    // sides of it is compared.
    const std::string head = codex_file().string() + " wouldn't be valid TOML after this change (";
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_NE(message.find("), so it was left alone. Fix it, or change the entry by hand."), std::string::npos);
    EXPECT_EQ(read_text(codex_file()), c.text);
    EXPECT_FALSE(fs::exists(backup(codex_file())));
  }
}

// Files may grow no larger than `bytes` while it lives; writing more fails with
// EFBIG instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    // Only the soft limit is lowered. A process without privileges can't raise its hard limit
    // again, so lowering that would make the change permanent.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit goes back up before the old handler returns, so the signal's default action is never
  // in force together with the low limit.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(SetEntry, AFailedWriteIsReportedAndLeavesNothingBehind) {
  const auto files = snapshot();
  std::string message;
  {
    // The inner block lifts the limit before the checks, since it holds for the whole process,
    // including any test output that goes to a file.
    ScopedFileSizeLimit limit(4);
    message = set_error("gemini", true);
  }
  EXPECT_EQ(message, "Couldn't write " + (home() / ".gemini/settings.json").string() +
                         ": File too large (os error 27): this program's file-size limit lets no file grow past 4 bytes");
  auto after = snapshot();
  // This erases the entry for the folder alone, not for paths inside it, so a partial or temporary
  // file left there would still make the comparison fail.
  after.erase(home() / ".gemini");  // the folder is made before the write
  EXPECT_EQ(after, files);
}

// Writing only ever replaces a regular file: a socket, a pipe or a device that
// stands where the file should be is left as it is.
TEST_F(SetEntry, OnlyARegularFileIsReplaced) {
  mkdir(home() / ".cursor");
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array, 108 bytes on Linux, and snprintf cuts what doesn't fit, so
  // the temporary root needs a short path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", cursor_file().c_str());
  // Binding is what creates the socket file at this path.
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The write is called directly because the full job below already stops at reading the file and
  // never gets this far.
  EXPECT_EQ(write_client_config(cursor_file(), "{}\n").error(),
            "Couldn't write " + cursor_file().string() + ": not a regular file but a device, a pipe or a socket");
  EXPECT_EQ(set_error("cursor", true),
            "Couldn't read " + cursor_file().string() + ": not a regular file but a device, a pipe or a socket");
  struct stat st {};
  // lstat looks at the path itself, so a link put in its place would not pass for the socket.
  ASSERT_EQ(::lstat(cursor_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_FALSE(fs::exists(backup(cursor_file())));
  ::close(socket_fd);
}

}  // namespace
}  // namespace lumenfold::setup_test
