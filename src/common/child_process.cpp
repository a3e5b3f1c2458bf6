// A helper program in a process of its own: the start without a shell, the wait on a
// process descriptor and the kill of an unwanted child.
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/machine_memory.h"

namespace lumenfold {

std::string signal_text(int signal_number) {
  const char* description = ::sigdescr_np(signal_number);
  const char* name = ::sigabbrev_np(signal_number);
  if (!description || !name) return "signal " + std::to_string(signal_number);
  return std::string(description) + ", SIG" + name;
}

namespace {

struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

// The start's settings: every signal back to its default and none blocked (this
// process ignores SIGPIPE, and a job's thread may block some).
struct SpawnSettings {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;

  explicit SpawnSettings(int shared_fd) {
    error = ::posix_spawnattr_init(&attributes);
    if (error) return;
    error = ::posix_spawn_file_actions_init(&actions);
    if (error) {
      ::posix_spawnattr_destroy(&attributes);
      return;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    const int steps[] = {
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        ::posix_spawnattr_setsigdefault(&attributes, &all),
        ::posix_spawnattr_setsigmask(&attributes, &none),
        // Standard output may be the server's protocol: the helper gets /dev/null.
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0),
        ::posix_spawn_file_actions_adddup2(&actions, shared_fd, kChildSharedFd),
        ::posix_spawn_file_actions_addclosefrom_np(&actions, kChildSharedFd + 1),
    };
    for (int step : steps)
      if (step && !error) error = step;
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Collects `child` once it has ended (or blocks until it does): its wait status.
Result<int, ChildFailure> collect(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) != child)
    if (errno != EINTR) return fail(ChildFailure{ChildFailureKind::Lost, errno});
  return status;
}

// Whether `child` has ended, looking for at most `millis`. A process descriptor
// tells without collecting it; without one (too many open descriptors) the child is
// looked at without waiting, and the time passes asleep.
bool ended_within(pid_t child, int pidfd, int millis) {
  if (pidfd >= 0) {
    pollfd watched{pidfd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, millis);
    return ready > 0 || (ready < 0 && errno != EINTR);  // a failed poll falls to the blocking collect
  }
  siginfo_t info{};
  if (::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  if (info.si_pid == child) return true;
  const timespec nap{0, long(millis) * 1'000'000};
  ::nanosleep(&nap, nullptr);
  return false;
}

// Waits for `child`, asking `still_wanted` between short waits; an unwanted child
// is killed and collected before this answers. With nothing to ask, the wait blocks.
Result<int, ChildFailure> wait_for_child(pid_t child, const std::function<bool()>& still_wanted) {
  if (!still_wanted) return collect(child);
  const ClosedAtEnd pidfd{int(::syscall(SYS_pidfd_open, child, 0))};
  while (!ended_within(child, pidfd.fd, kChildWantedEveryMillis)) {
    if (still_wanted()) continue;
    ::kill(child, SIGKILL);  // still ours to signal: an ended child keeps its number until collected
    (void)collect(child);
    return fail(ChildFailure{ChildFailureKind::Unwanted, 0});
  }
  return collect(child);
}

}  // namespace

Result<int, ChildFailure> run_child_program(const ChildProgram& program, const std::function<bool()>& still_wanted) {
  // Above the helper's descriptors, so that handing it over never overwrites one.
  const ClosedAtEnd shared{::fcntl(program.shared_fd, F_DUPFD_CLOEXEC, kChildSharedFd + 1)};
  if (shared.fd < 0) return fail(ChildFailure{ChildFailureKind::NotStarted, errno});
  const SpawnSettings settings(shared.fd);
  if (settings.error) return fail(ChildFailure{ChildFailureKind::NotStarted, settings.error});
  char parent[24];
  const auto written = std::to_chars(parent, parent + sizeof parent - 1, ::getpid());
  *written.ptr = '\0';
  char* const arguments[] = {const_cast<char*>(program.path.c_str()), parent, nullptr};
  static const char* const kNone[] = {nullptr};
  char* const* environment = const_cast<char* const*>(program.environment ? program.environment : kNone);

  const std::optional<uint64_t> kills_before = group_out_of_memory_kills();
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, program.path.c_str(), &settings.actions, &settings.attributes, arguments, environment);
  if (spawned != 0) return fail(ChildFailure{ChildFailureKind::NotStarted, spawned});
  if (program.on_started) program.on_started(child);

  auto waited = wait_for_child(child, still_wanted);
  if (!waited.ok()) return fail(waited.error());
  const int status = waited.value();
  if (WIFSIGNALED(status)) {
    const bool counted = out_of_memory_kill_between(kills_before, group_out_of_memory_kills());
    return fail(ChildFailure{ChildFailureKind::Signalled, WTERMSIG(status), WTERMSIG(status) == SIGKILL && counted});
  }
  if (!WIFEXITED(status)) return fail(ChildFailure{ChildFailureKind::Lost, ECHILD});
  return WEXITSTATUS(status);
}

}  // namespace lumenfold
