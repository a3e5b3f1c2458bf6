// The session of this server process: an id, the client that introduced itself and
// the parent process, as every log record names them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumenfold {

struct McpSession {
  std::string session;  // 8 lower-case hexadecimal digits
  std::optional<std::string> client;
  std::string parent;
};

void ensure_mcp_session();
McpSession init_mcp_session();
void set_mcp_client(std::string label);
// A copy of the session, creating it first when needed.
McpSession mcp_session_snapshot();

// "{name} (pid {pid})" from the output of `ps -o comm=`, or "pid {pid}" when it
// holds nothing but white space.
std::string parent_label_from_ps(std::string_view ps_output, pid_t pid);
// Where the system keeps ps, in the order looked at.
inline constexpr const char* kSystemPs[] = {"/usr/bin/ps", "/bin/ps"};

// Runs `ps -o comm= -p {pid}` without a shell and labels the process: the first of
// `ps_paths` that exists, never a ps found on PATH.
std::string parent_label(pid_t pid, std::span<const char* const> ps_paths = kSystemPs);

}  // namespace lumenfold
