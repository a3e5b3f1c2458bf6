// The desktop application's state and its one open document: the render cache and
// the bodies of the image commands (open_image, render, save_image, original_image,
// count_colors, close_image). Headless: the shell hands each body a runner that
// moves the heavy work onto its pool for blocking jobs and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "pipeline/quant.h"
#include "common/result.h"
#include "pipeline/transform.h"

namespace lumenfold {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One finished render: the file exactly as quantize_and_encode returned it (never
// with a pHYs chunk) and its statistics.
struct CachedRender {
  SharedBytes bytes;
  RenderStats stats;
};

inline constexpr size_t kRenderCacheCapacity = 48;

struct Document {
  uint64_t id = 0;
  std::string format;
  uint32_t width = 0;
  uint32_t height = 0;
  bool displayable = false;
  std::optional<Dpi> dpi;
  SharedBytes original_bytes;
  PixelBuffer pixels;
  std::unordered_map<std::string, CachedRender> render_cache;
  std::deque<std::string> render_cache_order;  // first insertion order, oldest in front
};

// The document of a decoded image, its buffers shared; the render cache starts empty.
Document make_document(uint64_t id, DecodedImage image);

// Inserts or replaces an entry. A new key goes to the back of the order and the
// oldest entries leave while more than kRenderCacheCapacity remain; replacing an
// existing key keeps its place.
void insert_cached_render(Document& document, const std::string& key, CachedRender render);

struct AppState {
  // Advanced by every render, open_image and close_image; render jobs hold it too.
  RenderCounter render_seq = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex document_mutex;
  std::optional<Document> document;
  std::atomic<uint64_t> next_doc_id{0};
  std::mutex pending_open_mutex;
  std::optional<std::string> pending_open;  // the path's bytes as the system gave them
  std::atomic<bool> update_ready{false};
};

// Runs a job on the pool for blocking jobs and waits for it. The error is the
// description of a job that failed instead of finishing.
using BlockingRunner = std::function<Result<void>(const std::function<void()>& job)>;

// Runs the job on the calling thread (tests, and callers already off the UI thread).
Result<void> run_inline(const std::function<void()>& job);

// The cache key of a render: only the settings the chosen output uses, normalized
// as the encoder uses them. keepDpi is not part of it.
std::string render_key(const Settings& settings);

// The page's name for a path: its last component when that is a plain name.
std::string display_name(std::string_view path);

// Adds the pHYs chunk for a reply when wanted and a DPI is known; `stats.bytes`
// follows the new length.
CachedRender attach_phys(const CachedRender& render, const std::optional<Dpi>& dpi, bool wanted);

// 32-bit little-endian length of the statistics JSON, the JSON, then the file.
std::vector<uint8_t> render_reply_bytes(const RenderStats& stats, const std::vector<uint8_t>& file);

// The number of distinct colours; every fully transparent pixel counts as one colour.
uint64_t count_distinct_colors(const std::vector<uint8_t>& rgba);

// ---- Command bodies ------------------------------------------------------------------

// Decodes the file and makes it the open document; the reply is the OpenedImage.
Result<nlohmann::ordered_json> open_image(AppState& state, const std::string& path,
                                          const BlockingRunner& runner);

// The preview of the open document; the reply is the raw RenderReply bytes. Errors:
// "superseded", "quality-too-low" or the encoder's message.
Result<std::vector<uint8_t>> render(AppState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner);

// Writes what a render with these settings shows; the reply is the SaveResult.
Result<nlohmann::ordered_json> save_image(AppState& state, uint64_t doc_id, const Settings& settings,
                                          const std::string& path, bool image_optim,
                                          const BlockingRunner& runner);

// The comparison image: the file's own bytes when the page can show them and
// nothing is trimmed or resized, else a fast PNG of the (trimmed, resized) pixels.
Result<std::vector<uint8_t>> original_image(AppState& state, uint64_t doc_id,
                                            const std::optional<Settings>& settings,
                                            const BlockingRunner& runner);

Result<uint64_t> count_colors(AppState& state, uint64_t doc_id, const BlockingRunner& runner);

void close_image(AppState& state);

// The file to open at start-up: the first argument that is empty or does not begin
// with "-", when it names a regular file (links followed); later arguments are
// never looked at.
std::optional<std::string> find_startup_file(const std::vector<std::string>& arguments);

// Stores the file named on the command line (byte for byte).
void store_pending_open(AppState& state, std::string path);
// The stored path once (invalid UTF-8 replaced), then null.
nlohmann::ordered_json take_pending_open(AppState& state);

}  // namespace lumenfold
