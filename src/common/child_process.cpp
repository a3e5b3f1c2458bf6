// A helper program in a process of its own: the start without a shell, the wait on a
// process descriptor and the kill of an unwanted child.
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

// Where the helper's program file is opened for its exec when it is run from a
// descriptor: the exec closes it.
constexpr int kChildProgramFd = kChildSharedFd + 1;

// This process's descriptors the start hands over lie above every one the helper
// is given, so that handing one over never overwrites another. Under a limit on
// descriptors that leaves no number that high the system answers EINVAL: this
// process has run out of descriptors, and says so.
int above_the_helpers(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kChildProgramFd + 1);
  if (moved < 0 && errno == EINVAL) errno = EMFILE;
  return moved;
}

// The start's settings: every signal back to its default and none blocked (this
// process ignores SIGPIPE, and a job's thread may block some); the go on 0,
// /dev/null on 1, the memory file on 3 and, for a program run from a descriptor,
// the program's file on 4, open until the exec.
struct SpawnSettings {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;

  SpawnSettings(int go_fd, int shared_fd, const char* program_file) {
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
    add(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    add(::posix_spawnattr_setsigdefault(&attributes, &all));
    add(::posix_spawnattr_setsigmask(&attributes, &none));
    add(::posix_spawn_file_actions_adddup2(&actions, go_fd, 0));
    // Standard output may be the server's protocol: the helper gets /dev/null.
    add(::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    // A closed standard error would leave 2 for the program's file below.
    if (::fcntl(STDERR_FILENO, F_GETFD) == -1)
      add(::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    add(::posix_spawn_file_actions_adddup2(&actions, shared_fd, kChildSharedFd));
    // Opened at the lowest free number, 4, it stays close-on-exec (a dup2 would clear that).
    if (program_file)
      add(::posix_spawn_file_actions_addopen(&actions, kChildProgramFd, program_file, O_RDONLY | O_CLOEXEC, 0));
    add(::posix_spawn_file_actions_addclosefrom_np(&actions, program_file ? kChildProgramFd + 1 : kChildSharedFd + 1));
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

 private:
  void add(int step) {
    if (step && !error) error = step;
  }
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

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid(other.pid),
      go_fd(other.go_fd),
      kills_before(other.kills_before),
      on_started(other.on_started),
      on_ended(other.on_ended) {
  other.pid = -1;
  other.go_fd = -1;
}

StartedChild::~StartedChild() {
  if (go_fd >= 0) ::close(go_fd);
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);  // still ours to signal: an ended child keeps its number until collected
  (void)collect(pid);
  if (on_ended) on_ended();
}

Result<StartedChild, ChildFailure> start_child_program(const ChildProgram& program) {
  const ClosedAtEnd shared{above_the_helpers(program.shared_fd)};
  if (shared.fd < 0) return fail(ChildFailure{ChildFailureKind::NotStarted, errno});
  const ClosedAtEnd program_file{program.program_fd >= 0 ? above_the_helpers(program.program_fd) : -1};
  if (program.program_fd >= 0 && program_file.fd < 0) return fail(ChildFailure{ChildFailureKind::NotStarted, errno});
  // A socket rather than a pipe: the go written to a helper that has ended fails
  // without a SIGPIPE.
  int go[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0)
    return fail(ChildFailure{ChildFailureKind::NotStarted, errno});
  StartedChild child;
  child.go_fd = go[0];
  child.on_started = program.on_started;
  child.on_ended = program.on_ended;
  const ClosedAtEnd helpers_go{above_the_helpers(go[1])};
  ::close(go[1]);
  if (helpers_go.fd < 0) return fail(ChildFailure{ChildFailureKind::NotStarted, errno});

  // The program's file as the helper's own copy of this process's descriptors names it.
  const std::string program_file_path =
      program_file.fd >= 0 ? "/proc/self/fd/" + std::to_string(program_file.fd) : std::string();
  const SpawnSettings settings(helpers_go.fd, shared.fd,
                               program_file.fd >= 0 ? program_file_path.c_str() : nullptr);
  if (settings.error) return fail(ChildFailure{ChildFailureKind::NotStarted, settings.error});
  char parent[24];
  const auto written = std::to_chars(parent, parent + sizeof parent - 1, ::getpid());
  *written.ptr = '\0';
  char* const arguments[] = {const_cast<char*>(program.path.c_str()), parent, nullptr};
  static const char* const kNone[] = {nullptr};
  char* const* environment = const_cast<char* const*>(program.environment ? program.environment : kNone);
  const std::string exec_path =
      program_file.fd >= 0 ? "/proc/self/fd/" + std::to_string(kChildProgramFd) : program.path;

  child.kills_before = group_out_of_memory_kills();
  const int spawned =
      ::posix_spawn(&child.pid, exec_path.c_str(), &settings.actions, &settings.attributes, arguments, environment);
  if (spawned != 0) {
    child.pid = -1;
    return fail(ChildFailure{ChildFailureKind::NotStarted, spawned});
  }
  return child;
}

Result<int, ChildFailure> finish_child_program(StartedChild& child, const std::function<bool()>& still_wanted) {
  // A helper that has ended already can't take it: its end tells.
  const char go = 'g';
  while (::send(child.go_fd, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(child.go_fd);
  child.go_fd = -1;
  if (child.on_started) child.on_started(child.pid);

  const pid_t pid = child.pid;
  auto waited = wait_for_child(pid, still_wanted);
  child.pid = -1;  // collected, whatever the wait found
  if (child.on_ended) child.on_ended();
  if (!waited.ok()) return fail(waited.error());
  const int status = waited.value();
  if (WIFSIGNALED(status)) {
    const bool counted = out_of_memory_kill_between(child.kills_before, group_out_of_memory_kills());
    return fail(ChildFailure{ChildFailureKind::Signalled, WTERMSIG(status), WTERMSIG(status) == SIGKILL && counted});
  }
  if (!WIFEXITED(status)) return fail(ChildFailure{ChildFailureKind::Lost, ECHILD});
  return WEXITSTATUS(status);
}

}  // namespace lumenfold
