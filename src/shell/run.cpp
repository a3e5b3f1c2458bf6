// The program's entry: the standard descriptors and SIGPIPE made safe, then the MCP
// server or the desktop application.
#include "shell/run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "common/carried_file.h"
#include "config/config.h"
#include "mcp/mcp.h"
#include "pipeline/job_memory.h"
#include "pipeline/parallel_pool.h"

LUMENFOLD_CARRIED_FILE(lumenfold_desktop_library)

namespace lumenfold {

namespace {

// A closed standard descriptor would be taken by the next file we open, and
// answers or diagnostics would land in it.
void reopen_closed_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool wants_mcp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--mcp") == 0) return true;
  return false;
}

// ---- The desktop library -------------------------------------------------------------------
//
// The desktop (GTK, WebKit, libsoup and what they pull in) is a library of its own, so
// that the server maps none of it: those libraries start threads and take memory in
// their constructors, and die when they can't. The program carries the library's bytes,
// so it stays the one file that AI clients start and an update replaces; they go into
// a sealed memory file that is loaded only when the desktop starts.

constexpr int kDesktopFailed = 101;

int desktop_failed(const std::string& why) {
  std::fprintf(stderr, "%s could not load its desktop: %s\n", kProductName, why.c_str());
  std::fflush(stderr);
  return kDesktopFailed;
}

// The web engine's constructors end the process with a trap when they can't have a
// thread or memory; while the library loads, such a signal is told in one line instead.
constexpr int kLoadSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS};

void on_load_signal(int) {
  static const char text[] = " could not load its desktop: one of its libraries failed while starting up "
                             "(it may have been refused a thread or memory)\n";
  const char* name = kProductName;
  (void)!::write(STDERR_FILENO, name, std::strlen(name));
  (void)!::write(STDERR_FILENO, text, sizeof(text) - 1);
  ::_exit(kDesktopFailed);
}

struct LoadSignalGuard {
  struct sigaction saved[std::size(kLoadSignals)] {};
  LoadSignalGuard() {
    struct sigaction action {};
    action.sa_handler = on_load_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kLoadSignals); ++i) ::sigaction(kLoadSignals[i], &action, &saved[i]);
  }
  ~LoadSignalGuard() {
    for (std::size_t i = 0; i < std::size(kLoadSignals); ++i) ::sigaction(kLoadSignals[i], &saved[i], nullptr);
  }
};

int run_desktop_library(int argc, char** argv, const TestOverrides& overrides) {
  const auto unpacked = unpack_carried_file(
      {"lumenfold-desktop", lumenfold_desktop_library, lumenfold_desktop_library_end, false});
  if (!unpacked.ok())
    return desktop_failed(std::string("its library could not be unpacked (") + std::strerror(unpacked.error()) + ")");
  const int fd = unpacked.value();
  // Named through the process's own entry in /proc, which other processes (a debugger,
  // a symbolizer) can open as well; the descriptor stays open for them.
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  void* library = nullptr;
  {
    LoadSignalGuard guard;
    library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  }
  if (!library) {
    const char* error = ::dlerror();
    std::string why = error ? error : "unknown error";
    for (char& c : why)
      if (c == '\n') c = ' ';
    return desktop_failed(why);
  }
  auto* entry = reinterpret_cast<DesktopEntry*>(::dlsym(library, kDesktopEntry));
  if (!entry) return desktop_failed("its library has no entry");
  return entry(argc, argv, &overrides);
}

// The server under a memory limit too tight for its own first buffers says so and
// ends with a code; its jobs' failures are answered, and never reach here.
constexpr int kServerFailed = 1;

int serve() {
  try {
    serve_mcp_stdio();
    return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s could not run its server: it ran out of memory\n", kProductName);
    return kServerFailed;
  }
}

}  // namespace

int run(int argc, char** argv, const TestOverrides& overrides) {
  reopen_closed_standard_fds();
  // A reader that went away makes writes fail instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // So does a file grown past the file-size limit (EFBIG): the job that writes it fails.
  ::signal(SIGXFSZ, SIG_IGN);
  const bool server = wants_mcp(argc, argv);
  // Before any other thread, malloc's arenas are capped under a memory limit, as the
  // jobs' model counts them among a job's threads, and the pool's workers are all
  // started: a limit met later costs them nothing. Arenas made before the cap would
  // each reserve 64 MiB, and one made while a worker starts can take the room the
  // worker was counted in.
  try {
    (void)process_job_limits();
  } catch (const std::bad_alloc&) {
    // Measured again at the first job.
  }
  start_parallel_pool();
  if (server) return serve();
  try {
    return run_desktop_library(argc, argv, overrides);
  } catch (const std::bad_alloc&) {
    return desktop_failed("it ran out of memory");
  }
}

}  // namespace lumenfold
