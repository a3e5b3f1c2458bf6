// The job's memory bound: its limits, the model of what each step of a job holds,
// and the refusals of jobs that would pass the bound.
#include "pipeline/job_memory.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "common/machine_memory.h"
#include "pipeline/colors.h"

namespace lumenfold {

namespace {

// The quantizer's buffers beside the pixels: the indices and the dither map, one
// byte per pixel each; up to its contrast-map size, premultiplied float pixels and
// two more maps (18 bytes per pixel); its histogram and palette search, bounded by
// the histogram's size whatever the image.
constexpr uint64_t kContrastMapPixels = 22369621;
constexpr uint64_t kQuantizerFixedBytes = 160 * kMiB;

// What libwebp and aom hold per pixel while they encode, beside their own copy of
// the pixels (libwebp's ARGB, aom's YUV planes): measured with bench/job_memory.py
// on photographs of 16, 48 and 100 megapixels at every effort, and rounded up (aom
// at its slowest speed takes the most, about 28 on 8 threads).
constexpr uint64_t kWebpLosslessBytesPerPixel = 26;
constexpr uint64_t kWebpBestLosslessBytesPerPixel = 72;
constexpr uint64_t kWebpLossyBytesPerPixel = 10;
constexpr uint64_t kAvifBytesPerPixel = 30;

uint64_t quantizer_bytes(uint64_t pixels, const Settings& settings) {
  const bool contrast_maps = std::clamp(settings.speed, 1, 10) <= 7 && pixels <= kContrastMapPixels;
  return 2 * pixels + (contrast_maps ? 18 * pixels : 0) + kQuantizerFixedBytes;
}

// The optimizer holds its input raster (the samples and a filter byte per row),
// and then at most one reduced raster, a filtered image and a stream, none longer.
uint64_t png_bytes(uint64_t pixels, uint64_t bytes_per_pixel, uint32_t rows) {
  return 3 * (pixels * bytes_per_pixel + rows + 64);
}

// libwebp's ARGB copy beside the pixels it is made from, then its encoder.
uint64_t webp_bytes(uint64_t pixels, uint64_t taken, bool lossless, Compression compression) {
  const uint64_t encoder = !lossless                           ? kWebpLossyBytesPerPixel
                           : compression == Compression::Best ? kWebpBestLosslessBytesPerPixel
                                                              : kWebpLosslessBytesPerPixel;
  return std::max(taken + 4 * pixels, 4 * pixels + encoder * pixels);
}

// The YUV planes (and alpha) beside the pixels they are made from, then aom.
uint64_t avif_bytes(uint64_t pixels, uint64_t taken) {
  return std::max(taken + 4 * pixels, 4 * pixels + kAvifBytesPerPixel * pixels);
}

// The method and the encoder of an image of `pixels` (width x rows) when the job
// holds `current` bytes of its own pixels (0: it views pixels kept elsewhere, and a
// step that changes them copies them).
uint64_t road_bytes(uint64_t pixels, uint32_t rows, uint64_t current, const Settings& settings) {
  const uint64_t rgba = 4 * pixels;
  const uint64_t taken = current > 0 ? current : rgba;
  if (settings.format == Format::Avif) return avif_bytes(pixels, taken);
  if (settings.format == Format::Webp && settings.lossy) return webp_bytes(pixels, taken, false, settings.compression);
  const bool png = settings.format == Format::Png;
  switch (settings.method) {
    case Method::Quantize: {
      const uint64_t quantizing = current + quantizer_bytes(pixels, settings);
      const uint64_t encoding = png ? png_bytes(pixels, 1, rows) : std::max(pixels + rgba, webp_bytes(pixels, rgba, true, settings.compression));
      return std::max(quantizing, encoding);
    }
    case Method::Blurize: {
      const uint64_t smoothing = current + rgba;
      return std::max(smoothing, png ? png_bytes(pixels, 4, rows) : webp_bytes(pixels, rgba, true, settings.compression));
    }
    default:
      return png ? std::max(taken, png_bytes(pixels, 4, rows)) : webp_bytes(pixels, taken, true, settings.compression);
  }
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB); }

// The most pixels, in whole megapixels, that a job taking `bytes_per_pixel` keeps
// within `bound`.
uint64_t pixel_limit(uint64_t bound, uint64_t bytes_per_pixel) {
  return bound / bytes_per_pixel / 1'000'000 * 1'000'000;
}

uint64_t encoder_pixel_limit(const Settings& settings, const JobLimits& limits) {
  if (settings.format == Format::Avif) return limits.avif_pixels;
  if (settings.lossy) return limits.webp_lossy_pixels;
  return settings.compression == Compression::Best ? limits.webp_best_lossless_pixels : limits.webp_lossless_pixels;
}

uint64_t job_need_bytes(const JobShape& shape, const Settings& settings) {
  return shape.held + job_peak_bytes(shape, settings);
}

// Whether the job keeps within the bound and its encoder's pixel limit.
bool job_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  if (settings.format != Format::Png && uint64_t(width) * height > encoder_pixel_limit(settings, limits)) return false;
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

// The choices a refused encoder's message may name (another compression, then the
// other formats), those whose job would keep within the limits.
std::vector<std::string> working_choices(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  std::vector<std::string> choices;
  const bool best_lossless = settings.format == Format::Webp && !settings.lossy &&
                             settings.compression == Compression::Best;
  if (best_lossless) {
    Settings faster = settings;
    faster.compression = Compression::Better;
    if (job_fits(shape, faster, limits)) choices.push_back("another compression");
  }
  const std::pair<Format, const char*> others[] = {{Format::Png, "PNG"}, {Format::Webp, "WebP"}, {Format::Avif, "AVIF"}};
  for (const auto& [format, name] : others) {
    if (format == settings.format) continue;
    Settings other = settings;
    other.format = format;
    if (job_fits(shape, other, limits)) choices.push_back(name);
  }
  return choices;
}

// "Couldn't encode as {format}: {what} is limited to {n} megapixels (this image has
// {m}); resize it or choose {choices}."
std::optional<std::string> pixel_limit_refusal(const JobShape& shape, const Settings& settings,
                                               const JobLimits& limits, uint64_t pixels) {
  const uint64_t limit = encoder_pixel_limit(settings, limits);
  if (pixels <= limit) return std::nullopt;
  const bool avif = settings.format == Format::Avif;
  const bool best_lossless = !settings.lossy && settings.compression == Compression::Best;
  const char* format = avif ? "AVIF" : "WebP";
  const std::string what = avif ? "AVIF" : settings.lossy ? "lossy WebP" : best_lossless ? "lossless WebP at the best compression" : "lossless WebP";
  const std::vector<std::string> choices = working_choices(shape, settings, limits);
  return fmt::format("Couldn't encode as {}: {} is limited to {} megapixels (this image has {:.1f}); resize it{}.",
                     format, what, limit / 1'000'000, double(pixels) / 1e6,
                     choices.empty() ? "" : " or choose " + choice_list(choices));
}

}  // namespace

JobLimits job_limits_for(uint64_t machine_memory) {
  const uint64_t share = kRenderJobMemoryShare > 0 ? machine_memory / kRenderJobMemoryShare / kMiB * kMiB : 0;
  JobLimits limits;
  limits.render_bytes = std::max(kRenderJobFloorBytes, share);
  limits.avif_pixels = pixel_limit(limits.render_bytes, 4 + kAvifBytesPerPixel);
  limits.webp_lossless_pixels = pixel_limit(limits.render_bytes, 4 + kWebpLosslessBytesPerPixel);
  limits.webp_best_lossless_pixels = pixel_limit(limits.render_bytes, 4 + kWebpBestLosslessBytesPerPixel);
  limits.webp_lossy_pixels = pixel_limit(limits.render_bytes, 4 + kWebpLossyBytesPerPixel);
  return limits;
}

const JobLimits& job_limits() {
  static const JobLimits limits = job_limits_for(total_memory());
  return limits;
}

uint64_t job_limit_bytes(JobKind kind) {
  return kind == JobKind::Info ? kInfoJobLimitBytes : job_limits().render_bytes;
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

  if (auto target = resize_target(settings); target && (target->first != width || target->second != height)) {
    const uint64_t resized = 4 * uint64_t(target->first) * target->second;
    const auto threads = uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    peak = std::max(peak, current + resized + resize_working_bytes(width, target->first, target->second, threads));
    current = resized;
    width = target->first, height = target->second;
  }
  return std::max(peak, road_bytes(uint64_t(width) * height, height, current, settings));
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
  if (settings.format != Format::Png)
    if (auto refusal = pixel_limit_refusal(shape, settings, limits, uint64_t(width) * height)) return refusal;
  if (need > limits.render_bytes) return too_much("Couldn't compress the image");
  return std::nullopt;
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
