// The helper program's side of common/child_process.h, header only: the helper links
// nothing of the application.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstring>

#include "common/fd_io.h"

namespace lumenfold {

// The descriptor the helper finds its memory file on; it has its go on 0 (a socket),
// /dev/null on 1, the starting process's standard error on 2, and nothing else.
inline constexpr int kChildSharedFd = 3;

// First thing in the helper's main: asks the kernel to kill it when its parent's
// thread ends and checks that the parent named in argv[1] is still its parent (it
// may have gone before the request was made). False: it is to end at once. It also
// makes itself the first process the kernel ends when memory runs out: it holds
// nothing that cannot be made again. Started from a memory file, it takes its
// name from argv[0], as a start from a path would have given it.
inline bool child_watches_its_parent(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2) return false;
  const char* slash = std::strrchr(argv[0], '/');
  ::prctl(PR_SET_NAME, slash ? slash + 1 : argv[0]);
  pid_t parent = 0;
  const char* end = argv[1] + std::strlen(argv[1]);
  const auto parsed = std::from_chars(argv[1], end, parent);
  if (parsed.ec != std::errc() || parsed.ptr != end || parent != ::getppid()) return false;
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t adjusted = ::write(fd, "1000", 4);
    ::close(fd);
  }
  return true;
}

// Next: the helper is started before its memory file is written, so that its start
// overlaps that work, and waits here for the one byte that says the file is ready.
// False: the parent gave up (its end closed without a byte); the helper is to end.
inline bool child_waits_for_go() {
  char go = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &go, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The helper's start, the two steps above with a file-size limit's signal ignored
// (the reply's write gets an error instead of ending the process). False: it is to
// end at once.
inline bool child_starts(int argc, char** argv) {
  if (!child_watches_its_parent(argc, argv)) return false;
  ::signal(SIGXFSZ, SIG_IGN);
  return child_waits_for_go();
}

// Then: the request at the start of the memory file, `size` bytes into `request`.
// False: the file is shorter or can't be read.
inline bool child_reads_request(void* request, size_t size) { return read_all_at(kChildSharedFd, request, size, 0) == 0; }

// Whether the memory file `fd` holds at least `bytes` bytes, as a request that
// describes its file says.
inline bool file_holds(int fd, uint64_t bytes) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && uint64_t(info.st_size) >= bytes;
}

// Last: the reply, replacing the file's end from `offset` on with `head_size` bytes
// and then `tail_size` more: 0, or the errno of what failed (EFBIG past the
// file-size limit).
inline int child_writes_reply(uint64_t offset, const void* head, size_t head_size, const void* tail = nullptr,
                              size_t tail_size = 0) {
  if (::ftruncate(kChildSharedFd, off_t(offset + head_size + tail_size)) != 0) return errno;
  if (const int error = write_all_at(kChildSharedFd, head, head_size, offset)) return error;
  return write_all_at(kChildSharedFd, tail, tail_size, offset + head_size);
}

}  // namespace lumenfold
