// A carried file unpacked (the test program carries the child-process tests' helper):
// its bytes, in a memory file that can't be changed, and one that can be run as a
// program where the system asks memory files to say so.
#include "common/carried_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

LUMENFOLD_CARRIED_FILE(child_program_helper_file)

namespace lumenfold {
namespace {

std::string bytes_of(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(CarriedFile, UnpacksIntoASealedMemoryFile) {
  const std::string bytes = bytes_of(CHILD_PROGRAM_HELPER);
  ASSERT_GT(bytes.size(), 4096u);
  const auto carried = [] {
    return std::string(reinterpret_cast<const char*>(child_program_helper_file),
                       reinterpret_cast<const char*>(child_program_helper_file_end));
  };
  ASSERT_EQ(carried(), bytes);
  for (bool executable : {false, true}) {
    SCOPED_TRACE(executable);
    auto unpacked =
        unpack_carried_file({"carried-test", child_program_helper_file, child_program_helper_file_end, executable});
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    const int fd = unpacked.value();
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    std::string read(bytes.size() + 1, '\0');
    EXPECT_EQ(::pread(fd, read.data(), read.size(), 0), ssize_t(bytes.size()));
    read.resize(bytes.size());
    EXPECT_EQ(read, bytes);
    // Neither written, shrunk nor grown, nor its seals taken off.
    EXPECT_EQ(::pwrite(fd, "y", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(fd, 10), 0);
    EXPECT_NE(::ftruncate(fd, off_t(bytes.size()) + 1), 0);
    EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    if (executable) {
      EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    }
    char link[64] = {};
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), "/memfd:carried-test (deleted)");
    ::close(fd);
    // The pages given back are read again from the program's file.
    EXPECT_EQ(carried(), bytes);
  }
}

}  // namespace
}  // namespace lumenfold
