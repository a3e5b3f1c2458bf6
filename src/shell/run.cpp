// The program's entry: the standard descriptors and SIGPIPE made safe, then the MCP
// server or the desktop application.
#include "shell/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mcp/mcp.h"
#include "pipeline/job_memory.h"
#include "pipeline/parallel_pool.h"
#include "shell/desktop.h"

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

}  // namespace

int run(int argc, char** argv, const TestOverrides& overrides) {
  reopen_closed_standard_fds();
  // A reader that went away makes writes fail instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any other thread, the pool's workers are all started: a limit met later
  // costs them nothing. The server measures its memory first, and caps malloc's
  // arenas under an address-space limit, as the jobs' model counts the workers among
  // a job's threads; the desktop measures it at its first job, with the toolkit's.
  if (wants_mcp(argc, argv)) {
    (void)job_limits();
    start_parallel_pool();
    serve_mcp_stdio();
    return 0;
  }
  start_parallel_pool();
  return run_desktop(argc, argv, overrides);
}

}  // namespace lumenfold
