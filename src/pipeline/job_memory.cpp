// The job's memory bound: its limits, the model of what each step of a job holds,
// and the refusals of jobs that would pass the bound.
#include "pipeline/job_memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <webp/encode.h>

#include "common/machine_memory.h"
#include "pipeline/colors.h"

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
// opaque and for the others: measured with bench/job_memory.py --random on
// pictures of random samples, which cost every encoder and every method before it
// the most (random RGB for the opaque figure, random RGBA for the other; photographs
// take a third less to a half of it), at every compression, and rounded up. libwebp
// encodes a lossy picture's transparency with its lossless encoder, which is what
// makes it dear; aom at its slowest speed on 8 threads takes the most of its speeds,
// with or without transparency.
struct EncoderBytes {
  uint64_t opaque;
  uint64_t alpha;
};
constexpr EncoderBytes kAvifBytesPerPixel{36, 36};
constexpr EncoderBytes kWebpLosslessBytesPerPixel{32, 32};
constexpr EncoderBytes kWebpBestLosslessBytesPerPixel{86, 96};
constexpr EncoderBytes kWebpLossyBytesPerPixel{10, 38};
constexpr EncoderBytes kWebpSlowLossyBytesPerPixel{20, 66};

// What a process holds besides its jobs beyond its footprint when its bound is set.
// Under a cgroup's limit: the program's other processes in the group (the desktop's
// web views) and the kernel's cache of the files its jobs read and write. Under the
// address-space limit, each thread a job starts: its stack, and the malloc arena
// glibc may give it (a 64 MiB reservation, whatever it holds), of which the process
// then keeps at most 8; under the data limit, its stack and what its arena holds
// (measured: up to 40 MiB for each of aom's threads). The jobs' own allocations
// count against these two limits whole, though not every page of them is touched:
// measured up to a tenth more than the job's peak, which their room leaves.
constexpr uint64_t kResidentBesideJobs = 256 * kMiB;
constexpr uint64_t kMallocArenaBytes = 64 * kMiB;
constexpr uint64_t kMallocArenasUnderAddressLimit = 8;
constexpr uint64_t kArenaInUsePerThread = 40 * kMiB;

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
// kept at most three quarters full; past its most colours (2,752,512 less 262,144 a
// speed step) it coarsens them by a bit into a second table reserved as large; then
// its palette search takes 32 bytes per colour beside the table. A picture has at
// most a colour per pixel, and 2^24 when every pixel is opaque (2^21 once coarsened):
// random RGBA is a colour per pixel. Measured on random RGB and RGBA of 16 and 30
// megapixels, this is within 4 % of the peak. A picture whose colours were counted
// has no more (unless resized, which makes colours of its own).
uint64_t histogram_bytes(uint64_t pixels, const Settings& settings, bool opaque, std::optional<uint64_t> counted) {
  const uint64_t colours = std::min({pixels, opaque ? uint64_t(1) << 24 : pixels, counted.value_or(pixels)});
  const uint64_t table = 8 * std::bit_ceil(std::max<uint64_t>(colours * 4 / 3 + 1, 16));
  const uint64_t most = 2752512 - 262144 * uint64_t(std::clamp(settings.speed, 1, 10));
  const uint64_t searched = colours > most && opaque ? std::min(colours, uint64_t(1) << 21) : colours;
  return std::max(2 * table, table + 32 * searched);
}

uint64_t quantizer_bytes(uint64_t pixels, const Settings& settings, bool opaque, std::optional<uint64_t> colours) {
  const bool contrast_maps = std::clamp(settings.speed, 1, 10) <= 7 && pixels <= kContrastMapPixels;
  return (contrast_maps ? 18 * pixels : 0) +
         std::max(histogram_bytes(pixels, settings, opaque, colours), 2 * pixels) + kQuantizerFixedBytes;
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

// The method and the encoder of an image of `pixels` (width x rows) when the job
// holds `current` bytes of its own pixels (0: it views pixels kept elsewhere, and a
// step that changes them copies them). The methods keep an opaque picture opaque.
uint64_t road_bytes(uint64_t pixels, uint32_t rows, uint64_t current, const Settings& settings, bool opaque,
                    std::optional<uint64_t> colours) {
  const uint64_t rgba = 4 * pixels;
  const uint64_t taken = current > 0 ? current : rgba;
  const Encoder encoder = encoder_of(settings);
  if (encoder == Encoder::Avif || encoder == Encoder::WebpLossy || encoder == Encoder::WebpSlowLossy)
    return encoder_bytes(pixels, taken, encoder, opaque);
  const bool png = encoder == Encoder::Png;
  switch (settings.method) {
    case Method::Quantize: {
      const uint64_t quantizing = current + quantizer_bytes(pixels, settings, opaque, colours);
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
uint64_t pixel_limit(uint64_t bound, uint64_t bytes_per_pixel) {
  return bound / bytes_per_pixel / 1'000'000 * 1'000'000;
}

uint64_t encoder_pixel_limit(Encoder encoder, const EncoderPixelLimits& limits) {
  switch (encoder) {
    case Encoder::Avif: return limits.avif;
    case Encoder::WebpLossless: return limits.webp_lossless;
    case Encoder::WebpBestLossless: return limits.webp_best_lossless;
    case Encoder::WebpLossy: return limits.webp_lossy;
    case Encoder::WebpSlowLossy: return limits.webp_slow_lossy;
    default: return UINT64_MAX;
  }
}

const EncoderPixelLimits& pixel_limits_of(const JobShape& shape, const JobLimits& limits) {
  return shape.opaque ? limits.opaque : limits.alpha;
}

EncoderPixelLimits pixel_limits_for(uint64_t bound, bool opaque) {
  auto limit = [&](Encoder encoder) { return pixel_limit(bound, 4 + encoder_bytes_per_pixel(encoder, opaque)); };
  return {limit(Encoder::Avif), limit(Encoder::WebpLossless), limit(Encoder::WebpBestLossless),
          limit(Encoder::WebpLossy), limit(Encoder::WebpSlowLossy)};
}

bool too_wide_for_webp(const Settings& settings, uint32_t width, uint32_t height) {
  return settings.format == Format::Webp && std::max(width, height) > kWebpMaxSide;
}

uint64_t job_need_bytes(const JobShape& shape, const Settings& settings) {
  return shape.held + job_peak_bytes(shape, settings);
}

// Whether the job keeps within the bound, its encoder's pixel limit and WebP's sides.
bool job_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  if (too_wide_for_webp(settings, width, height)) return false;
  if (uint64_t(width) * height > encoder_pixel_limit(encoder_of(settings), pixel_limits_of(shape, limits)))
    return false;
  return job_need_bytes(shape, settings) <= limits.render_bytes;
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

// The choices a refused encoder's message may name: another compression that costs
// differently (the first of them), then the other formats.
std::vector<std::vector<Choice>> choices_for(const Settings& settings) {
  std::vector<Choice> compressions;
  for (Compression compression : kCompressions) {
    Settings other = settings;
    other.compression = compression;
    if (encoder_of(other) != encoder_of(settings)) compressions.push_back({"another compression", other});
  }
  std::vector<std::vector<Choice>> choices{compressions};
  const std::pair<Format, const char*> others[] = {{Format::Png, "PNG"}, {Format::Webp, "WebP"}, {Format::Avif, "AVIF"}};
  for (const auto& [format, name] : others) {
    if (format == settings.format) continue;
    Settings other = settings;
    other.format = format;
    choices.push_back({{name, other}});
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

// "Couldn't encode as {format}: {what} is limited to {n} megapixels (this image has
// {m}); resize it or choose {choices}."
std::optional<std::string> pixel_limit_refusal(const JobShape& shape, const Settings& settings,
                                               const JobLimits& limits, uint64_t pixels) {
  const Encoder encoder = encoder_of(settings);
  const uint64_t limit = encoder_pixel_limit(encoder, pixel_limits_of(shape, limits));
  if (pixels <= limit) return std::nullopt;
  const bool avif = encoder == Encoder::Avif;
  std::string what = avif ? "AVIF" : settings.lossy ? "lossy WebP" : "lossless WebP";
  if (encoder == Encoder::WebpBestLossless || encoder == Encoder::WebpSlowLossy)
    what += fmt::format(" at the {} compression", json_name(settings.compression));
  if (!shape.opaque && limit != encoder_pixel_limit(encoder, limits.opaque)) what += " with transparency";
  return fmt::format("Couldn't encode as {}: {} is limited to {} megapixels (this image has {:.1f}); resize it{}.",
                     avif ? "AVIF" : "WebP", what, limit / 1'000'000, double(pixels) / 1e6,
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

ProcessFootprint process_footprint_from_status(std::string_view status, uint64_t job_threads) {
  ProcessFootprint footprint;
  footprint.job_threads = job_threads;
  footprint.resident = proc_kib_field(status, "VmRSS").value_or(0);
  footprint.virtual_size = proc_kib_field(status, "VmSize").value_or(0);
  footprint.data = proc_kib_field(status, "VmData").value_or(0);
  return footprint;
}

JobLimits job_limits_for(uint64_t machine_memory, const ProcessMemoryLimits& limits,
                         const ProcessFootprint& footprint) {
  // What each limit of the process leaves beside what the process holds.
  std::optional<uint64_t> process_room;
  auto leave = [&](std::optional<uint64_t> limit, uint64_t held, bool whole_allocations) {
    if (!limit) return;
    uint64_t room = *limit > held ? *limit - held : 0;
    if (whole_allocations) room = room / 10 * 9;
    process_room = std::min(process_room.value_or(room), room);
  };
  const uint64_t threads = footprint.job_threads;
  leave(limits.cgroup, footprint.resident + kResidentBesideJobs, false);
  leave(limits.address_space,
        footprint.virtual_size + threads * footprint.thread_stack +
            std::min(threads, kMallocArenasUnderAddressLimit) * kMallocArenaBytes,
        true);
  leave(limits.data, footprint.data + threads * (footprint.thread_stack + kArenaInUsePerThread), true);

  uint64_t memory = machine_memory;
  if (process_room) memory = memory > 0 ? std::min(memory, *process_room) : *process_room;
  const uint64_t share = kRenderJobMemoryShare > 0 ? memory / kRenderJobMemoryShare / kMiB * kMiB : 0;
  JobLimits out;
  out.render_bytes = std::max(kRenderJobFloorBytes, share);
  out.info_bytes = kInfoJobLimitBytes;
  // The floor stands for a machine's memory, which swap and the page cache stretch;
  // a process's own limit ends the job (the kernel kills it, or an allocation fails
  // inside an encoder), so no bound reaches past it.
  if (process_room) {
    const uint64_t room = *process_room / kMiB * kMiB;
    out.render_bytes = std::min(out.render_bytes, room);
    out.info_bytes = std::min(out.info_bytes, room);
  }
  out.opaque = pixel_limits_for(out.render_bytes, true);
  out.alpha = pixel_limits_for(out.render_bytes, false);
  return out;
}

const JobLimits& job_limits() {
  static const JobLimits limits = [] {
    const ProcessMemoryLimits process = process_memory_limits();
    // Under an address-space limit, threads share glibc's arenas beyond the first
    // few instead of each reserving one: a job's threads (a pool's and aom's, one per
    // processor each) would otherwise reserve 64 MiB apiece.
    if (process.address_space) mallopt(M_ARENA_MAX, int(kMallocArenasUnderAddressLimit));
    // The task pool's threads, the AVIF encoder's (one per processor) and libwebp's.
    const uint64_t threads = uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())) +
                             std::max(1u, std::thread::hardware_concurrency()) + 1;
    ProcessFootprint footprint = process_footprint_from_status(read_proc_text("/proc/self/status"), threads);
    // A thread's stack is the stack limit, or glibc's own size without one.
    rlimit stack{};
    footprint.thread_stack =
        ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? uint64_t(stack.rlim_cur) : 32 * kMiB;
    return job_limits_for(total_memory(), process, footprint);
  }();
  return limits;
}

uint64_t job_limit_bytes(JobKind kind) {
  return kind == JobKind::Info ? job_limits().info_bytes : job_limits().render_bytes;
}

std::string job_decode_detail(JobKind kind) {
  return fmt::format("the file and its decoded pixels would need more than the {} MiB of memory one job may use",
                     job_limit_bytes(kind) / kMiB);
}

uint64_t job_peak_bytes(const JobShape& shape, const Settings& settings) {
  const uint64_t decoded = 4 * uint64_t(shape.width) * shape.height;
  uint32_t width = shape.width, height = shape.height;
  const bool trims = settings.trim && (shape.trim_box[2] != width || shape.trim_box[3] != height);
  if (settings.trim) width = shape.trim_box[2], height = shape.trim_box[3];
  // Trimming works in the job's own buffer, which keeps its size; pixels viewed
  // elsewhere are copied.
  uint64_t current = shape.owned ? decoded : trims ? 4 * uint64_t(width) * height : 0;
  uint64_t peak = current;

  std::optional<uint64_t> colours = shape.colours;
  if (auto target = resize_target(settings); target && (target->first != width || target->second != height)) {
    const uint64_t resized = 4 * uint64_t(target->first) * target->second;
    const auto threads = uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    peak = std::max(peak, current + resized + resize_working_bytes(width, target->first, target->second, threads));
    current = resized;
    width = target->first, height = target->second;
    colours.reset();
  }
  return std::max(peak, road_bytes(uint64_t(width) * height, height, current, settings, shape.opaque, colours));
}

std::optional<std::string> job_refusal(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  const auto target = resize_target(settings);
  const uint64_t need = job_need_bytes(shape, settings);
  auto too_much = [&](const std::string& lead) {
    return fmt::format("{}: the job would need about {} MiB of memory, more than the {} MiB one job may use", lead,
                       mib(need), limits.render_bytes / kMiB);
  };
  // A resize that the job cannot afford is named first: it is what was asked for.
  if (target && need > limits.render_bytes)
    return too_much(fmt::format("Couldn't resize to {} x {}", target->first, target->second));
  if (auto refusal = webp_side_refusal(shape, settings, limits, width, height)) return refusal;
  if (auto refusal = pixel_limit_refusal(shape, settings, limits, uint64_t(width) * height)) return refusal;
  if (need > limits.render_bytes) return too_much("Couldn't compress the image");
  return std::nullopt;
}

bool all_opaque(std::span<const uint8_t> rgba) {
  for (size_t at = 3; at < rgba.size(); at += 4)
    if (rgba[at] != 255) return false;
  return true;
}

bool colours_would_tell(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  if (shape.colours || job_fits(shape, settings, limits)) return false;
  // Only a quantizer's histogram depends on the colours: a job whose fit a count can
  // change is one that doesn't fit with as many colours as pixels and fits with one.
  JobShape fewest = shape;
  fewest.colours = 1;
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
  shape.colours.reset();
  if (!colours_would_tell(shape, settings, limits)) return;
  // The count's keys take what the job leaves beside the pixels it holds.
  const uint64_t held = shape.held + (shape.owned ? rgba.size() : 0);
  const uint64_t room = limits.render_bytes > held ? limits.render_bytes - held : 0;
  shape.colours = count_distinct_colors(rgba.data(), rgba.size() / 4, color_count_keys(rgba.size(), room));
}

uint64_t job_room(JobKind kind, uint64_t held) {
  const uint64_t limit = job_limit_bytes(kind);
  return limit > held ? limit - held : 0;
}

uint64_t color_count_keys(uint64_t pixel_bytes, uint64_t room) {
  // The count's own tables (bucket starts, the bitmap) take well under a MiB.
  const uint64_t key_bytes = std::max(kColorCountBytes, room > kMiB ? room - kMiB : 0);
  return std::min(pixel_bytes, key_bytes) / sizeof(uint32_t);
}

}  // namespace lumenfold
