// The engine's entry points: settings, quality scale, image creation and the
// remapped output.
#include <cmath>

#include "internal.h"

namespace mosslight {

std::string_view quant_error_name(QuantError error) {
  switch (error) {
    case QuantError::QualityTooLow: return "QUALITY_TOO_LOW";
    case QuantError::ValueOutOfRange: return "VALUE_OUT_OF_RANGE";
    case QuantError::OutOfMemory: return "OUT_OF_MEMORY";
    case QuantError::Aborted: return "ABORTED";
    case QuantError::InternalError: return "INTERNAL_ERROR";
    case QuantError::BufferTooSmall: return "BUFFER_TOO_SMALL";
    case QuantError::InvalidPointer: return "INVALID_POINTER";
    case QuantError::Unsupported: return "UNSUPPORTED";
  }
  return "UNKNOWN";
}

QuantizerSettings make_quantizer_settings(uint32_t colors, int32_t speed, uint8_t min_quality,
                                          uint8_t posterize_bits, ProgressCallback progress) {
  // Clamped first, because the shift and the subtractions below rely on 1..10.
  const int s = std::clamp(speed, 1, 10);
  QuantizerSettings settings;
  settings.max_mse = quality_to_mse(std::min<int>(min_quality, 100));
  settings.target_mse = 0.0;
  // Each speed step doubles the limit, from 1/4194304 at speed 1 to 1/8192 at speed 10.
  settings.kmeans_iteration_limit = 1.0 / double(8388608 >> s);
  settings.progress_callback = std::move(progress);
  settings.max_histogram_entries = uint32_t(2752512 - 262144 * s);
  settings.max_colors = uint16_t(std::clamp<uint32_t>(colors, 2, 256));
  const int i = std::max(8 - s, 0);
  // In whole numbers: 31 iterations at speed 1, 12 at speed 4 and none from speed 8 on.
  settings.kmeans_iterations = uint16_t(i + (i * i) / 2);
  settings.feedback_loop_trials = uint16_t(std::max(56 - 9 * s, 0));
  settings.use_contrast_maps = s <= 7;
  settings.single_threaded_dithering = s == 1;
  settings.dither_map_mode = s <= 2 ? 2 : (s <= 6 ? 1 : 0);
  settings.min_posterization_output = std::min<uint8_t>(posterize_bits, 4);
  settings.min_posterization_input = s >= 8 ? 1 : 0;
  settings.speed = uint8_t(s);
  settings.progress_stage1 =
      uint8_t((settings.use_contrast_maps ? 20 : 8) + (settings.feedback_loop_trials < 2 ? 30 : 0));
  settings.progress_stage3 = uint8_t(50 / (s + 1));
  // The middle stage takes the remainder, so the three add up to 100: speed 4 gives 20, 70 and 10,
  // speed 7 gives 50, 44 and 6.
  settings.progress_stage2 =
      uint8_t(100 - settings.progress_stage1 - settings.progress_stage3);
  return settings;
}

double quality_to_mse(double quality) {
  if (quality == 0) return 1e20;
  if (quality >= 100) return 0.0;
  // Adds error only below a quality of about 16, where the quotient exceeds 0.001.
  const double extra_low = std::max(0.016 / (quality + 0.001) - 0.001, 0.0);
  return 0.45 * (extra_low + 2.5 / std::pow(quality + 210.0, 1.2) * (100.1 - quality) / 100.0);
}

std::optional<uint8_t> mse_to_quality(std::optional<double> mse) {
  if (!mse) return std::nullopt;
  // Scanning down from 100 finds the highest match because the bound grows as quality falls. The
  // 1e-6 of slack absorbs rounding, so the error for quality 50 maps back to 50.
  for (int q = 100; q >= 1; --q) {
    const double threshold = q == 100 ? 1e-6 : quality_to_mse(q) + 1e-6;
    if (threshold >= *mse) return uint8_t(q);
  }
  // Reached by errors above the bound of quality 1, about 0.0086, and by NaN, which fails every
  // comparison.
  return uint8_t(0);
}

Result<QuantImage> create_image(const uint8_t* rgba, size_t pixel_count, uint32_t width,
                                uint32_t height, double gamma) {
  if (width == 0 || height == 0) return QuantError::ValueOutOfRange;
  if (!rgba) pixel_count = 0;
  // The product of two 32-bit sides fits in 64 bits. This test precedes the side limits, so an
  // oversized image with a short buffer answers BUFFER_TOO_SMALL.
  if (uint64_t(pixel_count) < uint64_t(width) * height) return QuantError::BufferTooSmall;
  constexpr uint64_t kMaxSide = (uint64_t(1) << 31) - 1;
  constexpr uint64_t kMaxPixels = (uint64_t(1) << 59) - 1;
  if (width > kMaxSide || height > kMaxSide || width > kMaxPixels / height)
    return QuantError::ValueOutOfRange;
  QuantImage image;
  image.pixels = rgba;
  image.width = width;
  image.height = height;
  image.gamma = gamma;
  return image;
}

Status set_dither_level(QuantResult& result, float level) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(level >= 0.0f && level <= 1.0f)) return QuantError::ValueOutOfRange;
  result.dither_level = level;
  // The stored palette belongs to a remap at the former level, so it is dropped.
  result.cached_remap.reset();
  return Done{};
}

Result<RemappedImage> remapped_output(QuantResult& result, QuantImage& image) {
  RemappedImage out;
  if (!try_resize(out.indices, image.pixel_count())) return QuantError::OutOfMemory;
  if (Status remapped = remap_image(result, image, out.indices); !remapped)
    return remapped.error();
  // Valid only after a successful remap: the dereference relies on remap_image having filled
  // cached_remap.
  const CachedRemap& cached = *result.cached_remap;
  try {
    out.palette.assign(cached.entries.begin(), cached.entries.begin() + cached.count);
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  }
  return out;
}

}  // namespace mosslight
