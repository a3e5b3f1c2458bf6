// The one open document with its render cache, and the bodies of the image commands
// (open_image, render, save_image, original_image, count_colors, close_image). A body
// may wait for memory that other jobs hold, on its caller's thread; the shell runs
// the bodies on threads of their own for that, and hands each a runner that moves
// the heavy work onto its pool for blocking jobs and waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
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

#include "common/files.h"
#include "common/result.h"
#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "pipeline/quant.h"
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
  uint64_t render_cache_bytes = 0;             // the encoded files the cache holds
};

// The document of a decoded image, its buffers shared; the render cache starts empty.
Document make_document(uint64_t id, DecodedImage image);

// Inserts or replaces an entry. A new key goes to the back of the order and the
// oldest entries leave while more than kRenderCacheCapacity remain; replacing an
// existing key keeps its place. `render_cache_bytes` follows.
void insert_cached_render(Document& document, const std::string& key, CachedRender render);

// Drops the oldest entry of the cache; false when it is empty.
bool evict_oldest_render(Document& document);

// The desktop's share of the job bound (job_limits): the open document's
// file and pixels stay counted while it is open, its render cache as it grows, and
// each job on it (an open's load, a render, a save, a comparison image, a colour
// count, a reply's copy) reserves what it needs before it starts. The cache takes
// only room that jobs leave, and gives its oldest renders up when that lets a job
// in. A job that cannot fit beside the document is refused by its command; one
// that cannot fit beside the other jobs waits for them, on its caller's thread,
// until they give room back or it is no longer wanted.
class MemoryAccount {
 public:
  // Lets go of cached renders, the oldest first; false once none is left.
  using ShrinkCache = std::function<bool()>;
  // Whether a waiting job is still wanted; asked without the account's lock.
  using StillWanted = std::function<bool()>;

  // What the open document keeps (its file and its pixels), replacing the last.
  void set_document(uint64_t bytes);
  uint64_t document() const;
  // What the open document's render cache holds.
  void set_cached(uint64_t bytes);
  uint64_t cached() const;
  uint64_t jobs() const;
  // The callers waiting for room now.
  uint64_t waiting() const;

  // Takes `bytes` for a job when they fit beside the document, the cache and the
  // other jobs, calling `shrink_cache` while the cache alone stands in the way; a
  // job alone beside the document always goes ahead (its command has checked that
  // it fits there). Never waits.
  bool try_reserve(uint64_t bytes, const ShrinkCache& shrink_cache);
  // The same, waiting while other jobs hold too much; gives up and answers false
  // once `still_wanted` answers false.
  bool reserve(uint64_t bytes, const StillWanted& still_wanted, const ShrinkCache& shrink_cache);
  // An open's load, which replaces the document's count once it is in: waits while
  // other jobs hold part of the `bytes` it wants, then takes them, or once no other
  // job holds any room, what is free of them beside the document. None once
  // `still_wanted` answers false.
  std::optional<uint64_t> reserve_beside_document(uint64_t bytes, const StillWanted& still_wanted,
                                                  const ShrinkCache& shrink_cache);
  void give_back(uint64_t bytes);
  // Has every waiting job ask again whether it is still wanted.
  void wake();

 private:
  enum class Share : uint8_t { Whole, FreePart };
  bool fits(uint64_t bytes) const;
  bool cache_in_the_way(uint64_t bytes) const;
  // Calls `shrink_cache` without the lock while the cache alone is in the way of `bytes`.
  void make_room(std::unique_lock<std::mutex>& lock, uint64_t bytes, const ShrinkCache& shrink_cache);
  // What a job takes now, or none when it has to wait.
  std::optional<uint64_t> take(std::unique_lock<std::mutex>& lock, uint64_t bytes, Share share,
                               const ShrinkCache& shrink_cache);
  std::optional<uint64_t> wait_and_take(uint64_t bytes, Share share, const StillWanted& still_wanted,
                                        const ShrinkCache& shrink_cache);
  void changed();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // advanced by everything a waiting job looks at
  uint64_t document_ = 0;
  uint64_t cached_ = 0;
  uint64_t jobs_ = 0;
  uint64_t waiting_ = 0;
};

// The open document with its numbering and the render counter: the part of the
// desktop application's state that the image commands work on.
struct DocumentState {
  MemoryAccount memory;
  // Advanced by every render, open_image and close_image; render jobs hold it too.
  RenderCounter render_seq = std::make_shared<std::atomic<uint64_t>>(0);
  // Advanced by every open_image and close_image: an open still waiting for room
  // once a newer one has come is no longer wanted.
  std::atomic<uint64_t> open_seq{0};
  std::mutex document_mutex;
  std::optional<Document> document;
  std::atomic<uint64_t> next_doc_id{0};
  // Tests only: called once an open or a close has put its document in place (and
  // counted it), before the old one is dropped, where a test holds it still to let
  // another open run meanwhile.
  std::function<void()> after_swap;
};

// Runs a job on the pool for blocking jobs and waits for it. The error is the
// description of a job that failed instead of finishing. A job never waits for
// memory there: its command has waited for its room before handing it over.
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

// ---- Command bodies ------------------------------------------------------------------

// Decodes the file and makes it the open document; the reply is the OpenedImage.
// The open document's renders end before the load; a load that waits for room
// answers page_errors::kSuperseded once a newer open or a close has come.
Result<nlohmann::ordered_json> open_image(DocumentState& state, const std::string& path,
                                          const BlockingRunner& runner);

// The preview of the open document; the reply is the raw RenderReply bytes. Errors:
// page_errors::kSuperseded, page_errors::kQualityTooLow or the encoder's message.
Result<std::vector<uint8_t>> render(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner);

// Writes what a render with these settings shows; the reply is the SaveResult, with
// a `warning` after its keys when the file is in place but its folder couldn't be
// synced (unsynced_text).
Result<nlohmann::ordered_json> save_image(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                          const std::string& path, bool image_optim,
                                          const BlockingRunner& runner, const WriteOptions& writer = {});

// The comparison image: the file's own bytes when the page can show them and
// nothing is trimmed or resized, else a fast PNG of the (trimmed, resized) pixels.
Result<std::vector<uint8_t>> original_image(DocumentState& state, uint64_t doc_id,
                                            const std::optional<Settings>& settings,
                                            const BlockingRunner& runner);

Result<uint64_t> count_colors(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner);

void close_image(DocumentState& state);

}  // namespace lumenfold
