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

void MemoryAccount::set_document(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    document_ = bytes;
  }
  freed_.notify_all();
}

uint64_t MemoryAccount::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

bool MemoryAccount::reserve(uint64_t bytes, const std::function<bool()>& still_wanted) {
  std::unique_lock lock(mutex_);
  // A job alone beside the document always goes ahead: its command has checked
  // that it fits there.
  while (jobs_ > 0 && document_ + jobs_ + bytes > job_limit_bytes(JobKind::Render)) {
    if (!still_wanted()) return false;
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  jobs_ += bytes;
  return true;
}

void MemoryAccount::give_back(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    jobs_ -= std::min(bytes, jobs_);
  }
  freed_.notify_all();
}

namespace {

// Reserves a job's bytes (see MemoryAccount::reserve) and holds them until the job ends.
struct Reservation {
  Reservation(MemoryAccount& account, uint64_t bytes, const std::function<bool()>& still_wanted = [] { return true; })
      : account(account), bytes(bytes), held(account.reserve(bytes, still_wanted)) {}
  ~Reservation() {
    if (held) account.give_back(bytes);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  MemoryAccount& account;
  const uint64_t bytes;
  const bool held;
};

// The render jobs' shape on the open document: its file and pixels are held
// elsewhere, and the pixels are viewed.
JobShape document_job(const MemoryAccount& memory, std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                      const Settings& settings) {
  JobShape shape{memory.document(), width, height, false, {}};
  if (settings.trim) shape.trim_box = trim_bounds(pixels, width, height);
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
  auto [it, inserted] = document.render_cache.insert_or_assign(key, std::move(render));
  (void)it;
  if (!inserted) return;
  document.render_cache_order.push_back(key);
  while (document.render_cache_order.size() > kRenderCacheCapacity) {
    document.render_cache.erase(document.render_cache_order.front());
    document.render_cache_order.pop_front();
  }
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

Result<Json> open_image(DocumentState& state, const std::string& path, const BlockingRunner& runner) {
  std::optional<Result<DecodedImage>> loaded;
  const std::string path_copy = path;
  if (auto ran = runner([&] { loaded.emplace(load_image_file(path_copy, LoadBound{JobKind::Render, 0})); }); !ran.ok())
    return fail(ran.error());
  if (!loaded || !loaded->ok()) return fail(loaded ? loaded->error() : std::string("the image job ended early"));
  DecodedImage image = std::move(*loaded).value();

  const TrimRect trim = trim_bounds(image.pixels, image.width, image.height);
  const uint64_t id = state.next_doc_id.fetch_add(1) + 1;
  state.render_seq->fetch_add(1);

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

  Document document = make_document(id, std::move(image));
  const uint64_t kept = document.original_bytes->size() + document.pixels->size();
  std::optional<Document> old;  // dropped after the lock is released
  {
    std::lock_guard lock(state.document_mutex);
    old = std::exchange(state.document, std::move(document));
  }
  state.memory.set_document(kept);
  return reply;
}

// ---- render ------------------------------------------------------------------------------

Result<std::vector<uint8_t>> render(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner) {
  const std::string key = render_key(settings);
  const RenderCounter counter = state.render_seq;
  const uint64_t ticket = counter->fetch_add(1) + 1;
  const bool wanted = settings.keep_dpi && settings.format == Format::Png;

  PixelBuffer pixels;
  uint32_t width = 0, height = 0;
  std::optional<Dpi> dpi;
  std::optional<CachedRender> hit;
  {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || state.document->id != doc_id) return fail(std::string(page_errors::kSuperseded));
    const Document& doc = *state.document;
    if (auto found = doc.render_cache.find(key); found != doc.render_cache.end()) {
      hit = attach_phys(found->second, doc.dpi, wanted);
    } else {
      pixels = doc.pixels;
      width = doc.width;
      height = doc.height;
      dpi = doc.dpi;
    }
  }
  // The reply's copy of the (shared, immutable) bytes is made without the lock.
  if (hit) return render_reply_bytes(hit->stats, *hit->bytes);
  const JobShape shape = document_job(state.memory, *pixels, width, height, settings);
  if (auto refusal = job_refusal(shape, settings)) return fail(*refusal);

  std::optional<Result<EncodedImage, PipelineError>> encoded;
  auto ran = runner([&] {
    const Reservation reserved(state.memory, job_peak_bytes(shape, settings),
                               [&] { return counter->load() == ticket; });
    if (!reserved.held) {
      encoded.emplace(fail(PipelineError::superseded()));
      return;
    }
    JobPixels job = transformed_job_pixels(pixels, width, height, shape, settings);
    encoded.emplace(quantize_and_encode(std::move(job), width, height, settings, counter, ticket, reserved.bytes));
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
    if (state.document && state.document->id == doc_id) insert_cached_render(*state.document, key, fresh);
    reply = attach_phys(fresh, dpi, wanted);
  }
  return render_reply_bytes(reply.stats, *reply.bytes);
}

// ---- save_image --------------------------------------------------------------------------

Result<Json> save_image(DocumentState& state, uint64_t doc_id, const Settings& settings, const std::string& path,
                        bool /*image_optim: no outside optimizer on this platform*/,
                        const BlockingRunner& runner) {
  const std::string key = render_key(settings);
  SharedBytes bytes;
  PixelBuffer pixels;
  uint32_t width = 0, height = 0;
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
    }
  }

  if (!bytes) {
    const JobShape shape = document_job(state.memory, *pixels, width, height, settings);
    if (auto refusal = job_refusal(shape, settings)) return fail(*refusal);
    std::optional<Result<EncodedImage, PipelineError>> encoded;
    auto ran = runner([&] {
      const Reservation reserved(state.memory, job_peak_bytes(shape, settings));
      JobPixels job = transformed_job_pixels(pixels, width, height, shape, settings);
      // A counter of its own that nothing else advances: a save is never superseded.
      auto own_counter = std::make_shared<std::atomic<uint64_t>>(0);
      encoded.emplace(quantize_and_encode(std::move(job), width, height, settings, own_counter, 0, reserved.bytes));
      pixels.reset();
    });
    if (!ran.ok()) return fail(ran.error());
    if (!encoded) return fail(std::string("the save job ended early"));
    if (!encoded->ok()) return fail(pipeline_error_text(encoded->error()));
    bytes = share(std::move(encoded->value().bytes));
  }

  if (settings.keep_dpi && settings.format == Format::Png && dpi) bytes = share(insert_phys(*bytes, dpi->x, dpi->y));

  if (auto written = write_file_atomically(path, *bytes); !written.ok())
    return fail(fmt::format("Couldn't save {}: {}", utf8_lossy(path), os_error_text(written.error())));

  Json reply = Json::object();
  reply["path"] = utf8_lossy(path);
  reply["bytes"] = bytes->size();
  reply["imageOptimLaunched"] = false;
  return reply;
}

// ---- original_image and count_colors -----------------------------------------------------

Result<std::vector<uint8_t>> original_image(DocumentState& state, uint64_t doc_id, const std::optional<Settings>& settings,
                                            const BlockingRunner& runner) {
  SharedBytes original;
  PixelBuffer pixels;
  bool displayable = false;
  uint32_t width = 0, height = 0;
  {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || state.document->id != doc_id) return fail(std::string(kNoImageOpen));
    const Document& doc = *state.document;
    original = doc.original_bytes;
    pixels = doc.pixels;
    displayable = doc.displayable;
    width = doc.width;
    height = doc.height;
  }

  const bool reshaped = settings && (settings->trim || settings->resize);
  if (displayable && !reshaped) return std::vector<uint8_t>(*original);
  original.reset();
  const Settings comparison = comparison_settings(settings);
  const JobShape shape = document_job(state.memory, *pixels, width, height, comparison);
  if (auto refusal = job_refusal(shape, comparison)) return fail(*refusal);

  std::optional<Result<std::vector<uint8_t>>> encoded;
  auto ran = runner([&] {
    const Reservation reserved(state.memory, job_peak_bytes(shape, comparison));
    JobPixels job = transformed_job_pixels(pixels, width, height, shape, comparison);
    encoded.emplace(encode_png(width, height, job.take(), Compression::Fast, reserved.bytes));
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
  uint64_t count = 0;
  auto ran = runner([&] {
    const uint64_t keys = color_count_keys(pixels->size(), job_room(JobKind::Render, state.memory.document()));
    const Reservation reserved(state.memory, keys * sizeof(uint32_t) + kMiB);
    count = count_distinct_colors(pixels->data(), pixels->size() / 4, keys);
  });
  if (!ran.ok()) return fail(ran.error());
  return count;
}

void close_image(DocumentState& state) {
  state.render_seq->fetch_add(1);
  std::optional<Document> old;
  {
    std::lock_guard lock(state.document_mutex);
    old = std::exchange(state.document, std::nullopt);
  }
  state.memory.set_document(0);
}

}  // namespace lumenfold
