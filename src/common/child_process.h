// A helper program run in a process of its own: it starts fresh from its executable,
// holds nothing of this process but one memory file, and an abort, a crash or the
// kernel's out-of-memory kill inside it ends only it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/child_side.h"
#include "common/result.h"

namespace lumenfold {

// What the helper is started with: argv[0] the program's path, argv[1] the starting
// process's number in decimal, nothing more, and only the fixed `environment`. The
// helper is to end at once when that process is no longer its parent, and to wait
// for its go before it reads its memory file (see common/child_side.h).
struct ChildProgram {
  std::string path;  // with `program_fd`, only the name the helper is given
  int shared_fd = -1;  // handed over as `kChildSharedFd`
  // "NAME=value" texts fixed in the program, ending with a null; null: none.
  const char* const* environment = nullptr;
  void (*on_started)(pid_t) = nullptr;  // tests: told the helper's number once it has its go
  // A descriptor of the program's file (a program this one carries, unpacked into a
  // memory file), run in place of `path`; -1: none. The helper doesn't keep it open.
  int program_fd = -1;
  void (*on_ended)() = nullptr;  // told once the helper has ended and been collected
};

enum class ChildFailureKind {
  NotStarted,  // no process could be made or the program not run (`code`: the errno); nothing ran
  Signalled,   // the child was ended by the signal `code` (an abort, a crash, a kill)
  Lost,        // its end could not be learnt (`code`: the errno)
  Unwanted,    // the work stopped being wanted: the child was killed and collected unfinished
};

struct ChildFailure {
  ChildFailureKind kind;
  int code = 0;
  // Signalled by SIGKILL while the kernel's count of out-of-memory kills in this
  // process's own cgroup grew: the kernel's record names the group the child is in.
  bool out_of_memory = false;
};

// "Aborted, SIGABRT": the signal's description and its name.
std::string signal_text(int signal_number);

// How often a waiting parent asks whether its child's work is still wanted.
inline constexpr int kChildWantedEveryMillis = 20;

// A helper started and waiting for its go. Dropped before `finish_child_program`,
// it is killed and collected.
struct StartedChild {
  pid_t pid = -1;
  int go_fd = -1;  // this process's end of the helper's standard input
  std::optional<uint64_t> kills_before;  // the group's out-of-memory kills at the start
  void (*on_started)(pid_t) = nullptr;
  void (*on_ended)() = nullptr;

  StartedChild() = default;
  StartedChild(StartedChild&& other) noexcept;
  StartedChild& operator=(StartedChild&&) = delete;
  ~StartedChild();
};

// Starts `program`, which runs up to its wait for the go: meanwhile this process
// writes the memory file. No shell is involved and the helper inherits no other
// descriptor, no signal mask and no ignored signal.
Result<StartedChild, ChildFailure> start_child_program(const ChildProgram& program);

// Gives the started helper its go and waits for it to end: its exit status
// (0..255). The wait sleeps on a process descriptor; while it waits, `still_wanted`
// (empty: always) is asked every `kChildWantedEveryMillis` ms, and once it says no
// the child is killed and collected at once. Only this child is waited for: other
// children of the process are left to whoever started them.
Result<int, ChildFailure> finish_child_program(StartedChild& child, const std::function<bool()>& still_wanted = {});

}  // namespace lumenfold
