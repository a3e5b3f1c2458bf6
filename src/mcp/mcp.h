// The MCP server: line-delimited JSON-RPC 2.0 on standard input and output, the
// methods, the tools image_info and compress_image, and the server's session.
// Headless: used only by `lumenfold --mcp` and by the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace lumenfold {

struct PipelineError;

// ---------------------------------------------------------------------------
// Transport and message handling.

// Serves the protocol on standard input and output until the input ends, a read
// fails or a line is not UTF-8.
void serve_mcp_stdio();
// The same loop on any pair of descriptors.
void serve_mcp(int input_fd, int output_fd);

// The answer to one input line (without its line end), or nothing.
std::optional<Json> answer_mcp_line(std::string_view line);

// One message of a line or a batch: the response to a request, nothing for a
// notification.
std::optional<Json> handle_mcp_message(const Json& message);

Json mcp_result_response(Json id, Json result);
Json mcp_error_response(Json id, int64_t code, std::string message);

// Answers one request; logs tool calls itself.
Json dispatch_mcp_method(Json id, const std::string& method, const Json& params, uint64_t ts);

// The two tool definitions, image_info first.
Json mcp_tool_list();

// Milliseconds since the Unix epoch; 0 before it.
uint64_t unix_millis_now();


// ---------------------------------------------------------------------------
// Tools.

// A path argument: no path (absent, not a string or empty), a path, or an error
// text. "~/" is expanded with HOME, else USERPROFILE.
Result<std::optional<std::string>> read_path_argument(const Json& args, const char* key);
// A non-negative JSON integer, else nothing.
std::optional<uint64_t> read_uint_argument(const Json& args, const char* key);

// Each returns the tool's result value or its error text.
Result<Json> tool_image_info(const Json& args);
Result<Json> tool_compress_image(const Json& args);

// The default output beside the source: "{stem}-optimized.{format}".
std::string default_output_path(const std::string& source, const std::string& format_name);

// The missing side for a resize by one side (0 when neither is given is handled
// by the caller); both sides then clamped to 1..32768.
std::pair<uint32_t, uint32_t> resize_pair(std::optional<uint64_t> width, std::optional<uint64_t> height,
                                          uint32_t base_width, uint32_t base_height);

// The texts the tool answers for a failed encode and a failed write.
std::string pipeline_error_text(const PipelineError& error, uint32_t colors, uint8_t min_quality);
std::string save_error_text(const std::string& path, int error_number);

// Saving in percent with one decimal.
double saved_percent(uint64_t original_bytes, uint64_t output_bytes);

// ---------------------------------------------------------------------------
// The session of this server process.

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
// Runs `ps -o comm= -p {pid}` without a shell and labels the process.
std::string parent_label(pid_t pid);

}  // namespace lumenfold
