// Quantize and encode, the pipeline proper: the chosen method applied to trimmed and
// resized pixels, then the chosen encoder, with statistics and cancellation.
#include "pipeline/quant.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <mosslight/mosslight.h>

#include "common/job_failure.h"
#include "pipeline/encoders.h"
#include "pipeline/methods.h"
#include "pipeline/page_errors.h"

namespace lumenfold {

// ---- Statistics, errors, cancellation --------------------------------------------------------

std::string render_stats_json(const RenderStats& stats) {
  // An absent value is written as null instead of being left out, so the object keeps all six
  // keys: colors of 16 with no quality gives "colors":16,"quality":null. The cast lets one format
  // serve both optional types.
  auto optional_text = [](const auto& value) {
    return value ? fmt::format("{}", uint64_t(*value)) : std::string("null");
  };
  return fmt::format(R"({{"bytes":{},"colors":{},"quality":{},"millis":{},"width":{},"height":{}}})",
                     stats.bytes, optional_text(stats.colors), optional_text(stats.quality), stats.millis,
                     stats.width, stats.height);
}

// The first two kinds become fixed words that the pages compare exactly, so nothing may be added
// to them. Only the Message kind carries its own text, which is why it falls to the default.
std::string pipeline_error_text(const PipelineError& error) {
  switch (error.kind) {
    case PipelineErrorKind::Superseded: return std::string(page_errors::kSuperseded);
    case PipelineErrorKind::QualityTooLow: return std::string(page_errors::kQualityTooLow);
    default: return error.message;
  }
}

// The callback holds its own share of the counter, so it stays valid after the caller's pointer is
// gone. The test is for equality: with ticket 7 it answers true while the counter is 7 and false
// once it reads 8.
std::function<bool(float)> job_is_current(RenderCounter counter, uint64_t ticket) {
  return [counter = std::move(counter), ticket](float) { return counter->load() == ticket; };
}

// ---- Pixels -------------------------------------------------------------------------------------

JobPixels JobPixels::own(std::vector<uint8_t> rgba) {
  JobPixels pixels;
  pixels.own_ = std::move(rgba);
  // Set after the move, because the view must point into the buffer that own_ now holds. Moving a
  // JobPixels moves the vector's buffer without relocating it, so the view stays right; a copy
  // would still view the first object's buffer, so hand these on by move.
  pixels.view_ = pixels.own_;
  pixels.owned_ = true;
  return pixels;
}

JobPixels JobPixels::view_of(std::span<const uint8_t> rgba) {
  JobPixels pixels;
  // owned_ stays false, which makes take() copy. The viewed pixels must outlive this object's use
  // of them.
  pixels.view_ = rgba;
  return pixels;
}

// Leaves the object empty either way, so a second call returns an empty vector. The result is
// filled before release(), which would otherwise drop the pixels first.
std::vector<uint8_t> JobPixels::take() {
  std::vector<uint8_t> out = owned_ ? std::move(own_) : std::vector<uint8_t>(view_.begin(), view_.end());
  release();
  return out;
}

void JobPixels::release() {
  // Swapping with a temporary gives the memory back at once; clear() would keep the capacity for
  // as long as the job holds this object.
  std::vector<uint8_t>().swap(own_);
  view_ = {};
  owned_ = false;
}

// ---- Quantize and encode -----------------------------------------------------------------------

namespace {

bool is_current(const RenderCounter& counter, uint64_t ticket) { return counter->load() == ticket; }

// Whole milliseconds, rounded down: 1999 microseconds count as 1. A negative span answers 0, since
// the unsigned cast would turn it into a huge number.
uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Result<std::vector<uint8_t>, PipelineError> avif_road(JobPixels& pixels, uint32_t width, uint32_t height,
                                                      const Settings& settings, const RenderCounter& counter,
                                                      uint64_t ticket) {
  // The desktop's jobs take their turn at the encoder in its memory account before
  // they run, so they find the lock free; it keeps any other caller to one encode.
  std::lock_guard lock(avif_encoder_lock());
  // A render that went stale meanwhile never encodes.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  // The encoder's process of a render that goes stale is ended at once.
  auto bytes = encode_avif(pixels.take(), width, height, settings.quality, settings.compression,
                           [&] { return is_current(counter, ticket); });
  // The ticket is looked at before the error text, because an encode stopped by still_wanted also
  // comes back as a failure and must not reach the user as a message. An encode that succeeded is
  // returned even if the ticket went stale at the end.
  if (!bytes.ok() && !is_current(counter, ticket)) return fail(PipelineError::superseded());
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return std::move(bytes).value();
}

// The outcome of the quantizer: the palette in the engine's order and one index per pixel.
struct Quantized {
  std::vector<std::array<uint8_t, 4>> palette;
  // Positions in the palette, so the palette's order must not change without rewriting these.
  std::vector<uint8_t> indices;
  std::optional<uint8_t> quality;
};

// Running out of memory gets the wording shared with the other jobs; other engine errors are shown
// under the engine's own name for them.
PipelineError engine_message(mosslight::QuantError error) {
  if (error == mosslight::QuantError::OutOfMemory) return PipelineError::text(out_of_memory_text(kCompressing));
  return PipelineError::text(fmt::format("mosslight: {}", mosslight::quant_error_name(error)));
}

// Runs the engine's stages in their fixed order: image, histogram, palette, dither level,
// remapping. The ticket travels inside the engine settings as a progress callback, so the long
// stages can stop themselves, and stage_failure then tells such a stop from a real error.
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
  // The engine is given a pixel count, so the byte length is divided by the four bytes of each
  // pixel.
  auto image = mosslight::create_image(rgba.data(), rgba.size() / 4, width, height);
  if (!image.ok()) return fail(stage_failure(image.error()));

  mosslight::HistogramPtr histogram = mosslight::create_histogram(engine_settings);
  if (!histogram) return fail(engine_message(mosslight::QuantError::OutOfMemory));
  if (auto added = mosslight::add_image_to_histogram(*histogram, engine_settings, image.value()); !added.ok())
    return fail(stage_failure(added.error()));
  auto result = mosslight::quantize_histogram(*histogram, engine_settings);
  // The histogram has served once the palette exists. Freeing it here rather than at the end of
  // the scope keeps its memory from adding to that of the remapping.
  mosslight::free_color_histogram(histogram);
  if (!result.ok()) return fail(stage_failure(result.error()));

  // With dithering off the level is 0 whatever the setting says; otherwise it is held to 0 to 1,
  // so 1.5 becomes 1. It has to be set before the remapping, which is the step that uses it.
  const float level = settings.dither ? std::clamp(settings.dither_level, 0.0f, 1.0f) : 0.0f;
  if (auto set = mosslight::set_dither_level(result.value(), level); !set.ok())
    return fail(engine_message(set.error()));
  // Remapping cannot be interrupted: the last chance to give way to a newer render.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto remapped = mosslight::remapped_output(result.value(), image.value());
  // No ticket is consulted here: this stage doesn't stop for a newer render, so its failure is a
  // real one.
  if (!remapped.ok()) return fail(engine_message(remapped.error()));
  return Quantized{std::move(remapped.value().palette), std::move(remapped.value().indices),
                   mosslight::mse_to_quality(result.value().palette_error)};
}

// Turns indices back into R G B A for an encoder that takes no palette. If pixel 5 has index 2,
// the four bytes of palette entry 2 go to bytes 20 to 23. Each index must be below the palette's
// size, as it isn't checked here.
std::vector<uint8_t> expand_palette(const Quantized& quantized) {
  std::vector<uint8_t> rgba(quantized.indices.size() * 4);
  for (size_t p = 0; p < quantized.indices.size(); ++p)
    std::memcpy(&rgba[p * 4], quantized.palette[quantized.indices[p]].data(), 4);
  return rgba;
}

// The bytes of one road with the statistics that depend on it.
struct RoadOutput {
  std::vector<uint8_t> bytes;
  // What this counts depends on the road: the palette's size after quantizing, the levels for
  // posterize and blurize, the tolerance for lossy. It is empty where no method ran.
  std::optional<uint32_t> colors;
  // Only the quantizer measures a quality; the other roads leave this empty.
  std::optional<uint8_t> quality;
};

Result<RoadOutput, PipelineError> quantize_road(JobPixels& pixels, uint32_t width, uint32_t height,
                                                const Settings& settings, const RenderCounter& counter,
                                                uint64_t ticket, uint64_t memory_room) {
  auto quantized = run_quantizer(pixels.view(), width, height, settings, counter, ticket);
  pixels.release();  // the indices and the palette are all the encoders need
  if (!quantized.ok()) return fail(quantized.error());
  // Catches a render that went stale during the remapping, before an encoder is started for it.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  Quantized& q = quantized.value();
  const uint32_t colors = uint32_t(q.palette.size());
  // The indices move into the optimizer, or go once expanded: they are not needed
  // here afterwards.
  const auto still_wanted = [&] { return is_current(counter, ticket); };
  auto bytes = [&] {
    if (settings.format == Format::Png)
      return encode_indexed_png(width, height, q.palette, std::move(q.indices), settings.compression, memory_room,
                                still_wanted);
    std::vector<uint8_t> rgba = expand_palette(q);
    // Must follow the expansion, which reads the indices. Freed here, they don't take up memory
    // while the encoder runs.
    std::vector<uint8_t>().swap(q.indices);
    // The true asks for lossless WebP, which keeps the palette's colours exact. This encoder is
    // handed neither the ticket nor the memory room, so it runs to its end even if the render goes
    // stale.
    return encode_webp(std::move(rgba), width, height, true, settings.quality, settings.compression);
  }();
  // A Zopfli slice's compressor of a render that goes stale is ended at once.
  if (!bytes.ok() && !is_current(counter, ticket)) return fail(PipelineError::superseded());
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), colors, q.quality};
}

// "posterize", "blurize", "lossy" and "original", then lossless PNG or WebP. The
// methods work in the job's own buffer where they can.
Result<RoadOutput, PipelineError> pixel_method_road(JobPixels& pixels, uint32_t width, uint32_t height,
                                                    const Settings& settings, const RenderCounter& counter,
                                                    uint64_t ticket, uint64_t memory_room) {
  std::vector<uint8_t> method_pixels;
  std::optional<uint32_t> colors;
  switch (settings.method) {
    case Method::Posterize:
      colors = posterize_levels(settings);
      method_pixels = pixels.take();
      posterize_in_place(method_pixels, width, height, *colors, settings.dither_level, settings.dither);
      break;
    case Method::Blurize: {
      colors = posterize_levels(settings);
      // The blur reads one buffer and writes another, so the source can't be taken over as in the
      // other cases. It may be released only after this call, and the posterizing then works in
      // place on the result.
      method_pixels = blur_flat_areas(pixels.view(), width, height, blurize_threshold(settings));
      pixels.release();
      // Blurize has two passes over the pixels, so it can give way between them.
      if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
      posterize_in_place(method_pixels, width, height, *colors, settings.dither_level, settings.dither);
      break;
    }
    case Method::Lossy: {
      const uint8_t tolerance = lossy_tolerance(settings);
      colors = tolerance;
      method_pixels = pixels.take();
      lossy_filter_in_place(method_pixels, width, height, tolerance);
      break;
    }
    // Method::Quantize doesn't arrive here, as quantize_and_encode sends it down its own road
    // first.
    default:  // "original" encodes the pixels as they are
      method_pixels = pixels.take();
      break;
  }

  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  // Captures by reference, which holds because the encoder is done with it before this function
  // returns.
  const std::function<bool()> still_wanted = [&] { return is_current(counter, ticket); };
  auto bytes = settings.format == Format::Png
                   ? encode_png(width, height, std::move(method_pixels), settings.compression, memory_room, still_wanted)
                   : encode_webp(std::move(method_pixels), width, height, true, settings.quality, settings.compression);
  if (!bytes.ok() && !is_current(counter, ticket)) return fail(PipelineError::superseded());
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), colors, std::nullopt};
}

// Takes no counter, so a lossy WebP encode that has begun runs to its end and its result is
// returned even if a newer render has started.
Result<RoadOutput, PipelineError> lossy_webp_road(JobPixels& pixels, uint32_t width, uint32_t height,
                                                  const Settings& settings) {
  auto bytes = encode_webp(pixels.take(), width, height, false, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), std::nullopt, std::nullopt};
}

}  // namespace

Result<EncodedImage, PipelineError> quantize_and_encode(JobPixels pixels, uint32_t width, uint32_t height,
                                                        const Settings& settings, const RenderCounter& counter,
                                                        uint64_t ticket, uint64_t memory_room) {
  // Taken before the road is chosen, so the reported time includes any wait for the AVIF encoder's
  // lock.
  const auto start = std::chrono::steady_clock::now();
  // Lossy WebP and AVIF encode the trimmed and resized pixels without a method.
  auto road = [&]() -> Result<RoadOutput, PipelineError> {
    // The format is tested before the method: lossy WebP and AVIF ignore settings.method
    // altogether, while WebP without lossy goes on to the methods below like PNG.
    if (settings.format == Format::Webp && settings.lossy) return lossy_webp_road(pixels, width, height, settings);
    if (settings.format == Format::Avif) {
      auto bytes = avif_road(pixels, width, height, settings, counter, ticket);
      if (!bytes.ok()) return fail(bytes.error());
      return RoadOutput{std::move(bytes).value(), std::nullopt, std::nullopt};
    }
    if (settings.method == Method::Quantize)
      return quantize_road(pixels, width, height, settings, counter, ticket, memory_room);
    return pixel_method_road(pixels, width, height, settings, counter, ticket, memory_room);
  }();
  if (!road.ok()) return fail(road.error());

  RoadOutput& output = road.value();
  RenderStats stats;
  // The size must be read before the bytes are moved into the answer at the end.
  stats.bytes = output.bytes.size();
  stats.colors = output.colors;
  stats.quality = output.quality;
  stats.millis = elapsed_millis(start);
  stats.width = width;
  stats.height = height;
  return EncodedImage{std::move(output.bytes), stats};
}

Result<EncodedImage, PipelineError> quantize_and_encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, const Settings& settings,
                                                        const RenderCounter& counter, uint64_t ticket) {
  // The view copies nothing by itself; the pixels are copied only on a road that calls take(). The
  // memory room is the default bound of a render job.
  return quantize_and_encode(JobPixels::view_of(rgba), width, height, settings, counter, ticket);
}

}  // namespace lumenfold
