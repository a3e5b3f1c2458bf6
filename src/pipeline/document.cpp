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
#include "common/job_failure.h"
#include "common/utf8.h"
#include "pipeline/colors.h"
#include "pipeline/encoders.h"
#include "pipeline/formats.h"
#include "pipeline/methods.h"
#include "pipeline/job_memory.h"
#include "pipeline/page_errors.h"

namespace lumenfold {

namespace {

// Runs `work` through the runner; what it lets out is the job's error in the job's
// own words, whichever pool ran it.
Result<void> run_job(const BlockingRunner& runner, std::string_view doing, const std::function<void()>& work) {
  std::optional<std::string> thrown;
  auto ran = runner([&] {
    try {
      work();
    } catch (...) {
      thrown = job_exception_text(doing, std::current_exception());
    }
  });
  if (thrown) return fail(std::move(*thrown));
  return ran;
}

}  // namespace

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNoImageOpen = "No image open.";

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


// Lets the open document's cache give up its oldest render for a job's room.
MemoryAccount::ShrinkCache cache_shrinker(DocumentState& state) {
  return [&state] {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || !evict_oldest_render(*state.document)) return false;
    state.memory.set_cached(state.document->render_cache_bytes);
    return true;
  };
}

// A job's bytes (see MemoryAccount::reserve), with the AVIF encoder when it encodes
// AVIF, waited for on the calling thread; empty when the job stopped being wanted
// first.
Reservation reserve_job(DocumentState& state, const JobCharge& charge, const MemoryAccount::StillWanted& still_wanted,
                        bool with_encoder = false) {
  if (!state.memory.reserve(charge, still_wanted, cache_shrinker(state), with_encoder)) return {};
  return Reservation(state.memory, charge, with_encoder);
}

Reservation reserve_job(DocumentState& state, uint64_t bytes, const MemoryAccount::StillWanted& still_wanted) {
  return reserve_job(state, JobCharge{bytes}, still_wanted);
}

bool encodes_avif(const Settings& settings) { return settings.format == Format::Avif; }

// A save is wanted until it is done: nothing supersedes it.
bool always_wanted() { return true; }

// A render's job is wanted while its ticket is the counter's latest.
MemoryAccount::StillWanted render_wanted(const RenderCounter& counter, uint64_t ticket) {
  return [counter, ticket] { return counter->load() == ticket; };
}

// The open document, when it is still the one of `doc_id`.
Document* document_of(DocumentState& state, uint64_t doc_id) {
  return state.document && state.document->id == doc_id ? &*state.document : nullptr;
}

// A comparison image or a colour count is wanted while its document is open.
MemoryAccount::StillWanted document_wanted(DocumentState& state, uint64_t doc_id) {
  return [&state, doc_id] {
    std::lock_guard lock(state.document_mutex);
    return document_of(state, doc_id) != nullptr;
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

// Loading takes at most the open's room.
LoadBound load_bound(JobLimits limits, uint64_t room) {
  const uint64_t bound = limits.render_bytes;
  return {JobKind::Render, bound - std::min(room, bound), std::move(limits)};
}

// What an open document keeps all along.
uint64_t kept_bytes(const Document& document) { return document.original_bytes->size() + document.pixels->size(); }

// What a job takes of the open document under its lock: the shared pixels and what
// is known of them.
struct DocumentView {
  uint64_t id = 0;
  PixelBuffer pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t held = 0;  // what the document keeps all along
  TrimRect trim{};
  bool opaque = false;
  std::optional<uint64_t> colors;
};

DocumentView view_of(const Document& doc) {
  return {doc.id, doc.pixels, doc.width, doc.height, kept_bytes(doc), doc.trim, doc.opaque, doc.colors};
}

// Ends a colour count that a job took on for its document: the next job that needs
// the colors may count them, and the jobs waiting for this count look again.
class ColorCountTaken {
 public:
  ColorCountTaken(DocumentState& state, uint64_t doc_id) : state_(state), doc_id_(doc_id) {}
  ~ColorCountTaken() {
    {
      std::lock_guard lock(state_.document_mutex);
      if (Document* doc = document_of(state_, doc_id_)) doc->counting_colors = false;
    }
    state_.memory.wake();
  }
  ColorCountTaken(const ColorCountTaken&) = delete;
  ColorCountTaken& operator=(const ColorCountTaken&) = delete;

 private:
  DocumentState& state_;
  uint64_t doc_id_;
};

// The document's distinct colors, counted once for all its jobs (its pixels never
// change): the first job that needs them counts them with room of its own, and the
// others wait for that count; the job of a document that has gone counts for itself.
// Fails as superseded once the job is no longer wanted while it waits.
Result<uint64_t> document_colors(DocumentState& state, const DocumentView& view,
                                  const MemoryAccount::StillWanted& still_wanted, const BlockingRunner& runner) {
  if (view.colors) return *view.colors;
  std::optional<uint64_t> counted;
  bool counts_for_document = false;
  auto counted_or_ours = [&] {
    std::lock_guard lock(state.document_mutex);
    Document* doc = document_of(state, view.id);
    if (doc && doc->colors) counted = doc->colors;
    else if (doc && doc->counting_colors) return false;  // another job is counting them
    else if (doc) counts_for_document = doc->counting_colors = true;
    return true;
  };
  if (!state.memory.wait_until(counted_or_ours, still_wanted)) return fail(std::string(page_errors::kSuperseded));
  if (counted) return *counted;

  std::optional<ColorCountTaken> taken;
  if (counts_for_document) taken.emplace(state, view.id);
  const uint64_t bound = state.memory.bound(), document = state.memory.document();
  const uint64_t keys = color_count_keys(view.pixels->size(), bound > document ? bound - document : 0);
  const Reservation reserved = reserve_job(state, keys * sizeof(uint32_t) + kMiB, still_wanted);
  if (!reserved.held()) return fail(std::string(page_errors::kSuperseded));
  uint64_t count = 0;
  auto ran = run_job(runner, kCountingColors,
                     [&] { count = count_distinct_colors(view.pixels->data(), view.pixels->size() / 4, keys); });
  if (!ran.ok()) return fail(ran.error());
  std::lock_guard lock(state.document_mutex);
  if (Document* doc = document_of(state, view.id)) doc->colors = count;
  return count;
}

// The shape of a job on the open document: its file and pixels (`held`) are kept
// elsewhere, and the pixels are viewed; their colors are counted where they would
// tell. Fails as superseded once the job is no longer wanted while it waits for them.
Result<JobShape> document_job(DocumentState& state, const DocumentView& view, const Settings& settings,
                              const MemoryAccount::StillWanted& still_wanted, const BlockingRunner& runner) {
  const TrimRect trim = settings.trim ? view.trim : TrimRect{};
  JobShape shape{view.held, view.width, view.height, false, trim, view.opaque, std::nullopt};
  if (!colors_would_tell(shape, settings, state.memory.limits())) return shape;
  auto colors = document_colors(state, view, still_wanted, runner);
  if (!colors.ok()) return fail(colors.error());
  shape.colors = colors.value();
  return shape;
}

// A job's shape with the pool's workers it runs with, and what it reserves; or its
// refusal, against the limits as they are now.
struct PlannedJob {
  JobShape shape;
  JobCharge charge;
};

Result<PlannedJob> plan_job(DocumentState& state, JobShape shape, const Settings& settings) {
  const JobLimits limits = state.memory.limits();
  shape.pool_workers = job_pool_workers(shape, settings, limits);
  if (auto refusal = job_refusal(shape, settings, limits)) return fail(*refusal);
  return PlannedJob{shape, job_charge(shape, settings, limits)};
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
  document.has_alpha = image.has_alpha;
  document.trim = trim_bounds(image.pixels, image.width, image.height);
  document.opaque = all_opaque(image.pixels);
  document.kept = std::make_shared<KeptBytes>();
  document.kept->file = std::move(image.original_bytes);
  document.kept->pixels = std::move(image.pixels);
  document.original_bytes = SharedBytes(document.kept, &document.kept->file);
  document.pixels = PixelBuffer(document.kept, &document.kept->pixels);
  return document;
}

// Puts `document` in place of the open one (none: closes it) and counts it, both
// under the document's lock, so that whatever the order of opens and closes, the
// account holds the bytes of the document that is open. An open's document goes in
// only while its ticket is the latest open's, and takes the next number then;
// otherwise it is dropped and none is answered. The old one is dropped after the
// lock.
std::optional<uint64_t> replace_document(DocumentState& state, std::optional<Document> document,
                                         std::optional<uint64_t> open_ticket = std::nullopt) {
  const uint64_t kept = document ? kept_bytes(*document) : 0;
  std::optional<Document> old;
  uint64_t id = 0;
  {
    std::lock_guard lock(state.document_mutex);
    if (open_ticket && state.open_seq.load() != *open_ticket) return std::nullopt;
    if (document) document->id = id = state.next_doc_id.fetch_add(1) + 1;
    // The document that leaves stays counted as long as a job views its bytes.
    if (state.document && state.document->kept) {
      const uint64_t leaving = kept_bytes(*state.document);
      state.memory.hold(leaving);
      state.document->kept->room = Reservation(state.memory, leaving);
    }
    old = std::exchange(state.document, std::move(document));
    state.memory.set_document(kept);
  }
  if (state.after_swap) state.after_swap();
  old.reset();
  return id;
}

namespace {

Result<Json> open_image_body(DocumentState& state, const std::string& path, const BlockingRunner& runner,
                             uint64_t ticket) {
  auto latest = [&state, ticket] { return state.open_seq.load() == ticket; };
  // The open document stays open while the new one loads: the load waits for the
  // room other jobs hold, then takes what is free beside the document (its cached
  // renders leave first), held until the new document is counted in its place.
  const auto room = state.memory.reserve_beside_document(load_bytes(path), latest, cache_shrinker(state));
  if (!room) return fail(std::string(page_errors::kSuperseded));
  const Reservation load_room(state.memory, *room);

  std::optional<Result<Document>> loaded;
  auto ran = run_job(runner, kOpening, [&] {
    auto image = load_image_file(path, load_bound(state.memory.limits(), *room));
    if (!image.ok()) loaded.emplace(fail(image.error()));
    else loaded.emplace(make_document(0, std::move(image).value()));
  });
  if (!ran.ok()) return fail(ran.error());
  if (!loaded || !loaded->ok()) return fail(loaded ? loaded->error() : std::string("the image job ended early"));
  Document& doc = loaded->value();

  Json reply = Json::object();
  reply["id"] = 0;  // numbered once in place
  reply["path"] = utf8_lossy(path);
  reply["name"] = utf8_lossy(display_name(path));
  reply["width"] = doc.width;
  reply["height"] = doc.height;
  reply["originalSize"] = doc.original_bytes->size();
  reply["hasAlpha"] = doc.has_alpha;
  reply["format"] = doc.format;
  reply["dpi"] = doc.dpi ? Json::array({doc.dpi->x, doc.dpi->y}) : Json(nullptr);
  reply["trim"] = Json::array({doc.trim[0], doc.trim[1], doc.trim[2], doc.trim[3]});

  // The last open asked for is the one open: one that a newer open or a close
  // overtook while it loaded leaves the open document as it is.
  const auto id = replace_document(state, std::move(doc), ticket);
  if (!id) return fail(std::string(page_errors::kSuperseded));
  reply["id"] = *id;
  return reply;
}

}  // namespace

// ---- render ------------------------------------------------------------------------------

namespace {

Result<std::vector<uint8_t>> render_body(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                         const BlockingRunner& runner, uint64_t ticket) {
  const std::string key = render_key(settings);
  const RenderCounter counter = state.render_seq;
  const auto wanted = render_wanted(counter, ticket);
  const bool phys_wanted = settings.keep_dpi && settings.format == Format::Png;

  DocumentView view;
  std::optional<Dpi> dpi;
  std::optional<CachedRender> hit;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(page_errors::kSuperseded));
    dpi = doc->dpi;
    if (auto found = doc->render_cache.find(key); found != doc->render_cache.end()) hit = found->second;
    else view = view_of(*doc);
  }
  // A hit's copies (the shared, immutable bytes with a pHYs chunk, and the reply)
  // are made without the lock, once they have their room.
  if (hit) {
    const Reservation room = reserve_job(state, reply_copy_bytes(*hit, phys_wanted && dpi), wanted);
    if (!room.held()) return fail(std::string(page_errors::kSuperseded));
    const CachedRender reply = attach_phys(*hit, dpi, phys_wanted);
    return render_reply_bytes(reply.stats, *reply.bytes);
  }
  auto shape = document_job(state, view, settings, wanted, runner);
  if (!shape.ok()) return fail(shape.error());
  auto plan = plan_job(state, shape.value(), settings);
  if (!plan.ok()) return fail(plan.error());

  // The job's room also covers its file and the reply's copies of it, and is held
  // until the reply is made; the file's part passes to the cache with the file.
  Reservation reserved = reserve_job(state, plan.value().charge, wanted, encodes_avif(settings));
  if (!reserved.held()) return fail(std::string(page_errors::kSuperseded));
  std::optional<Result<EncodedImage, PipelineError>> encoded;
  auto ran = run_job(runner, kCompressing, [&] {
    run_in_pool(plan.value().shape.pool_workers, [&] {
      uint32_t width = view.width, height = view.height;
      JobPixels job = transformed_job_pixels(view.pixels, width, height, plan.value().shape, settings);
      encoded.emplace(quantize_and_encode(std::move(job), width, height, settings, counter, ticket, reserved.bytes()));
    });
    view.pixels.reset();
  });
  reserved.give_back_encoder();
  if (!ran.ok()) return fail(ran.error());
  if (!encoded) return fail(std::string("the render job ended early"));
  if (!encoded->ok()) return fail(pipeline_error_text(encoded->error()));

  EncodedImage result = std::move(*encoded).value();
  CachedRender fresh{share(std::move(result.bytes)), result.stats};
  CachedRender reply;
  {
    std::lock_guard lock(state.document_mutex);
    if (Document* doc = document_of(state, doc_id)) {
      insert_cached_render(*doc, key, fresh);
      state.memory.set_cached(doc->render_cache_bytes);
      reserved.give_back(fresh.bytes->size());
    }
    reply = attach_phys(fresh, dpi, phys_wanted);
  }
  return render_reply_bytes(reply.stats, *reply.bytes);
}

}  // namespace

// ---- save_image --------------------------------------------------------------------------

namespace {

Result<Json> save_image_body(DocumentState& state, uint64_t doc_id, const Settings& settings, const std::string& path,
                             bool /*image_optim: no outside optimizer on this platform*/,
                             const BlockingRunner& runner, const WriteOptions& writer) {
  const std::string key = render_key(settings);
  SharedBytes bytes;
  DocumentView view;
  std::optional<Dpi> dpi;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(kNoImageOpen));
    dpi = doc->dpi;
    if (auto hit = doc->render_cache.find(key); hit != doc->render_cache.end()) bytes = hit->second.bytes;
    else view = view_of(*doc);
  }

  const bool phys = settings.keep_dpi && settings.format == Format::Png && dpi;
  // Held until the file is written: the job's room covers its file and the copy
  // with a pHYs chunk; a cached file's copy takes room of its own. A save waits for
  // its room however long that takes: nothing supersedes it.
  Reservation reserved;
  if (!bytes) {
    auto shape = document_job(state, view, settings, always_wanted, runner);
    if (!shape.ok()) return fail(shape.error());
    auto plan = plan_job(state, shape.value(), settings);
    if (!plan.ok()) return fail(plan.error());
    reserved = reserve_job(state, plan.value().charge, always_wanted, encodes_avif(settings));
    std::optional<Result<EncodedImage, PipelineError>> encoded;
    auto ran = run_job(runner, kCompressing, [&] {
      run_in_pool(plan.value().shape.pool_workers, [&] {
        uint32_t width = view.width, height = view.height;
        JobPixels job = transformed_job_pixels(view.pixels, width, height, plan.value().shape, settings);
        // A counter of its own that nothing else advances: a save is never superseded.
        auto own_counter = std::make_shared<std::atomic<uint64_t>>(0);
        encoded.emplace(quantize_and_encode(std::move(job), width, height, settings, own_counter, 0, reserved.bytes()));
      });
      view.pixels.reset();
    });
    reserved.give_back_encoder();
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

}  // namespace

// ---- original_image and count_colors -----------------------------------------------------

namespace {

Result<std::vector<uint8_t>> original_image_body(DocumentState& state, uint64_t doc_id, const std::optional<Settings>& settings,
                                                 const BlockingRunner& runner) {
  SharedBytes original;
  DocumentView view;
  bool displayable = false;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(kNoImageOpen));
    original = doc->original_bytes;
    displayable = doc->displayable;
    view = view_of(*doc);
  }

  // The file's own bytes go as a copy with room of its own; a file too large to be
  // copied beside the document goes as its pixels, like a file the page cannot show.
  const auto wanted = document_wanted(state, doc_id);
  const bool reshaped = settings && (settings->trim || settings->resize);
  if (displayable && !reshaped && view.held + original->size() <= state.memory.bound()) {
    const Reservation room = reserve_job(state, original->size(), wanted);
    if (!room.held()) return fail(std::string(kNoImageOpen));
    return std::vector<uint8_t>(*original);
  }
  original.reset();
  const Settings comparison = comparison_settings(settings);
  auto shape = document_job(state, view, comparison, wanted, runner);
  if (!shape.ok()) return fail(std::string(kNoImageOpen));
  auto plan = plan_job(state, shape.value(), comparison);
  if (!plan.ok()) return fail(plan.error());

  const Reservation reserved = reserve_job(state, plan.value().charge, wanted);
  if (!reserved.held()) return fail(std::string(kNoImageOpen));
  std::optional<Result<std::vector<uint8_t>>> encoded;
  auto ran = run_job(runner, kCompressing, [&] {
    run_in_pool(plan.value().shape.pool_workers, [&] {
      uint32_t width = view.width, height = view.height;
      JobPixels job = transformed_job_pixels(view.pixels, width, height, plan.value().shape, comparison);
      encoded.emplace(encode_png(width, height, job.take(), Compression::Fast, reserved.bytes()));
    });
    view.pixels.reset();
  });
  if (!ran.ok()) return fail(ran.error());
  if (!encoded) return fail(std::string("the image job ended early"));
  return std::move(*encoded);
}

}  // namespace

namespace {

Result<uint64_t> count_colors_body(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner) {
  DocumentView view;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(page_errors::kSuperseded));
    view = view_of(*doc);
  }
  return document_colors(state, view, document_wanted(state, doc_id), runner);
}

}  // namespace

// ---- The bodies as the commands run them --------------------------------------------------

// What a body lets out (memory or a thread that couldn't be had) is its command's
// error; what it held is given back as the exception leaves it.

uint64_t take_open_turn(DocumentState& state) {
  const uint64_t ticket = state.open_seq.fetch_add(1) + 1;
  // The open document's renders end first: the load may need their room.
  supersede_renders(state);
  return ticket;
}

uint64_t take_render_turn(DocumentState& state) {
  const uint64_t ticket = state.render_seq->fetch_add(1) + 1;
  state.memory.wake();  // older renders waiting for room give up
  return ticket;
}

Result<Json> open_image(DocumentState& state, const std::string& path, const BlockingRunner& runner,
                        std::optional<uint64_t> turn) {
  const uint64_t ticket = turn ? *turn : take_open_turn(state);
  return guard_job(kOpening, [&] { return open_image_body(state, path, runner, ticket); });
}

Result<std::vector<uint8_t>> render(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner, std::optional<uint64_t> turn) {
  const uint64_t ticket = turn ? *turn : take_render_turn(state);
  return guard_job(kCompressing, [&] { return render_body(state, doc_id, settings, runner, ticket); });
}

Result<Json> save_image(DocumentState& state, uint64_t doc_id, const Settings& settings, const std::string& path,
                        bool image_optim, const BlockingRunner& runner, const WriteOptions& writer) {
  return guard_job(kCompressing,
                   [&] { return save_image_body(state, doc_id, settings, path, image_optim, runner, writer); });
}

Result<std::vector<uint8_t>> original_image(DocumentState& state, uint64_t doc_id,
                                            const std::optional<Settings>& settings, const BlockingRunner& runner) {
  return guard_job(kCompressing, [&] { return original_image_body(state, doc_id, settings, runner); });
}

Result<uint64_t> count_colors(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner) {
  return guard_job(kCountingColors, [&] { return count_colors_body(state, doc_id, runner); });
}

void close_image(DocumentState& state) {
  state.open_seq.fetch_add(1);
  supersede_renders(state);
  replace_document(state, std::nullopt);
}

}  // namespace lumenfold
