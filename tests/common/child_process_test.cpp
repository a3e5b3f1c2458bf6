// Work run in a forked child: what it hands back, how its ends are reported, and
// what of the parent it leaves alone.
#include "common/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <stdexcept>
#include <string>

namespace lumenfold {
namespace {

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RunInChild, HandsBackTheStatusAndTheLastBytesSent) {
  std::string large(5 << 20, '\0');  // larger than any pipe's buffer
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 + i / 4096);
  struct Case {
    int status;
    std::vector<std::string> sent;
    std::string expected;
  };
  for (const Case& c : {Case{0, {}, ""}, Case{3, {"done"}, "done"}, Case{0, {"a longer first reply", "short"}, "short"},
                        Case{255, {large}, large}, Case{0, {"x", ""}, ""}}) {
    SCOPED_TRACE(c.status);
    auto output = run_in_child([&](ChildReply& reply) {
      for (const std::string& text : c.sent)
        if (!reply.send(bytes_of(text))) return 99;
      return c.status;
    });
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->status, c.status);
    EXPECT_TRUE(text_of(output->bytes) == c.expected) << output->bytes.size() << " bytes";
  }
}

volatile sig_atomic_t handled_in_this_process = 0;

TEST(RunInChild, EndsBySignalAreReportedAndTheParentGoesOn) {
  // A handler of the parent's would run on the parent's descriptors in the child:
  // there the signal only ends the child, and the parent's handler stays.
  struct sigaction handler {}, before {};
  handler.sa_handler = [](int) { handled_in_this_process = 1; };
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &before), 0);

  struct Case {
    const char* what;
    std::function<int(ChildReply&)> work;
    int signal;
  };
  for (const Case& c : {Case{"abort", [](ChildReply&) -> int { std::abort(); }, SIGABRT},
                        Case{"killed, as for memory", [](ChildReply&) { return ::raise(SIGKILL); }, SIGKILL},
                        Case{"an exception out of the work", [](ChildReply&) -> int { throw std::runtime_error("x"); },
                             SIGABRT},
                        Case{"the parent's handled signal", [](ChildReply&) { return ::raise(SIGUSR1); }, SIGUSR1}}) {
    SCOPED_TRACE(c.what);
    auto output = run_in_child(c.work);
    ASSERT_FALSE(output.ok()) << "ended by itself with status " << output->status;
    EXPECT_EQ(output.error().kind, ChildFailureKind::Signalled);
    EXPECT_EQ(output.error().code, c.signal);
  }
  ::raise(SIGUSR1);
  EXPECT_EQ(handled_in_this_process, 1);
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(RunInChild, SignalsAreNamedInWords) {
  EXPECT_EQ(signal_text(SIGABRT), "Aborted, SIGABRT");
  EXPECT_EQ(signal_text(SIGKILL), "Killed, SIGKILL");
  EXPECT_EQ(signal_text(SIGSEGV), "Segmentation fault, SIGSEGV");
  EXPECT_EQ(signal_text(200), "signal 200");
}

TEST(RunInChild, TheChildIsTheFirstToGoWhenMemoryRunsOut) {
  auto adjustment = [] {
    std::ifstream file("/proc/self/oom_score_adj");
    int value = -1;
    file >> value;
    return value;
  };
  const int ours = adjustment();
  auto output = run_in_child([&](ChildReply& reply) {
    const std::string text = std::to_string(adjustment());
    return reply.send(bytes_of(text)) ? 0 : 1;
  });
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(text_of(output->bytes), "1000");
  EXPECT_EQ(adjustment(), ours);
}

TEST(RunInChild, OtherChildrenOfTheProcessAreLeftToTheirOwner) {
  // A toolkit's helper process that has ended but is not collected yet: our wait
  // must leave it to its owner.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(7);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, id_t(other), &ended, WEXITED | WNOWAIT), 0);
  auto output = run_in_child([](ChildReply&) { return 0; });
  ASSERT_TRUE(output.ok());
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(RunInChild, NoProcessMeansTheWorkNeverRan) {
  for (int error : {EAGAIN, ENOMEM}) {
    static int fork_error;
    fork_error = error;
    bool ran = false;
    auto output = run_in_child(
        [&](ChildReply&) {
          ran = true;
          return 0;
        },
        {},
        [] {
          errno = fork_error;
          return pid_t(-1);
        });
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind, ChildFailureKind::NotStarted);
    EXPECT_EQ(output.error().code, error);
    EXPECT_FALSE(ran);
  }
}

// A child whose work stops being wanted is killed and collected before the wait
// answers; one that stays wanted is left to finish, however often it is asked.
TEST(RunInChild, AChildNoLongerWantedIsKilledAndCollected) {
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  std::atomic<bool> wanted = true;
  std::atomic<int> asked = 0;
  auto waiting = std::async(std::launch::async, [&] {
    return run_in_child(
        [&](ChildReply&) {
          const pid_t self = ::getpid();
          [[maybe_unused]] const ssize_t written = ::write(started[1], &self, sizeof self);
          for (;;) ::pause();
          return 0;
        },
        [&] {
          ++asked;
          return wanted.load();
        });
  });
  pid_t child = 0;
  ASSERT_EQ(::read(started[0], &child, sizeof child), ssize_t(sizeof child));
  const int asked_before = asked.load();
  while (asked.load() < asked_before + 3) std::this_thread::yield();  // asked again and again while it runs
  EXPECT_EQ(::kill(child, 0), 0) << "a wanted child runs on";
  wanted = false;
  auto output = waiting.get();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind, ChildFailureKind::Unwanted);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "collected already";
  EXPECT_EQ(errno, ECHILD);
  ::close(started[0]);
  ::close(started[1]);
}

// Gone, or ended and only waiting to be collected by whoever adopted it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t name_end = text.rfind(')');
  return name_end == std::string::npos || text.compare(name_end + 2, 1, "Z") == 0;
}

// The program's end (the desktop's _exit, its jobs still waiting) ends the child too.
TEST(RunInChild, TheProgramsEndKillsTheChild) {
  int started[2], told[2];  // the child to the program, the program to the test
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::thread([&] {
      (void)run_in_child([&](ChildReply&) {
        const pid_t self = ::getpid();
        [[maybe_unused]] const ssize_t written = ::write(started[1], &self, sizeof self);
        for (;;) ::pause();
        return 0;
      });
    }).detach();
    pid_t child = 0;
    const bool heard = ::read(started[0], &child, sizeof child) == ssize_t(sizeof child);
    ::_exit(heard && ::write(told[1], &child, sizeof child) == ssize_t(sizeof child) ? 0 : 1);
  }
  pid_t child = 0;
  ASSERT_EQ(::read(told[0], &child, sizeof child), ssize_t(sizeof child));
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!process_ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(process_ended(child));
  for (int fd : {started[0], started[1], told[0], told[1]}) ::close(fd);
}

TEST(RunInChild, AWantedChildFinishesItsWork) {
  auto output = run_in_child(
      [](ChildReply& reply) {
        const timespec nap{0, 3 * kChildWantedEveryMillis * 1'000'000};
        ::nanosleep(&nap, nullptr);  // outlasts a few questions
        return reply.send(bytes_of("done")) ? 0 : 1;
      },
      [] { return true; });
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(text_of(output->bytes), "done");
}

}  // namespace
}  // namespace lumenfold
