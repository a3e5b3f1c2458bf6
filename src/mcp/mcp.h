// The MCP server: line-delimited JSON-RPC 2.0 on standard input and output and its
// methods. Used only by `lumenfold --mcp` and by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace lumenfold {

// The longest request line read, line feed not counted: a request is a few hundred
// bytes, its paths a few thousand at most. A longer line is answered with -32700
// and dropped in chunks as it arrives, never held whole.
inline constexpr size_t kMaxMcpLineBytes = 1024 * 1024;
// The most messages one batch may hold that get an answer: requests, and elements
// refused as invalid requests (not an object). Each costs an answer held until the
// whole batch is answered, and a request an entry in the activity log too: a line
// of a million bytes could otherwise ask for hundreds of thousands of answers. A
// batch with more is answered with -32700 and none of its messages is handled;
// notifications, which cost neither, don't count.
inline constexpr size_t kMaxMcpBatchRequests = 100;

// Serves the protocol on standard input and output until the input ends, a read
// fails or a line is not UTF-8.
void serve_mcp_stdio();
// The same loop on any pair of descriptors.
void serve_mcp(int input_fd, int output_fd);

// The answer to one input line (without its line end) as the server writes it, line
// feed left out, or nothing. An empty batch is answered with one -32600. A line whose
// reading or answer runs out of memory is refused with -32603 under its own id,
// where its bytes show one, and a notification so refused is answered by nothing;
// in a batch, each request is so refused under its own id, and the answers of the
// ones that ran are kept. Everything a compress_image call could fail on is done
// before its file is written: once written, the call is answered as done. (The
// text is gathered in memory, for the tests; the server writes it in pieces.)
std::optional<std::string> answer_mcp_line_text(std::string_view line);
// The same answer as a value.
std::optional<Json> answer_mcp_line(std::string_view line);

Json mcp_result_response(Json id, Json result);
Json mcp_error_response(Json id, int64_t code, std::string message);

// Milliseconds since the Unix epoch; 0 before it.
uint64_t unix_millis_now();

}  // namespace lumenfold
