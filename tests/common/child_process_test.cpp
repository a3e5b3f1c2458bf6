// A helper program in a process of its own: what it starts with, how its ends are
// reported, and what of the parent it leaves alone. The helper (child_program_helper.cpp)
// does what the first word of its memory file says.
#include "common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/carried_file.h"

LUMENFOLD_CARRIED_FILE(child_program_helper_file)

namespace lumenfold {
namespace {

// Starts the program and waits for it: for a memory file written before the start.
Result<int, ChildFailure> run_child_program(const ChildProgram& program,
                                            const std::function<bool()>& still_wanted = {}) {
  auto started = start_child_program(program);
  if (!started.ok()) return fail(started.error());
  return finish_child_program(started.value(), still_wanted);
}

// A memory file that holds `text`, closed at the end.
struct SharedFile {
  int fd = ::memfd_create("child-test", MFD_CLOEXEC);
  explicit SharedFile(const std::string& text) {
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
  }
  ~SharedFile() { ::close(fd); }
  std::string text() const {
    std::string bytes(4096, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
  }
};

Result<int, ChildFailure> run(const std::string& word, const std::function<bool()>& still_wanted = {},
                              void (*on_started)(pid_t) = nullptr) {
  const SharedFile file(word);
  return run_child_program({CHILD_PROGRAM_HELPER, file.fd, nullptr, on_started}, still_wanted);
}

TEST(ChildProgram, HandsBackTheExitStatus) {
  for (int status : {0, 3, 255}) {
    auto ended = run("exit " + std::to_string(status));
    ASSERT_TRUE(ended.ok()) << int(ended.error().kind);
    EXPECT_EQ(ended.value(), status);
  }
}

volatile sig_atomic_t handled_in_this_process = 0;

TEST(ChildProgram, EndsBySignalAreReportedAndTheParentGoesOn) {
  struct sigaction handler {}, before {};
  handler.sa_handler = [](int) { handled_in_this_process = 1; };
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &before), 0);
  struct Case {
    const char* word;
    int signal;
  };
  for (const Case& c : {Case{"abort", SIGABRT}, Case{"kill", SIGKILL}, Case{"segv", SIGSEGV}}) {
    SCOPED_TRACE(c.word);
    auto ended = run(c.word);
    ASSERT_FALSE(ended.ok()) << "ended by itself with status " << ended.value();
    EXPECT_EQ(ended.error().kind, ChildFailureKind::Signalled);
    EXPECT_EQ(ended.error().code, c.signal);
    if (c.signal != SIGKILL) {
      EXPECT_FALSE(ended.error().out_of_memory);
    }
  }
  ::raise(SIGUSR1);
  EXPECT_EQ(handled_in_this_process, 1);
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(ChildProgram, SignalsAreNamedInWords) {
  EXPECT_EQ(signal_text(SIGABRT), "Aborted, SIGABRT");
  EXPECT_EQ(signal_text(SIGKILL), "Killed, SIGKILL");
  EXPECT_EQ(signal_text(SIGSEGV), "Segmentation fault, SIGSEGV");
  EXPECT_EQ(signal_text(200), "signal 200");
}

// The helper has its go, the memory file and standard error, nothing else of this process:
// no other descriptor (one left open across exec here), no environment but the one
// given, no ignored signal (this program ignores SIGPIPE), no blocked one; and it is
// the first the kernel ends when memory runs out.
TEST(ChildProgram, TheHelperStartsFresh) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inherited, 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t usr1, mask_before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &mask_before), 0);

  ASSERT_EQ(::setenv("LUMENFOLD_CHILD_TEST", "not to be seen", 1), 0);
  static const char* const kGiven[] = {"A=1", "B=two words", nullptr};
  struct Case {
    const char* const* environment;
    const char* seen;
  };
  for (const Case& c : {Case{nullptr, ""}, Case{kGiven, " A=1 B=two words"}}) {
    const SharedFile file("report");
    auto ended = run_child_program({CHILD_PROGRAM_HELPER, file.fd, c.environment});
    ASSERT_TRUE(ended.ok());
    ASSERT_EQ(ended.value(), 0);
    EXPECT_EQ(file.text(), std::string("fds 0,1,2,3,\nfd0 socket\nfd1 /dev/null\nname child_program_h\nenvironment") + c.seen +
                               "\nsigpipe default\nusr1 open\noom_score_adj 1000\n");
  }
  ::unsetenv("LUMENFOLD_CHILD_TEST");
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(inherited);
}

// The helper this process carries runs from its memory file, through the
// descriptor, which it doesn't keep: it starts as fresh as from its path, under the
// name it would have had.
TEST(ChildProgram, AProgramRunFromItsFileStartsAsFromItsPath) {
  auto unpacked = unpack_carried_file({"child-helper", child_program_helper_file, child_program_helper_file_end, true});
  ASSERT_TRUE(unpacked.ok()) << unpacked.error();
  const int program_fd = ::fcntl(unpacked.value(), F_DUPFD_CLOEXEC, 60);
  ::close(unpacked.value());
  // Its descriptor at every number the helper is given, and above them.
  for (int at : {0, 3, 4, 5, 40}) {
    SCOPED_TRACE(at);
    const int saved = ::fcntl(at, F_DUPFD_CLOEXEC, 100);
    const int fd = ::dup3(program_fd, at, O_CLOEXEC);
    ASSERT_EQ(fd, at);
    const SharedFile file("report");
    auto ended = run_child_program({"child_program_helper", file.fd, nullptr, nullptr, fd});
    if (saved >= 0) {
      ::dup3(saved, at, 0);
      ::close(saved);
    } else {
      ::close(at);
    }
    ASSERT_TRUE(ended.ok()) << int(ended.error().kind) << " " << ended.error().code;
    ASSERT_EQ(ended.value(), 0);
    EXPECT_EQ(file.text(), "fds 0,1,2,3,\nfd0 socket\nfd1 /dev/null\nname child_program_h\nenvironment\n"
                           "sigpipe default\nusr1 open\noom_score_adj 1000\n");
  }
  ::close(program_fd);
}

// The helper waits for its go: what this process writes to the memory file after
// the start is what it reads. Dropped before its go, it is killed and collected.
TEST(ChildProgram, AStartedHelperWaitsForItsGo) {
  const SharedFile file("exit 1");
  auto started = start_child_program({CHILD_PROGRAM_HELPER, file.fd});
  ASSERT_TRUE(started.ok()) << started.error().code;
  ASSERT_EQ(::pwrite(file.fd, "exit 7\0", 7, 0), 7);
  auto ended = finish_child_program(started.value());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended.value(), 7);

  pid_t dropped = 0;
  {
    auto waiting = start_child_program({CHILD_PROGRAM_HELPER, file.fd});
    ASSERT_TRUE(waiting.ok());
    dropped = waiting->pid;
    ASSERT_GT(dropped, 0);
  }
  EXPECT_EQ(::waitpid(dropped, nullptr, WNOHANG), -1) << "collected already";
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProgram, OtherChildrenOfTheProcessAreLeftToTheirOwner) {
  // A toolkit's helper process that has ended but is not collected yet: our wait
  // must leave it to its owner.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(7);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, id_t(other), &ended, WEXITED | WNOWAIT), 0);
  for (bool asked : {false, true}) {
    auto output = run("exit 0", asked ? std::function<bool()>([] { return true; }) : std::function<bool()>());
    ASSERT_TRUE(output.ok());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ChildProgram, AProgramThatCantBeRunIsNotStarted) {
  struct Case {
    const char* path;
    int error;
  };
  for (const Case& c : {Case{"/nonexistent/helper", ENOENT}, Case{"/tmp", EACCES}, Case{"", ENOENT}}) {
    SCOPED_TRACE(c.path);
    const SharedFile file("exit 0");
    auto ended = run_child_program({c.path, file.fd});
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, ChildFailureKind::NotStarted);
    EXPECT_EQ(ended.error().code, c.error);
  }
}

// Under a descriptor limit too low for the child's descriptors, the start fails
// as a process out of descriptors, its limit named, never as "Invalid argument".
TEST(ChildProgram, ADescriptorLimitTooLowIsNamed) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  for (rlim_t limit : {rlim_t{3}, rlim_t{5}}) {
    SCOPED_TRACE(limit);
    const SharedFile file("exit 0");
    rlimit lowered = before;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto ended = run_child_program({CHILD_PROGRAM_HELPER, file.fd});
    const std::string text = ended.ok() ? "" : os_error_text(ended.error().code);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, ChildFailureKind::NotStarted);
    EXPECT_EQ(ended.error().code, EMFILE);
    EXPECT_EQ(text, "Too many open files (os error 24): this program's open-file limit, " + std::to_string(limit) +
                        " files, is reached");
  }
}

std::atomic<pid_t> started_child = 0;
void note_started(pid_t child) { started_child = child; }

// A child whose work stops being wanted is killed and collected before the wait
// answers; one that stays wanted is left to run, however often it is asked.
TEST(ChildProgram, AChildNoLongerWantedIsKilledAndCollected) {
  started_child = 0;
  std::atomic<bool> wanted = true;
  std::atomic<int> asked = 0;
  auto waiting = std::async(std::launch::async, [&] {
    return run("pause",
               [&] {
                 ++asked;
                 return wanted.load();
               },
               note_started);
  });
  while (asked.load() < 3) std::this_thread::yield();  // asked again and again while it runs
  const pid_t child = started_child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), 0) << "a wanted child runs on";
  wanted = false;
  auto output = waiting.get();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind, ChildFailureKind::Unwanted);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "collected already";
  EXPECT_EQ(errno, ECHILD);
}

// The waiting thread sleeps: its processor time stays far below the child's life,
// with a question to ask and without.
TEST(ChildProgram, TheWaitDoesNotSpin) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    started_child = 0;
    timespec before{}, after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    std::thread killer([] {
      while (!started_child) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the child's life, not a wait for a condition
      ::kill(started_child, SIGKILL);
    });
    auto ended = run("pause", asked ? std::function<bool()>([] { return true; }) : std::function<bool()>(),
                     note_started);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    killer.join();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().code, SIGKILL);
    const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.2) << "seconds of processor time while waiting 0.4 s";
  }
}

// Gone, or ended and only waiting to be collected by whoever adopted it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t name_end = text.rfind(')');
  return name_end == std::string::npos || text.compare(name_end + 2, 1, "Z") == 0;
}

int told_fd = -1;

// The program's end (the desktop's _exit, its jobs still waiting) ends the child too.
TEST(ChildProgram, TheProgramsEndKillsTheChild) {
  int told[2];  // the program to the test
  ASSERT_EQ(::pipe(told), 0);
  told_fd = told[1];
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::thread([] {
      (void)run("pause", {}, [](pid_t child) {
        [[maybe_unused]] const ssize_t written = ::write(told_fd, &child, sizeof child);
      });
    }).detach();
    for (;;) ::pause();  // ended by the test
  }
  pid_t child = 0;
  ASSERT_EQ(::read(told[0], &child, sizeof child), ssize_t(sizeof child));
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!process_ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(process_ended(child));
  for (int fd : {told[0], told[1]}) ::close(fd);
}

// Started for a process that is gone already, the helper ends at once.
TEST(ChildProgram, AHelperOfAnotherParentEndsAtOnce) {
  const SharedFile file("exit 0");
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::dup2(file.fd, kChildSharedFd);
    char* const arguments[] = {const_cast<char*>(CHILD_PROGRAM_HELPER), const_cast<char*>("1"), nullptr};
    ::execv(CHILD_PROGRAM_HELPER, arguments);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100);
}

}  // namespace
}  // namespace lumenfold
