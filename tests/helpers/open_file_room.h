// A limit on open files that leaves a test only so much room: the gaps below the
// highest descriptor open now are filled, and the limit is set that many above it,
// until the room goes (the old limit back, the fillers closed).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace lumenfold::test_helpers {

inline int highest_open_fd() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

class OpenFileRoom {
 public:
  // Room for `free` more descriptors; set() tells whether the limit could be set.
  explicit OpenFileRoom(int free) {
    const int highest = highest_open_fd();
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < highest;) fillers_.push_back(fd);
    set_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
    const rlimit tight{rlim_t(highest + 1 + free), before_.rlim_max};
    set_ = set_ && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~OpenFileRoom() { release(); }
  OpenFileRoom(const OpenFileRoom&) = delete;
  OpenFileRoom& operator=(const OpenFileRoom&) = delete;

  bool set() const { return set_; }
  // The old limit back and the fillers closed, before the room itself goes.
  void release() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &before_);
    set_ = false;
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  std::vector<int> fillers_;
  rlimit before_{};
  bool set_ = false;
};

}  // namespace lumenfold::test_helpers
