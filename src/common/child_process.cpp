// Work run in a forked child: the child's set-up and reply, and the parent's wait.
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "common/machine_memory.h"

namespace lumenfold {

bool ChildReply::send(std::span<const uint8_t> bytes) {
  if (::ftruncate(fd_, 0) != 0) return false;
  if (bytes.empty()) return true;
  if (::ftruncate(fd_, off_t(bytes.size())) != 0) return false;
  // Written through a mapping, the reply counts in the child's resident size, as the
  // copy an encode in the parent would make does.
  void* mapped = ::mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) return false;
  std::memcpy(mapped, bytes.data(), bytes.size());
  ::munmap(mapped, bytes.size());
  return true;
}

std::string signal_text(int signal_number) {
  const char* description = ::sigdescr_np(signal_number);
  const char* name = ::sigabbrev_np(signal_number);
  if (!description || !name) return "signal " + std::to_string(signal_number);
  return std::string(description) + ", SIG" + name;
}

namespace {

// Handlers this process installed (a toolkit's wake-up writes, for one) would run in
// the child on its copies of our descriptors; there a signal only ends the work.
// A file size limit gives an error instead of ending the child.
void reset_signals() {
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    const bool handled =
        (current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(number, &plain, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void offer_to_out_of_memory_killer() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, "1000", 4);
  ::close(fd);
}

// noexcept: an exception out of the work ends the child (std::terminate) rather
// than unwinding into the parent's frames.
[[noreturn]] void run_child(const std::function<int(ChildReply&)>& work, int reply_fd, pid_t parent) noexcept {
  reset_signals();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent is gone already: nobody waits for the work
  offer_to_out_of_memory_killer();
  ChildReply reply(reply_fd);
  ::_exit(work(reply) & 0xff);
}

Result<std::vector<uint8_t>, ChildFailure> read_reply(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(ChildFailure{ChildFailureKind::Lost, errno});
  std::vector<uint8_t> bytes(size_t(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ChildFailure{ChildFailureKind::Lost, errno});
    if (n == 0) return fail(ChildFailure{ChildFailureKind::Lost, EIO});
    done += size_t(n);
  }
  return bytes;
}

struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

// Collects `child` once it has ended (or blocks until it does): its wait status.
Result<int, ChildFailure> collect(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) != child)
    if (errno != EINTR) return fail(ChildFailure{ChildFailureKind::Lost, errno});
  return status;
}

// Whether `child` has ended, looking for at most `millis` (-1: until it does). A
// process descriptor tells without collecting it; without one (too many open
// descriptors) the child is looked at without waiting, and the time passes asleep.
bool ended_within(pid_t child, int pidfd, int millis) {
  if (pidfd >= 0) {
    pollfd watched{pidfd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, millis);
    return ready > 0 || (ready < 0 && errno != EINTR);  // a failed poll falls to the blocking collect
  }
  siginfo_t info{};
  if (::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  if (info.si_pid == child) return true;
  if (millis < 0) return false;
  const timespec nap{0, long(millis) * 1'000'000};
  ::nanosleep(&nap, nullptr);
  return false;
}

// Waits for `child`, asking `still_wanted` between short waits; an unwanted child
// is killed and collected before this answers.
Result<int, ChildFailure> wait_for_child(pid_t child, const std::function<bool()>& still_wanted) {
  const ClosedAtEnd pidfd{int(::syscall(SYS_pidfd_open, child, 0))};
  const int millis = still_wanted ? kChildWantedEveryMillis : -1;
  while (!ended_within(child, pidfd.fd, millis)) {
    if (!still_wanted || still_wanted()) continue;
    ::kill(child, SIGKILL);  // still ours to signal: an ended child keeps its number until collected
    (void)collect(child);
    return fail(ChildFailure{ChildFailureKind::Unwanted, 0});
  }
  return collect(child);
}

}  // namespace

Result<ChildOutput, ChildFailure> run_in_child(const std::function<int(ChildReply&)>& work,
                                                const std::function<bool()>& still_wanted,
                                                pid_t (*fork_process)()) {
  const int fd = ::memfd_create("lumenfold-child-reply", MFD_CLOEXEC);
  if (fd < 0) return fail(ChildFailure{ChildFailureKind::NotStarted, errno});
  const ClosedAtEnd closed{fd};
  const OutOfMemoryKills kills_before = out_of_memory_kills();
  const pid_t parent = ::getpid();
  const pid_t child = fork_process();
  if (child < 0) return fail(ChildFailure{ChildFailureKind::NotStarted, errno});
  if (child == 0) run_child(work, fd, parent);

  // Only our own child is waited for: other children of the process (a toolkit's
  // helpers) are left to whoever started them.
  auto waited = wait_for_child(child, still_wanted);
  if (!waited.ok()) return fail(waited.error());
  const int status = waited.value();
  if (WIFSIGNALED(status))
    return fail(ChildFailure{ChildFailureKind::Signalled, WTERMSIG(status),
                             out_of_memory_kill_between(kills_before, out_of_memory_kills())});
  if (!WIFEXITED(status)) return fail(ChildFailure{ChildFailureKind::Lost, ECHILD});
  auto bytes = read_reply(fd);
  if (!bytes.ok()) return fail(bytes.error());
  return ChildOutput{WEXITSTATUS(status), std::move(bytes).value()};
}

}  // namespace lumenfold
