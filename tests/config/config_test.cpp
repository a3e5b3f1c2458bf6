/*
 * Checks where preferences and the install id are stored, which bytes are written, and what is
 * answered when files are missing, damaged or unwritable. The fixture redirects HOME to a
 * temporary directory, so the functions under test find their paths through the environment and
 * the tests inspect the resulting files directly. Saving and loading are tested as a pair: a save
 * either succeeds and reads back equal, or fails and leaves the earlier file as it was. Tests that
 * need another location override XDG_CONFIG_HOME for a scope of their own.
 */
#include "config/config.h"
#include "config/install_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using test_helpers::ScopedEnv;
using test_helpers::TempDir;
using test_helpers::read_text;
using test_helpers::write_text;
namespace fs = std::filesystem;

// Points the configuration directory at a fresh temporary home.
class ConfigTest : public ::testing::Test {
 protected:
  // Declared before the environment guards because home_env takes its path from it; destruction
  // runs in reverse, so the guards go first and the directory last.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", std::nullopt};
  // Built from the temporary home alone, so it keeps naming the default location even while a test
  // points XDG_CONFIG_HOME elsewhere.
  fs::path app_dir() const { return home.path() / ".config" / kIdentifier; }
  // Needs an existing directory, since directory_iterator throws otherwise. Iteration order is
  // unspecified, so the names are sorted to compare reliably with a fixed list.
  std::vector<std::string> names_in_app_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ConfigTest, ConfigDirFollowsXdgOnlyWhenAbsolute) {
  // An xdg of nullopt means the variable is unset, which is a different case from set but empty;
  // both must lead to the home's .config.
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, home.path() / ".config"},
      {"", home.path() / ".config"},
      {"relative/dir", home.path() / ".config"},
      {"/somewhere/else", "/somewhere/else"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(config_dir(), c.expected) << (c.xdg ? *c.xdg : "<unset>");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(app_config_dir(), fs::path("/x/net.brackwell.lumenfold"));
  EXPECT_EQ(preferences_path(), fs::path("/x/net.brackwell.lumenfold/preferences.json"));
}

TEST_F(ConfigTest, EmptyOrMissingHomeFallsBackToUserDatabase) {
  // Covers HOME set to an empty string and HOME unset. The last check in the loop proves the
  // answer did not come from the fixture's temporary home.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv empty_home("HOME", value);
    auto dir = config_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->filename(), ".config");
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_NE(dir->parent_path(), home.path());
  }
}

TEST_F(ConfigTest, SavedPreferencesArePrettyPrintedInSentOrder) {
  // The keys are deliberately not alphabetical: a sorting JSON type would write alpha, mid, zeta.
  // The expected text also fixes the two-space indent, one array element per line and no newline
  // at the end.
  auto value = nlohmann::ordered_json::parse(R"({"zeta":1,"alpha":{"b":[1,2],"a":"x"},"mid":null})");
  ASSERT_TRUE(save_preferences(value).ok());
  EXPECT_EQ(read_text(app_dir() / "preferences.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": [\n      1,\n      2\n    ],\n"
            "    \"a\": \"x\"\n  },\n  \"mid\": null\n}");
  EXPECT_EQ(names_in_app_dir(), std::vector<std::string>{"preferences.json"}) << "nothing beside it";
  // Comparing dumped text also catches a change of key order on the way back.
  EXPECT_EQ(load_preferences().dump(), value.dump());
}

TEST_F(ConfigTest, SingleMemberObjectIsThreeLines) {
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"a", 1}}).ok());
  EXPECT_EQ(read_text(app_dir() / "preferences.json"), "{\n  \"a\": 1\n}");
}

// The top level need not be an object. A stored null must come back as null, not as the empty
// object that stands for unreadable content.
TEST_F(ConfigTest, AnyJsonValueIsStoredAndLoaded) {
  for (const char* text : {"[1,2]", "\"text\"", "42", "null", "true"}) {
    auto value = nlohmann::ordered_json::parse(text);
    ASSERT_TRUE(save_preferences(value).ok());
    EXPECT_EQ(load_preferences(), value) << text;
  }
}

TEST_F(ConfigTest, DamagedPreferencesReadAsEmptyObject) {
  const std::string damaged[] = {
      "{",                         // truncated
      "{\"a\":1} x",               // trailing garbage
      "{\"a\":\"\xff\"}",          // not UTF-8
      "\xEF\xBB\xBF{\"a\":1}",     // byte-order mark
      "{\"a\":1,}",                // trailing comma
      std::string(200, '[') + std::string(200, ']'),  // nested too deep
      "",
  };
  // Each text replaces the previous one, and a failure prints at most its first 20 bytes, which
  // keeps the 400-bracket case short.
  for (const auto& text : damaged) {
    write_text(app_dir() / "preferences.json", text);
    EXPECT_EQ(load_preferences(), nlohmann::ordered_json::object()) << text.substr(0, 20);
  }
  // Counterpart to the damaged texts: surrounding whitespace and a top-level array are valid, so
  // they must not collapse to an empty object.
  write_text(app_dir() / "preferences.json", "  [1, 2]\n");
  EXPECT_EQ(load_preferences(), nlohmann::ordered_json::parse("[1,2]"));
}

TEST_F(ConfigTest, MissingPreferencesReadAsEmptyObject) {
  EXPECT_EQ(load_preferences(), nlohmann::ordered_json::object());
}

TEST_F(ConfigTest, SaveCreatesMissingDirectories) {
  ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "a" / "b").string());
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"k", true}}).ok());
  EXPECT_TRUE(fs::exists(home.path() / "a" / "b" / kIdentifier / "preferences.json"));
}

TEST_F(ConfigTest, FailedSaveLeavesOldFileAndReportsOsError) {
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"old", 1}}).ok());
  // A write cut short (a file-size limit stands in for a full disk).
  {
    // The braces matter: the limit has to end before the later save, which must fail for its own
    // reason and not for size.
    test_helpers::ScopedFileSizeLimit limit(8);
    auto result = save_preferences(nlohmann::ordered_json{{"new", "longer than the limit"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "File too large (os error 27): this program's file-size limit lets no file grow past 8 bytes");
  }
  // A folder in the file's place.
  fs::create_directory(home.path() / "elsewhere");
  ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "elsewhere").string());
  // The entry inside makes the folder non-empty, so it cannot simply be replaced by a file.
  fs::create_directories(home.path() / "elsewhere" / kIdentifier / "preferences.json" / "inside");
  auto onto_folder = save_preferences(nlohmann::ordered_json{{"new", 1}});
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");

  // app_dir() still names the first location, so this checks that neither failure touched the
  // original file or left a partial one next to it.
  EXPECT_EQ(read_text(app_dir() / "preferences.json"), "{\n  \"old\": 1\n}");
  EXPECT_EQ(names_in_app_dir(), std::vector<std::string>{"preferences.json"}) << "nothing beside it";
}

// Whatever lies at the name earlier versions wrote through, a stale file, a folder
// or a planted link, neither stops a save nor is followed.
TEST_F(ConfigTest, WhatLiesAtTheOldTemporaryNameNeitherStopsASaveNorIsFollowed) {
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"old", 1}}).ok());
  write_text(home.path() / "victim", "untouched");
  const fs::path stale = app_dir() / "preferences.json.tmp";
  const std::function<void()> plant[] = {
      [&] { write_text(stale, "{\"left\": \"by a crash\"}"); },
      [&] { fs::create_directories(stale / "blocked"); },
      [&] { fs::create_symlink(home.path() / "victim", stale); },
      [&] { fs::create_symlink(stale, stale); },  // a loop of links
  };
  int n = 0;
  for (const auto& planted : plant) {
    // remove_all deletes a symbolic link itself, not its target, so the victim file survives the
    // rounds and can be checked at the end.
    fs::remove_all(stale);
    planted();
    auto saved = save_preferences(nlohmann::ordered_json{{"n", ++n}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(load_preferences(), (nlohmann::ordered_json{{"n", n}}));
    // symlink_status looks at the link without following it; the self-referring link could not be
    // resolved otherwise.
    EXPECT_TRUE(fs::exists(fs::symlink_status(stale)));
  }
  EXPECT_EQ(read_text(home.path() / "victim"), "untouched");
}

// A file its owner made private stays private.
TEST_F(ConfigTest, SavedPreferencesKeepTheFilesPermissionBits) {
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"old", 1}}).ok());
  ASSERT_EQ(::chmod((app_dir() / "preferences.json").c_str(), 0600), 0);
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"new", 1}}).ok());
  struct stat st {};
  ASSERT_EQ(::stat((app_dir() / "preferences.json").c_str(), &st), 0);
  // The mask drops the file-type bits, so a regular file's mode of 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What load_preferences would read as an empty object is never written: the user's
// preferences would be lost on the next start.
TEST_F(ConfigTest, PreferencesThatCouldNotBeReadBackAreNotSaved) {
  ASSERT_TRUE(save_preferences(nlohmann::ordered_json{{"old", 1}}).ok());
  // Wraps the number 1 in the given count of objects: nested(2) is {"k":{"k":1}}. The limit is
  // 128, so 200 is refused and 128 is the last depth accepted.
  const auto nested = [](int levels) {
    nlohmann::ordered_json value = 1;
    for (int i = 0; i < levels; ++i) value = nlohmann::ordered_json{{"k", std::move(value)}};
    return value;
  };
  auto refused = save_preferences(nested(200));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "These preferences couldn't be read back (nested deeper than 128 levels), so they were not saved.");
  EXPECT_EQ(read_text(app_dir() / "preferences.json"), "{\n  \"old\": 1\n}");
  EXPECT_EQ(names_in_app_dir(), std::vector<std::string>{"preferences.json"});

  // The deepest document the reader takes is saved and read back whole.
  ASSERT_TRUE(save_preferences(nested(128)).ok());
  EXPECT_EQ(load_preferences(), nested(128));

  // So is the largest; a byte more and the document would read back as unreadable.
  const auto padded = [](size_t bytes) {
    const size_t frame = preferences_text(nlohmann::ordered_json{{"pad", ""}}).size();
    return nlohmann::ordered_json{{"pad", std::string(bytes - frame, 'x')}};
  };
  ASSERT_TRUE(save_preferences(padded(kMaxPreferencesBytes)).ok());
  EXPECT_EQ(load_preferences(), padded(kMaxPreferencesBytes));
  auto too_large = save_preferences(padded(kMaxPreferencesBytes + 1));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "These preferences couldn't be read back (larger than 1 MiB), so they were not saved.");
  // The refused save must leave the largest accepted document in place.
  EXPECT_EQ(load_preferences(), padded(kMaxPreferencesBytes));
}

TEST_F(ConfigTest, UncreatableDirectoryReportsOsError) {
  // Directories cannot be created under /proc, even by root. Only the error's common form is
  // checked, not a particular number.
  ScopedEnv xdg("XDG_CONFIG_HOME", "/proc/no-such-place");
  auto result = save_preferences(nlohmann::ordered_json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("(os error "), std::string::npos);
}

TEST_F(ConfigTest, InstallIdIsCreatedOnceAndKept) {
  AppInfo first = app_info();
  EXPECT_EQ(first.version, "1.0.2");
  EXPECT_EQ(first.os, "Linux (x86_64)");
  ASSERT_EQ(first.install_id.size(), 36u);
  // In the hyphenated form, index 14 holds the version digit and index 19 the variant digit, which
  // is 8, 9, a or b in a random UUID.
  EXPECT_EQ(first.install_id[14], '4');
  EXPECT_NE(std::string("89ab").find(first.install_id[19]), std::string::npos);
  EXPECT_EQ(read_text(app_dir() / "install-id"), first.install_id);
  EXPECT_EQ(app_info().install_id, first.install_id);
  const std::string expected =
      R"j({"version":"1.0.2","os":"Linux (x86_64)","installId":")j" + first.install_id + "\"}";
  EXPECT_EQ(to_json(first).dump(), expected);
}

// Only the answer is trimmed: upper case is kept, and the file retains its spaces and newline.
TEST_F(ConfigTest, ExistingInstallIdIsAnsweredTrimmedAndLeftAlone) {
  const std::string stored = "  C9A646D3-9C61-4CB7-BFCD-EE2522C8F633\n";
  write_text(app_dir() / "install-id", stored);
  EXPECT_EQ(app_info().install_id, "C9A646D3-9C61-4CB7-BFCD-EE2522C8F633");
  EXPECT_EQ(read_text(app_dir() / "install-id"), stored);
}

TEST_F(ConfigTest, MalformedInstallIdIsReplaced) {
  write_text(app_dir() / "install-id", "not-a-uuid");
  std::string fresh = app_info().install_id;
  EXPECT_TRUE(is_uuid_text(fresh));
  EXPECT_EQ(fresh, read_text(app_dir() / "install-id"));
  // A second call must return the replacement, which shows that it was stored and not generated
  // anew.
  EXPECT_EQ(app_info().install_id, fresh);
}

// Hyphens are optional and letter case is free, also in the urn prefix. Rejected are a missing
// digit, a wrong separator, a non-hex letter, an unclosed brace and empty text.
TEST(UuidText, AcceptsUsualFormsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"c9a646d3-9c61-4cb7-bfcd-ee2522c8f633", true},
      {"C9A646D39C614CB7BFCDEE2522C8F633", true},
      {"{c9a646d3-9c61-4cb7-bfcd-ee2522c8f633}", true},
      {"urn:uuid:c9a646d3-9c61-4cb7-bfcd-ee2522c8f633", true},
      {"URN:UUID:c9a646d3-9c61-4cb7-bfcd-ee2522c8f633", true},
      {"c9a646d3-9c61-4cb7-bfcd-ee2522c8f63", false},
      {"c9a646d3_9c61-4cb7-bfcd-ee2522c8f633", false},
      {"g9a646d3-9c61-4cb7-bfcd-ee2522c8f633", false},
      {"{c9a646d3-9c61-4cb7-bfcd-ee2522c8f633", false},
      {"", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(is_uuid_text(text), expected) << text;
}

}  // namespace
}  // namespace lumenfold
