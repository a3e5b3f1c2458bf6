// Whole reads and writes at an offset of a descriptor, however many calls they take
// and however often a signal interrupts them. Header only: the helper programs,
// which link nothing of the application, use them too.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace lumenfold {

// `size` bytes written at `offset`: 0, or the errno of what failed (EIO for a write
// that makes no progress).
inline int write_all_at(int fd, const void* bytes, size_t size, uint64_t offset) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, static_cast<const char*>(bytes) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

// `size` bytes read from `offset`: 0, or the errno of what failed (EIO where the
// file ends first).
inline int read_all_at(int fd, void* bytes, size_t size, uint64_t offset) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, static_cast<char*>(bytes) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

}  // namespace lumenfold
