#include "mcp/mcp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config.h"
#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "mcp/mcp_log.h"
#include "pipeline/colors.h"
#include "pipeline/quant.h"
#include "pipeline/transform.h"

extern char** environ;

namespace lumenfold {
namespace fs = std::filesystem;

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

// The server is off only when preferences.json parses to an object whose
// `mcpEnabled` is the boolean false.
bool mcp_switched_off() {
  auto path = preferences_path();
  if (!path) return false;
  auto read = read_file(*path);
  if (!read) return false;
  const std::string& bytes = read.value();
  if (!is_valid_utf8(bytes)) return false;
  auto document = parse_json_text(bytes);
  if (!document.ok()) return false;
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
// Tool definitions.

namespace {

struct PropertyDefinition {
  const char* name;
  const char* type;
  std::vector<const char*> enumeration;
  std::optional<int64_t> minimum, maximum;
  Json default_value;  // null: no default
  const char* description;  // nullptr: none
};

Json property_schema(const PropertyDefinition& property) {
  Json schema = Json::object();
  schema["type"] = property.type;
  if (!property.enumeration.empty()) {
    Json values = Json::array();
    for (const char* value : property.enumeration) values.push_back(value);
    schema["enum"] = std::move(values);
  }
  if (property.minimum) schema["minimum"] = *property.minimum;
  if (property.maximum) schema["maximum"] = *property.maximum;
  if (!property.default_value.is_null()) schema["default"] = property.default_value;
  if (property.description) schema["description"] = property.description;
  return schema;
}

Json tool_definition(const char* name, const char* title, const char* description,
                     const std::vector<PropertyDefinition>& properties, Json annotations) {
  Json props = Json::object();
  for (const auto& property : properties) props[property.name] = property_schema(property);
  Json input = Json::object();
  input["type"] = "object";
  input["properties"] = std::move(props);
  input["required"] = Json::array({"path"});
  Json tool = Json::object();
  tool["name"] = name;
  tool["title"] = title;
  tool["description"] = description;
  tool["inputSchema"] = std::move(input);
  tool["annotations"] = std::move(annotations);
  return tool;
}

}  // namespace

Json mcp_tool_list() {
  const auto none = std::nullopt;
  Json info_hints = Json::object();
  info_hints["readOnlyHint"] = true;
  info_hints["openWorldHint"] = false;
  Json image_info = tool_definition(
      "image_info", "Image info",
      "Size, format, transparency, DPI and number of distinct colors of an image file (PNG, JPEG, GIF, "
      "WebP, BMP, TIFF; HEIC and AVIF where the system can decode them).",
      {{"path", "string", {}, none, none, nullptr, "Absolute path of the image."}}, std::move(info_hints));

  Json compress_hints = Json::object();
  compress_hints["readOnlyHint"] = false;
  compress_hints["destructiveHint"] = false;
  compress_hints["idempotentHint"] = true;
  compress_hints["openWorldHint"] = false;
  Json compress_image = tool_definition(
      "compress_image", "Compress image",
      "Make a smaller copy of an image, keeping its transparency: quantize to a palette (quantize), "
      "posterize, blur flat areas (blurizer) or apply a lossy filter, and save as PNG, WebP or AVIF. "
      "Writes beside the source as NAME-optimized.EXT unless `output` is given; never overwrites an "
      "existing file unless `overwrite` is true. Returns the sizes and the saving.",
      {
          {"path", "string", {}, none, none, nullptr, "Absolute path of the source image."},
          {"output", "string", {}, none, none, nullptr,
           "Absolute path to write. Default: beside the source, NAME-optimized.EXT."},
          {"overwrite", "boolean", {}, none, none, false,
           "Replace `output` if it exists (including the source itself)."},
          {"format", "string", {"png", "webp", "avif"}, none, none, "png", nullptr},
          {"method", "string", {"quantize", "posterize", "blurize", "lossy"}, none, none, "quantize",
           "quantize: palette of up to `colors`; posterize: fewer levels per channel; blurize: smooths "
           "flat areas; lossy: a lossy filter that keeps PNG."},
          {"colors", "integer", {}, 2, 256, 256,
           "Palette size (quantize), or how strong the other methods are (fewer = smaller)."},
          {"dither", "boolean", {}, none, none, true, nullptr},
          {"dither_level", "number", {}, 0, 1, 1, nullptr},
          {"webp_lossy", "boolean", {}, none, none, false,
           "WebP only: encode lossily with `quality` instead of losslessly from the method's pixels."},
          {"quality", "integer", {}, 0, 100, 80, "WebP lossy and AVIF quality."},
          {"min_quality", "integer", {}, 0, 100, 0,
           "quantize: fail instead of going below this quality (0 = off)."},
          {"speed", "integer", {}, 1, 10, 4, "quantize speed: 1 slowest and best, 10 fastest."},
          {"compression", "string", {"fast", "better", "best"}, none, none, "fast",
           "PNG compression effort (best = Zopfli, slow)."},
          {"posterize_bits", "integer", {}, 0, 4, 0,
           "quantize: round off this many low bits per channel first (posterize floor), for displays "
           "with fewer bits per channel."},
          {"keep_dpi", "boolean", {}, none, none, true, "PNG: keep the source's DPI."},
          {"trim", "boolean", {}, none, none, false, "Crop away fully transparent edges first."},
          {"width", "integer", {}, 1, none, nullptr,
           "Resize to this width (keeps the aspect ratio unless height is also given)."},
          {"height", "integer", {}, 1, none, nullptr, "Resize to this height."},
      },
      std::move(compress_hints));
  return Json::array({std::move(image_info), std::move(compress_image)});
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

// Handles one raw line with its line feed, if any. False ends the loop.
bool serve_line(std::string_view raw, int output_fd) {
  if (!is_valid_utf8(raw)) return false;
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // A descriptor handed over in non-blocking mode is waited on rather than given up;
  // a reader that went away only makes this answer fail.
  if (auto answer = answer_mcp_line(line)) (void)write_all(output_fd, compact_json(*answer) + "\n", WhenFull::Wait);
  return true;
}

}  // namespace

std::optional<Json> handle_mcp_message(const Json& message) {
  const Json* id = json_member(message, "id");
  if (!id) return std::nullopt;
  const Json* method_value = json_member(message, "method");
  std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
  const Json* params_value = json_member(message, "params");
  const Json params = params_value ? *params_value : Json(nullptr);

  uint64_t ts = unix_millis_now();
  if (method == "initialize")
    if (auto label = client_label(params)) set_mcp_client(std::move(*label));

  Json response = dispatch_mcp_method(*id, method, params, ts);
  if (method != "ping" && method != "tools/call")
    append_mcp_log(method, std::nullopt, nullptr, outcome_of_response(method, response), ts, false);
  return response;
}

std::optional<Json> answer_mcp_line(std::string_view line) {
  if (trim_unicode_white_space(line).empty()) return std::nullopt;
  auto parsed = parse_json_text(line);
  if (!parsed.ok()) return mcp_error_response(nullptr, -32700, "Parse error: " + parsed.error().message());
  const Json& message = parsed.value();
  if (!message.is_array()) return handle_mcp_message(message);
  Json answers = Json::array();
  for (const Json& element : message)
    if (auto answer = handle_mcp_message(element)) answers.push_back(std::move(*answer));
  if (answers.empty()) return std::nullopt;
  return answers;
}

void serve_mcp(int input_fd, int output_fd) {
  std::string pending;
  size_t start = 0;  // first byte of the current line in `pending`
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    size_t newline = pending.find('\n', scanned);
    if (newline != std::string::npos) {
      if (!serve_line(std::string_view(pending).substr(start, newline + 1 - start), output_fd)) return;
      start = scanned = newline + 1;
      continue;
    }
    pending.erase(0, start);
    start = 0;
    scanned = pending.size();
    ssize_t n = ::read(input_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(input_fd, POLLIN)) continue;
    if (n < 0 && errno != EBADF) return;  // a failed read ends the server; its line is dropped
    if (n <= 0) {
      if (!pending.empty()) serve_line(pending, output_fd);
      return;
    }
    pending.append(buffer.data(), size_t(n));
  }
}

void serve_mcp_stdio() { serve_mcp(STDIN_FILENO, STDOUT_FILENO); }

// ===========================================================================
// Session.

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

std::string parent_label(pid_t pid) {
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
  // We ignore SIGPIPE; ps should not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  int spawned = posix_spawnp(&child, "ps", &actions, &attributes, argv, environ);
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

// ===========================================================================
// Tools.

Result<std::optional<std::string>> read_path_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return std::optional<std::string>();
  std::string text = value->get<std::string>();

  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (home && text.size() >= 2 && text.compare(0, 2, "~/") == 0) {
    std::string rest = text.substr(2);
    std::string base = home;
    std::string joined;
    if (!rest.empty() && rest[0] == '/') joined = rest;
    else if (base.empty() || base.back() == '/') joined = base + rest;
    else joined = base + "/" + rest;
    text = utf8_lossy(joined);
  }
  if (text.empty() || text[0] != '/')
    return fail("`" + std::string(key) + "` must be an absolute path: " + text);
  return std::optional<std::string>(std::move(text));
}

std::optional<uint64_t> read_uint_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return uint64_t(value->get<int64_t>());
  return std::nullopt;
}

std::string default_output_path(const std::string& source, const std::string& format_name) {
  fs::path path(source);
  std::string name = path.filename().string();
  std::string stem;
  if (name.empty() || name == "." || name == "..") {
    stem = "image";
  } else {
    size_t dot = name.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  return (path.parent_path() / (stem + "-optimized." + format_name)).string();
}

std::pair<uint32_t, uint32_t> resize_pair(std::optional<uint64_t> width, std::optional<uint64_t> height,
                                          uint32_t base_width, uint32_t base_height) {
  const auto other_side = [](double base_other, double given, double base_same) -> uint64_t {
    double value = std::round(base_other * given / base_same);
    if (!(value >= 1)) return 1;  // 0, NaN (an empty base) and negatives
    if (value > 4294967295.0) return 4294967295u;
    return uint64_t(value);
  };
  uint64_t w = 0, h = 0;
  if (width && height) {
    w = *width;
    h = *height;
  } else if (width) {
    w = *width;
    h = other_side(base_height, double(*width), base_width);
  } else {
    h = *height;
    w = other_side(base_width, double(*height), base_height);
  }
  const auto clamp_side = [](uint64_t side) { return uint32_t(std::clamp<uint64_t>(side, 1, 32768)); };
  return {clamp_side(w), clamp_side(h)};
}

double saved_percent(uint64_t original_bytes, uint64_t output_bytes) {
  if (original_bytes == 0) return 0.0;
  double percent = 100.0 - double(output_bytes) * 100.0 / double(original_bytes);
  return std::round(percent * 10.0) / 10.0;
}

namespace {

// A file name cannot hold a NUL byte; the system would silently cut the name there.
constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Decodes a tool's source file, refusing a name the system would cut short.
Result<DecodedImage> load_source(const std::string& path) {
  if (has_nul(path)) return fail("Couldn't read " + path + ": " + kNulInPathText);
  return load_image_file(path);
}

Json dpi_axis(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

Result<Json> tool_image_info(const Json& args) {
  auto path = read_path_argument(args, "path");
  if (!path.ok()) return fail(path.error());
  if (!path.value()) return fail("`path` is required.");
  auto decoded = load_source(*path.value());
  if (!decoded.ok()) return fail(decoded.error());
  const DecodedImage& image = decoded.value();

  Json result = Json::object();
  result["path"] = *path.value();
  result["format"] = image.format;
  result["width"] = image.width;
  result["height"] = image.height;
  result["bytes"] = uint64_t(image.original_bytes.size());
  result["hasAlpha"] = image.has_alpha;
  if (image.dpi) {
    Json dpi = Json::object();
    dpi["x"] = dpi_axis(image.dpi->x);
    dpi["y"] = dpi_axis(image.dpi->y);
    result["dpi"] = std::move(dpi);
  } else {
    result["dpi"] = nullptr;
  }
  result["colors"] = count_distinct_colors(image.pixels.data(), image.pixels.size() / 4);
  return result;
}

namespace {

std::optional<std::string> string_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> bool_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

template <typename T>
T clamped(std::optional<uint64_t> value, T fallback, uint64_t low, uint64_t high) {
  return value ? T(std::clamp<uint64_t>(*value, low, high)) : fallback;
}

bool path_exists(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;  // a failure to look counts as not existing
}

std::string already_exists_text(const std::string& path) {
  return path + " already exists. Pass overwrite: true to replace it, or another output path.";
}

}  // namespace

std::string pipeline_error_text(const PipelineError& error, uint32_t colors, uint8_t min_quality) {
  switch (error.kind) {
    case PipelineErrorKind::QualityTooLow:
      return "Couldn't reach min_quality " + std::to_string(min_quality) + " with " + std::to_string(colors) +
             " colors: allow more colors or a lower min_quality.";
    case PipelineErrorKind::Superseded:
      return "superseded";
    case PipelineErrorKind::Message:
      break;
  }
  return error.message;
}

std::string save_error_text(const std::string& path, int error_number) {
  return "Couldn't save " + path + ": " + os_error_text(error_number);
}

Result<Json> tool_compress_image(const Json& args) {
  // 1-4: the source path and the three named choices.
  auto path_argument = read_path_argument(args, "path");
  if (!path_argument.ok()) return fail(path_argument.error());
  if (!path_argument.value()) return fail("`path` is required.");
  const std::string source = *path_argument.value();

  Settings settings;
  if (auto text = string_argument(args, "format")) {
    if (*text == "png") settings.format = Format::Png;
    else if (*text == "webp") settings.format = Format::Webp;
    else if (*text == "avif") settings.format = Format::Avif;
    else return fail("Unknown format: " + *text + " (png, webp or avif).");
  }
  if (auto text = string_argument(args, "method")) {
    if (*text == "quantize") settings.method = Method::Quantize;
    else if (*text == "posterize") settings.method = Method::Posterize;
    else if (*text == "blurize" || *text == "blurizer") settings.method = Method::Blurize;
    else if (*text == "lossy") settings.method = Method::Lossy;
    else return fail("Unknown method: " + *text + " (quantize, posterize, blurize or lossy).");
  }
  if (auto text = string_argument(args, "compression")) {
    if (*text == "fast") settings.compression = Compression::Fast;
    else if (*text == "better") settings.compression = Compression::Better;
    else if (*text == "best") settings.compression = Compression::Best;
    else return fail("Unknown compression: " + *text + " (fast, better or best).");
  }

  // 5: decode. Only the size of the file's bytes is needed from here on.
  auto decoded = load_source(source);
  if (!decoded.ok()) return fail(decoded.error());
  DecodedImage& image = decoded.value();
  const uint64_t original_bytes = image.original_bytes.size();
  std::vector<uint8_t>().swap(image.original_bytes);

  // 6: the resize pair, measured on the trimmed box when trimming.
  const bool trim = bool_argument(args, "trim").value_or(false);
  const auto width = read_uint_argument(args, "width");
  const auto height = read_uint_argument(args, "height");
  if (width || height) {
    uint32_t base_width = image.width, base_height = image.height;
    if (trim) {
      TrimRect box = trim_bounds(image.pixels, image.width, image.height);
      base_width = box[2];
      base_height = box[3];
    }
    settings.resize = resize_pair(width, height, base_width, base_height);
  }

  // 7: the remaining options, brought into range.
  settings.colors = clamped<uint32_t>(read_uint_argument(args, "colors"), 256, 2, 256);
  settings.dither = bool_argument(args, "dither").value_or(true);
  if (const Json* level = json_member(args, "dither_level"); level && level->is_number())
    settings.dither_level = float(std::clamp(level->get<double>(), 0.0, 1.0));
  else
    settings.dither_level = 1.0f;
  settings.speed = clamped<int32_t>(read_uint_argument(args, "speed"), 4, 1, 10);
  settings.min_quality = clamped<uint8_t>(read_uint_argument(args, "min_quality"), 0, 0, 100);
  settings.posterize_bits = clamped<uint8_t>(read_uint_argument(args, "posterize_bits"), 0, 0, 4);
  settings.keep_dpi = bool_argument(args, "keep_dpi").value_or(true);
  settings.lossy = bool_argument(args, "webp_lossy").value_or(false);
  settings.quality = clamped<uint8_t>(read_uint_argument(args, "quality"), 80, 0, 100);
  settings.trim = trim;
  settings.levels = std::nullopt;
  settings.tolerance = std::nullopt;

  // 8-9: where to write, and never over an existing file unless asked to.
  const std::string format_name = json_name(settings.format);
  auto output_argument = read_path_argument(args, "output");
  if (!output_argument.ok()) return fail(output_argument.error());
  const std::string output =
      output_argument.value() ? *output_argument.value() : default_output_path(source, format_name);
  const bool overwrite = bool_argument(args, "overwrite").value_or(false);
  if (path_exists(output) && !overwrite) return fail(already_exists_text(output));

  // 10-12: trim, resize, apply the method, encode, add the resolution.
  const std::optional<Dpi> dpi = image.dpi;
  const uint32_t decoded_width = image.width, decoded_height = image.height;
  auto pixels = std::make_shared<const std::vector<uint8_t>>(std::move(image.pixels));
  TransformedImage transformed = transform_image(pixels, decoded_width, decoded_height, settings);
  pixels.reset();
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto encoded = quantize_and_encode(*transformed.pixels, transformed.width, transformed.height, settings, counter, 0);
  transformed.pixels.reset();
  if (!encoded.ok()) return fail(pipeline_error_text(encoded.error(), settings.colors, settings.min_quality));
  std::vector<uint8_t> bytes = std::move(encoded.value().bytes);
  const RenderStats stats = encoded.value().stats;
  if (settings.format == Format::Png && settings.keep_dpi && dpi) bytes = insert_phys(bytes, dpi->x, dpi->y);

  // 13-14: the folder must be there; the write is atomic.
  const fs::path output_path(output);
  if (!output_path.parent_path().empty() && !path_exists(output_path.parent_path().string()))
    return fail("The folder " + output_path.parent_path().string() + " doesn't exist.");
  if (has_nul(output)) {
    return fail("Couldn't save " + output + ": " + kNulInPathText);
  } else if (overwrite) {
    auto written = write_file_atomically(output_path, bytes);
    if (!written.ok()) return fail(save_error_text(output, written.error()));
  } else {
    auto written = write_file_no_replace(output_path, bytes);
    if (!written.ok() && written.error() == EEXIST) return fail(already_exists_text(output));
    if (!written.ok()) return fail(save_error_text(output, written.error()));
  }

  // 15: the report.
  const uint64_t output_bytes = bytes.size();
  const bool larger = output_bytes >= original_bytes;
  Json result = Json::object();
  result["output"] = output;
  result["format"] = format_name;
  result["width"] = stats.width;
  result["height"] = stats.height;
  result["originalBytes"] = original_bytes;
  result["outputBytes"] = output_bytes;
  result["savedPercent"] = saved_percent(original_bytes, output_bytes);
  result["colors"] = stats.colors ? Json(*stats.colors) : Json(nullptr);
  result["quality"] = stats.quality ? Json(*stats.quality) : Json(nullptr);
  result["millis"] = stats.millis;
  result["larger"] = larger;
  result["warning"] = larger ? Json("The result is no smaller than the source (" + std::to_string(output_bytes) +
                                    " vs " + std::to_string(original_bytes) +
                                    " bytes). It was saved anyway; try fewer colors or another method, or keep the "
                                    "original.")
                             : Json(nullptr);
  return result;
}

}  // namespace lumenfold
