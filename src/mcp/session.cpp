// The session of this server process: its id, the client that introduced itself,
// and the parent process named through `ps`.
#include "mcp/session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/text.h"
#include "common/utf8.h"
#include "config/install_id.h"

extern char** environ;

namespace lumenfold {

namespace {

std::once_flag session_once;
std::mutex session_mutex;
McpSession* session_value = nullptr;  // created once, lives until the process ends

}  // namespace

std::string parent_label_from_ps(std::string_view ps_output, pid_t pid) {
  std::string text = utf8_lossy(ps_output);
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return "pid " + std::to_string(pid);
  size_t slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  return std::string(name) + " (pid " + std::to_string(pid) + ")";
}

std::string parent_label(pid_t pid, std::span<const char* const> ps_paths) {
  std::string pid_text = std::to_string(pid);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return parent_label_from_ps("", pid);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-o"), const_cast<char*>("comm="),
                  const_cast<char*>("-p"), pid_text.data(), nullptr};
  // We ignore SIGPIPE and SIGXFSZ; ps should not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The system's own ps, from its fixed folders: never looked up on the caller's
  // PATH, where a folder such as "." (clients start the server in the user's project
  // folders) could hold a program of that name.
  pid_t child = 0;
  int spawned = ENOENT;
  for (const char* path : ps_paths) {
    spawned = posix_spawn(&child, path, &actions, &attributes, argv, environ);
    if (spawned != ENOENT && spawned != ENOTDIR) break;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  std::string output;
  if (spawned == 0) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(chunk, size_t(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe_fds[0]);
  return parent_label_from_ps(output, pid);
}

McpSession init_mcp_session() {
  McpSession session;
  std::string uuid = random_uuid_v4();
  for (char c : uuid)
    if (c != '-' && session.session.size() < 8) session.session += c;
  session.parent = parent_label(::getppid());
  return session;
}

void ensure_mcp_session() {
  std::call_once(session_once, [] { session_value = new McpSession(init_mcp_session()); });
}

void set_mcp_client(std::string label) {
  ensure_mcp_session();
  std::lock_guard lock(session_mutex);
  session_value->client = std::move(label);
}

McpSession mcp_session_snapshot() {
  ensure_mcp_session();
  std::lock_guard lock(session_mutex);
  return *session_value;
}

}  // namespace lumenfold
