// Carried files unpacked into sealed memory files.
#include "common/carried_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lumenfold {

namespace {

// Executable memory files must say so where the system makes others unexecutable
// (vm.memfd_noexec); older kernels know no such flag and refuse it.
constexpr unsigned kMemfdExec = 0x0010U;

int new_memory_file(const CarriedFile& file) {
  constexpr unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  if (file.executable) {
    const int fd = ::memfd_create(file.name, flags | kMemfdExec);
    if (fd >= 0 || errno != EINVAL) return fd;
  }
  return ::memfd_create(file.name, flags);
}

// 0 or the errno of what failed.
int write_all(int fd, const unsigned char* at, const unsigned char* end) {
  while (at < end) {
    const ssize_t written = ::write(fd, at, size_t(end - at));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    at += written;
  }
  return 0;
}

// The copy read every page of the bytes in the program's file; none is read again.
void give_back_pages(const unsigned char* begin, const unsigned char* end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto last = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

Result<int, int> unpack_carried_file(const CarriedFile& file) {
  const int fd = new_memory_file(file);
  if (fd < 0) return fail(errno);
  int error = write_all(fd, file.begin, file.end);
  if (!error && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) error = errno;
  if (error) {
    ::close(fd);
    return fail(error);
  }
  give_back_pages(file.begin, file.end);
  return fd;
}

Result<int, int> kept_carried_file(const CarriedFile& file, std::atomic<int>& kept) {
  const int fd = kept.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  auto unpacked = unpack_carried_file(file);
  if (!unpacked.ok()) return fail(unpacked.error());
  int none = -1;
  if (kept.compare_exchange_strong(none, unpacked.value(), std::memory_order_acq_rel)) return unpacked.value();
  ::close(unpacked.value());
  return none;
}

}  // namespace lumenfold
