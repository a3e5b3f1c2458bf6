// The memory file handed to a helper program.
#include "common/child_memory_file.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumenfold {

ChildMemoryFile::~ChildMemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

int ChildMemoryFile::make(const char* name) {
  fd_ = ::memfd_create(name, MFD_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

int ChildMemoryFile::write(const void* bytes, size_t size, uint64_t offset) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, static_cast<const uint8_t*>(bytes) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

Result<uint64_t, int> ChildMemoryFile::reply_size(uint64_t offset) const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(errno);
  if (uint64_t(info.st_size) < offset) return fail(EIO);
  return uint64_t(info.st_size) - offset;
}

Result<std::vector<uint8_t>, int> ChildMemoryFile::read_reply(uint64_t offset, uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(EIO);
    done += size_t(n);
  }
  return bytes;
}

std::optional<uint64_t> file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return uint64_t(limit.rlim_cur);
}

}  // namespace lumenfold
