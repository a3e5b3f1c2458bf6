// The UI-process half of large replies through shared memory: the web-process
// extension written where WebKit loads it, and the sealed memory files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal.h"

namespace lumenfold::framework {
extern const unsigned char kWebExtensionModule[];
extern const std::size_t kWebExtensionModuleSize;
}  // namespace lumenfold::framework

namespace lf = lumenfold::framework;

namespace {

// GLib reads the runtime directory once per process, so every test shares this one;
// it goes when the process ends.
struct RuntimeDir {
  std::string path;
  // The six X characters are the part mkdtemp fills in, and it writes into the string it is given,
  // so the pattern is a local array and not a literal. The variable has to be set before GLib
  // first looks the directory up, because a later change would not be seen.
  RuntimeDir() {
    char pattern[] = "/tmp/lf-runtime-XXXXXX";
    path = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() { std::filesystem::remove_all(path); }
};

// The static is built on the first call and destroyed at exit, so the folder outlives the separate
// tests that keep their files in it.
const std::string& runtime_dir() {
  static const RuntimeDir dir;
  return dir.path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string module_bytes() {
  return std::string(reinterpret_cast<const char*>(lf::kWebExtensionModule), lf::kWebExtensionModuleSize);
}

TEST(WebExtension, IsWrittenIntoAPrivateFolderAndKeptWhenUnchanged) {
  const std::string root = runtime_dir();
  const std::string dir = lf::install_web_extension("net.example.first");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.rfind(root + "/net.example.first/web-extension-", 0), 0u) << dir;
  const std::string module = dir + "/libshared-replies.so";
  EXPECT_EQ(read_file(module), module_bytes());
  struct stat folder {};
  ASSERT_EQ(stat((root + "/net.example.first").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  struct stat before {};
  ASSERT_EQ(stat(module.c_str(), &before), 0);
  EXPECT_EQ(lf::install_web_extension("net.example.first"), dir);
  // The inode number shows what equal contents cannot: a rewrite through a new file and a rename
  // would give the same bytes under another number.
  struct stat after {};
  ASSERT_EQ(stat(module.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged module is not written again";
}

TEST(WebExtension, ADamagedModuleIsReplaced) {
  const std::string dir = lf::install_web_extension("net.example.damaged");
  ASSERT_FALSE(dir.empty());
  const std::string module = dir + "/libshared-replies.so";
  // The folder stays and only the module's contents go wrong, so the next call must compare the
  // contents and not settle for finding a file of that name.
  std::ofstream(module, std::ios::binary | std::ios::trunc) << "half a file";
  EXPECT_EQ(lf::install_web_extension("net.example.damaged"), dir);
  EXPECT_EQ(read_file(module), module_bytes());
}

TEST(WebExtension, AFolderThatCannotBeMadeGivesNothing) {
  // A regular file under the folder's name makes creating the folder fail for root as well, which
  // a permission bit would not do.
  std::ofstream(runtime_dir() + "/net.example.blocked") << "a file where the folder would go";
  EXPECT_EQ(lf::install_web_extension("net.example.blocked"), "");
}

TEST(SharedMemory, HoldsTheBytesSealedAgainstChange) {
  std::vector<std::uint8_t> bytes(300000);
  // Neighbouring bytes differ and the values wrap at 256: index 0 gives 3, index 36 gives 255 and
  // index 37 gives 6. A shifted or zeroed stretch would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const int fd = lf::shared_memory_holding(bytes.data(), bytes.size());
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), bytes.size());
  std::vector<std::uint8_t> back(bytes.size());
  // The offset is given explicitly, so the result does not depend on where writing left the
  // descriptor's position.
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, bytes);
  const std::uint8_t one = 1;
  EXPECT_EQ(pwrite(fd, &one, 1, 0), -1) << "the web process must be able to trust what it maps";
  // Shrinking needs a seal of its own: a process that has mapped the file would be killed by
  // SIGBUS on touching pages cut off behind its back.
  EXPECT_NE(ftruncate(fd, 10), 0);
  close(fd);
}

}  // namespace
