// Quantize and encode, the pipeline proper: the chosen method applied to trimmed and
// resized pixels, then the chosen encoder, with statistics and cancellation.
#include "pipeline/quant.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <mosslight/mosslight.h>

#include "pipeline/encoders.h"
#include "pipeline/methods.h"
#include "pipeline/page_errors.h"

namespace lumenfold {

// ---- Statistics, errors, cancellation --------------------------------------------------------

std::string render_stats_json(const RenderStats& stats) {
  auto optional_text = [](const auto& value) {
    return value ? fmt::format("{}", uint64_t(*value)) : std::string("null");
  };
  return fmt::format(R"({{"bytes":{},"colors":{},"quality":{},"millis":{},"width":{},"height":{}}})",
                     stats.bytes, optional_text(stats.colors), optional_text(stats.quality), stats.millis,
                     stats.width, stats.height);
}

std::string pipeline_error_text(const PipelineError& error) {
  switch (error.kind) {
    case PipelineErrorKind::Superseded: return std::string(page_errors::kSuperseded);
    case PipelineErrorKind::QualityTooLow: return std::string(page_errors::kQualityTooLow);
    default: return error.message;
  }
}

std::function<bool(float)> job_is_current(RenderCounter counter, uint64_t ticket) {
  return [counter = std::move(counter), ticket](float) { return counter->load() == ticket; };
}

// ---- Quantize and encode -----------------------------------------------------------------------

namespace {

bool is_current(const RenderCounter& counter, uint64_t ticket) { return counter->load() == ticket; }

uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Result<std::vector<uint8_t>, PipelineError> avif_road(std::span<const uint8_t> rgba, uint32_t width,
                                                      uint32_t height, const Settings& settings,
                                                      const RenderCounter& counter, uint64_t ticket) {
  std::lock_guard lock(avif_encoder_lock());
  // A render that went stale while it waited for the lock never encodes.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto bytes = encode_avif(rgba, width, height, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return std::move(bytes).value();
}

// The outcome of the quantizer: the palette in the engine's order and one index per pixel.
struct Quantized {
  std::vector<std::array<uint8_t, 4>> palette;
  std::vector<uint8_t> indices;
  std::optional<uint8_t> quality;
};

PipelineError engine_message(mosslight::QuantError error) {
  return PipelineError::text(fmt::format("mosslight: {}", mosslight::quant_error_name(error)));
}

Result<Quantized, PipelineError> run_quantizer(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                               const Settings& settings, const RenderCounter& counter,
                                               uint64_t ticket) {
  // Failures of the cancellable stages are first looked at through the ticket: an
  // engine stopped by a newer render reports ABORTED, which means superseded.
  auto stage_failure = [&](mosslight::QuantError error) {
    if (!is_current(counter, ticket)) return PipelineError::superseded();
    if (error == mosslight::QuantError::QualityTooLow) return PipelineError::quality_too_low();
    return engine_message(error);
  };

  const mosslight::QuantizerSettings engine_settings =
      mosslight::make_quantizer_settings(settings.colors, settings.speed, settings.min_quality,
                                         settings.posterize_bits, job_is_current(counter, ticket));
  auto image = mosslight::create_image(rgba.data(), rgba.size() / 4, width, height);
  if (!image.ok()) return fail(stage_failure(image.error()));

  mosslight::HistogramPtr histogram = mosslight::create_histogram(engine_settings);
  if (auto added = mosslight::add_image_to_histogram(*histogram, engine_settings, image.value()); !added.ok())
    return fail(stage_failure(added.error()));
  auto result = mosslight::quantize_histogram(*histogram, engine_settings);
  mosslight::free_color_histogram(histogram);
  if (!result.ok()) return fail(stage_failure(result.error()));

  const float level = settings.dither ? std::clamp(settings.dither_level, 0.0f, 1.0f) : 0.0f;
  if (auto set = mosslight::set_dither_level(result.value(), level); !set.ok())
    return fail(engine_message(set.error()));
  // Remapping cannot be interrupted: the last chance to give way to a newer render.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto remapped = mosslight::remapped_output(result.value(), image.value());
  if (!remapped.ok()) return fail(engine_message(remapped.error()));
  return Quantized{std::move(remapped.value().palette), std::move(remapped.value().indices),
                   mosslight::mse_to_quality(result.value().palette_error)};
}

std::vector<uint8_t> expand_palette(const Quantized& quantized) {
  std::vector<uint8_t> rgba(quantized.indices.size() * 4);
  for (size_t p = 0; p < quantized.indices.size(); ++p)
    std::memcpy(&rgba[p * 4], quantized.palette[quantized.indices[p]].data(), 4);
  return rgba;
}

// The bytes of one road with the statistics that depend on it.
struct RoadOutput {
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> colors;
  std::optional<uint8_t> quality;
};

Result<RoadOutput, PipelineError> quantize_road(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                                const Settings& settings, const RenderCounter& counter,
                                                uint64_t ticket) {
  auto quantized = run_quantizer(rgba, width, height, settings, counter, ticket);
  if (!quantized.ok()) return fail(quantized.error());
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  Quantized& q = quantized.value();
  const uint32_t colors = uint32_t(q.palette.size());
  // The indices move into the optimizer: they are not needed here afterwards.
  auto bytes = settings.format == Format::Png
                   ? encode_indexed_png(width, height, q.palette, std::move(q.indices), settings.compression)
                   : encode_webp(expand_palette(q), width, height, true, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), colors, q.quality};
}

// "posterize", "blurize", "lossy" and "original", then lossless PNG or WebP.
Result<RoadOutput, PipelineError> pixel_method_road(std::span<const uint8_t> rgba, uint32_t width,
                                                    uint32_t height, const Settings& settings,
                                                    const RenderCounter& counter, uint64_t ticket) {
  std::vector<uint8_t> method_pixels;
  std::optional<uint32_t> colors;
  switch (settings.method) {
    case Method::Posterize:
      colors = posterize_levels(settings);
      method_pixels = posterize_pixels(rgba, width, height, *colors, settings.dither_level, settings.dither);
      break;
    case Method::Blurize: {
      colors = posterize_levels(settings);
      const std::vector<uint8_t> smoothed = blur_flat_areas(rgba, width, height, blurize_threshold(settings));
      if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
      method_pixels = posterize_pixels(smoothed, width, height, *colors, settings.dither_level, settings.dither);
      break;
    }
    case Method::Lossy: {
      const uint8_t tolerance = lossy_tolerance(settings);
      colors = tolerance;
      method_pixels = lossy_filter(rgba, width, height, tolerance);
      break;
    }
    default: break;  // "original" hands the caller's pixels on uncopied
  }
  const std::span<const uint8_t> pixels = settings.method == Method::Original ? rgba : method_pixels;

  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto bytes = settings.format == Format::Png
                   ? encode_png(width, height, pixels, settings.compression)
                   : encode_webp(pixels, width, height, true, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), colors, std::nullopt};
}

Result<RoadOutput, PipelineError> lossy_webp_road(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                                  const Settings& settings) {
  auto bytes = encode_webp(rgba, width, height, false, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), std::nullopt, std::nullopt};
}

}  // namespace

Result<EncodedImage, PipelineError> quantize_and_encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, const Settings& settings,
                                                        const RenderCounter& counter, uint64_t ticket) {
  const auto start = std::chrono::steady_clock::now();
  // Lossy WebP and AVIF encode the trimmed and resized pixels without a method.
  auto road = [&]() -> Result<RoadOutput, PipelineError> {
    if (settings.format == Format::Webp && settings.lossy) return lossy_webp_road(rgba, width, height, settings);
    if (settings.format == Format::Avif) {
      auto bytes = avif_road(rgba, width, height, settings, counter, ticket);
      if (!bytes.ok()) return fail(bytes.error());
      return RoadOutput{std::move(bytes).value(), std::nullopt, std::nullopt};
    }
    if (settings.method == Method::Quantize) return quantize_road(rgba, width, height, settings, counter, ticket);
    return pixel_method_road(rgba, width, height, settings, counter, ticket);
  }();
  if (!road.ok()) return fail(road.error());

  RoadOutput& output = road.value();
  RenderStats stats;
  stats.bytes = output.bytes.size();
  stats.colors = output.colors;
  stats.quality = output.quality;
  stats.millis = elapsed_millis(start);
  stats.width = width;
  stats.height = height;
  return EncodedImage{std::move(output.bytes), stats};
}

}  // namespace lumenfold
