// The protocol of the MCP server: JSON-RPC responses, the methods with the switch-off
// check and the tool calls, and the line-by-line transport on two descriptors.
#include "mcp/mcp.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "common/files.h"
#include "common/job_failure.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "mcp/mcp_log.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace lumenfold {

// ===========================================================================
// Time.

uint64_t unix_millis_now() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// ===========================================================================
// Responses.

Json mcp_result_response(Json id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["result"] = std::move(result);
  return response;
}

Json mcp_error_response(Json id, int64_t code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["error"] = std::move(error);
  return response;
}

// ===========================================================================
// Methods.

namespace {

constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr const char* kServerVersion = "1.0.2";
constexpr const char* kInstructions =
    "Lossy image compression that keeps transparency (palette quantization engine). Use image_info "
    "to look at an image, then compress_image to write a smaller PNG, WebP or AVIF beside it (or to "
    "`output`). Paths must be absolute. Fewer colors means smaller files; 256 colors with dithering "
    "is usually indistinguishable from the original.";
constexpr const char* kRefusalText =
    "Lumenfold's MCP server is turned off. Turn it on in Lumenfold \u2192 Settings \u2192 MCP.";

Json initialize_result(const Json& params) {
  const char* version = kProtocolVersions[0];
  if (const Json* requested = json_member(params, "protocolVersion"); requested && requested->is_string())
    for (const char* supported : kProtocolVersions)
      if (requested->get_ref<const std::string&>() == supported) version = supported;

  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  Json server = Json::object();
  server["name"] = "lumenfold";
  server["title"] = "Lumenfold";
  server["version"] = kServerVersion;
  result["serverInfo"] = std::move(server);
  result["instructions"] = kInstructions;
  return result;
}

// The server is off only when preferences.json reads as an object whose
// `mcpEnabled` is the boolean false. It is read as the desktop reads it, so that the
// window never shows the server off while it serves, or on while it refuses.
bool mcp_switched_off() {
  auto document = read_preferences();
  if (!document) return false;
  const Json* enabled = json_member(document.value(), "mcpEnabled");
  return enabled && enabled->is_boolean() && !enabled->get<bool>();
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return Json::array({std::move(item)});
}

Json tool_call_result(const Result<Json>& outcome) {
  Json result = Json::object();
  if (outcome.ok()) {
    result["content"] = text_content(pretty_json(outcome.value()));
    result["structuredContent"] = outcome.value();
    result["isError"] = false;
  } else {
    result["content"] = text_content(outcome.error());
    result["isError"] = true;
  }
  return result;
}

Json call_tool(Json id, const Json& params, uint64_t ts) {
  const Json* name_value = json_member(params, "name");
  const Json* arguments = json_member(params, "arguments");

  if (mcp_switched_off()) {
    std::optional<std::string> tool;
    if (name_value && name_value->is_string()) tool = name_value->get<std::string>();
    append_mcp_log("tools/call", tool, arguments, LogOutcome::failure(kRefusalText), ts, true);
    return mcp_result_response(std::move(id), tool_call_result(fail(std::string(kRefusalText))));
  }

  std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "";
  Json args = arguments ? *arguments : Json::object();
  Result<Json> outcome = fail(std::string());
  if (name == "image_info") {
    outcome = tool_image_info(args);
  } else if (name == "compress_image") {
    outcome = tool_compress_image(args);
  } else {
    std::string message = "Unknown tool: " + name;
    append_mcp_log("tools/call", name, &args, LogOutcome::failure(message), ts, false);
    return mcp_error_response(std::move(id), -32602, std::move(message));
  }
  append_mcp_log("tools/call", name, &args,
                 outcome.ok() ? LogOutcome::success(outcome.value()) : LogOutcome::failure(outcome.error()),
                 ts, false);
  return mcp_result_response(std::move(id), tool_call_result(outcome));
}

}  // namespace

Json dispatch_mcp_method(Json id, const std::string& method, const Json& params, uint64_t ts) {
  if (method == "ping") return mcp_result_response(std::move(id), Json::object());
  if (method == "initialize") return mcp_result_response(std::move(id), initialize_result(params));
  if (method == "tools/list") return mcp_result_response(std::move(id), {{"tools", mcp_tool_list()}});
  if (method == "tools/call") return call_tool(std::move(id), params, ts);
  if (method == "prompts/list") return mcp_result_response(std::move(id), {{"prompts", Json::array()}});
  if (method == "resources/list")
    return mcp_result_response(std::move(id), {{"resources", Json::array()}});
  return mcp_error_response(std::move(id), -32601, "Method not found: " + method);
}

// ===========================================================================
// Message handling and the transport loop.

namespace {

// "{name} {version}" or the name alone; none when the chosen member is not a string.
std::optional<std::string> client_label(const Json& params) {
  const Json* info = json_member(params, "clientInfo");
  if (!info || !info->is_object()) return std::nullopt;
  const Json* name = json_member(*info, "title");
  if (!name) name = json_member(*info, "name");
  if (!name || !name->is_string()) return std::nullopt;
  std::string label = name->get<std::string>();
  const Json* version = json_member(*info, "version");
  if (version && version->is_string() && !version->get_ref<const std::string&>().empty())
    label += " " + version->get<std::string>();
  return label;
}

LogOutcome outcome_of_response(const std::string& method, const Json& response) {
  if (const Json* error = json_member(response, "error")) {
    const Json* message = json_member(*error, "message");
    return LogOutcome::failure(message && message->is_string() ? message->get<std::string>() : "error");
  }
  const Json* result = json_member(response, "result");
  if (method == "initialize") {
    const Json* version = result ? json_member(*result, "protocolVersion") : nullptr;
    return LogOutcome::success({{"protocolVersion", version ? *version : Json(nullptr)}});
  }
  if (method == "tools/list") {
    const Json* tools = result ? json_member(*result, "tools") : nullptr;
    return LogOutcome::success({{"tools", tools && tools->is_array() ? tools->size() : 0}});
  }
  return LogOutcome::success(nullptr);
}

// The answer to a line whose reading or answer found no memory, made without any.
constexpr std::string_view kNoMemoryAnswer =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,\"message\":\"Couldn't answer the request: "
    "it ran out of memory.\"}}\n";

void write_answer(int output_fd, const Json& answer) {
  // A descriptor handed over in non-blocking mode is waited on rather than given up;
  // a reader that went away only makes this answer fail.
  (void)write_all(output_fd, compact_json(answer) + "\n", WhenFull::Wait);
}

// Handles one raw line with its line feed, if any. False ends the loop.
bool serve_line(std::string_view raw, int output_fd) {
  if (!is_valid_utf8(raw)) return false;
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  try {
    if (auto answer = answer_mcp_line(line)) write_answer(output_fd, *answer);
  } catch (...) {
    (void)write_all(output_fd, kNoMemoryAnswer, WhenFull::Wait);
  }
  return true;
}

}  // namespace

namespace {

// -32600 with the id null: what is refused so can't be matched to an id of its own.
Json invalid_request_response(const std::string& reason) {
  return mcp_error_response(nullptr, -32600, "Invalid Request: " + reason);
}

// A method's answer; one whose work let out an exception (memory or a thread that
// couldn't be had) is answered as an error in plain words, and the server goes on.
Json dispatch_guarded(const Json& id, const std::string& method, const Json& params, uint64_t ts) {
  try {
    return dispatch_mcp_method(id, method, params, ts);
  } catch (...) {
    return mcp_error_response(id, -32603, job_exception_text("answer the request", std::current_exception()));
  }
}

// Whether a message of a batch gets an answer: every one but a notification.
bool is_answered(const Json& message) { return !message.is_object() || json_member(message, "id") != nullptr; }

}  // namespace

std::optional<Json> handle_mcp_message(const Json& message) {
  // Not a request at all, so, as a line that is not JSON, answered but not logged.
  if (!message.is_object()) return invalid_request_response("the message is not an object");
  const Json* id = json_member(message, "id");
  if (!id) return std::nullopt;
  const Json* method_value = json_member(message, "method");
  std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
  const Json* params_value = json_member(message, "params");
  const Json params = params_value ? *params_value : Json(nullptr);

  uint64_t ts = unix_millis_now();
  // An id that is an object or an array is refused: its method is not run, but the
  // request is logged as every other answered one (ping apart).
  if (id->is_structured()) {
    Json response = invalid_request_response(id->is_object() ? "the id is an object" : "the id is an array");
    if (method != "ping") append_mcp_log(method, std::nullopt, nullptr, outcome_of_response(method, response), ts, false);
    return response;
  }
  if (method == "initialize")
    if (auto label = client_label(params)) set_mcp_client(std::move(*label));

  Json response = dispatch_guarded(*id, method, params, ts);
  if (method != "ping" && method != "tools/call")
    append_mcp_log(method, std::nullopt, nullptr, outcome_of_response(method, response), ts, false);
  return response;
}

namespace {

std::optional<Json> answer_line(std::string_view line) {
  if (trim_unicode_white_space(line).empty()) return std::nullopt;
  auto parsed = parse_json_text(line);
  if (!parsed.ok()) return mcp_error_response(nullptr, -32700, "Parse error: " + parsed.error().message());
  const Json& message = parsed.value();
  if (!message.is_array()) return handle_mcp_message(message);
  if (message.empty()) return invalid_request_response("the batch is empty");
  if (size_t(std::count_if(message.begin(), message.end(), is_answered)) > kMaxMcpBatchRequests)
    return mcp_error_response(nullptr, -32700,
                              "Parse error: the batch holds more than " + std::to_string(kMaxMcpBatchRequests) +
                                  " requests");
  Json answers = Json::array();
  for (const Json& element : message)
    if (auto answer = handle_mcp_message(element)) answers.push_back(std::move(*answer));
  if (answers.empty()) return std::nullopt;  // notifications only
  return answers;
}

}  // namespace

std::optional<Json> answer_mcp_line(std::string_view line) {
  // Reading the line and making its answer may run out of memory too.
  try {
    return answer_line(line);
  } catch (...) {
    return mcp_error_response(nullptr, -32603, job_exception_text("answer the request", std::current_exception()));
  }
}

namespace {

// Answers a line longer than kMaxMcpLineBytes, refused unread whatever its bytes: it
// can't be looked at without being held.
void refuse_long_line(int output_fd) {
  static const std::string text = "Parse error: the line is longer than " + std::to_string(kMaxMcpLineBytes) +
                                  " bytes (" + std::to_string(kMaxMcpLineBytes >> 20) + " MiB)";
  write_answer(output_fd, mcp_error_response(nullptr, -32700, text));
}

}  // namespace

void serve_mcp(int input_fd, int output_fd) {
  std::string pending;
  size_t start = 0;  // first byte of the current line in `pending`
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  bool skipping = false;  // inside a line past the bound: its bytes are dropped as they arrive
  bool starved = false;  // the line being skipped found no memory to be held in
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    size_t newline = pending.find('\n', scanned);
    if (newline != std::string::npos) {
      const std::string_view line = std::string_view(pending).substr(start, newline + 1 - start);
      start = scanned = newline + 1;
      // The bound leaves out the line feed.
      if (skipping && starved) {
        skipping = starved = false;
        (void)write_all(output_fd, kNoMemoryAnswer, WhenFull::Wait);
      } else if (std::exchange(skipping, false) || line.size() - 1 > kMaxMcpLineBytes) refuse_long_line(output_fd);
      else if (!serve_line(line, output_fd)) return;
      continue;
    }
    pending.erase(0, start);
    start = 0;
    if (pending.size() > kMaxMcpLineBytes) skipping = true;
    if (skipping) pending.clear();
    scanned = pending.size();
    ssize_t n = ::read(input_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(input_fd, POLLIN)) continue;
    if (n < 0 && errno != EBADF) return;  // a failed read ends the server; its line is dropped
    if (n <= 0) {
      // The input ended: a last line without a line feed is still a line.
      if (skipping && starved) (void)write_all(output_fd, kNoMemoryAnswer, WhenFull::Wait);
      else if (skipping) refuse_long_line(output_fd);
      else if (!pending.empty()) serve_line(pending, output_fd);
      return;
    }
    try {
      pending.append(buffer.data(), size_t(n));
    } catch (const std::bad_alloc&) {
      // The line is dropped as one past the bound is, and answered as one without memory.
      std::string().swap(pending);
      skipping = starved = true;
    }
  }
}

void serve_mcp_stdio() { serve_mcp(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace lumenfold
