// Replacing files through a temporary and a rename, and writing without replacing
// what is there; both through the unnamed temporary and the named fallback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/utf8.h"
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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The writer tests run with both temporaries: the unnamed one of file systems that
// have them, and the named one the others fall back to.
class WriteThrough : public ::testing::TestWithParam<TemporaryKind> {
 protected:
  WriteOptions options() const {
    WriteOptions options;
    options.temporary = GetParam();
    return options;
  }
  Result<Placed, int> replace(const fs::path& path, const std::string& text) const {
    return write_file_atomically(path, bytes_of(text), options());
  }
  Result<Placed, int> create(const fs::path& path, const std::string& text) const {
    return write_file_no_replace(path, bytes_of(text), options());
  }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Temporaries, WriteThrough, ::testing::Values(TemporaryKind::Unnamed, TemporaryKind::Named),
                         [](const auto& info) { return info.param == TemporaryKind::Unnamed ? "Unnamed" : "Named"; });

TEST_P(WriteThrough, NewFileGetsUmaskedModeAndLeavesNoTemporary) {
  ScopedUmask umask(027);
  auto written = replace(dir / "photo.png", "new");
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(read_text(dir / "photo.png"), "new");
  EXPECT_EQ(mode_of(dir / "photo.png"), 0640u);
  ASSERT_TRUE(create(dir / "fresh.png", "fresh").ok());
  EXPECT_EQ(mode_of(dir / "fresh.png"), 0640u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.png", "photo.png"}));
}

TEST_P(WriteThrough, ReplacedFileKeepsItsPermissionBits) {
  ScopedUmask umask(022);
  for (mode_t mode : {0600, 0640, 0664, 0755}) {
    fs::path target = dir / "config.json";
    write_text(target, "old content that is longer");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto written = replace(target, "{}");
    ASSERT_TRUE(written.ok()) << os_error_text(written.error());
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_EQ(mode_of(target), mode);
  }
}

TEST_P(WriteThrough, AskedPermissionBitsWinOverTheUmaskAndTheOldFile) {
  ScopedUmask umask(077);
  WriteOptions asked = options();
  asked.mode = 0644;
  ASSERT_TRUE(write_file_no_replace(dir / "backup", bytes_of("copy"), asked).ok());
  EXPECT_EQ(mode_of(dir / "backup"), 0644u);
  write_text(dir / "module", "old");
  ASSERT_EQ(::chmod((dir / "module").c_str(), 0700), 0);
  ASSERT_TRUE(write_file_atomically(dir / "module", bytes_of("new"), asked).ok());
  EXPECT_EQ(mode_of(dir / "module"), 0644u);
}

TEST_P(WriteThrough, NeverFollowsALinkPlantedAtTheTemporaryName) {
  write_text(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / ".out.png.lumenfold-tmp");
  auto written = replace(dir / "out.png", "image");
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(read_text(dir / "out.png"), "image");
  EXPECT_FALSE(fs::is_symlink(dir / "out.png"));
  // Each write takes a name of its own; what lies under another name is not touched.
  EXPECT_TRUE(fs::is_symlink(dir / ".out.png.lumenfold-tmp"));
}

// Whatever name a write gives its temporary, it takes it only when it is free: a
// link that appears there while the write goes on (after its sweep), to a file or
// to nowhere, is passed over, neither followed nor moved; a write that finds every
// name taken gives up and leaves nothing. The next write's sweep removes the links.
TEST_P(WriteThrough, PassesOverLinksPlantedAtItsTemporaryNames) {
  write_text(dir / "victim", "precious");
  std::vector<std::string> expected = {"new.png", "out.png", "victim"};
  // The first two tags drawn find a link at their name, planted as each is drawn.
  const auto planting = [&](const fs::path& target, NameReading reading) {
    WriteOptions planted = options();
    planted.tags = [&, target, reading, drawn = 0]() mutable {
      char tag[9];
      std::snprintf(tag, sizeof tag, "%08x", ++drawn);
      const fs::path name = temporary_sibling(target, reading, tag);
      if (drawn <= 2) {
        fs::create_symlink(dir / (drawn == 1 ? "victim" : "nowhere"), name);
        expected.push_back(name.filename());
      }
      return std::string(tag);
    };
    return planted;
  };

  write_text(dir / "out.png", "old");
  auto replaced = write_file_atomically(dir / "out.png", bytes_of("image"),
                                        planting(dir / "out.png", NameReading::LastComponent));
  ASSERT_TRUE(replaced.ok()) << os_error_text(replaced.error());
  auto created =
      write_file_no_replace(dir / "new.png", bytes_of("fresh"), planting(dir / "new.png", NameReading::AsWritten));
  ASSERT_TRUE(created.ok()) << os_error_text(created.error());
  EXPECT_EQ(read_text(dir / "out.png"), "image");
  EXPECT_EQ(read_text(dir / "new.png"), "fresh");
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);

  const fs::path taken = temporary_sibling(dir / "out.png", NameReading::LastComponent, "00000003");
  WriteOptions stuck = options();
  stuck.tags = [&] {
    if (!fs::is_symlink(taken)) fs::create_symlink(dir / "victim", taken);
    return std::string("00000003");
  };
  auto refused = write_file_atomically(dir / "out.png", bytes_of("never"), stuck);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(read_text(dir / "out.png"), "image");
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  // Its sweep took the links planted during the first write of out.png.
  std::erase_if(expected, [](const std::string& name) { return name.starts_with(".out.png."); });
  expected.push_back(taken.filename());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST_P(WriteThrough, AnotherWritersTemporaryIsLeftAlone) {
  write_text(dir / ".a.png.lumenfold-tmp", "another writer's, still being written");
  write_text(dir / "a.png", "old");
  auto written = replace(dir / "a.png", "fresh");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(read_text(dir / "a.png"), "fresh");
  EXPECT_EQ(read_text(dir / ".a.png.lumenfold-tmp"), "another writer's, still being written");
}

// ---- What a write leaves behind, and what the next one removes ----

// The next write of a target removes the target's own temporaries that nobody
// holds, and links at their names without following them; anything else under a
// name that merely looks alike, and the temporaries of other targets, stay.
TEST_P(WriteThrough, TheNextWriteRemovesTheTargetsStaleTemporariesAndNothingElse) {
  const auto tagged = [&](const char* target, const char* tag) {
    return temporary_sibling(dir / target, NameReading::LastComponent, tag).filename().native();
  };
  write_text(dir / "victim", "precious");
  fs::create_directory(dir / "folder");
  struct Entry {
    std::string name;
    char kind;  // 'f' file, 'l' link to the victim, 'd' dangling link, 'p' pipe, 'F' folder
    bool removed_with_out = false;
    bool removed_with_new = false;
  };
  const Entry entries[] = {
      // The target's own: a kill's complete file, an older version's unlocked one, links.
      {tagged("out.png", "0a1b2c3d"), 'f', true},
      {tagged("out.png", "ffffffff"), 'f', true},
      {tagged("out.png", "00000001"), 'l', true},
      {tagged("out.png", "00000002"), 'd', true},
      {tagged("new.png", "0a1b2c3d"), 'f', false, true},
      // Nobody's temporary is a pipe or a folder: never opened, never removed.
      {tagged("out.png", "00000003"), 'p'},
      {tagged("out.png", "00000004"), 'F'},
      // Look-alikes and other targets' temporaries.
      {".out.png.lumenfold-tmp", 'f'},
      {".out.png.0A1B2C3D.lumenfold-tmp", 'f'},
      {".out.png.0a1b2c3.lumenfold-tmp", 'f'},
      {".out.png.0a1b2c3d0.lumenfold-tmp", 'f'},
      {".out.png.0a1b2c3g.lumenfold-tmp", 'f'},
      {".out.png.0a1b2c3d.lumenfold-tmp.bak", 'f'},
      {".out.png.0a1b2c3d.lumenfold-tm", 'l'},
      {"out.png.0a1b2c3d.lumenfold-tmp", 'f'},
      {"..out.png.0a1b2c3d.lumenfold-tmp", 'f'},
      {".out.png.x.0a1b2c3d.lumenfold-tmp", 'f'},
      {".out.pn.0a1b2c3d.lumenfold-tmp", 'f'},
      {tagged("other.png", "0a1b2c3d"), 'l'},
  };
  for (const Entry& entry : entries) {
    const fs::path path = dir / entry.name;
    if (entry.kind == 'f') write_text(path, "a whole image");
    if (entry.kind == 'l') fs::create_symlink(dir / "victim", path);
    if (entry.kind == 'd') fs::create_symlink(dir / "nowhere", path);
    if (entry.kind == 'p') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    if (entry.kind == 'F') fs::create_directory(path);
  }
  const auto expected_after = [&](bool out_written, bool new_written) {
    std::vector<std::string> names = {"folder", "victim"};
    if (out_written) names.push_back("out.png");
    if (new_written) names.push_back("new.png");
    for (const Entry& entry : entries)
      if (!(entry.removed_with_out && out_written) && !(entry.removed_with_new && new_written))
        names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  };

  // Each write sweeps only for its own target.
  ASSERT_TRUE(create(dir / "new.png", "fresh").ok());
  EXPECT_EQ(names_in(dir.path()), expected_after(false, true));
  auto written = replace(dir / "out.png", "image");
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(names_in(dir.path()), expected_after(true, true));
  EXPECT_EQ(read_text(dir / "out.png"), "image");
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// A writer of `target` in a child process, held still by a stop once its temporary
// has its name and all its bytes, right before its rename.
class HeldWriter {
 public:
  HeldWriter(const fs::path& target, const std::string& text, TemporaryKind kind) {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) _exit(4);
      WriteOptions options;
      options.temporary = kind;
      options.before_rename = [] { ::raise(SIGSTOP); };
      _exit(write_file_atomically(target, bytes_of(text), options).ok() ? 0 : 3);
    }
    int status = 0;
    held_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~HeldWriter() {
    if (pid_ > 0) end(SIGKILL);
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  bool held() const { return held_; }
  // Lets it go on to the end: its exit status, 0 when its write succeeded.
  int finish() {
    const int status = end(SIGCONT);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kills it where it stands: whether SIGKILL ended it.
  bool kill() {
    const int status = end(SIGKILL);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  int end(int signal) {
    int status = 0;
    ::kill(pid_, signal);
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }
  pid_t pid_ = -1;
  bool held_ = false;
};

// A live writer's temporary is its own: the writes of the same target meanwhile,
// replacing or not, leave it, and the writer still puts it in place.
TEST_P(WriteThrough, AWriterHeldBeforeItsRenameKeepsItsTemporaryAndFinishes) {
  const fs::path target = dir / "out.png";
  write_text(target, "old");
  HeldWriter writer(target, "the held writer's", GetParam());
  ASSERT_TRUE(writer.held());
  const std::vector<std::string> during = names_in(dir.path());
  ASSERT_EQ(during.size(), 2u);
  const fs::path held = dir / during[0];  // "." sorts before "o"
  ASSERT_EQ(read_text(held), "the held writer's");

  auto written = replace(target, "this write's");
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(create(target, "never").error(), EEXIST);
  EXPECT_EQ(read_text(target), "this write's");
  EXPECT_EQ(read_text(held), "the held writer's");

  EXPECT_EQ(writer.finish(), 0);
  EXPECT_EQ(read_text(target), "the held writer's");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.png"});
}

// A writer killed between naming its temporary and renaming it leaves the file
// complete beside the old target, until the next write of the target.
TEST_P(WriteThrough, AWriterKilledBeforeItsRenameLeavesATemporaryTheNextWriteRemoves) {
  const fs::path target = dir / "out.png";
  write_text(target, "old");
  HeldWriter writer(target, "the killed writer's", GetParam());
  ASSERT_TRUE(writer.held());
  ASSERT_TRUE(writer.kill());
  const std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(read_text(dir / left[0]), "the killed writer's");
  EXPECT_EQ(read_text(target), "old");

  auto written = replace(target, "new");
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.png"});
}

TEST_P(WriteThrough, FailuresLeaveTheTargetAndNoTemporary) {
  // A missing folder fails at the write with ENOENT and creates nothing.
  auto missing = replace(dir / "no" / "such.png", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "no"));

  // A directory as target is refused; nothing is written beside it.
  fs::create_directory(dir / "folder.png");
  write_text(dir / "folder.png" / "inside", "kept");
  auto onto_dir = replace(dir / "folder.png", "x");
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error(), EISDIR);
  EXPECT_EQ(read_text(dir / "folder.png" / "inside"), "kept");

  // A write cut short (a file-size limit stands in for a full disk) leaves the old
  // file and removes what it wrote.
  write_text(dir / "photo.png", "old");
  const std::string large(64 * 1024, 'x');
  test_helpers::ScopedFileSizeLimit limit(4096);
  auto cut_short = replace(dir / "photo.png", large);
  ASSERT_FALSE(cut_short.ok());
  EXPECT_EQ(cut_short.error(), EFBIG);
  auto not_created = create(dir / "new.png", large);
  ASSERT_FALSE(not_created.ok());
  EXPECT_EQ(not_created.error(), EFBIG);
  EXPECT_EQ(read_text(dir / "photo.png"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.png", "photo.png"}));
}

// Once a file is in place its folder is synced, so that a power cut after the write
// keeps the new name: each writer syncs the folder that holds the target (for a
// bare name, the current one) once the new bytes are under the name. A failed sync
// is the write's error, with the new file in place; a file system that cannot sync
// folders (EINVAL) fails nothing.
TEST_P(WriteThrough, TheFolderIsSyncedOnceTheFileIsInPlace) {
  fs::create_directory(dir / "sub");
  write_text(dir / "photo.png", "old");
  const fs::path folder = fs::canonical(dir.path());
  struct Case {
    const char* what;
    fs::path target;
    bool replaces;
    fs::path folder;
  };
  const Case cases[] = {
      {"a replaced file", dir / "photo.png", true, folder},
      {"a new file", dir / "sub" / "new.png", false, folder / "sub"},
      {"a bare name", "bare.png", true, folder / "sub"},
  };
  ScopedCwd cwd(dir / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<fs::path, std::string>> synced;  // the folder, the target's bytes then
    WriteOptions watched = options();
    watched.sync_folder = [&](int fd) {
      synced.emplace_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)), read_text(c.target));
      return ::fsync(fd) == 0 ? 0 : errno;
    };
    auto written = c.replaces ? write_file_atomically(c.target, bytes_of("new"), watched)
                              : write_file_no_replace(c.target, bytes_of("new"), watched);
    ASSERT_TRUE(written.ok()) << os_error_text(written.error());
    EXPECT_EQ(written->unsynced, 0);
    EXPECT_EQ(synced, (std::vector<std::pair<fs::path, std::string>>{{c.folder, "new"}}));
  }

  // A failed sync comes after the file is in place: the write is done, and says so.
  WriteOptions failing = options();
  failing.sync_folder = [](int) { return EIO; };
  auto unsynced = write_file_atomically(dir / "photo.png", bytes_of("newer"), failing);
  ASSERT_TRUE(unsynced.ok()) << os_error_text(unsynced.error());
  EXPECT_EQ(unsynced->unsynced, EIO);
  EXPECT_EQ(read_text(dir / "photo.png"), "newer");
  auto unsynced_new = write_file_no_replace(dir / "other.png", bytes_of("x"), failing);
  ASSERT_TRUE(unsynced_new.ok()) << os_error_text(unsynced_new.error());
  EXPECT_EQ(unsynced_new->unsynced, EIO);
  EXPECT_EQ(read_text(dir / "other.png"), "x");
  failing.sync_folder = [](int) { return EINVAL; };
  auto unsyncable = write_file_atomically(dir / "photo.png", bytes_of("newest"), failing);
  ASSERT_TRUE(unsyncable.ok());
  EXPECT_EQ(unsyncable->unsynced, 0) << "a file system that cannot sync folders leaves nothing to tell";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.png", "photo.png", "sub"}));
  EXPECT_EQ(names_in(dir / "sub"), (std::vector<std::string>{"bare.png", "new.png"}));
}

TEST(WriteFileAtomicallyTest, BareNamesAndTheRootUseTheCurrentFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto bare = write_file_atomically("photo.png", bytes_of("bare"));
  ASSERT_TRUE(bare.ok()) << os_error_text(bare.error());
  EXPECT_EQ(read_text(dir / "photo.png"), "bare");

  // "/" is a directory: refused before anything is written in the current folder.
  auto root = write_file_atomically("/", bytes_of("x"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), EISDIR);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicallyTest, TemporaryNameReplacesInvalidUtf8) {
  TempDir dir;
  EXPECT_EQ(temporary_sibling(dir / "a\xFF.png", NameReading::LastComponent, "0a1b2c3d"),
            dir / ".a\xEF\xBF\xBD.png.0a1b2c3d.lumenfold-tmp");
  auto written = write_file_atomically(dir / "a\xFF.png", bytes_of("x"));
  ASSERT_TRUE(written.ok()) << os_error_text(written.error());
  EXPECT_EQ(read_text(dir / "a\xFF.png"), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_P(WriteThrough, NeverReplacesWhatIsThere) {
  auto fresh = dir / "fresh.png";
  ASSERT_TRUE(create(fresh, "new").ok());
  EXPECT_EQ(read_text(fresh), "new");

  auto taken = dir / "taken.png";
  write_text(taken, "old");
  auto result = create(taken, "new");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EEXIST);
  EXPECT_EQ(read_text(taken), "old");

  // A dangling link is a name that exists: it is not replaced either.
  auto link = dir / "link.png";
  fs::create_symlink(dir / "nowhere", link);
  EXPECT_EQ(create(link, "new").error(), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  EXPECT_EQ(create(dir / "missing" / "x.png", "new").error(), ENOENT);
  // No temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.png", "link.png", "taken.png"}));
}

TEST_P(WriteThrough, AFileNamedAsAFolderIsNotADirectory) {
  write_text(dir / "file", "old");
  EXPECT_EQ(create(dir.path().string() + "/file/", "x").error(), ENOTDIR);
  EXPECT_EQ(read_text(dir / "file"), "old");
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

// ---- What a hostile name, a special file or a second writer cannot do ----

// A bound Unix socket at `path`; the descriptor stays open for the test.
int bind_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

mode_t kind_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & S_IFMT;
}

TEST_P(WriteThrough, OnlyRegularFilesAreReplaced) {
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  const int socket_fd = bind_socket(dir / "socket.png");
  fs::create_symlink(dir / "pipe.png", dir / "to-pipe.png");
  fs::create_symlink("/dev/null", dir / "to-null.png");
  fs::create_directory(dir / "folder.png");
  fs::create_symlink(dir / "folder.png", dir / "to-folder.png");

  struct Case {
    const char* name;
    int error;
    mode_t kind;  // what stays under the name
  };
  const Case cases[] = {
      {"pipe.png", kNotARegularFile, S_IFIFO},     {"socket.png", kNotARegularFile, S_IFSOCK},
      {"to-pipe.png", kNotARegularFile, S_IFLNK},  {"to-null.png", kNotARegularFile, S_IFLNK},
      {"folder.png", EISDIR, S_IFDIR},             {"to-folder.png", EISDIR, S_IFLNK},
  };
  for (const Case& c : cases) {
    auto replaced = replace(dir / c.name, "image");
    ASSERT_FALSE(replaced.ok()) << c.name;
    EXPECT_EQ(replaced.error(), c.error) << c.name;
    EXPECT_EQ(create(dir / c.name, "image").error(), EEXIST) << c.name;
    EXPECT_EQ(kind_of(dir / c.name), c.kind) << c.name;
  }
  EXPECT_EQ(os_error_text(kNotARegularFile), "not a regular file but a device, a pipe or a socket");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.png", "pipe.png", "socket.png", "to-folder.png",
                                                             "to-null.png", "to-pipe.png"}));
  ::close(socket_fd);
}

TEST_P(WriteThrough, ALinkToARegularFileIsReplacedByTheNewFile) {
  ScopedUmask umask(022);
  write_text(dir / "real.png", "old");
  ASSERT_EQ(::chmod((dir / "real.png").c_str(), 0640), 0);
  fs::create_symlink(dir / "real.png", dir / "link.png");
  fs::create_symlink(dir / "nowhere.png", dir / "dangling.png");

  ASSERT_TRUE(replace(dir / "link.png", "new").ok());
  ASSERT_TRUE(replace(dir / "dangling.png", "new").ok());
  // The link itself is replaced, with the permission bits of the file it named.
  EXPECT_EQ(kind_of(dir / "link.png"), mode_t(S_IFREG));
  EXPECT_EQ(read_text(dir / "link.png"), "new");
  EXPECT_EQ(mode_of(dir / "link.png"), 0640u);
  EXPECT_EQ(read_text(dir / "real.png"), "old");
  EXPECT_EQ(kind_of(dir / "dangling.png"), mode_t(S_IFREG));
  EXPECT_EQ(mode_of(dir / "dangling.png"), 0644u);
  EXPECT_FALSE(fs::exists(dir / "nowhere.png"));
}

TEST_P(WriteThrough, WritersOfOneTargetAtOnceEachReportTheTruth) {
  const fs::path target = dir / "out.png";
  constexpr int kWriters = 6;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(200000 + i * 1000, char('a' + i)));

  const auto race = [&](bool replacing) {
    std::atomic<int> waiting{kWriters};
    std::vector<int> errors(kWriters, 0);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        auto written = replacing ? replace(target, contents[i]) : create(target, contents[i]);
        errors[i] = written.ok() ? 0 : written.error();
      });
    }
    for (auto& writer : writers) writer.join();
    return errors;
  };

  for (int round = 0; round < 40; ++round) {
    fs::remove(target);
    // Without replacing: one writer wins, every other one is told the name is taken,
    // and the file holds exactly the winner's bytes.
    std::vector<int> errors = race(false);
    const auto winner = std::find(errors.begin(), errors.end(), 0);
    ASSERT_EQ(std::count(errors.begin(), errors.end(), 0), 1) << "round " << round;
    ASSERT_EQ(std::count(errors.begin(), errors.end(), EEXIST), kWriters - 1) << "round " << round;
    ASSERT_EQ(read_text(target), contents[winner - errors.begin()]) << "round " << round;

    // Replacing: every writer succeeds and the file is one writer's whole content.
    errors = race(true);
    ASSERT_EQ(std::count(errors.begin(), errors.end(), 0), kWriters) << "round " << round;
    ASSERT_NE(std::find(contents.begin(), contents.end(), read_text(target)), contents.end()) << "round " << round;
    ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{"out.png"}) << "round " << round;
  }
}

TEST_P(WriteThrough, LongNamesStillSave) {
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";  // 250 bytes
  const std::string names[] = {std::string(200, 'n') + ".webp", accented + ".png", std::string(255, 'x')};
  for (const std::string& name : names) {
    ASSERT_TRUE(replace(dir / name, "replaced").ok()) << name.size();
    fs::remove(dir / name);
    ASSERT_TRUE(create(dir / name, "kept").ok()) << name.size();
    EXPECT_EQ(read_text(dir / name), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    fs::remove(dir / name);

    const std::string temporary = temporary_sibling(dir / name, NameReading::LastComponent, "0a1b2c3d").filename();
    EXPECT_LE(temporary.size(), 255u) << name.size();
    EXPECT_EQ(temporary.substr(temporary.size() - 23), ".0a1b2c3d.lumenfold-tmp");
    EXPECT_TRUE(is_valid_utf8(temporary)) << name.size();
  }
  // Short names are copied whole.
  EXPECT_EQ(temporary_sibling(dir / names[0], NameReading::LastComponent, "0a1b2c3d").filename().native(),
            "." + names[0] + ".0a1b2c3d.lumenfold-tmp");
}

TEST(FilesTest, NamesWithANulByteAreRefusedNotCut) {
  TempDir dir;
  const fs::path cut = dir / "nul.png";
  const fs::path with_nul(cut.native() + std::string("\0/../../x", 9));
  EXPECT_EQ(write_file_atomically(with_nul, bytes_of("x")).error(), kNulInFileName);
  EXPECT_EQ(write_file_no_replace(with_nul, bytes_of("x")).error(), kNulInFileName);
  EXPECT_TRUE(names_in(dir.path()).empty());
  write_text(cut, "image");
  EXPECT_EQ(read_file(with_nul).error(), kNulInFileName);
  EXPECT_EQ(read_file_bytes(with_nul).error(), kNulInFileName);
  EXPECT_EQ(os_error_text(kNulInFileName), "file name contained an unexpected NUL byte");
}

TEST(ReadFileTest, OnlyRegularFilesAreReadAndOnlyUpToTheLimit) {
  TempDir dir;
  // A pipe without a writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  fs::create_symlink(dir / "pipe", dir / "to-pipe");
  EXPECT_EQ(read_file(dir / "pipe").error(), kNotARegularFile);
  EXPECT_EQ(read_file(dir / "to-pipe").error(), kNotARegularFile);
  EXPECT_EQ(read_file_bytes("/dev/zero").error(), kNotARegularFile);
  EXPECT_EQ(read_file(dir.path()).error(), EISDIR);
  const int socket_fd = bind_socket(dir / "socket");
  EXPECT_EQ(read_file(dir / "socket").error(), kNotARegularFile);
  ::close(socket_fd);

  write_text(dir / "ten", "0123456789");
  EXPECT_EQ(read_file(dir / "ten", 10).value(), "0123456789");
  EXPECT_EQ(read_file_bytes(dir / "ten", 9).error(), kFileTooLarge);
  EXPECT_EQ(read_file(dir / "missing").error(), ENOENT);
  // Files without a size, such as those of /proc, are read whole.
  EXPECT_NE(read_file("/proc/self/status").value().find("Name:"), std::string::npos);
}

// A read bounded by the size the file states takes what it states and never reads
// on: a file of /proc that states 0 bytes, however much it would stream, reads as
// empty. What is refused unread stays refused.
TEST(ReadFileTest, AReadUpToTheStatedSizeStopsThere) {
  TempDir dir;
  write_text(dir / "ten", "0123456789");
  EXPECT_EQ(read_file(dir / "ten", 10, ReadExtent::StatedSize).value(), "0123456789");
  EXPECT_EQ(read_file_bytes(dir / "ten", 9, ReadExtent::StatedSize).error(), kFileTooLarge);
  EXPECT_EQ(read_file("/proc/self/status", 1 << 20, ReadExtent::StatedSize).value(), "");
  // This one states 0 bytes and streams hundreds of gigabytes.
  EXPECT_EQ(read_file("/proc/self/pagemap", 1 << 20).error(), kFileTooLarge);
  EXPECT_EQ(read_file_bytes("/proc/self/pagemap", 1 << 20, ReadExtent::StatedSize).value().size(), 0u);

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  const int writer = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK);  // a writer that never ends
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  EXPECT_EQ(read_file(dir / "pipe", 1 << 20, ReadExtent::StatedSize).error(), kNotARegularFile);
  ::close(writer);
  EXPECT_EQ(read_file(dir.path(), 1 << 20, ReadExtent::StatedSize).error(), EISDIR);
}

}  // namespace
}  // namespace lumenfold
