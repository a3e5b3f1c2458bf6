// The one open document with its render cache, and the bodies of the image commands
// (open_image, render, save_image, original_image, count_colors, close_image). A body
// may wait for memory that other jobs hold, on its caller's thread; the shell runs
// the bodies on its pools for commands that wait (capped, the commands beyond in
// their queues; a save in a lane apart from what the window waits on), and hands
// each a runner that runs the heavy work and waits for it.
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

#include "common/files.h"
#include "common/result.h"
#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "pipeline/memory_account.h"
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

// A document's file and pixels, and their room in the memory account once the
// document is no longer the open one (the account counts the open one's as its
// document): they stay counted while a job still views them. The room is declared
// first so that it goes back only after the bytes are freed.
struct KeptBytes {
  Reservation room;
  std::vector<uint8_t> file;
  std::vector<uint8_t> pixels;
};

struct Document {
  uint64_t id = 0;
  std::string format;
  uint32_t width = 0;
  uint32_t height = 0;
  bool displayable = false;
  std::optional<Dpi> dpi;
  // Views of one holder, which keeps the file and the pixels counted in the memory
  // account until the last job that views them lets go, after the document is closed.
  SharedBytes original_bytes;
  PixelBuffer pixels;
  std::shared_ptr<KeptBytes> kept;
  bool has_alpha = false;
  // What the jobs learn of the pixels, which never change: the box trimming keeps
  // and whether every pixel is opaque, found with the document; the distinct
  // colors, counted once by the first job that needs them.
  TrimRect trim{};
  bool opaque = false;
  std::optional<uint64_t> colors;
  bool counting_colors = false;  // a job is counting them now
  std::unordered_map<std::string, CachedRender> render_cache;
  std::deque<std::string> render_cache_order;  // first insertion order, oldest in front
  uint64_t render_cache_bytes = 0;             // the encoded files the cache holds
};

// The document of a decoded image, its buffers shared, its trim box and opacity
// found; the render cache starts empty.
Document make_document(uint64_t id, DecodedImage image);

// Inserts or replaces an entry. A new key goes to the back of the order and the
// oldest entries leave while more than kRenderCacheCapacity remain; replacing an
// existing key keeps its place. `render_cache_bytes` follows.
void insert_cached_render(Document& document, const std::string& key, CachedRender render);

// Drops the oldest entry of the cache; false when it is empty.
bool evict_oldest_render(Document& document);

// The open document with its numbering and the render counter: the part of the
// desktop application's state that the image commands work on.
struct DocumentState {
  // The bounds its jobs keep within: this process's, measured as its jobs come (tests
  // set others).
  DocumentState() = default;
  explicit DocumentState(JobLimits limits, MemoryAccount::MeasureLimits measure = {})
      : memory(std::move(limits), std::move(measure)) {}
  MemoryAccount memory;
  // Advanced by every render, open_image and close_image; render jobs hold it too.
  RenderCounter render_seq = std::make_shared<std::atomic<uint64_t>>(0);
  // Advanced by every open_image and close_image: an open is wanted while it is the
  // latest, and one that ends after a newer open or a close has come is dropped.
  std::atomic<uint64_t> open_seq{0};
  std::mutex document_mutex;
  std::optional<Document> document;
  std::atomic<uint64_t> next_doc_id{0};
  // Tests only: called once an open or a close has put its document in place (and
  // counted it), before the old one is dropped, where a test holds it still to let
  // another open run meanwhile.
  std::function<void()> after_swap;
};

// Runs the blocking work of a command's job and waits for it (the desktop runs it on
// the command's own thread). The error is the description of a job that couldn't be
// run; what the work lets out passes through to the job's edge. A job never waits
// for memory there: its command has waited for its room before handing it over.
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

// An open's or a render's turn among the ones of its kind: the latest turn taken is
// the one wanted, and every older one ends "superseded". A command that waits for a
// thread of its own takes its turn as it arrives, in the order it was asked; a body
// called without one takes it as it starts. Taking an open's turn ends the open
// document's renders too.
uint64_t take_open_turn(DocumentState& state);
uint64_t take_render_turn(DocumentState& state);


// Decodes the file and makes it the open document; the reply is the OpenedImage.
// The open document's renders end before the load. An open answers
// page_errors::kSuperseded, and leaves the open document as it is, once a newer open
// or a close has come, while it waits for room or when it ends.
Result<nlohmann::ordered_json> open_image(DocumentState& state, const std::string& path,
                                          const BlockingRunner& runner, std::optional<uint64_t> turn = {});

// The preview of the open document; the reply is the raw RenderReply bytes. Errors:
// page_errors::kSuperseded, page_errors::kQualityTooLow or the encoder's message.
// The reply's room goes to `reply_room` (when given), which the caller holds until
// the page has the reply.
Result<std::vector<uint8_t>> render(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner, std::optional<uint64_t> turn = {},
                                    Reservation* reply_room = nullptr);

// A save made up to its write: the file's bytes with the room that covers them
// (declared first, so that it goes back after them), where they go, and the
// SaveResult that answers it once they are in place. Its answer is made from
// `reply` before the write, so that nothing that runs after the rename can fail.
struct SaveOutput {
  Reservation room;
  SharedBytes bytes;
  std::string path;
  nlohmann::ordered_json reply;
};

// The picture a save is asked for, taken as the save is asked: a save that waits
// behind others still saves that picture after another one has been opened (its
// pixels stay counted in the memory account while it is held). The open document's,
// when it is the one of `doc_id`; else none.
struct SaveSubject;
std::shared_ptr<const SaveSubject> save_subject(DocumentState& state, uint64_t doc_id);

// Encodes (or takes from the cache) what a render with these settings shows, and
// makes its reply; writes nothing. The document of `doc_id`, or once it has been
// replaced, `subject` (taken when the save was asked), is what is saved.
Result<SaveOutput> save_image_unwritten(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                        const std::string& path, bool image_optim, const BlockingRunner& runner,
                                        const SaveSubject* subject = nullptr);
// Puts the save's file in place: "Couldn't save {path}: {os error}" when it is not.
Result<Placed> write_save(const SaveOutput& output, const WriteOptions& writer = {});
// The reply with a `warning` after its keys when the file is in place but its folder
// couldn't be synced (unsynced_text); none when it was synced, or when there is no
// memory for the words (the reply made before the write stands).
std::optional<nlohmann::ordered_json> warned_reply(const SaveOutput& output, const Placed& placed) noexcept;

// The three in turn: the SaveResult, answered as a save whose answer is made first.
Result<nlohmann::ordered_json> save_image(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                          const std::string& path, bool image_optim,
                                          const BlockingRunner& runner, const WriteOptions& writer = {});

// The comparison image: the file's own bytes when the page can show them and
// nothing is trimmed or resized, else a fast PNG of the (trimmed, resized) pixels.
// Its room goes to `reply_room` as a render's does.
Result<std::vector<uint8_t>> original_image(DocumentState& state, uint64_t doc_id,
                                            const std::optional<Settings>& settings, const BlockingRunner& runner,
                                            Reservation* reply_room = nullptr);

// The document's distinct colors: counted once, by the first job that needs them,
// with room of its own; the other jobs wait for that count. page_errors::kSuperseded
// once the document has gone.
Result<uint64_t> count_colors(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner);

void close_image(DocumentState& state);

}  // namespace lumenfold
