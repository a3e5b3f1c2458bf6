// The memory file handed to a helper program.
#include "common/child_memory_file.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"

namespace lumenfold {

ChildMemoryFile::~ChildMemoryFile() {
  // -1 means make was not called or failed, so there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

int ChildMemoryFile::make(const char* name) {
  // Close-on-exec keeps this descriptor out of started programs; start_child_program gives the
  // helper a duplicate at kChildSharedFd instead.
  fd_ = ::memfd_create(name, MFD_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

int ChildMemoryFile::write(const void* bytes, size_t size, uint64_t offset) const {
  return write_all_at(fd_, bytes, size, offset);
}

Result<uint64_t, int> ChildMemoryFile::reply_size(uint64_t offset) const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(errno);
  // A file ending before offset would wrap the unsigned subtraction below; one ending exactly
  // there gives a reply of 0 bytes.
  if (uint64_t(info.st_size) < offset) return fail(EIO);
  return uint64_t(info.st_size) - offset;
}

Result<std::vector<uint8_t>, int> ChildMemoryFile::read_reply(uint64_t offset, uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  if (const int error = read_all_at(fd_, bytes.data(), bytes.size(), offset)) return fail(error);
  return bytes;
}

std::optional<uint64_t> file_size_limit() {
  rlimit limit{};
  // A failed query counts as no limit too.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return uint64_t(limit.rlim_cur);
}

}  // namespace lumenfold
