// Writers killed with SIGKILL in the middle of a write: the target is the old file
// or a new one whole, and nothing else is left in its folder once the target has
// been written again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_helpers::read_text;
using test_helpers::TempDir;
using test_helpers::write_text;

constexpr int kKills = 20;
constexpr off_t kFileBytes = off_t(16) << 20;

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the contents in turn for ever, counting the writes done: replacing the
// target, or creating it and removing it again. A failed write ends the process.
// Held, the writer stops itself between naming each temporary and renaming it.
[[noreturn]] void write_for_ever(const fs::path& target, bool replacing, const std::vector<std::string>& contents,
                                 std::atomic<int>& done, bool held) {
  WriteOptions options;
  if (held) options.before_rename = [] { ::raise(SIGSTOP); };
  for (size_t i = 0;; ++i) {
    const auto bytes = bytes_of(contents[i % contents.size()]);
    auto written =
        replacing ? write_file_atomically(target, bytes, options) : write_file_no_replace(target, bytes, options);
    if (!written.ok()) _exit(3);
    done.fetch_add(1);
    if (!replacing) ::unlink(target.c_str());
  }
}

// A counter the writer process and the test share.
class SharedCounter {
 public:
  SharedCounter() {
    void* memory = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) counter_ = new (memory) std::atomic<int>(0);
  }
  ~SharedCounter() {
    if (counter_) ::munmap(counter_, sizeof(std::atomic<int>));
  }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;
  bool ok() const { return counter_ != nullptr; }
  std::atomic<int>& get() { return *counter_; }

 private:
  std::atomic<int>* counter_ = nullptr;
};

// The size of the file `pid` holds open in `folder` without a name, if it holds
// one: the system shows such a file as "{folder}/#{inode} (deleted)".
std::optional<off_t> unnamed_file_size(pid_t pid, const fs::path& folder) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    const std::string link = fs::read_symlink(it->path(), unreadable).native();
    if (unreadable || !link.starts_with(folder.native() + "/#") || !link.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) return st.st_size;
  }
  return std::nullopt;
}

// Where in a write the kill is aimed.
enum class Moment {
  Writing,  // once the unnamed file holds the bytes asked for, short of all
  Syncing,  // with all the bytes written, before the file is named
  Named,    // between naming the temporary and renaming it (the writer is held there)
};

struct Kill {
  off_t written = 0;  // bytes of the unnamed file when the kill was sent
  // The folder's names at that moment, when the writer was held still to look.
  std::optional<std::vector<std::string>> names_during;
};

// Waits until `pid`, past `writes` whole writes, is at `moment` of a write in
// `folder`, then kills it. While it writes the kill goes at once. For the sync the
// writer is stopped first (a stop takes hold only between system calls) and killed
// only when it still has not named the file; one that has just named it is let go
// on to its next write. A held writer is killed where it stopped itself, with its
// temporary named. Nothing when the writer ended by itself or never got there.
std::optional<Kill> kill_during_a_write(pid_t pid, const fs::path& folder, Moment moment, off_t bytes,
                                        const std::atomic<int>& done, int writes) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (moment == Moment::Named) {
      const pid_t changed = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
      if (changed == pid && !WIFSTOPPED(status)) return std::nullopt;
      if (changed == pid && done.load() >= writes) {
        ::kill(pid, SIGKILL);
        return Kill{kFileBytes, std::nullopt};
      }
      if (changed == pid) ::kill(pid, SIGCONT);  // an earlier write: on to the next one
      std::this_thread::sleep_for(100us);        // between looks at the writer
      continue;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    const std::optional<off_t> size = done.load() >= writes ? unnamed_file_size(pid, folder) : std::nullopt;
    if (size && moment == Moment::Writing && *size >= bytes && *size < kFileBytes) {
      ::kill(pid, SIGKILL);
      return Kill{*size, std::nullopt};
    }
    if (size && moment == Moment::Syncing && *size == kFileBytes) {
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return std::nullopt;
      if (auto still = unnamed_file_size(pid, folder)) {
        Kill kill{*still, names_in(folder)};
        ::kill(pid, SIGKILL);
        return kill;
      }
      ::kill(pid, SIGCONT);
      continue;
    }
    std::this_thread::sleep_for(100us);  // between looks at the writer
  }
  return std::nullopt;
}

void kill_writers(bool replacing) {
  TempDir dir;
  const fs::path target = dir / "out.png";
  const std::string old = "the old image";
  const std::vector<std::string> contents = {std::string(kFileBytes, 'a'), std::string(kFileBytes, 'b')};
  int kept_old = 0, whole_new = 0, left_a_temporary = 0;
  off_t least = kFileBytes, most = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(testing::Message() << "kill " << round + 1);
    if (replacing) write_text(target, old);
    else fs::remove(target);

    // Spread over the write, from its first bytes to the sync after the last one,
    // and, for replacing writes, the rename of its named file; into the first write
    // or a later one. A no-replace write through an unnamed file names nothing.
    const off_t at_least = kFileBytes * (round % 5) / 4;
    const Moment moment = round % 5 < 4                  ? Moment::Writing
                          : replacing && round % 10 == 9 ? Moment::Named
                                                         : Moment::Syncing;
    SharedCounter done;
    ASSERT_TRUE(done.ok());
    const pid_t test = ::getpid();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // The writer never outlives the test, whatever ends it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) _exit(4);
      write_for_ever(target, replacing, contents, done.get(), moment == Moment::Named);
    }
    std::optional<Kill> kill = kill_during_a_write(writer, dir.path(), moment, at_least, done.get(), round % 2);
    int status = 0;
    if (!kill) ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(kill) << "the writer was never seen writing";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    least = std::min(least, kill->written);
    most = std::max(most, kill->written);

    // While it wrote, the folder held no name of the write's own.
    const std::vector<std::string> just_the_target = {"out.png"};
    if (kill->names_during) {
      EXPECT_EQ(*kill->names_during, replacing ? just_the_target : std::vector<std::string>{});
    }
    // Afterwards the target is one complete file; beside it at most the temporary
    // of a replacing write killed between its link and its rename, complete too.
    std::vector<std::string> names = names_in(dir.path());
    if (names.size() == 2 && replacing && names[0].starts_with(".out.png.") && names[0].ends_with(".lumenfold-tmp")) {
      EXPECT_NE(std::find(contents.begin(), contents.end(), read_text(dir / names[0])), contents.end())
          << "a torn temporary";
      ++left_a_temporary;
      names.erase(names.begin());
    }
    if (names.empty() && !replacing) {
      ++kept_old;
    } else {
      ASSERT_EQ(names, just_the_target);
      const std::string now = read_text(target);
      const bool is_old = replacing && now == old;
      EXPECT_TRUE(is_old || std::find(contents.begin(), contents.end(), now) != contents.end())
          << "a torn file of " << now.size() << " bytes";
      ++(is_old ? kept_old : whole_new);
    }

    // The next write of the target leaves nothing beside it.
    ASSERT_TRUE(write_file_atomically(target, bytes_of(old)).ok());
    EXPECT_EQ(names_in(dir.path()), just_the_target);
  }
  std::printf("%s: %d kills while %lld to %lld of %lld bytes were written; target %s %d, whole new %d; "
              "%d left a temporary, which the next write removed\n",
              replacing ? "replacing" : "not replacing", kKills, static_cast<long long>(least),
              static_cast<long long>(most), static_cast<long long>(kFileBytes), replacing ? "old" : "absent", kept_old,
              whole_new, left_a_temporary);
}

TEST(KilledWriter, LeavesTheOldFileOrTheNewOneAndNothingElse) {
  TempDir probe;
  const int fd = ::open(probe.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
  ::close(fd);
  kill_writers(true);
  kill_writers(false);
}

}  // namespace
}  // namespace lumenfold
