// Work run in a forked child of this process, so that an abort, a crash or the
// kernel's out-of-memory kill inside it ends only the child; the bytes it hands back
// arrive through a memory file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace lumenfold {

// The child's side of the reply: what `send` writes is what the parent gets back.
class ChildReply {
 public:
  explicit ChildReply(int fd) : fd_(fd) {}
  // Replaces what was sent before; false when there is no memory for the bytes.
  bool send(std::span<const uint8_t> bytes);

 private:
  int fd_;
};

// What a child that ended by itself left: the status its work returned (0..255) and
// the bytes it sent.
struct ChildOutput {
  int status = 0;
  std::vector<uint8_t> bytes;
};

enum class ChildFailureKind {
  NotStarted,  // no memory file or no process could be made (`code`: the errno); the work never ran
  Signalled,   // the child was ended by the signal `code` (an abort, a crash, a kill)
  Lost,        // its end or its reply could not be read (`code`: the errno)
  Unwanted,    // the work stopped being wanted: the child was killed and collected unfinished
};

struct ChildFailure {
  ChildFailureKind kind;
  int code = 0;
  // Signalled: the kernel killed for want of memory while the child ran (its count
  // of such kills grew), this child or another.
  bool out_of_memory_meanwhile = false;
};

// "Aborted, SIGABRT": the signal's description and its name.
std::string signal_text(int signal_number);

// How often a waiting parent asks whether its child's work is still wanted.
inline constexpr int kChildWantedEveryMillis = 20;

// Forks, runs `work` in the child and waits for it. The child shares this process's
// memory, copied page by page as either side writes, and only the forking thread
// runs in it: `work` must keep to what is safe there (no locks other threads may
// hold, no stdio, no thread pools of this process; allocating and making threads of
// its own is fine). The child never returns: it ends with `_exit(status)`, skipping
// every exit handler, and it never touches this process's descriptors. Its signal
// handlers are reset, it is killed when the forking thread ends, and it is the first
// process the kernel ends when memory runs out: it holds nothing that cannot be made
// again. While it waits, `still_wanted` (empty: always) is asked every
// `kChildWantedEveryMillis` ms; once it says no, the child is killed and collected at once.
// `fork_process` stands in for fork() in tests.
Result<ChildOutput, ChildFailure> run_in_child(const std::function<int(ChildReply&)>& work,
                                                const std::function<bool()>& still_wanted = {},
                                                pid_t (*fork_process)() = ::fork);


}  // namespace lumenfold
