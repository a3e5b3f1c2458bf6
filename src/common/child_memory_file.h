// The memory file a helper program is handed (common/child_process.h): its request
// and input at the start, its reply after them. Its bytes are written and read with
// pwrite and pread: the kernel copies them in and out, and this process never maps
// the file's pages (each page mapped costs a fault, dear on some virtual machines),
// nor can a write past the memory there is fault it (an error comes back instead).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace lumenfold {

class ChildMemoryFile {
 public:
  ChildMemoryFile() = default;
  ChildMemoryFile(const ChildMemoryFile&) = delete;
  ChildMemoryFile& operator=(const ChildMemoryFile&) = delete;
  ~ChildMemoryFile();

  // A new file of that name (seen as "/memfd:NAME"): 0 or the errno of what failed.
  int make(const char* name);
  int fd() const { return fd_; }

  // 0 or the errno of what failed (EFBIG past the file-size limit).
  int write(const void* bytes, size_t size, uint64_t offset) const;

  // The reply's size: the bytes from `offset` to the file's end.
  Result<uint64_t, int> reply_size(uint64_t offset) const;

  // The reply of `size` bytes from `offset`, which the caller has bounded.
  Result<std::vector<uint8_t>, int> read_reply(uint64_t offset, uint64_t size) const;

 private:
  int fd_ = -1;
};

// The file-size limit of this process (and of the helpers it starts, which inherit
// it; memory files count against it too), when it has one.
std::optional<uint64_t> file_size_limit();

}  // namespace lumenfold
