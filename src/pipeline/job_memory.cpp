// The job's memory bound: its limits, the model of what each step of a job holds,
// and the refusals of jobs that would pass the bound.
#include "pipeline/job_memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <webp/encode.h>

#include "common/machine_memory.h"
#include "pipeline/avif_request.h"
#include "pipeline/colors.h"
#include "pipeline/parallel_pool.h"

namespace lumenfold {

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

// What a process holds besides its jobs beyond its footprint when its bound is set,
// under a cgroup's limit: the program's other processes in the group (the desktop's
// web views) and the kernel's cache of the files its jobs read and write.
constexpr uint64_t kResidentBesideJobs = 256 * kMiB;

// What the threads a job starts take of the address-space and data limits beyond
// their stacks (bench/README.md, "The threads of one job"): a malloc arena that a
// thread makes reserves 64 MiB of address space, whatever it holds, and its writable
// part, which counts as data, never shrinks; the pool's workers map the task
// library's allocator beside. A cgroup counts resident pages, which the jobs' peaks
// hold.
constexpr uint64_t kMallocArenaBytes = 64 * kMiB;
constexpr uint64_t kMallocArenasUnderAddressLimit = 7;  // beyond the first
constexpr uint64_t kPoolWorkerMappedBytes = 8 * kMiB;   // the task library's allocator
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

// The widest and tallest picture WebP holds.
constexpr uint32_t kWebpMaxSide = WEBP_MAX_DIMENSION;

// The encoder a job of these settings ends in, with the compressions that cost alike.
enum class Encoder : uint8_t { Png, Avif, WebpLossless, WebpBestLossless, WebpLossy, WebpSlowLossy };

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

// The quantizer's histogram holds one 8-byte slot per distinct colour in a table
// kept at most three quarters full; past its most colors (2,752,512 less 262,144 a
// speed step) it coarsens them by a bit into a second table reserved as large; then
// its palette search takes 32 bytes per colour beside the table. A picture has at
// most a colour per pixel, and 2^24 when every pixel is opaque (2^21 once coarsened):
// random RGBA is a colour per pixel (bench/README.md has how close this comes to the
// peak). A picture whose colors were counted has no more (unless resized, which
// makes colors of its own).
uint64_t histogram_bytes(uint64_t pixels, const Settings& settings, bool opaque, std::optional<uint64_t> counted) {
  const uint64_t colors = std::min({pixels, opaque ? uint64_t(1) << 24 : pixels, counted.value_or(pixels)});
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

// What the AVIF encoder's process maps for a picture: its YUV planes (the memory
// file's, mapped) and aom's own buffers.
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

// Who holds what a job's step takes: the job's processes together (the machine and
// a cgroup count them all), or this process alone (its address-space and data
// limits count only its own; the AVIF encoder's process counts against its own).
enum class Holder : uint8_t { Job, ThisProcess };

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

std::string mib(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB); }

// The most pixels, in whole megapixels, that a job taking `bytes_per_pixel` keeps
// within `bound`.
uint64_t whole_megapixels(uint64_t bound, uint64_t bytes_per_pixel) {
  return bound / bytes_per_pixel / 1'000'000 * 1'000'000;
}

uint64_t pixel_limit(Encoder encoder, const PixelLimits& limits) {
  switch (encoder) {
    case Encoder::Avif: return limits.avif;
    case Encoder::WebpLossless: return limits.webp_lossless;
    case Encoder::WebpBestLossless: return limits.webp_best_lossless;
    case Encoder::WebpLossy: return limits.webp_lossy;
    case Encoder::WebpSlowLossy: return limits.webp_slow_lossy;
    default: return UINT64_MAX;
  }
}

const PixelLimits& pixel_limits(const JobShape& shape, const JobLimits& limits) {
  return shape.opaque ? limits.opaque : limits.alpha;
}

// The threads a job starts beside the process's, and the pixels of its largest
// picture, with which their arenas grow.
struct JobThreads {
  uint64_t pool = 0;
  uint64_t webp = 0;
  uint64_t aom = 0;
  uint64_t pixels = 0;
};

// The encoders' threads in this process: libwebp's. aom's run in the AVIF encoder's
// own process (avif_encoder_threads).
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
    threads.pool = std::min(shape.pool_workers, facts.pool_workers) - std::min(shape.pool_workers, facts.pool_started);
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  threads.pixels = std::max(uint64_t(shape.width) * shape.height, uint64_t(width) * height);
  return threads;
}

uint64_t thread_data(const ThreadData& data, uint64_t pixels) {
  const uint64_t grown =
      pixels > UINT64_MAX / data.per_megapixel ? UINT64_MAX : pixels * data.per_megapixel / 1'000'000;
  return std::clamp(grown, data.least, data.most);
}

// What a job's threads take of a limit set on the process.
uint64_t threads_take(ProcessLimit limit, const JobThreads& threads, const JobThreadFacts& facts) {
  if (limit == ProcessLimit::Cgroup) return 0;
  const uint64_t others = threads.webp + threads.aom;
  const uint64_t stacks = threads.pool * facts.pool_stack + others * facts.thread_stack;
  if (limit == ProcessLimit::AddressSpace)
    return stacks + threads.pool * kPoolWorkerMappedBytes +
           std::min(threads.pool + others, facts.malloc_arenas) * kMallocArenaBytes;
  return stacks + threads.pool * thread_data(kPoolWorkerData, threads.pixels) +
         threads.webp * thread_data(kWebpThreadData, threads.pixels) +
         threads.aom * thread_data(kAomThreadData, threads.pixels);
}

// What the least room the process's limits leave a job whose threads take their
// part, and the limit that leaves it. The jobs' own allocations count whole against
// the address-space and data limits, though not every page of them is touched (up to
// a tenth more than the job's peak, bench/README.md), which their room leaves. What
// the job's AVIF encoder holds (`elsewhere`, of the job's bytes) counts against its
// own process's address-space and data limits, not this one's: their room is
// stated for the job's bytes, so it counts that part beside it.
struct Bound {
  uint64_t bytes = 0;
  const LimitRoom* limit = nullptr;
};

bool per_process(ProcessLimit limit) { return limit != ProcessLimit::Cgroup; }

using LimitTakes = std::array<uint64_t, 3>;  // indexed by ProcessLimit

LimitTakes takes_of(const JobThreads& threads, const JobThreadFacts& facts) {
  LimitTakes takes{};
  for (ProcessLimit limit : {ProcessLimit::Cgroup, ProcessLimit::AddressSpace, ProcessLimit::Data})
    takes[size_t(limit)] = threads_take(limit, threads, facts);
  return takes;
}

uint64_t room_less(uint64_t left, uint64_t taken, ProcessLimit limit) {
  left = left > taken ? left - taken : 0;
  return per_process(limit) ? left / 10 * 9 : left;
}

std::optional<Bound> least_room(const JobLimits& limits, const LimitTakes& takes, uint64_t elsewhere = 0) {
  std::optional<Bound> least;
  for (const LimitRoom& room : limits.rooms) {
    uint64_t left = room_less(room.left, takes[size_t(room.limit)], room.limit);
    if (per_process(room.limit)) left = left > UINT64_MAX - elsewhere ? UINT64_MAX : left + elsewhere;
    if (!least || left < least->bytes) least = Bound{left, &room};
  }
  return least;
}

// The render bound of a job whose threads are these: a quarter of the machine, or of
// the least that a limit of the process leaves, never less than the floor; and the
// limit that sets it, when one leaves less than the floor.
Bound bound_of(const JobLimits& limits, const LimitTakes& takes, uint64_t elsewhere = 0) {
  const std::optional<Bound> room = least_room(limits, takes, elsewhere);
  // The machine's share is of what the limits leave this process: the encoder's
  // process shares the machine with it.
  const std::optional<Bound> here = least_room(limits, takes);
  uint64_t memory = limits.machine_memory;
  if (here) memory = memory > 0 ? std::min(memory, here->bytes) : here->bytes;
  const uint64_t share = kRenderJobMemoryShare > 0 ? memory / kRenderJobMemoryShare / kMiB * kMiB : 0;
  const uint64_t bound = std::max(kRenderJobFloorBytes, share);
  // The floor stands for a machine's memory, which swap and the page cache stretch;
  // a process's own limit ends the job (the kernel kills it, or an allocation fails
  // inside an encoder), so no bound reaches past it.
  if (room && room->bytes / kMiB * kMiB < bound) return {room->bytes / kMiB * kMiB, room->limit};
  return {bound, nullptr};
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

// The least room the AVIF encoder's process has for a picture under the limits that
// count each process alone (it starts under the same): what each leaves beside a
// fresh encoder process, less aom's threads and a tenth; none without such a limit.
std::optional<Bound> avif_encoder_room(const JobLimits& limits, uint64_t pixels, bool opaque) {
  JobThreadFacts facts = limits.threads;
  facts.malloc_arenas = 0;
  const JobThreads threads = avif_encoder_threads(opaque, pixels, facts);
  std::optional<Bound> least;
  for (const LimitRoom& room : limits.encoder_rooms) {
    const uint64_t left = room_less(room.left, threads_take(room.limit, threads, facts), room.limit);
    if (!least || left < least->bytes) least = Bound{left, &room};
  }
  return least;
}

bool avif_encoder_fits(const JobLimits& limits, uint64_t pixels, bool opaque) {
  const std::optional<Bound> room = avif_encoder_room(limits, pixels, opaque);
  return !room || avif_encoder_process_bytes(pixels, opaque) <= room->bytes;
}

// The bytes of a job's peak that its AVIF encoder's process holds, not this one.
uint64_t held_elsewhere(uint64_t job_bytes, uint64_t this_process_bytes) {
  return job_bytes > this_process_bytes ? job_bytes - this_process_bytes : 0;
}

// The most whole megapixels of AVIF whose plain job keeps within its bound, this
// process's part within this process's limits, and the encoder's within its own.
uint64_t avif_pixel_limit_within(const JobLimits& limits, bool opaque) {
  auto fits = [&](uint64_t megapixels) {
    const uint64_t pixels = megapixels * 1'000'000;
    const uint64_t job = avif_encoder_process_bytes(pixels, opaque);
    const uint64_t elsewhere = held_elsewhere(job, avif_this_process_bytes(pixels, 4 * pixels, 1));
    return job <= bound_of(limits, {}, elsewhere).bytes && avif_encoder_fits(limits, pixels, opaque);
  };
  if (!fits(1)) return 0;
  uint64_t most = 1, past = uint64_t(1) << 16;  // past every picture a job may make
  while (past - most > 1) {
    const uint64_t middle = most + (past - most) / 2;
    (fits(middle) ? most : past) = middle;
  }
  return most * 1'000'000;
}

// The most whole megapixels whose plain job (the encoder's threads, the picture as it
// comes) keeps within its own bound: a larger picture's threads may take more.
uint64_t pixel_limit_within(const JobLimits& limits, Encoder encoder, bool opaque) {
  if (encoder == Encoder::Avif) return avif_pixel_limit_within(limits, opaque);
  const uint64_t per_pixel = 4 + encoder_bytes_per_pixel(encoder, opaque);
  JobThreads threads = encoder_threads(encoder, opaque);
  threads.pixels = 1'000'000;
  uint64_t megapixels = whole_megapixels(bound_of(limits, takes_of(threads, limits.threads)).bytes, per_pixel) / 1'000'000;
  for (; megapixels > 1; --megapixels) {
    threads.pixels = megapixels * 1'000'000;
    if (threads.pixels * per_pixel <= bound_of(limits, takes_of(threads, limits.threads)).bytes) break;
  }
  return megapixels * 1'000'000;
}

PixelLimits pixel_limits(const JobLimits& limits, bool opaque) {
  auto limit = [&](Encoder encoder) { return pixel_limit_within(limits, encoder, opaque); };
  return {limit(Encoder::Avif), limit(Encoder::WebpLossless), limit(Encoder::WebpBestLossless),
          limit(Encoder::WebpLossy), limit(Encoder::WebpSlowLossy)};
}

uint64_t peak_bytes(const JobShape& shape, const Settings& settings, Holder holder);

// The bytes of the job's peak that its AVIF encoder's process holds.
uint64_t job_elsewhere_bytes(const JobShape& shape, const Settings& settings) {
  if (encoder_of(settings) != Encoder::Avif) return 0;
  return held_elsewhere(peak_bytes(shape, settings, Holder::Job), peak_bytes(shape, settings, Holder::ThisProcess));
}

Bound bound_of(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  return bound_of(limits, takes_of(job_threads(shape, settings, limits.threads), limits.threads),
                  job_elsewhere_bytes(shape, settings));
}

// "the process's data limit (RLIMIT_DATA) of 800 MiB"
std::string limit_name(const LimitRoom& room) {
  const uint64_t size = room.size / kMiB;
  switch (room.limit) {
    case ProcessLimit::AddressSpace: return fmt::format("the process's address-space limit (RLIMIT_AS) of {} MiB", size);
    case ProcessLimit::Data: return fmt::format("the process's data limit (RLIMIT_DATA) of {} MiB", size);
    default: return fmt::format("the process's cgroup memory limit of {} MiB", size);
  }
}

// Whether a picture passes its encoder's limit. A bound that holds no whole megapixel
// of the encoder sets none: the job's own need against its bound answers smaller
// pictures.
bool past_pixel_limit(uint64_t pixels, uint64_t limit) { return limit > 0 && pixels > limit; }

bool too_wide_for_webp(const Settings& settings, uint32_t width, uint32_t height) {
  return settings.format == Format::Webp && std::max(width, height) > kWebpMaxSide;
}

uint64_t job_need_bytes(const JobShape& shape, const Settings& settings) {
  return shape.held + job_peak_bytes(shape, settings);
}

// What a job needs and the bound it passes: the job's own, or, for AVIF, its
// encoder's process's under the limits that count it alone.
struct Shortfall {
  uint64_t need = 0;
  Bound bound;
};

std::optional<Shortfall> shortfall(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const uint64_t need = job_need_bytes(shape, settings);
  const Bound bound = bound_of(shape, settings, limits);
  if (need > bound.bytes) return Shortfall{need, bound};
  if (encoder_of(settings) != Encoder::Avif) return std::nullopt;
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  const uint64_t pixels = uint64_t(width) * height;
  const std::optional<Bound> room = avif_encoder_room(limits, pixels, shape.opaque);
  const uint64_t encoder_need = avif_encoder_process_bytes(pixels, shape.opaque);
  if (room && encoder_need > room->bytes) return Shortfall{encoder_need, {room->bytes / kMiB * kMiB, room->limit}};
  return std::nullopt;
}

bool uses_pool(const Settings& settings) {
  const Encoder encoder = encoder_of(settings);
  const bool lossless_webp = encoder == Encoder::WebpLossless || encoder == Encoder::WebpBestLossless;
  const bool pooled_method = settings.method == Method::Quantize || settings.method == Method::Blurize;
  return resize_target(settings) || encoder == Encoder::Png || encoder == Encoder::Avif ||
         (lossless_webp && pooled_method);
}

uint64_t pool_workers_that_fit(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  if (!uses_pool(settings)) return 0;
  // The workers a job starts stay, with what they map: they may take at most half of
  // what a limit leaves, so that the jobs after it still have room.
  auto workers_take = [&](const JobShape& fitted) {
    JobThreads pool = job_threads(fitted, settings, limits.threads);
    pool.webp = pool.aom = 0;
    const LimitTakes takes = takes_of(pool, limits.threads);
    return *std::max_element(takes.begin(), takes.end());
  };
  auto fits = [&](const JobShape& fitted) {
    return !shortfall(fitted, settings, limits) && workers_take(fitted) <= limits.render_bytes / 2;
  };
  if (fits(shape)) return shape.pool_workers;
  JobShape fewer = shape;
  for (uint64_t workers = std::min(shape.pool_workers, limits.threads.pool_workers); workers-- > 0;) {
    fewer.pool_workers = workers;
    if (fits(fewer)) return workers;
  }
  return 0;  // the fewest: what the refusal tells
}

JobShape with_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  JobShape fitted = shape;
  fitted.pool_workers = pool_workers_that_fit(shape, settings, limits);
  return fitted;
}

// Whether the job keeps within the bound (with the pool's workers that fit), its
// encoder's pixel limit and WebP's sides.
bool job_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  if (too_wide_for_webp(settings, width, height)) return false;
  if (past_pixel_limit(uint64_t(width) * height, pixel_limit(encoder_of(settings), pixel_limits(shape, limits))))
    return false;
  return !shortfall(with_pool_workers(shape, settings, limits), settings, limits);
}

// Whether the picture at half its sides would go through as asked: what "resize it"
// in a refusal stands for.
bool smaller_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  if (width < 2 || height < 2) return false;
  Settings smaller = settings;
  smaller.resize = std::pair{width / 2, height / 2};
  return job_fits(shape, smaller, limits);
}

// "A", "A or B", "A, B or C".
std::string choice_list(const std::vector<std::string>& choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

// A choice a refusal may name instead of the settings asked for.
struct Choice {
  const char* name;
  Settings settings;
};

// The choices a refused job's message may name: another compression that costs
// differently (the first of them), another method, then the other formats, with the
// method asked for or, where that would not go through, another.
std::vector<std::vector<Choice>> choices_for(const Settings& settings) {
  std::vector<Choice> compressions;
  for (Compression compression : kCompressions) {
    Settings other = settings;
    other.compression = compression;
    if (encoder_of(other) != encoder_of(settings)) compressions.push_back({"another compression", other});
  }
  std::vector<std::vector<Choice>> choices{compressions};
  // The methods apply to PNG and lossless WebP; AVIF and lossy WebP take the pixels.
  const Encoder encoder = encoder_of(settings);
  if (encoder != Encoder::Avif && encoder != Encoder::WebpLossy && encoder != Encoder::WebpSlowLossy) {
    std::vector<Choice> methods;
    for (Method method : kMethods) {
      Settings other = settings;
      other.method = method;
      if (method != settings.method) methods.push_back({"another method", other});
    }
    choices.push_back(methods);
  }
  // Another format with the method asked for, else with another method.
  struct Other {
    Format format;
    const char* name;
    const char* with_another_method;
  };
  const Other others[] = {{Format::Png, "PNG", "PNG with another method"},
                          {Format::Webp, "WebP", "WebP with another method"},
                          {Format::Avif, "AVIF", nullptr}};
  for (const Other& format : others) {
    if (format.format == settings.format) continue;
    Settings other = settings;
    other.format = format.format;
    std::vector<Choice> group{{format.name, other}};
    if (format.with_another_method && !(format.format == Format::Webp && settings.lossy))
      for (Method method : kMethods) {
        if (method == settings.method) continue;
        Settings another = other;
        another.method = method;
        group.push_back({format.with_another_method, another});
      }
    choices.push_back(group);
  }
  return choices;
}

// The names of the choices whose job would keep within the limits: a group is
// named once, for the first of its settings that would.
std::vector<std::string> working_choices(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  std::vector<std::string> names;
  for (const auto& group : choices_for(settings)) {
    for (const Choice& choice : group) {
      if (!job_fits(shape, choice.settings, limits)) continue;
      names.push_back(choice.name);
      break;
    }
  }
  return names;
}

// " or choose A, B or C", or nothing without a choice.
std::string or_choose(const std::vector<std::string>& choices) {
  return choices.empty() ? "" : " or choose " + choice_list(choices);
}

// "; resize it or choose A or B.", "; resize it.", "; choose A.", or nothing.
std::string what_would_go(bool resize, const std::vector<std::string>& choices) {
  if (resize) return "; resize it" + or_choose(choices) + ".";
  return choices.empty() ? "" : "; choose " + choice_list(choices) + ".";
}

// A picture's megapixels past a limit: with a decimal, or as many more as it takes to
// tell them from the limit's (14.03 against 14), to the pixel at most.
std::string megapixels_past(uint64_t pixels, uint64_t limit) {
  int decimals = 1;
  auto text = [&](uint64_t count) { return fmt::format("{:.{}f}", double(count) / 1e6, decimals); };
  while (decimals < 6 && text(pixels) == text(limit)) ++decimals;
  return text(pixels);
}

// "Couldn't encode as {format}: {what} is limited to {n} megapixels (this image has
// {m}); resize it or choose {choices}."
std::optional<std::string> pixel_limit_refusal(const JobShape& shape, const Settings& settings,
                                               const JobLimits& limits, uint64_t pixels) {
  const Encoder encoder = encoder_of(settings);
  const uint64_t limit = pixel_limit(encoder, pixel_limits(shape, limits));
  if (!past_pixel_limit(pixels, limit)) return std::nullopt;
  const bool avif = encoder == Encoder::Avif;
  std::string what = avif ? "AVIF" : settings.lossy ? "lossy WebP" : "lossless WebP";
  if (encoder == Encoder::WebpBestLossless || encoder == Encoder::WebpSlowLossy)
    what += fmt::format(" at the {} compression", json_name(settings.compression));
  if (!shape.opaque && limit != pixel_limit(encoder, limits.opaque)) what += " with transparency";
  return fmt::format("Couldn't encode as {}: {} is limited to {} megapixels (this image has {}); resize it{}.",
                     avif ? "AVIF" : "WebP", what, limit / 1'000'000, megapixels_past(pixels, limit),
                     or_choose(working_choices(shape, settings, limits)));
}

// "Couldn't encode as WebP: WebP is limited to 16383 pixels a side (this image is
// {w} x {h}); resize it or choose {choices}."
std::optional<std::string> webp_side_refusal(const JobShape& shape, const Settings& settings, const JobLimits& limits,
                                             uint32_t width, uint32_t height) {
  if (!too_wide_for_webp(settings, width, height)) return std::nullopt;
  return fmt::format("Couldn't encode as WebP: WebP is limited to {} pixels a side (this image is {} x {}); resize "
                     "it{}.",
                     kWebpMaxSide, width, height, or_choose(working_choices(shape, settings, limits)));
}

}  // namespace

ProcessFootprint process_footprint_from_status(std::string_view status, const JobThreadFacts& threads) {
  ProcessFootprint footprint;
  footprint.threads = threads;
  footprint.resident = proc_kib_field(status, "VmRSS").value_or(0);
  footprint.virtual_size = proc_kib_field(status, "VmSize").value_or(0);
  footprint.data = proc_kib_field(status, "VmData").value_or(0);
  return footprint;
}

uint64_t malloc_arenas_within(uint64_t left) {
  return std::min(kMallocArenasUnderAddressLimit, left / 4 / kMallocArenaBytes);
}

JobLimits job_limits(uint64_t machine_memory, const ProcessMemoryLimits& limits,
                         const ProcessFootprint& footprint, const ProcessFootprint& encoder) {
  JobLimits out;
  out.machine_memory = machine_memory;
  out.threads = footprint.threads;
  // What each limit of the process leaves beside what the process holds.
  auto leave = [&](ProcessLimit which, std::optional<uint64_t> limit, uint64_t held) {
    if (limit) out.rooms.push_back({which, *limit, *limit > held ? *limit - held : 0});
  };
  leave(ProcessLimit::Cgroup, limits.cgroup, footprint.resident + kResidentBesideJobs);
  leave(ProcessLimit::AddressSpace, limits.address_space, footprint.virtual_size);
  leave(ProcessLimit::Data, limits.data, footprint.data);
  // The AVIF encoder's process starts under the same limits, holding only itself.
  if (limits.address_space)
    out.encoder_rooms.push_back({ProcessLimit::AddressSpace, *limits.address_space,
                                 *limits.address_space > encoder.virtual_size ? *limits.address_space - encoder.virtual_size : 0});
  if (limits.data)
    out.encoder_rooms.push_back({ProcessLimit::Data, *limits.data, *limits.data > encoder.data ? *limits.data - encoder.data : 0});
  out.render_bytes = bound_of(out, {}).bytes;
  out.info_bytes = kInfoJobLimitBytes;
  if (const auto room = least_room(out, {})) out.info_bytes = std::min(out.info_bytes, room->bytes / kMiB * kMiB);
  out.opaque = pixel_limits(out, true);
  out.alpha = pixel_limits(out, false);
  return out;
}

namespace {

// This process's threads as its jobs would start them.
JobThreadFacts this_process_threads() {
  JobThreadFacts facts;
  facts.pool_workers = uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())) - 1;
  // The AVIF encoder asks aom for at most as many threads as processors, the caller
  // among them (avif_thread_count).
  facts.aom_workers = uint64_t(std::max(1u, std::thread::hardware_concurrency())) - 1;
  facts.pool_stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  // Other threads take glibc's stack: the stack limit, or 2 MiB without one.
  rlimit stack{};
  facts.thread_stack =
      ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? uint64_t(stack.rlim_cur) : 2 * kMiB;
  return facts;
}

}  // namespace

namespace {

// What stays of this process while it runs: its limits, its machine, its threads,
// read at the first job.
struct ProcessFacts {
  ProcessMemoryLimits limits;
  uint64_t machine_memory = 0;
  JobThreadFacts threads;
};

const ProcessFacts& process_facts() {
  static const ProcessFacts facts = [] {
    ProcessFacts out{process_memory_limits(), total_memory(), this_process_threads()};
    // Under an address-space or a data limit, threads share glibc's arenas beyond
    // the few the limit leaves room for instead of each reserving 64 MiB of address
    // space, and keeping what it freed as data, which no later job may use.
    if (out.limits.address_space || out.limits.data) {
      const ProcessFootprint now = process_footprint_from_status(read_proc_text("/proc/self/status"));
      uint64_t left = UINT64_MAX;
      if (const auto size = out.limits.address_space) left = *size > now.virtual_size ? *size - now.virtual_size : 0;
      if (const auto size = out.limits.data) left = std::min(left, *size > now.data ? *size - now.data : 0);
      out.threads.malloc_arenas = malloc_arenas_within(left);
      mallopt(M_ARENA_MAX, int(1 + out.threads.malloc_arenas));
    }
    return out;
  }();
  return facts;
}

}  // namespace

JobLimits process_job_limits(uint64_t counted) {
  const ProcessFacts& facts = process_facts();
  ProcessFootprint footprint = process_footprint_from_status(read_proc_text("/proc/self/status"), facts.threads);
  // The workers the program started with; a pool that starts workers later (where the
  // program found no memory for them at its start) has them charged again, on the
  // safe side.
  footprint.threads.pool_started = parallel_pool_workers();
  // The pool's workers made arenas of their own as they started, up to the cap, and
  // the footprint holds them; later threads share them.
  if (footprint.threads.malloc_arenas != UINT64_MAX)
    footprint.threads.malloc_arenas -= std::min(footprint.threads.malloc_arenas, footprint.threads.pool_started);
  footprint.resident -= std::min(footprint.resident, counted);
  footprint.virtual_size -= std::min(footprint.virtual_size, counted);
  footprint.data -= std::min(footprint.data, counted);
  return job_limits(facts.machine_memory, facts.limits, footprint);
}

uint64_t job_bound(JobKind kind, const JobLimits& limits) {
  return kind == JobKind::Info ? limits.info_bytes : limits.render_bytes;
}

std::string job_decode_detail(JobKind kind, const JobLimits& limits) {
  const uint64_t bound = kind == JobKind::Info ? limits.info_bytes : limits.render_bytes;
  if (bound < kMiB)
    if (const auto room = least_room(limits, {}))
      return limit_name(*room->limit) + " leaves no memory for a job beside what the process holds";
  return fmt::format("the file and its decoded pixels would need more than the {} MiB of memory one job may use",
                     bound / kMiB);
}

uint64_t job_peak_bytes(const JobShape& shape, const Settings& settings) {
  return peak_bytes(shape, settings, Holder::Job);
}

namespace {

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

}  // namespace

uint64_t job_bound(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  return bound_of(shape, settings, limits).bytes;
}

std::optional<std::string> job_refusal(const JobShape& asked, const Settings& settings, const JobLimits& limits) {
  const JobShape shape = with_pool_workers(asked, settings, limits);
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  const auto target = resize_target(settings);
  const std::optional<Shortfall> short_of = shortfall(shape, settings, limits);
  const uint64_t need = short_of ? short_of->need : 0;
  const Bound bound = short_of ? short_of->bound : Bound{};
  auto too_much = [&](const std::string& lead) {
    const std::string resize = what_would_go(smaller_fits(shape, settings, limits), working_choices(shape, settings, limits));
    if (bound.bytes < kMiB && bound.limit)
      return fmt::format("{}: {} leaves no memory for this job beside what the process and the job's threads hold{}",
                         lead, limit_name(*bound.limit), resize);
    return fmt::format("{}: the job would need about {} MiB of memory, more than the {} MiB one job may use{}", lead,
                       mib(need), bound.bytes / kMiB, resize);
  };
  // A resize that the job cannot afford is named first: it is what was asked for.
  if (target && short_of)
    return too_much(fmt::format("Couldn't resize to {} x {}", target->first, target->second));
  if (auto refusal = webp_side_refusal(shape, settings, limits, width, height)) return refusal;
  if (auto refusal = pixel_limit_refusal(shape, settings, limits, uint64_t(width) * height)) return refusal;
  if (short_of) return too_much("Couldn't compress the image");
  return std::nullopt;
}

bool all_opaque(std::span<const uint8_t> rgba) {
  for (size_t at = 3; at < rgba.size(); at += 4)
    if (rgba[at] != 255) return false;
  return true;
}

bool colors_would_tell(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  if (shape.colors || job_fits(shape, settings, limits)) return false;
  // Only a quantizer's histogram depends on the colors: a job whose fit a count can
  // change is one that doesn't fit with as many colors as pixels and fits with one.
  JobShape fewest = shape;
  fewest.colors = 1;
  auto count_decides = [&](const Settings& s) { return job_fits(fewest, s, limits) && !job_fits(shape, s, limits); };
  if (count_decides(settings)) return true;
  for (const auto& group : choices_for(settings))
    for (const Choice& choice : group)
      if (count_decides(choice.settings)) return true;
  return false;
}

void describe_pixels(JobShape& shape, std::span<const uint8_t> rgba, const Settings& settings,
                     const JobLimits& limits) {
  shape.opaque = all_opaque(rgba);
  shape.colors.reset();
  if (!colors_would_tell(shape, settings, limits)) return;
  // The count's keys take what the job leaves beside the pixels it holds.
  const uint64_t held = shape.held + (shape.owned ? rgba.size() : 0);
  const uint64_t room = limits.render_bytes > held ? limits.render_bytes - held : 0;
  shape.colors = count_distinct_colors(rgba.data(), rgba.size() / 4, color_count_keys(rgba.size(), room));
}

uint64_t job_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  return pool_workers_that_fit(shape, settings, limits);
}

void run_in_pool(uint64_t workers, const std::function<void()>& job) {
  const int most = std::max(1, tbb::this_task_arena::max_concurrency());
  tbb::task_arena arena(int(std::min<uint64_t>(workers, uint64_t(most - 1)) + 1));
  arena.execute(job);
}


JobCharge job_charge(const JobShape& asked, const Settings& settings, const JobLimits& limits) {
  const JobShape shape = with_pool_workers(asked, settings, limits);
  JobCharge charge;
  charge.bytes = job_peak_bytes(shape, settings);
  charge.threads = takes_of(job_threads(shape, settings, limits.threads), limits.threads);
  charge.elsewhere = job_elsewhere_bytes(shape, settings);
  return charge;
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

bool charge_fits(const JobCharge& charge, const JobLimits& limits) {
  // The render bound is of a job wholly in this process; what an encoder's process
  // holds passes only the limits that count this process alone.
  const bool per_process_room = std::any_of(limits.rooms.begin(), limits.rooms.end(),
                                            [](const LimitRoom& room) { return per_process(room.limit); });
  const uint64_t most = limits.render_bytes + (per_process_room ? charge.elsewhere : 0);
  return charge.bytes <= std::min(most, bound_of(limits, charge.threads, charge.elsewhere).bytes);
}

uint64_t color_count_keys(uint64_t pixel_bytes, uint64_t room) {
  // The count's own tables (bucket starts, the bitmap) take well under a MiB.
  const uint64_t key_bytes = std::max(kColorCountSetAsideBytes - kMiB, room > kMiB ? room - kMiB : 0);
  return std::min(pixel_bytes, key_bytes) / sizeof(uint32_t);
}

}  // namespace lumenfold
