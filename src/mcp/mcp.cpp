// The protocol of the MCP server: JSON-RPC responses, the methods with the switch-off
// check and the tool calls, and the line-by-line transport on two descriptors.
#include "mcp/mcp.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <type_traits>
#include <utility>

#include "common/files.h"
#include "common/job_failure.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "mcp/mcp_log.h"
#include "mcp/request_id.h"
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

LogOutcome log_outcome(const Result<Json>& outcome) {
  return outcome.ok() ? LogOutcome::success(outcome.value()) : LogOutcome::failure(outcome.error());
}

// A tool call's answer, logged.
std::string tool_answer(const Json& id, const std::optional<std::string>& tool, const Json* args,
                        const Result<Json>& outcome, uint64_t ts, bool blocked) {
  append_mcp_log("tools/call", tool, args, log_outcome(outcome), ts, blocked);
  return compact_json(mcp_result_response(id, tool_call_result(outcome)));
}

// A compress_image call, whose file is written last: its answer and its log entry
// are made first, so that once the file has been replaced nothing is left that can
// fail, and the call is answered as done.
std::string answer_compress(const Json& id, const std::string& name, const Json& args, uint64_t ts) {
  auto output = compress_image_unwritten(args);
  if (!output.ok()) return tool_answer(id, name, &args, fail(output.error()), ts, false);
  Result<Json> done = output.value().report;
  std::string answer = compact_json(mcp_result_response(id, tool_call_result(done)));
  McpLogLine entry = prepare_mcp_log("tools/call", name, &args, log_outcome(done), ts, false);

  auto written = write_compressed(output.value());
  if (!written.ok()) return tool_answer(id, name, &args, fail(written.error()), ts, false);
  if (written.value().unsynced) {
    // The warning that the folder was not synced, when there is memory for it; the
    // file is in place either way, and the answer made before says so.
    try {
      add_unsynced_warning(done.value(), output.value().target.path, written.value().unsynced);
      std::string warned = compact_json(mcp_result_response(id, tool_call_result(done)));
      McpLogLine warned_entry = prepare_mcp_log("tools/call", name, &args, log_outcome(done), ts, false);
      answer = std::move(warned);
      entry = std::move(warned_entry);
    } catch (...) {
    }
  }
  write_mcp_log(entry);
  return answer;
}

std::string call_tool(const Json& id, const Json& params, uint64_t ts) {
  const Json* name_value = json_member(params, "name");
  const Json* arguments = json_member(params, "arguments");

  if (mcp_switched_off()) {
    std::optional<std::string> tool;
    if (name_value && name_value->is_string()) tool = name_value->get<std::string>();
    return tool_answer(id, tool, arguments, fail(std::string(kRefusalText)), ts, true);
  }

  std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "";
  Json args = arguments ? *arguments : Json::object();
  if (name == "image_info") return tool_answer(id, name, &args, tool_image_info(args), ts, false);
  if (name == "compress_image") return answer_compress(id, name, args, ts);
  std::string message = "Unknown tool: " + name;
  append_mcp_log("tools/call", name, &args, LogOutcome::failure(message), ts, false);
  return compact_json(mcp_error_response(id, -32602, std::move(message)));
}

// The answer to a method other than tools/call.
Json dispatch_mcp_method(Json id, const std::string& method, const Json& params) {
  if (method == "ping") return mcp_result_response(std::move(id), Json::object());
  if (method == "initialize") return mcp_result_response(std::move(id), initialize_result(params));
  if (method == "tools/list") return mcp_result_response(std::move(id), {{"tools", mcp_tool_list()}});
  if (method == "prompts/list") return mcp_result_response(std::move(id), {{"prompts", Json::array()}});
  if (method == "resources/list")
    return mcp_result_response(std::move(id), {{"resources", Json::array()}});
  return mcp_error_response(std::move(id), -32601, "Method not found: " + method);
}

}  // namespace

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

}  // namespace

namespace {

// -32600 with the id null: what is refused so can't be matched to an id of its own.
Json invalid_request_response(const std::string& reason) {
  return mcp_error_response(nullptr, -32600, "Invalid Request: " + reason);
}

// A method's answer; one whose work let out an exception (memory or a thread that
// couldn't be had) is answered as an error in plain words, and the server goes on.
template <typename Answer>
auto answer_guarded(const Json& id, Answer&& answer) -> decltype(answer()) {
  try {
    return answer();
  } catch (...) {
    Json error = mcp_error_response(id, -32603, job_exception_text("answer the request", std::current_exception()));
    if constexpr (std::is_same_v<decltype(answer()), std::string>) return compact_json(error);
    else return error;
  }
}

// Logs a request answered by `response`. An entry without memory is dropped: the
// log never changes an answer.
void log_answer(const std::string& method, const Json& response, uint64_t ts) noexcept {
  try {
    append_mcp_log(method, std::nullopt, nullptr, outcome_of_response(method, response), ts, false);
  } catch (...) {
  }
}

// Whether a message of a batch gets an answer: every one but a notification.
bool is_answered(const Json& message) { return !message.is_object() || json_member(message, "id") != nullptr; }

// One message of a line or a batch: the text of the response to a request, nothing
// for a notification. A message that is not an object, or whose id is an object or
// an array, is answered with -32600 (Invalid Request) and the id null.
std::optional<std::string> answer_message(const Json& message) {
  // Not a request at all, so, as a line that is not JSON, answered but not logged.
  if (!message.is_object()) return compact_json(invalid_request_response("the message is not an object"));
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
    if (method != "ping") log_answer(method, response, ts);
    return compact_json(response);
  }
  if (method == "initialize")
    if (auto label = client_label(params)) set_mcp_client(std::move(*label));

  // A tool call logs itself, and its answer is made with its work.
  if (method == "tools/call")
    return answer_guarded(*id, [&]() -> std::string { return call_tool(*id, params, ts); });
  Json response = answer_guarded(*id, [&] { return dispatch_mcp_method(*id, method, params); });
  if (method != "ping") log_answer(method, response, ts);
  return compact_json(response);
}

// A line's answer as it is written: one message's text, or a batch's, each without
// a line feed and with its place in the batch. Room for every text is had before the
// first request is handled, so that a request's answer, once made, is kept without
// allocating. An empty text is a request of the batch that ran out of memory, its
// answer made or not: it is refused under its own id as the batch is written.
struct LineAnswer {
  std::vector<std::pair<size_t, std::string>> messages;
  bool batch = false;
};

LineAnswer single_answer(std::string text) {
  LineAnswer answer;
  answer.messages.emplace_back(0, std::move(text));
  return answer;
}

// A request of a batch, answered on its own: one that runs out of memory, even while
// its refusal is made, leaves an empty text, and the batch goes on.
std::string answer_in_batch(const Json& message) noexcept {
  try {
    return answer_message(message).value_or(std::string());
  } catch (...) {
    return {};
  }
}

std::optional<LineAnswer> answer_line(std::string_view line) {
  if (trim_unicode_white_space(line).empty()) return std::nullopt;
  auto parsed = parse_json_text(line);
  if (!parsed.ok())
    return single_answer(compact_json(mcp_error_response(nullptr, -32700, "Parse error: " + parsed.error().message())));
  const Json& message = parsed.value();
  LineAnswer answer;
  if (!message.is_array()) {
    answer.messages.reserve(1);
    auto text = answer_message(message);
    if (!text) return std::nullopt;
    answer.messages.emplace_back(0, std::move(*text));
    return answer;
  }
  if (message.empty()) return single_answer(compact_json(invalid_request_response("the batch is empty")));
  const size_t answered = size_t(std::count_if(message.begin(), message.end(), is_answered));
  if (answered > kMaxMcpBatchRequests)
    return single_answer(compact_json(mcp_error_response(
        nullptr, -32700, "Parse error: the batch holds more than " + std::to_string(kMaxMcpBatchRequests) + " requests")));
  if (answered == 0) return std::nullopt;  // notifications only, none of them answered
  answer.batch = true;
  answer.messages.reserve(answered);
  for (size_t i = 0; i < message.size(); ++i)
    if (is_answered(message[i])) answer.messages.emplace_back(i, answer_in_batch(message[i]));
  return answer;
}

// The -32603 answer, under the line's own id where it can be found, to a line whose
// reading or answer ran out of memory: made without allocating, into `out`.
std::string_view no_memory_answer_to(std::string_view line, char* out, size_t capacity) {
  IdScan scan;
  scan_for_id(scan, line);
  std::string_view id;
  if (scanned_id(scan, id) == ScannedId::None) return {};  // a notification: answered by nothing
  return {out, no_memory_answer(id, out, capacity)};
}

constexpr size_t kNoMemoryAnswerRoom = kMaxScannedIdBytes + 160;

// A batch's answers as they are written, in pieces, its brackets around them once
// one is there: a batch of notifications alone is answered by nothing. `opened`
// outlives the writer where a batch is answered as its bytes come.
template <typename Write>
struct BatchWriter {
  const Write& write;
  bool& opened;

  void add(std::string_view text) const {
    write(opened ? std::string_view(",") : std::string_view("["));
    opened = true;
    write(text);
  }
  // The refusal that a request ran out of memory, under the id its bytes show
  // (null where they show none usable); `notification_too` refuses one that
  // shows no id at all.
  void add_refusal(const IdScan& element, bool notification_too) const {
    std::string_view id;
    const ScannedId scanned = scanned_id(element, id);
    if (scanned == ScannedId::None && !notification_too) return;
    if (scanned != ScannedId::Usable) id = {};
    char room[kNoMemoryAnswerRoom];
    const size_t size = no_memory_answer(id, room, sizeof room);
    if (size > 0) add({room, size - 1});  // without its line feed
  }
  void close() const {
    if (opened) write("]\n");
  }
};

// A batch's answer: each request's text where it was made, and where the batch
// (`answer` null) or the request ran out of memory, a refusal under the request's
// own id, found in the line's bytes. Written without allocating.
template <typename Write>
void write_batch_answer(const Write& write, std::string_view line, const LineAnswer* answer) {
  bool opened = false;
  const BatchWriter<Write> batch{write, opened};
  size_t next = 0;  // of answer->messages
  const auto ended = [&](size_t place, const IdScan& element) {
    if (!answer) return batch.add_refusal(element, false);
    if (next >= answer->messages.size() || answer->messages[next].first != place) return;  // a notification
    const std::string& text = answer->messages[next++].second;
    if (!text.empty()) batch.add(text);
    else batch.add_refusal(element, true);
  };
  BatchScan scan;
  scan_batch(scan, line, ended);
  end_batch(scan, ended);
  // Answers the line's bytes didn't show apart (they always do for a batch that was read).
  for (; answer && next < answer->messages.size(); ++next) {
    const std::string& text = answer->messages[next].second;
    if (!text.empty()) batch.add(text);
    else batch.add_refusal(IdScan{}, true);
  }
  batch.close();
}

bool starts_batch(std::string_view line) {
  BatchScan scan;
  for (size_t i = 0; i < line.size() && scan.where == BatchScan::Where::Start; ++i) batch_byte(scan, line[i]);
  return is_batch(scan);
}

// A line's answer through `write`, in pieces: `answer` as it was made, or, for a
// line whose reading or answer ran out of memory (`answer` null), its refusal under
// its own id, or its requests' each under theirs. Written without allocating.
template <typename Write>
void write_line_answer(const Write& write, std::string_view line, const LineAnswer* answer) {
  if (answer ? answer->batch : starts_batch(line)) return write_batch_answer(write, line, answer);
  if (!answer) {
    char room[kNoMemoryAnswerRoom];
    write(no_memory_answer_to(line, room, sizeof room));
    return;
  }
  write(answer->messages.front().second);
  write("\n");
}

// The answer to one line, or none (a notification); `refused` when its reading or
// answer let out an exception (memory, or a thread that couldn't be had).
std::optional<LineAnswer> guarded_answer_line(std::string_view line, bool& refused) noexcept {
  refused = false;
  try {
    return answer_line(line);
  } catch (...) {
    refused = true;
    return std::nullopt;
  }
}

void write_text(int output_fd, std::string_view text) {
  // A descriptor handed over in non-blocking mode is waited on rather than given up;
  // a reader that went away only makes this answer fail.
  (void)write_all(output_fd, text, WhenFull::Wait);
}

// Answers written to the server's output as they are made.
struct WriteTo {
  int fd;
  void operator()(std::string_view text) const { write_text(fd, text); }
};

void write_answer(int output_fd, const Json& answer) { write_text(output_fd, compact_json(answer) + "\n"); }

// Handles one raw line with its line feed, if any. False ends the loop.
bool serve_line(std::string_view raw, int output_fd) {
  if (!is_valid_utf8(raw)) return false;
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  bool refused = false;
  const std::optional<LineAnswer> answer = guarded_answer_line(line, refused);
  if (answer || refused) write_line_answer(WriteTo{output_fd}, line, answer ? &*answer : nullptr);
  return true;
}

}  // namespace

std::optional<std::string> answer_mcp_line_text(std::string_view line) {
  bool refused = false;
  const std::optional<LineAnswer> answer = guarded_answer_line(line, refused);
  if (!answer && !refused) return std::nullopt;
  std::string text;
  write_line_answer([&text](std::string_view piece) { text.append(piece); }, line, answer ? &*answer : nullptr);
  if (text.empty()) return std::nullopt;
  text.pop_back();  // the line feed
  return text;
}

std::optional<Json> answer_mcp_line(std::string_view line) {
  auto text = answer_mcp_line_text(line);
  if (!text) return std::nullopt;
  return parse_json_text(*text).value();
}

namespace {

// Answers a line longer than kMaxMcpLineBytes, refused unread whatever its bytes: it
// can't be looked at without being held.
void refuse_long_line(int output_fd) {
  try {
    static const std::string text = "Parse error: the line is longer than " + std::to_string(kMaxMcpLineBytes) +
                                    " bytes (" + std::to_string(kMaxMcpLineBytes >> 20) + " MiB)";
    write_answer(output_fd, mcp_error_response(nullptr, -32700, text));
  } catch (...) {
    char room[kNoMemoryAnswerRoom];
    write_text(output_fd, {room, no_memory_answer({}, room, sizeof room)});
  }
}

// The input as it is read: the lines not yet served, or the line being dropped as
// its bytes come.
struct LineReader {
  std::string pending;
  size_t start = 0;    // first byte of the current line in `pending`
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  enum class Skip : uint8_t { None, TooLong, NoMemory };
  Skip skip = Skip::None;  // a line past the bound, or one that found no memory to be held in
  IdScan scan;             // of a line dropped for want of memory: answered under its own id
  BatchScan batch;         // and of a batch so dropped: each request under its own
  bool batch_opened = false;
};

// Follows the bytes of a line dropped for want of memory: its id, or, for a batch,
// each element's, whose refusal is written as the element ends.
void follow_dropped(LineReader& reader, std::string_view bytes, int output_fd) {
  scan_for_id(reader.scan, bytes);
  const WriteTo write{output_fd};
  const BatchWriter<WriteTo> batch{write, reader.batch_opened};
  scan_batch(reader.batch, bytes, [&](size_t, const IdScan& element) { batch.add_refusal(element, false); });
}

// Answers the line that was dropped as it came, its line feed (or the input's end) reached.
void answer_skipped(LineReader& reader, int output_fd) {
  if (reader.skip == LineReader::Skip::NoMemory && is_batch(reader.batch)) {
    const WriteTo write{output_fd};
    const BatchWriter<WriteTo> batch{write, reader.batch_opened};
    end_batch(reader.batch, [&](size_t, const IdScan& element) { batch.add_refusal(element, false); });
    batch.close();
  } else if (reader.skip == LineReader::Skip::NoMemory) {
    std::string_view id;
    if (scanned_id(reader.scan, id) != ScannedId::None) {
      char room[kNoMemoryAnswerRoom];
      write_text(output_fd, {room, no_memory_answer(id, room, sizeof room)});
    }
  } else {
    refuse_long_line(output_fd);
  }
  reader.skip = LineReader::Skip::None;
}

// Takes a chunk read. Where the line in progress can't grow for want of memory, it is
// dropped as one past the bound is, its bytes followed only far enough to find its
// id; the lines after it, the next line feed on, are read as ever.
void take_chunk(LineReader& reader, std::string_view chunk, int output_fd) {
  while (!chunk.empty()) {
    if (reader.skip != LineReader::Skip::None) {
      const size_t newline = chunk.find('\n');
      if (reader.skip == LineReader::Skip::NoMemory) follow_dropped(reader, chunk.substr(0, newline), output_fd);
      if (newline == std::string_view::npos) return;
      answer_skipped(reader, output_fd);
      chunk.remove_prefix(newline + 1);
      continue;
    }
    try {
      reader.pending.append(chunk);
      return;
    } catch (const std::bad_alloc&) {
    }
    // `pending` holds the line in progress alone: the served ones went before the read.
    reader.scan = IdScan{};
    reader.batch = BatchScan{};
    reader.batch_opened = false;
    follow_dropped(reader, reader.pending, output_fd);
    std::string().swap(reader.pending);
    reader.start = reader.scanned = 0;
    reader.skip = LineReader::Skip::NoMemory;
  }
}

}  // namespace

void serve_mcp(int input_fd, int output_fd) {
  LineReader reader;
  std::string& pending = reader.pending;
  // On the stack: the loop itself needs no memory before a line comes.
  char buffer[64 * 1024];
  for (;;) {
    size_t newline = pending.find('\n', reader.scanned);
    if (newline != std::string::npos) {
      const std::string_view line = std::string_view(pending).substr(reader.start, newline + 1 - reader.start);
      reader.start = reader.scanned = newline + 1;
      // The bound leaves out the line feed.
      if (line.size() - 1 > kMaxMcpLineBytes) refuse_long_line(output_fd);
      else if (!serve_line(line, output_fd)) return;
      continue;
    }
    pending.erase(0, reader.start);
    reader.start = 0;
    if (pending.size() > kMaxMcpLineBytes) {
      reader.skip = LineReader::Skip::TooLong;
      pending.clear();
    }
    reader.scanned = pending.size();
    ssize_t n = ::read(input_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(input_fd, POLLIN)) continue;
    if (n < 0 && errno != EBADF) return;  // a failed read ends the server; its line is dropped
    if (n <= 0) {
      // The input ended: a last line without a line feed is still a line.
      if (reader.skip != LineReader::Skip::None) answer_skipped(reader, output_fd);
      else if (!pending.empty()) serve_line(pending, output_fd);
      return;
    }
    take_chunk(reader, std::string_view(buffer, size_t(n)), output_fd);
  }
}

void serve_mcp_stdio() { serve_mcp(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace lumenfold
