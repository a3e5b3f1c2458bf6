// The per-step model of a job: the bytes each step holds and the threads it starts.
#include "pipeline/job_steps.h"

#include <algorithm>
#include <bit>

#include <tbb/task_arena.h>
#include <webp/encode.h>

#include "pipeline/avif_request.h"

namespace lumenfold {

namespace job_model {

static_assert(kWebpMaxSide == WEBP_MAX_DIMENSION);

namespace {

// The quantizer's buffers beside the pixels: up to its contrast-map size,
// premultiplied float pixels and two more maps (18 bytes per pixel), all along; its
// histogram, then the indices and the dither map (one byte per pixel each); its
// palette search and what its threads keep, whatever the image.
constexpr uint64_t kContrastMapPixels = 22369621;
constexpr uint64_t kQuantizerFixedBytes = 32 * kMiB;

// What libwebp and aom hold per pixel while they encode, beside their own copy of
// the pixels (libwebp's ARGB, aom's YUV planes), for pictures whose every pixel is
// opaque and for the others: the dearest content (random samples) at the dearest
// compression, rounded up (bench/README.md, "The memory of one job"). libwebp
// encodes a lossy picture's transparency with its lossless encoder, which is what
// makes it dear.
struct EncoderBytes {
  uint64_t opaque;
  uint64_t alpha;
};
constexpr EncoderBytes kAvifBytesPerPixel{36, 36};
constexpr EncoderBytes kWebpLosslessBytesPerPixel{32, 32};
constexpr EncoderBytes kWebpBestLosslessBytesPerPixel{86, 96};
constexpr EncoderBytes kWebpLossyBytesPerPixel{10, 38};
constexpr EncoderBytes kWebpSlowLossyBytesPerPixel{20, 66};

// The data a thread holds beyond its stack, per megapixel of the job's largest
// picture, within these bounds.
struct ThreadData {
  uint64_t per_megapixel;
  uint64_t least;
  uint64_t most;
};
constexpr ThreadData kPoolWorkerData{16'000'000, 8 * kMiB, 64 * kMiB};
constexpr ThreadData kWebpThreadData{256'000'000, 4 * kMiB, 64 * kMiB};
constexpr ThreadData kAomThreadData{250'000, 4 * kMiB, 40 * kMiB};

}  // namespace

Encoder encoder_of(const Settings& settings) {
  if (settings.format == Format::Png) return Encoder::Png;
  if (settings.format == Format::Avif) return Encoder::Avif;
  const bool fast = settings.compression == Compression::Fast;
  if (settings.lossy) return fast ? Encoder::WebpLossy : Encoder::WebpSlowLossy;
  return settings.compression == Compression::Best ? Encoder::WebpBestLossless : Encoder::WebpLossless;
}

uint64_t encoder_bytes_per_pixel(Encoder encoder, bool opaque) {
  auto pick = [opaque](const EncoderBytes& bytes) { return opaque ? bytes.opaque : bytes.alpha; };
  switch (encoder) {
    case Encoder::Avif: return pick(kAvifBytesPerPixel);
    case Encoder::WebpLossless: return pick(kWebpLosslessBytesPerPixel);
    case Encoder::WebpBestLossless: return pick(kWebpBestLosslessBytesPerPixel);
    case Encoder::WebpLossy: return pick(kWebpLossyBytesPerPixel);
    case Encoder::WebpSlowLossy: return pick(kWebpSlowLossyBytesPerPixel);
    default: return 0;
  }
}

namespace {

// The quantizer's histogram holds one 8-byte slot per distinct colour in a table
// kept at most three quarters full; past its most colors (2,752,512 less 262,144 a
// speed step) it coarsens them by a bit into a second table reserved as large; then
// its palette search takes 32 bytes per colour beside the table. A picture has at
// most a colour per pixel, and 2^24 when every pixel is opaque (2^21 once coarsened):
// random RGBA is a colour per pixel (bench/README.md has how close this comes to the
// peak). A picture whose colors were counted has no more (unless resized, which
// makes colors of its own).
uint64_t histogram_bytes(uint64_t pixels, const Settings& settings, bool opaque, std::optional<uint64_t> counted) {
  const uint64_t colors = std::min(std::min(pixels, opaque ? uint64_t(1) << 24 : pixels), counted.value_or(pixels));
  const uint64_t table = 8 * std::bit_ceil(std::max<uint64_t>(colors * 4 / 3 + 1, 16));
  const uint64_t most = 2752512 - 262144 * uint64_t(std::clamp(settings.speed, 1, 10));
  const uint64_t searched = colors > most && opaque ? std::min(colors, uint64_t(1) << 21) : colors;
  return std::max(2 * table, table + 32 * searched);
}

uint64_t quantizer_bytes(uint64_t pixels, const Settings& settings, bool opaque, std::optional<uint64_t> colors) {
  const bool contrast_maps = std::clamp(settings.speed, 1, 10) <= 7 && pixels <= kContrastMapPixels;
  return (contrast_maps ? 18 * pixels : 0) +
         std::max(histogram_bytes(pixels, settings, opaque, colors), 2 * pixels) + kQuantizerFixedBytes;
}

// The optimizer holds its input raster (the samples and a filter byte per row),
// and then at most one reduced raster, a filtered image and a stream, none longer.
uint64_t png_bytes(uint64_t pixels, uint64_t bytes_per_pixel, uint32_t rows) {
  return 3 * (pixels * bytes_per_pixel + rows + 64);
}

// The encoder's own copy of the pixels (libwebp's ARGB, aom's YUV planes and alpha)
// beside the pixels it is made from, then the encoder.
uint64_t encoder_bytes(uint64_t pixels, uint64_t taken, Encoder encoder, bool opaque) {
  return std::max(taken + 4 * pixels, 4 * pixels + encoder_bytes_per_pixel(encoder, opaque) * pixels);
}

}  // namespace

uint64_t avif_encoder_process_bytes(uint64_t pixels, bool opaque) {
  return 4 * pixels + encoder_bytes_per_pixel(Encoder::Avif, opaque) * pixels;
}

// What this process holds of an AVIF encode: the pixels and the encoder's copy,
// which its threads convert a strip each at a time into the memory file (written,
// never mapped here; libavif's strip and its conversion, a MiB or two each), then
// the file handed back, which is smaller than the copy freed before it.
constexpr uint64_t kAvifConversionBytes = 2 * kMiB;
uint64_t avif_this_process_bytes(uint64_t pixels, uint64_t taken, uint64_t threads) {
  return taken + 4 * pixels + std::min(4 * pixels, threads * kAvifConversionBytes);
}

namespace {

// The method and the encoder of an image of `pixels` (width x rows) when the job
// holds `current` bytes of its own pixels (0: it views pixels kept elsewhere, and a
// step that changes them copies them), on `threads` threads. The methods keep an
// opaque picture opaque.
uint64_t road_bytes(uint64_t pixels, uint32_t rows, uint64_t current, const Settings& settings, bool opaque,
                    std::optional<uint64_t> colors, Holder holder, uint32_t threads) {
  const uint64_t rgba = 4 * pixels;
  const uint64_t taken = current > 0 ? current : rgba;
  const Encoder encoder = encoder_of(settings);
  if (encoder == Encoder::Avif && holder == Holder::ThisProcess) return avif_this_process_bytes(pixels, taken, threads);
  if (encoder == Encoder::Avif || encoder == Encoder::WebpLossy || encoder == Encoder::WebpSlowLossy)
    return encoder_bytes(pixels, taken, encoder, opaque);
  const bool png = encoder == Encoder::Png;
  switch (settings.method) {
    case Method::Quantize: {
      const uint64_t quantizing = current + quantizer_bytes(pixels, settings, opaque, colors);
      const uint64_t encoding =
          png ? png_bytes(pixels, 1, rows) : std::max(pixels + rgba, encoder_bytes(pixels, rgba, encoder, opaque));
      return std::max(quantizing, encoding);
    }
    case Method::Blurize: {
      const uint64_t smoothing = current + rgba;
      return std::max(smoothing, png ? png_bytes(pixels, 4, rows) : encoder_bytes(pixels, rgba, encoder, opaque));
    }
    default:
      return png ? std::max(taken, png_bytes(pixels, 4, rows)) : encoder_bytes(pixels, taken, encoder, opaque);
  }
}

}  // namespace

JobThreads encoder_threads(Encoder encoder, bool opaque) {
  JobThreads threads;
  if (encoder == Encoder::WebpBestLossless) threads.webp = 1;
  if (encoder == Encoder::WebpLossy || encoder == Encoder::WebpSlowLossy) threads.webp = opaque ? 1 : 2;
  return threads;
}

// The pool works for the resize, the quantizer, blurize's smoothing and the PNG
// optimizer; AVIF and lossy WebP take the pixels without a method.
JobThreads job_threads(const JobShape& shape, const Settings& settings, const JobThreadFacts& facts) {
  const Encoder encoder = encoder_of(settings);
  JobThreads threads = encoder_threads(encoder, shape.opaque);
  const bool lossless_webp = encoder == Encoder::WebpLossless || encoder == Encoder::WebpBestLossless;
  const bool pooled_method = settings.method == Method::Quantize || settings.method == Method::Blurize;
  if (resize_target(settings) || encoder == Encoder::Png || (lossless_webp && pooled_method))
    threads.pool = std::min(shape.pool_workers, facts.pool_most) - std::min(shape.pool_workers, facts.pool_started);
  // The optimizer's threads: the job's own and the workers it runs with.
  if (encoder == Encoder::Png) {
    const uint64_t optimizing = std::min(shape.pool_workers, facts.pool_most) + 1;
    threads.compressors = optimizing - std::min(optimizing, facts.compressors_kept);
  }
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  threads.pixels = std::max(uint64_t(shape.width) * shape.height, uint64_t(width) * height);
  return threads;
}

namespace {

uint64_t thread_data(const ThreadData& data, uint64_t pixels) {
  const uint64_t grown =
      pixels > UINT64_MAX / data.per_megapixel ? UINT64_MAX : pixels * data.per_megapixel / 1'000'000;
  return std::clamp(grown, data.least, data.most);
}

}  // namespace

// What a job's threads take of a limit set on the process.
uint64_t threads_take(ProcessLimit limit, const JobThreads& threads, const JobThreadFacts& facts) {
  if (limit == ProcessLimit::Cgroup) return 0;
  const uint64_t others = threads.webp + threads.aom;
  const uint64_t stacks = threads.pool * facts.pool_stack + others * facts.thread_stack;
  const uint64_t compressors = threads.compressors * kCompressorMappedBytes;
  if (limit == ProcessLimit::AddressSpace)
    return stacks + compressors + threads.pool * kPoolWorkerMappedBytes +
           std::min(threads.pool + others, facts.malloc_arenas) * kMallocArenaBytes;
  return stacks + compressors + threads.pool * thread_data(kPoolWorkerData, threads.pixels) +
         threads.webp * thread_data(kWebpThreadData, threads.pixels) +
         threads.aom * thread_data(kAomThreadData, threads.pixels);
}

LimitTakes takes_of(const JobThreads& threads, const JobThreadFacts& facts) {
  LimitTakes takes{};
  for (ProcessLimit limit : {ProcessLimit::Cgroup, ProcessLimit::AddressSpace, ProcessLimit::Data})
    takes[size_t(limit)] = threads_take(limit, threads, facts);
  return takes;
}

// aom's threads, in the AVIF encoder's process: those it is asked for beside the
// caller, for each plane it codes. Its malloc shares one arena under an address-space
// or data limit (src/avif_encoder/main.cpp), so they reserve none of their own.
JobThreads avif_encoder_threads(bool opaque, uint64_t pixels, const JobThreadFacts& facts) {
  JobThreads threads;
  const uint64_t workers = avif_thread_count(pixels, uint32_t(std::min<uint64_t>(facts.aom_workers + 1, UINT32_MAX))) - 1;
  threads.aom = workers * (opaque ? 1 : 2);
  threads.pixels = pixels;
  return threads;
}

// The bytes of a job's peak that its AVIF encoder's process holds, not this one.
uint64_t held_elsewhere(uint64_t job_bytes, uint64_t this_process_bytes) {
  return job_bytes > this_process_bytes ? job_bytes - this_process_bytes : 0;
}

uint64_t peak_bytes(const JobShape& shape, const Settings& settings, Holder holder) {
  const uint64_t decoded = 4 * uint64_t(shape.width) * shape.height;
  // The job's own thread and the pool's workers it runs with.
  const uint64_t most_workers = uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())) - 1;
  const auto threads = uint32_t(std::min(shape.pool_workers, most_workers) + 1);
  uint32_t width = shape.width, height = shape.height;
  const bool trims = settings.trim && (shape.trim_box[2] != width || shape.trim_box[3] != height);
  if (settings.trim) width = shape.trim_box[2], height = shape.trim_box[3];
  // Trimming works in the job's own buffer, which keeps its size; pixels viewed
  // elsewhere are copied.
  uint64_t current = shape.owned ? decoded : trims ? 4 * uint64_t(width) * height : 0;
  uint64_t peak = current;

  std::optional<uint64_t> colors = shape.colors;
  if (auto target = resize_target(settings); target && (target->first != width || target->second != height)) {
    const uint64_t resized = 4 * uint64_t(target->first) * target->second;
    peak = std::max(peak, current + resized + resize_working_bytes(width, target->first, target->second, threads));
    current = resized;
    width = target->first, height = target->second;
    colors.reset();
  }
  return std::max(peak, road_bytes(uint64_t(width) * height, height, current, settings, shape.opaque, colors, holder, threads));
}

// The bytes of the job's peak that its AVIF encoder's process holds.
uint64_t job_elsewhere_bytes(const JobShape& shape, const Settings& settings) {
  if (encoder_of(settings) != Encoder::Avif) return 0;
  return held_elsewhere(peak_bytes(shape, settings, Holder::Job), peak_bytes(shape, settings, Holder::ThisProcess));
}

bool uses_pool(const Settings& settings) {
  const Encoder encoder = encoder_of(settings);
  const bool lossless_webp = encoder == Encoder::WebpLossless || encoder == Encoder::WebpBestLossless;
  const bool pooled_method = settings.method == Method::Quantize || settings.method == Method::Blurize;
  return resize_target(settings) || encoder == Encoder::Png || encoder == Encoder::Avif ||
         (lossless_webp && pooled_method);
}

}  // namespace job_model

using namespace job_model;

uint64_t job_peak_bytes(const JobShape& shape, const Settings& settings) {
  return peak_bytes(shape, settings, Holder::Job);
}

bool all_opaque(std::span<const uint8_t> rgba) {
  for (size_t at = 3; at < rgba.size(); at += 4)
    if (rgba[at] != 255) return false;
  return true;
}

JobCharge& operator+=(JobCharge& sum, const JobCharge& charge) {
  sum.bytes += charge.bytes;
  sum.elsewhere += charge.elsewhere;
  for (size_t i = 0; i < sum.threads.size(); ++i) sum.threads[i] += charge.threads[i];
  return sum;
}

JobCharge& operator-=(JobCharge& sum, const JobCharge& charge) {
  sum.bytes -= std::min(sum.bytes, charge.bytes);
  sum.elsewhere -= std::min(sum.elsewhere, charge.elsewhere);
  for (size_t i = 0; i < sum.threads.size(); ++i) sum.threads[i] -= std::min(sum.threads[i], charge.threads[i]);
  return sum;
}

uint64_t color_count_keys(uint64_t pixel_bytes, uint64_t room) {
  // The count's own tables (bucket starts, the bitmap) take well under a MiB.
  const uint64_t key_bytes = std::max(kColorCountSetAsideBytes - kMiB, room > kMiB ? room - kMiB : 0);
  return std::min(pixel_bytes, key_bytes) / sizeof(uint32_t);
}

}  // namespace lumenfold
