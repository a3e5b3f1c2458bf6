// Whole-file reads of regular files, and the warning of a save whose folder wasn't synced.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading, without blocking: opening a pipe for reading
// otherwise waits for a writer. Anything but a regular file is refused before a
// byte is read; the flag is cleared again once the file is known to be regular.
Result<int, int> open_regular_file(const fs::path& path, struct stat& st) {
  if (has_nul_byte(path)) return fail(kNulInFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A socket, or a device without its driver, cannot be opened at all.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kNotARegularFile);
    return fail(error);
  }
  FileCloser closer{fd};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(kNotARegularFile);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  closer.fd = -1;
  return fd;
}

template <typename Buffer>
Result<Buffer, int> read_whole_file(const fs::path& path, uint64_t max_bytes, ReadExtent extent) {
  struct stat st {};
  auto opened = open_regular_file(path, st);
  if (!opened.ok()) return fail(opened.error());
  const FileCloser closer{opened.value()};
  const uint64_t stated = uint64_t(st.st_size);
  if (stated > max_bytes) return fail(kFileTooLarge);

  Buffer data;
  if (stated > 0) data.reserve(size_t(stated));
  char chunk[1 << 16];
  for (;;) {
    size_t wanted = sizeof chunk;
    if (extent == ReadExtent::StatedSize) {
      // Not a single read past it: a stream's read may block, or consume what it hands over.
      if (data.size() >= stated) return data;
      wanted = size_t(std::min<uint64_t>(wanted, stated - data.size()));
    }
    ssize_t n = ::read(closer.fd, chunk, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return data;
    if (uint64_t(n) > max_bytes - data.size()) return fail(kFileTooLarge);  // grown since fstat
    data.insert(data.end(), chunk, chunk + n);
  }
}

}  // namespace

std::string unsynced_text(const std::string& path, int error_number) {
  return "Saved " + path + ", but its folder couldn't be synced (" + os_error_text(error_number) +
         "): a power cut soon after may still lose the file.";
}

Result<std::string, int> read_file(const fs::path& path, uint64_t max_bytes, ReadExtent extent) {
  return read_whole_file<std::string>(path, max_bytes, extent);
}

Result<std::vector<uint8_t>, int> read_file_bytes(const fs::path& path, uint64_t max_bytes, ReadExtent extent) {
  return read_whole_file<std::vector<uint8_t>>(path, max_bytes, extent);
}

Result<FileHead, int> read_file_head(const fs::path& path, size_t max_bytes) {
  struct stat st {};
  auto opened = open_regular_file(path, st);
  if (!opened.ok()) return fail(opened.error());
  const FileCloser closer{opened.value()};
  FileHead head;
  head.size = uint64_t(st.st_size);
  head.bytes.resize(max_bytes);
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(closer.fd, head.bytes.data() + got, max_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    got += size_t(n);
  }
  head.bytes.resize(got);
  return head;
}

}  // namespace lumenfold
