// The MCP server's tools, image_info and compress_image: their definitions, their
// arguments and the texts they answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/result.h"

namespace lumenfold {

struct PipelineError;

// The two tool definitions, image_info first.
Json mcp_tool_list();

// A path argument: no path (absent, not a string or empty), a path, or an error
// text. "~/" is expanded with HOME, else USERPROFILE.
Result<std::optional<std::string>> read_path_argument(const Json& args, const char* key);
// A non-negative JSON integer, else nothing.
std::optional<uint64_t> read_uint_argument(const Json& args, const char* key);

// Each returns the tool's result value or its error text. compress_image writes
// its output with the writer's `options` (tests fail the folder's sync there).
Result<Json> tool_image_info(const Json& args);
Result<Json> tool_compress_image(const Json& args, const WriteOptions& writer = {});

// compress_image in two steps, for a caller that makes its answer between them:
// the work, which leaves the file unwritten, then the write, from whose rename on
// nothing is allocated. The report is the call's result once the file is in place.
struct OutputTarget {
  std::string path;
  bool overwrite = false;
};
struct CompressedOutput {
  OutputTarget target;
  std::vector<uint8_t> bytes;
  Json report;
};
Result<CompressedOutput> compress_image_unwritten(const Json& args);
Result<Placed> write_compressed(const CompressedOutput& output, const WriteOptions& writer = {});
// The report's warning that the folder could not be synced after the write.
void add_unsynced_warning(Json& report, const std::string& path, int error_number);

// The default output beside the source: "{stem}-optimized.{format}".
std::string default_output_path(const std::string& source, const std::string& format_name);

// The pair for a resize (the caller handles neither side given). Both given: each
// clamped to 1..32768. One given: the other follows the base's shape, and the pair
// fits in kMaxResizeSide on both sides with that shape kept (each side at least 1).
std::pair<uint32_t, uint32_t> resize_pair(std::optional<uint64_t> width, std::optional<uint64_t> height,
                                          uint32_t base_width, uint32_t base_height);

// The texts the tool answers for a failed encode and a failed write (the warning
// for an output whose folder could not be synced is unsynced_text of common/files.h).
std::string pipeline_error_text(const PipelineError& error, uint32_t colors, uint8_t min_quality);
std::string save_error_text(const std::string& path, int error_number);

// Saving in percent with one decimal.
double saved_percent(uint64_t original_bytes, uint64_t output_bytes);

}  // namespace lumenfold
