// The parent's side of the helper programs this process carries (the AVIF encoder,
// the WebP reader, the Zopfli compressor; common/child_process.h): which program
// runs, its start on a memory file of its own, and the bounded read of its reply.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/carried_file.h"
#include "common/child_memory_file.h"
#include "common/child_process.h"
#include "common/result.h"

namespace lumenfold {

// A helper program this process carries. One record of each lives for the process.
struct HelperProgram {
  CarriedFile carried;  // its bytes; their name is the helper's argv[0] and its memory file's
  std::atomic<int> kept{-1};  // the carried program unpacked, kept open from its first use
  std::string* named = nullptr;  // a test's path run in the carried program's place; never freed
};

// Tests: `path` runs in place of the carried program ("": the carried one again).
// Set it while none of the helper runs.
void name_helper_program(HelperProgram& program, std::string path);

// glibc's allocator asks for huge pages: the helper's buffers, new in each process,
// then cost 512 times fewer page faults (where transparent huge pages are "always"
// or "madvise"; elsewhere it changes nothing).
inline constexpr const char* kHelperHugePages = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
inline constexpr const char* kHelperEnvironment[] = {kHelperHugePages, nullptr};

// The fixed environment of a helper doing a test's `action` (pipeline/helper_action.h),
// an index of `entries`: the huge pages and the action's entry (the work itself's is
// null, which ends the list there).
template <const auto& entries>
const char* const* helper_environment(size_t action) {
  constexpr size_t kActions = std::size(entries);
  static const auto kEnvironments = [] {
    std::array<std::array<const char*, 3>, kActions> environments{};
    for (size_t index = 0; index < kActions; ++index) environments[index] = {kHelperHugePages, entries[index], nullptr};
    return environments;
  }();
  return kEnvironments[action < kActions ? action : 0].data();
}

// How a helper is started.
struct HelperStart {
  const char* const* environment = kHelperEnvironment;
  void (*on_started)(pid_t) = nullptr;  // tests: told the helper's number once it has its go
  bool takes_named = true;  // a path a test named runs in place of the carried program
  // Where the system starts no more processes, or this process may open no more
  // files: tried again once the next of this process's running helpers has ended
  // (with none running, for a moment: a process just ended is released a moment
  // later). Only for a start that holds no helper of its own waiting for its go.
  bool waits_for_room = false;
  const char* file_name = nullptr;  // the memory file's name; null: the program's
};

// The helper started on a new memory file, made here in `file`; it runs up to its
// wait for the go. A start that fails gives the file up: a start that waits for
// another helper's end holds no descriptor meanwhile.
Result<StartedChild, ChildFailure> start_helper(HelperProgram& program, const HelperStart& how,
                                                std::optional<ChildMemoryFile>& file);

// How many starts wait for room now (tests wait on it).
uint32_t helper_starts_waiting();

// A reply that wasn't read: `error` the errno of a read that failed (its result
// lost), or 0 with `size` the reply's size, outside what was asked.
struct UnreadReply {
  int error;
  uint64_t size;
};

// The reply from `offset` to the file's end, read once its size is known to be
// `least` to `most` bytes.
Result<std::vector<uint8_t>, UnreadReply> read_helper_reply(const ChildMemoryFile& file, uint64_t offset,
                                                            uint64_t least, uint64_t most);

}  // namespace lumenfold
