// The open document: its render cache and keys, and the image commands that open,
// render, save, compare and count it.
#include "pipeline/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "pipeline/colors.h"
#include "pipeline/encoders.h"
#include "pipeline/formats.h"
#include "pipeline/methods.h"
#include "pipeline/page_errors.h"

namespace lumenfold {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNoImageOpen = "No image open.";

// The desktop's jobs together, with the open document, stay within one job's bound.
uint64_t render_bound() { return job_limit_bytes(JobKind::Render); }

// A reply's statistics JSON and its length in front are at most this long.
constexpr uint64_t kReplyHeadBytes = 256;

SharedBytes share(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Two digits after the point from the value's exact binary form, exact ties to
// the even digit (glibc's printf rounds so; a float is widened to double exactly).
std::string two_decimals(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", double(value));
  return text;
}

std::string method_part(const Settings& s) {
  const uint32_t c = std::clamp<uint32_t>(s.colors, 2, 256);
  std::string amount;
  switch (s.method) {
    case Method::Quantize: amount = std::to_string(c); break;
    case Method::Posterize: amount = fmt::format("L{}", posterize_levels(s)); break;
    case Method::Blurize:
      amount = fmt::format("L{}T{}", posterize_levels(s), blurize_threshold(s));
      break;
    case Method::Lossy: amount = fmt::format("T{}", lossy_tolerance(s)); break;
    case Method::Original: break;  // handled by the caller
  }
  const bool dither = s.dither && s.method != Method::Lossy;
  const float level = dither ? s.dither_level : 0.0f;
  const bool quantize = s.method == Method::Quantize;
  const int32_t speed = quantize ? s.speed : 0;
  const unsigned min_quality = quantize ? std::min<unsigned>(s.min_quality, 100) : 0;
  const unsigned bits = quantize ? std::min<unsigned>(s.posterize_bits, 4) : 0;
  return fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", debug_name(s.method), amount, dither ? "true" : "false",
                     two_decimals(level), speed, min_quality, bits, debug_name(s.compression));
}

}  // namespace

void MemoryAccount::changed() {
  ++changes_;
  changed_.notify_all();
}

void MemoryAccount::set_document(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  document_ = bytes;
  cached_ = 0;  // a new document's cache starts empty
  changed();
}

uint64_t MemoryAccount::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void MemoryAccount::set_cached(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  cached_ = bytes;
  changed();
}

uint64_t MemoryAccount::cached() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

uint64_t MemoryAccount::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

uint64_t MemoryAccount::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool MemoryAccount::fits(uint64_t bytes) const { return document_ + cached_ + jobs_ + bytes <= render_bound(); }

// Cached renders are given up only for a job they let in: one alone beside the
// document, or one that fits once the cache is gone. Emptying the cache for a job
// that waits for other jobs anyway would only lose renders.
bool MemoryAccount::cache_in_the_way(uint64_t bytes) const {
  return cached_ > 0 && !fits(bytes) && (jobs_ == 0 || document_ + jobs_ + bytes <= render_bound());
}

void MemoryAccount::make_room(std::unique_lock<std::mutex>& lock, uint64_t bytes, const ShrinkCache& shrink_cache) {
  // The cache is shrunk under the document's lock, which is never taken while
  // this one is held.
  while (shrink_cache && cache_in_the_way(bytes)) {
    lock.unlock();
    const bool shrunk = shrink_cache();
    lock.lock();
    if (!shrunk) break;
  }
}

std::optional<uint64_t> MemoryAccount::take(std::unique_lock<std::mutex>& lock, uint64_t bytes, Share share,
                                            const ShrinkCache& shrink_cache) {
  make_room(lock, bytes, shrink_cache);
  uint64_t taken = bytes;
  if (!fits(bytes)) {
    if (jobs_ > 0) return std::nullopt;
    if (share == Share::FreePart) {
      const uint64_t held = document_ + cached_;
      taken = held < render_bound() ? std::min(bytes, render_bound() - held) : 0;
    }
  }
  jobs_ += taken;
  return taken;
}

std::optional<uint64_t> MemoryAccount::wait_and_take(uint64_t bytes, Share share, const StillWanted& still_wanted,
                                                     const ShrinkCache& shrink_cache) {
  // Looks again whenever something it depends on changes, and now and then in case
  // what makes the job unwanted changed without a wake. A job that is no longer
  // wanted takes nothing, even the room that its own end (a closed document) left.
  constexpr auto kLookAgain = std::chrono::milliseconds(200);
  std::unique_lock lock(mutex_);
  std::optional<uint64_t> taken = take(lock, bytes, share, shrink_cache);
  if (taken) return taken;
  ++waiting_;
  for (;;) {
    const uint64_t seen = changes_;
    changed_.wait_for(lock, kLookAgain, [&] { return changes_ != seen; });
    lock.unlock();
    const bool wanted = !still_wanted || still_wanted();
    lock.lock();
    if (!wanted) break;
    taken = take(lock, bytes, share, shrink_cache);
    if (taken) break;
  }
  --waiting_;
  return taken;
}

bool MemoryAccount::try_reserve(uint64_t bytes, const ShrinkCache& shrink_cache) {
  std::unique_lock lock(mutex_);
  return take(lock, bytes, Share::Whole, shrink_cache).has_value();
}

bool MemoryAccount::reserve(uint64_t bytes, const StillWanted& still_wanted, const ShrinkCache& shrink_cache) {
  return wait_and_take(bytes, Share::Whole, still_wanted, shrink_cache).has_value();
}

std::optional<uint64_t> MemoryAccount::reserve_beside_document(uint64_t bytes, const StillWanted& still_wanted,
                                                               const ShrinkCache& shrink_cache) {
  return wait_and_take(bytes, Share::FreePart, still_wanted, shrink_cache);
}

void MemoryAccount::give_back(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  jobs_ -= std::min(bytes, jobs_);
  changed();
}

void MemoryAccount::wake() {
  std::lock_guard lock(mutex_);
  changed();
}

namespace {

// Bytes taken from the account, given back when the holder goes (or earlier, in
// part, when they pass to the render cache). An empty one holds nothing.
class Reservation {
 public:
  Reservation() = default;
  Reservation(MemoryAccount& account, uint64_t bytes) : account_(&account), bytes_(bytes) {}
  Reservation(Reservation&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      release();
      account_ = std::exchange(other.account_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Reservation() { release(); }

  bool held() const { return account_ != nullptr; }
  uint64_t bytes() const { return bytes_; }
  void give_back(uint64_t part) {
    part = std::min(part, bytes_);
    if (account_) account_->give_back(part);
    bytes_ -= part;
  }

 private:
  void release() {
    if (account_) account_->give_back(bytes_);
    account_ = nullptr;
    bytes_ = 0;
  }
  MemoryAccount* account_ = nullptr;
  uint64_t bytes_ = 0;
};

// Lets the open document's cache give up its oldest render for a job's room.
MemoryAccount::ShrinkCache cache_shrinker(DocumentState& state) {
  return [&state] {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || !evict_oldest_render(*state.document)) return false;
    state.memory.set_cached(state.document->render_cache_bytes);
    return true;
  };
}

// A job's bytes (see MemoryAccount::reserve), waited for on the calling thread;
// empty when the job stopped being wanted first.
Reservation reserve_job(DocumentState& state, uint64_t bytes, const MemoryAccount::StillWanted& still_wanted) {
  if (!state.memory.reserve(bytes, still_wanted, cache_shrinker(state))) return {};
  return Reservation(state.memory, bytes);
}

// A save is wanted until it is done: nothing supersedes it.
bool always_wanted() { return true; }

// A render's job is wanted while its ticket is the counter's latest.
MemoryAccount::StillWanted render_wanted(const RenderCounter& counter, uint64_t ticket) {
  return [counter, ticket] { return counter->load() == ticket; };
}

// A comparison image or a colour count is wanted while its document is open.
MemoryAccount::StillWanted document_wanted(DocumentState& state, uint64_t doc_id) {
  return [&state, doc_id] {
    std::lock_guard lock(state.document_mutex);
    return state.document && state.document->id == doc_id;
  };
}

// Advances the render counter: every render of the open document, running or
// waiting for room, is superseded.
void supersede_renders(DocumentState& state) {
  state.render_seq->fetch_add(1);
  state.memory.wake();
}

// The copies a reply of `render` makes: the file with a pHYs chunk when one is
// added, and the reply itself (each at most kReplyHeadBytes longer than the file).
uint64_t reply_copy_bytes(const CachedRender& render, bool phys) {
  return (phys ? 2 : 1) * (render.bytes->size() + kReplyHeadBytes);
}

// What an open's load may take: the file (as large as the reader accepts) and the
// decode.
uint64_t load_bytes(const std::string& path) {
  struct stat info{};
  const uint64_t file = ::stat(path.c_str(), &info) == 0 && info.st_size > 0 ? uint64_t(info.st_size) : 0;
  return std::min(file, kMaxImageFileBytes) + kDecodeLimitBytes;
}

// What an open document keeps all along.
uint64_t kept_bytes(const Document& document) { return document.original_bytes->size() + document.pixels->size(); }

// The render jobs' shape on the open document: its file and pixels (`held`) are
// kept elsewhere, and the pixels are viewed.
JobShape document_job(uint64_t held, std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                      const Settings& settings) {
  JobShape shape{held, width, height, false, {}};
  if (settings.trim) shape.trim_box = trim_bounds(pixels, width, height);
  describe_pixels(shape, pixels, settings);
  return shape;
}

// Trims (to the shape's box) and resizes into a buffer of the job's own, or views
// the document's pixels when neither changes anything.
JobPixels transformed_job_pixels(const PixelBuffer& pixels, uint32_t& width, uint32_t& height,
                                 const JobShape& shape, const Settings& settings) {
  if (auto out = transformed_pixels(*pixels, width, height, shape.trim_box, settings))
    return JobPixels::own(std::move(*out));
  return JobPixels::view_of(*pixels);
}

// The settings of the comparison image: the pixels as they are, as a fast PNG.
Settings comparison_settings(const std::optional<Settings>& settings) {
  Settings out = settings.value_or(Settings{});
  out.method = Method::Original;
  out.format = Format::Png;
  out.lossy = false;
  out.compression = Compression::Fast;
  return out;
}

}  // namespace

Result<void> run_inline(const std::function<void()>& job) {
  try {
    job();
    return {};
  } catch (const std::exception& e) {
    return fail(fmt::format("the background job failed: {}", e.what()));
  } catch (...) {
    return fail(std::string("the background job failed"));
  }
}

void insert_cached_render(Document& document, const std::string& key, CachedRender render) {
  const uint64_t size = render.bytes->size();
  auto [it, inserted] = document.render_cache.try_emplace(key);
  if (!inserted) document.render_cache_bytes -= it->second.bytes->size();
  it->second = std::move(render);
  document.render_cache_bytes += size;
  if (!inserted) return;
  document.render_cache_order.push_back(key);
  while (document.render_cache_order.size() > kRenderCacheCapacity) evict_oldest_render(document);
}

bool evict_oldest_render(Document& document) {
  if (document.render_cache_order.empty()) return false;
  auto oldest = document.render_cache.find(document.render_cache_order.front());
  document.render_cache_bytes -= oldest->second.bytes->size();
  document.render_cache.erase(oldest);
  document.render_cache_order.pop_front();
  return true;
}

std::string render_key(const Settings& s) {
  std::string prefix = s.trim ? "trim" : "full";
  if (s.resize) prefix = fmt::format("{}@{}x{}", prefix, s.resize->first, s.resize->second);

  std::string body;
  if (s.format == Format::Avif || (s.format == Format::Webp && s.lossy)) {
    body = fmt::format("{}:lossy:{}:{}", debug_name(s.format), std::min<unsigned>(s.quality, 100),
                       debug_name(s.compression));
  } else if (s.method == Method::Original) {
    body = fmt::format("{}:orig:{}", debug_name(s.format), debug_name(s.compression));
  } else {
    body = fmt::format("{}:{}", debug_name(s.format), method_part(s));
  }
  return fmt::format("{}|{}", prefix, body);
}

std::string display_name(std::string_view path) {
  // The last component after dropping empty and "." components (as a path
  // library normalises them); ".." and a bare root have no name.
  std::string_view last;
  bool leading_dot = false;
  size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "." && first && pos == 0) {
      leading_dot = true;
      last = part;
    } else if (!part.empty() && part != ".") {
      last = part;
      leading_dot = false;
    }
    first = false;
    pos = next + 1;
  }
  if (last.empty() || leading_dot || last == "..") return {};
  return std::string(last);
}

CachedRender attach_phys(const CachedRender& render, const std::optional<Dpi>& dpi, bool wanted) {
  if (!wanted || !dpi) return render;
  CachedRender out;
  out.bytes = share(insert_phys(*render.bytes, dpi->x, dpi->y));
  out.stats = render.stats;
  out.stats.bytes = out.bytes->size();
  return out;
}

std::vector<uint8_t> render_reply_bytes(const RenderStats& stats, const std::vector<uint8_t>& file) {
  const std::string json = render_stats_json(stats);
  const uint32_t n = uint32_t(json.size());
  std::vector<uint8_t> out;
  out.reserve(4 + json.size() + file.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

// ---- open_image ------------------------------------------------------------------------

Document make_document(uint64_t id, DecodedImage image) {
  Document document;
  document.id = id;
  document.format = std::move(image.format);
  document.width = image.width;
  document.height = image.height;
  document.displayable = image.displayable;
  document.dpi = image.dpi;
  document.original_bytes = share(std::move(image.original_bytes));
  document.pixels = share(std::move(image.pixels));
  return document;
}

// Puts `document` in place of the open one (none: closes it) and counts it, both
// under the document's lock, so that whatever the order of opens and closes, the
// account holds the bytes of the document that is open. The old one is dropped
// after the lock.
void replace_document(DocumentState& state, std::optional<Document> document) {
  const uint64_t kept = document ? kept_bytes(*document) : 0;
  std::optional<Document> old;
  {
    std::lock_guard lock(state.document_mutex);
    old = std::exchange(state.document, std::move(document));
    state.memory.set_document(kept);
  }
  if (state.after_swap) state.after_swap();
  old.reset();
}

Result<Json> open_image(DocumentState& state, const std::string& path, const BlockingRunner& runner) {
  const uint64_t ticket = state.open_seq.fetch_add(1) + 1;
  // The open document's renders end first: the load may need their room.
  supersede_renders(state);
  // The open document stays open while the new one loads: the load waits for the
  // room other jobs hold, then takes what is free beside the document (its cached
  // renders leave first), held until the new document is counted in its place.
  const auto room = state.memory.reserve_beside_document(
      load_bytes(path), [&state, ticket] { return state.open_seq.load() == ticket; }, cache_shrinker(state));
  if (!room) return fail(std::string(page_errors::kSuperseded));
  const Reservation load_room(state.memory, *room);

  std::optional<Result<DecodedImage>> loaded;
  auto ran = runner([&] { loaded.emplace(load_image_file(path, LoadBound{JobKind::Render, render_bound() - *room})); });
  if (!ran.ok()) return fail(ran.error());
  if (!loaded || !loaded->ok()) return fail(loaded ? loaded->error() : std::string("the image job ended early"));
  DecodedImage image = std::move(*loaded).value();

  const TrimRect trim = trim_bounds(image.pixels, image.width, image.height);
  const uint64_t id = state.next_doc_id.fetch_add(1) + 1;

  Json reply = Json::object();
  reply["id"] = id;
  reply["path"] = utf8_lossy(path);
  reply["name"] = utf8_lossy(display_name(path));
  reply["width"] = image.width;
  reply["height"] = image.height;
  reply["originalSize"] = image.original_bytes.size();
  reply["hasAlpha"] = image.has_alpha;
  reply["format"] = image.format;
  reply["dpi"] = image.dpi ? Json::array({image.dpi->x, image.dpi->y}) : Json(nullptr);
  reply["trim"] = Json::array({trim[0], trim[1], trim[2], trim[3]});

  replace_document(state, make_document(id, std::move(image)));
  return reply;
}

// ---- render ------------------------------------------------------------------------------

Result<std::vector<uint8_t>> render(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner) {
  const std::string key = render_key(settings);
  const RenderCounter counter = state.render_seq;
  const uint64_t ticket = counter->fetch_add(1) + 1;
  state.memory.wake();  // older renders waiting for room give up
  const bool wanted = settings.keep_dpi && settings.format == Format::Png;

  PixelBuffer pixels;
  uint32_t width = 0, height = 0;
  uint64_t held = 0;
  std::optional<Dpi> dpi;
  std::optional<CachedRender> hit;
  {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || state.document->id != doc_id) return fail(std::string(page_errors::kSuperseded));
    const Document& doc = *state.document;
    dpi = doc.dpi;
    if (auto found = doc.render_cache.find(key); found != doc.render_cache.end()) {
      hit = found->second;
    } else {
      pixels = doc.pixels;
      width = doc.width;
      height = doc.height;
      held = kept_bytes(doc);
    }
  }
  // A hit's copies (the shared, immutable bytes with a pHYs chunk, and the reply)
  // are made without the lock, once they have their room.
  if (hit) {
    const Reservation room = reserve_job(state, reply_copy_bytes(*hit, wanted && dpi), render_wanted(counter, ticket));
    if (!room.held()) return fail(std::string(page_errors::kSuperseded));
    const CachedRender reply = attach_phys(*hit, dpi, wanted);
    return render_reply_bytes(reply.stats, *reply.bytes);
  }
  const JobShape shape = document_job(held, *pixels, width, height, settings);
  if (auto refusal = job_refusal(shape, settings)) return fail(*refusal);

  // The job's room also covers its file and the reply's copies of it, and is held
  // until the reply is made; the file's part passes to the cache with the file.
  Reservation reserved = reserve_job(state, job_peak_bytes(shape, settings), render_wanted(counter, ticket));
  if (!reserved.held()) return fail(std::string(page_errors::kSuperseded));
  std::optional<Result<EncodedImage, PipelineError>> encoded;
  auto ran = runner([&] {
    JobPixels job = transformed_job_pixels(pixels, width, height, shape, settings);
    encoded.emplace(quantize_and_encode(std::move(job), width, height, settings, counter, ticket, reserved.bytes()));
    pixels.reset();
  });
  if (!ran.ok()) return fail(ran.error());
  if (!encoded) return fail(std::string("the render job ended early"));
  if (!encoded->ok()) return fail(pipeline_error_text(encoded->error()));

  EncodedImage result = std::move(*encoded).value();
  CachedRender fresh{share(std::move(result.bytes)), result.stats};
  CachedRender reply;
  {
    std::lock_guard lock(state.document_mutex);
    if (state.document && state.document->id == doc_id) {
      insert_cached_render(*state.document, key, fresh);
      state.memory.set_cached(state.document->render_cache_bytes);
      reserved.give_back(fresh.bytes->size());
    }
    reply = attach_phys(fresh, dpi, wanted);
  }
  return render_reply_bytes(reply.stats, *reply.bytes);
}

// ---- save_image --------------------------------------------------------------------------

Result<Json> save_image(DocumentState& state, uint64_t doc_id, const Settings& settings, const std::string& path,
                        bool /*image_optim: no outside optimizer on this platform*/,
                        const BlockingRunner& runner, const WriteOptions& writer) {
  const std::string key = render_key(settings);
  SharedBytes bytes;
  PixelBuffer pixels;
  uint32_t width = 0, height = 0;
  uint64_t held = 0;
  std::optional<Dpi> dpi;
  {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || state.document->id != doc_id) return fail(std::string(kNoImageOpen));
    const Document& doc = *state.document;
    dpi = doc.dpi;
    if (auto hit = doc.render_cache.find(key); hit != doc.render_cache.end()) {
      bytes = hit->second.bytes;
    } else {
      pixels = doc.pixels;
      width = doc.width;
      height = doc.height;
      held = kept_bytes(doc);
    }
  }

  const bool phys = settings.keep_dpi && settings.format == Format::Png && dpi;
  // Held until the file is written: the job's room covers its file and the copy
  // with a pHYs chunk; a cached file's copy takes room of its own. A save waits for
  // its room however long that takes: nothing supersedes it.
  Reservation reserved;
  if (!bytes) {
    const JobShape shape = document_job(held, *pixels, width, height, settings);
    if (auto refusal = job_refusal(shape, settings)) return fail(*refusal);
    reserved = reserve_job(state, job_peak_bytes(shape, settings), always_wanted);
    std::optional<Result<EncodedImage, PipelineError>> encoded;
    auto ran = runner([&] {
      JobPixels job = transformed_job_pixels(pixels, width, height, shape, settings);
      // A counter of its own that nothing else advances: a save is never superseded.
      auto own_counter = std::make_shared<std::atomic<uint64_t>>(0);
      encoded.emplace(quantize_and_encode(std::move(job), width, height, settings, own_counter, 0, reserved.bytes()));
      pixels.reset();
    });
    if (!ran.ok()) return fail(ran.error());
    if (!encoded) return fail(std::string("the save job ended early"));
    if (!encoded->ok()) return fail(pipeline_error_text(encoded->error()));
    bytes = share(std::move(encoded->value().bytes));
  } else if (phys) {
    reserved = reserve_job(state, bytes->size() + kReplyHeadBytes, always_wanted);
  }

  if (phys) bytes = share(insert_phys(*bytes, dpi->x, dpi->y));

  auto written = write_file_atomically(path, *bytes, writer);
  if (!written.ok())
    return fail(fmt::format("Couldn't save {}: {}", utf8_lossy(path), os_error_text(written.error())));

  Json reply = Json::object();
  reply["path"] = utf8_lossy(path);
  reply["bytes"] = bytes->size();
  reply["imageOptimLaunched"] = false;
  // The file is in place; a folder that couldn't be synced is told, not hidden.
  if (written->unsynced) reply["warning"] = unsynced_text(utf8_lossy(path), written->unsynced);
  return reply;
}

// ---- original_image and count_colors -----------------------------------------------------

Result<std::vector<uint8_t>> original_image(DocumentState& state, uint64_t doc_id, const std::optional<Settings>& settings,
                                            const BlockingRunner& runner) {
  SharedBytes original;
  PixelBuffer pixels;
  bool displayable = false;
  uint32_t width = 0, height = 0;
  uint64_t held = 0;
  {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || state.document->id != doc_id) return fail(std::string(kNoImageOpen));
    const Document& doc = *state.document;
    original = doc.original_bytes;
    pixels = doc.pixels;
    displayable = doc.displayable;
    width = doc.width;
    height = doc.height;
    held = kept_bytes(doc);
  }

  // The file's own bytes go as a copy with room of its own; a file too large to be
  // copied beside the document goes as its pixels, like a file the page cannot show.
  const bool reshaped = settings && (settings->trim || settings->resize);
  if (displayable && !reshaped && held + original->size() <= render_bound()) {
    const Reservation room = reserve_job(state, original->size(), document_wanted(state, doc_id));
    if (!room.held()) return fail(std::string(kNoImageOpen));
    return std::vector<uint8_t>(*original);
  }
  original.reset();
  const Settings comparison = comparison_settings(settings);
  const JobShape shape = document_job(held, *pixels, width, height, comparison);
  if (auto refusal = job_refusal(shape, comparison)) return fail(*refusal);

  const Reservation reserved = reserve_job(state, job_peak_bytes(shape, comparison), document_wanted(state, doc_id));
  if (!reserved.held()) return fail(std::string(kNoImageOpen));
  std::optional<Result<std::vector<uint8_t>>> encoded;
  auto ran = runner([&] {
    JobPixels job = transformed_job_pixels(pixels, width, height, shape, comparison);
    encoded.emplace(encode_png(width, height, job.take(), Compression::Fast, reserved.bytes()));
    pixels.reset();
  });
  if (!ran.ok()) return fail(ran.error());
  if (!encoded) return fail(std::string("the image job ended early"));
  return std::move(*encoded);
}

Result<uint64_t> count_colors(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner) {
  PixelBuffer pixels;
  {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || state.document->id != doc_id) return fail(std::string(page_errors::kSuperseded));
    pixels = state.document->pixels;
  }
  const uint64_t keys = color_count_keys(pixels->size(), job_room(JobKind::Render, state.memory.document()));
  const Reservation reserved = reserve_job(state, keys * sizeof(uint32_t) + kMiB, document_wanted(state, doc_id));
  if (!reserved.held()) return fail(std::string(page_errors::kSuperseded));
  uint64_t count = 0;
  auto ran = runner([&] { count = count_distinct_colors(pixels->data(), pixels->size() / 4, keys); });
  if (!ran.ok()) return fail(ran.error());
  return count;
}

void close_image(DocumentState& state) {
  state.open_seq.fetch_add(1);
  supersede_renders(state);
  replace_document(state, std::nullopt);
}

}  // namespace lumenfold
