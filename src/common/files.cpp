// Whole-file reads of regular files.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

// Opens without blocking: opening a pipe for reading otherwise waits for a writer.
// The flag is cleared again once the descriptor is known to be a regular file.
template <typename Buffer>
Result<Buffer, int> read_whole_file(const fs::path& path, uint64_t max_bytes) {
  if (has_nul_byte(path)) return fail(kNulInFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    // A socket, or a device without its driver, cannot be opened at all.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kNotARegularFile);
    return fail(error);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(kNotARegularFile);
  if (uint64_t(st.st_size) > max_bytes) return fail(kFileTooLarge);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);

  Buffer data;
  if (st.st_size > 0) data.reserve(size_t(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return data;
    if (uint64_t(n) > max_bytes - data.size()) return fail(kFileTooLarge);  // grown since fstat
    data.insert(data.end(), chunk, chunk + n);
  }
}

}  // namespace

Result<std::string, int> read_file(const fs::path& path, uint64_t max_bytes) {
  return read_whole_file<std::string>(path, max_bytes);
}

Result<std::vector<uint8_t>, int> read_file_bytes(const fs::path& path, uint64_t max_bytes) {
  return read_whole_file<std::vector<uint8_t>>(path, max_bytes);
}

}  // namespace lumenfold
