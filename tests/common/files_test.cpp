// Replacing files through a temporary sibling and a rename, and writing without
// replacing what is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

namespace fs = std::filesystem;
using test_helpers::read_text;
using test_helpers::ScopedCwd;
using test_helpers::TempDir;
using test_helpers::write_text;

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomicallyTest, NewFileGetsUmaskedModeAndLeavesNoTemporary) {
  TempDir dir;
  ScopedUmask umask(027);
  auto written = write_file_atomically(dir / "photo.png", bytes_of("new"));
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(read_text(dir / "photo.png"), "new");
  EXPECT_EQ(mode_of(dir / "photo.png"), 0640u);
  EXPECT_FALSE(fs::exists(dir / ".photo.png.lumenfold-tmp"));
}

TEST(WriteFileAtomicallyTest, ReplacedFileKeepsItsPermissionBits) {
  TempDir dir;
  ScopedUmask umask(022);
  for (mode_t mode : {0600, 0640, 0664, 0755}) {
    fs::path target = dir / "config.json";
    write_text(target, "old content that is longer");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto written = write_file_atomically(target, bytes_of("{}"));
    ASSERT_TRUE(written.ok()) << os_error_text(written.error());
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_EQ(mode_of(target), mode);
  }
}

TEST(WriteFileAtomicallyTest, NeverFollowsALinkPlantedAtTheTemporaryName) {
  TempDir dir;
  write_text(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / ".out.png.lumenfold-tmp");
  auto written = write_file_atomically(dir / "out.png", bytes_of("image"));
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(read_text(dir / "out.png"), "image");
  EXPECT_FALSE(fs::is_symlink(dir / "out.png"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".out.png.lumenfold-tmp")));
}

TEST(WriteFileAtomicallyTest, StaleTemporaryIsReplacedAndMovedOnto) {
  TempDir dir;
  write_text(dir / ".a.png.lumenfold-tmp", "left over from a failed write, and long");
  write_text(dir / "a.png", "old");
  auto written = write_file_atomically(dir / "a.png", bytes_of("fresh"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(read_text(dir / "a.png"), "fresh");
  EXPECT_FALSE(fs::exists(dir / ".a.png.lumenfold-tmp"));
}

TEST(WriteFileAtomicallyTest, FailuresLeaveTheTargetAndNoTemporary) {
  TempDir dir;
  // A missing folder fails at the write with ENOENT and creates nothing.
  auto missing = write_file_atomically(dir / "no" / "such.png", bytes_of("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "no"));

  // A directory as target fails at the rename; the temporary is removed again.
  fs::create_directory(dir / "folder.png");
  write_text(dir / "folder.png" / "inside", "kept");
  auto onto_dir = write_file_atomically(dir / "folder.png", bytes_of("x"));
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error(), EISDIR);
  EXPECT_FALSE(fs::exists(dir / ".folder.png.lumenfold-tmp"));
  EXPECT_EQ(read_text(dir / "folder.png" / "inside"), "kept");
}

TEST(WriteFileAtomicallyTest, BareNamesAndTheRootUseTheCurrentFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto bare = write_file_atomically("photo.png", bytes_of("bare"));
  ASSERT_TRUE(bare.ok()) << os_error_text(bare.error());
  EXPECT_EQ(read_text(dir / "photo.png"), "bare");

  // "/" has no name: the temporary is ./.out.png.lumenfold-tmp, and the rename fails.
  fs::create_directory(dir / ".out.png.lumenfold-tmp");  // makes the chosen name visible
  auto root = write_file_atomically("/", bytes_of("x"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), EEXIST);
  fs::remove(dir / ".out.png.lumenfold-tmp");
  auto root_again = write_file_atomically("/", bytes_of("x"));
  ASSERT_FALSE(root_again.ok());
  EXPECT_FALSE(fs::exists(dir / ".out.png.lumenfold-tmp"));
}

TEST(WriteFileAtomicallyTest, TemporaryNameReplacesInvalidUtf8) {
  TempDir dir;
  // A directory where the lossy temporary name lies makes the write fail, which shows the name.
  fs::create_directory(dir / ".a\xEF\xBF\xBD.png.lumenfold-tmp");
  auto written = write_file_atomically(dir / "a\xFF.png", bytes_of("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), EEXIST);
}

TEST(NoReplaceWrite, NeverReplacesWhatIsThere) {
  using test_helpers::read_text;
  using test_helpers::write_text;
  test_helpers::TempDir dir;
  const std::vector<uint8_t> bytes = {'n', 'e', 'w'};

  auto fresh = dir / "fresh.png";
  ASSERT_TRUE(write_file_no_replace(fresh, bytes).ok());
  EXPECT_EQ(read_text(fresh), "new");

  auto taken = dir / "taken.png";
  write_text(taken, "old");
  auto result = write_file_no_replace(taken, bytes);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EEXIST);
  EXPECT_EQ(read_text(taken), "old");

  // A dangling link is a name that exists: it is not replaced either.
  auto link = dir / "link.png";
  std::filesystem::create_symlink(dir / "nowhere", link);
  EXPECT_EQ(write_file_no_replace(link, bytes).error(), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

  EXPECT_EQ(write_file_no_replace(dir / "missing" / "x.png", bytes).error(), ENOENT);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.png", "link.png", "taken.png"}));
}

TEST(NoReplaceWrite, AFileNamedAsAFolderIsNotADirectory) {
  test_helpers::TempDir dir;
  test_helpers::write_text(dir / "file", "old");
  const std::vector<uint8_t> bytes = {'x'};
  EXPECT_EQ(write_file_no_replace(dir.path().string() + "/file/", bytes).error(), ENOTDIR);
  EXPECT_EQ(test_helpers::read_text(dir / "file"), "old");
}

TEST(TemporarySibling, NamesTheTargetByEachReading) {
  struct Case {
    const char* target;
    const char* last_component;
    const char* as_written;
  };
  const Case cases[] = {
      {"/a/b.png", "/a/.b.png.lumenfold-tmp", "/a/.b.png.lumenfold-tmp"},
      {"b.png", ".b.png.lumenfold-tmp", "./.b.png.lumenfold-tmp"},
      {"/a/b/", "/a/.b.lumenfold-tmp", "/a/b/.out.png.lumenfold-tmp"},
      {"/a/..", "/a/.out.png.lumenfold-tmp", "/a/....lumenfold-tmp"},
      {"/", "./.out.png.lumenfold-tmp", "/.out.png.lumenfold-tmp"},
      {"/a/c\xFF.png", "/a/.c\xEF\xBF\xBD.png.lumenfold-tmp", "/a/.c\xEF\xBF\xBD.png.lumenfold-tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_sibling(c.target, NameReading::LastComponent).native(), c.last_component) << c.target;
    EXPECT_EQ(temporary_sibling(c.target, NameReading::AsWritten).native(), c.as_written) << c.target;
  }
}

}  // namespace
}  // namespace lumenfold
