// The helper program of the child-process tests: it reads what to do from its memory
// file (one word, and a number for "exit") once it has its go, and writes what it
// found there.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/child_side.h"

// Once the parent gives the go, main reads one word at offset 0 of the shared descriptor and ends,
// dies by a signal, sleeps, or overwrites the word with a report on its own process. Its own
// failures end in statuses 100 to 105, one for each step.
extern char** environ;

namespace {

std::string what_it_found() {
  std::string text;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds) {
    std::string listed;
    // The listing also holds the descriptor that reads it, so that one is skipped along with "."
    // and "..".
    while (const dirent* entry = ::readdir(fds))
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(fds)) listed += std::string(entry->d_name) + ",";
    ::closedir(fds);
    text += "fds " + listed + "\n";
  }
  for (int fd : {0, 1}) {
    char target[256] = {};
    // readlink adds no terminator, so the length comes from its result; a closed descriptor gives
    // an empty link.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::string link(target, n > 0 ? size_t(n) : 0);
    if (link.rfind("socket:", 0) == 0) link = "socket";  // without its number
    text += "fd" + std::to_string(fd) + " " + link + "\n";
  }
  char name[32] = {};
  ::prctl(PR_GET_NAME, name);
  text += std::string("name ") + name + "\n";
  text += "environment";
  for (char** at = environ; *at; ++at) text += std::string(" ") + *at;
  text += "\n";
  // A null new action only asks for the current one; the mask below is read the same way.
  struct sigaction pipe {};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  text += std::string("sigpipe ") + (pipe.sa_handler == SIG_DFL ? "default" : "not default") + "\n";
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  text += std::string("usr1 ") + (sigismember(&mask, SIGUSR1) ? "blocked" : "open") + "\n";
  char adjustment[16] = {};
  const int fd = ::open("/proc/self/oom_score_adj", O_RDONLY);
  const ssize_t n = fd >= 0 ? ::read(fd, adjustment, sizeof adjustment - 1) : 0;
  // The kernel's text brings its own newline.
  text += "oom_score_adj " + std::string(adjustment, n > 0 ? size_t(n) : 0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumenfold::child_watches_its_parent(argc, argv)) return 100;
  if (!lumenfold::child_waits_for_go()) return 105;
  // Zero-filled and read one byte short, so the word stays terminated for the comparisons.
  char word[32] = {};
  if (::pread(lumenfold::kChildSharedFd, word, sizeof word - 1, 0) <= 0) return 101;
  // "exit 7" ends with status 7.
  if (std::strncmp(word, "exit ", 5) == 0) return std::atoi(word + 5);
  if (std::strcmp(word, "abort") == 0) std::abort();
  if (std::strcmp(word, "kill") == 0) ::raise(SIGKILL);
  if (std::strcmp(word, "segv") == 0) {
    ::signal(SIGSEGV, SIG_DFL);  // a crash's plain end, even where a sanitizer would catch it
    ::raise(SIGSEGV);
  }
  if (std::strcmp(word, "pause") == 0)
    for (;;) ::pause();
  if (std::strcmp(word, "report") == 0) {
    const std::string text = what_it_found();
    // Emptied first, so no old bytes can follow the report.
    if (::ftruncate(lumenfold::kChildSharedFd, 0) != 0) return 102;
    return ::pwrite(lumenfold::kChildSharedFd, text.data(), text.size(), 0) == ssize_t(text.size()) ? 0 : 103;
  }
  // Words must match exactly: "report" with a trailing newline ends here.
  return 104;
}
