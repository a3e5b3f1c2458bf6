// The rendering options, the pixel methods, and quantize-and-encode: from trimmed and
// resized RGBA pixels to the bytes of a PNG, WebP or AVIF file with its statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brimvale/brimvale.h>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumenfold {

// ---- Settings -------------------------------------------------------------------

enum class Method : uint8_t { Quantize, Posterize, Blurize, Lossy, Original };
enum class Compression : uint8_t { Fast, Better, Best };
enum class Format : uint8_t { Png, Webp, Avif };

// The JSON values the pages send ("quantize", "fast", "png", ...).
const char* json_name(Method method);
const char* json_name(Compression compression);
const char* json_name(Format format);
// The names the render cache key writes ("Quantize", "Fast", "Png", ...).
const char* debug_name(Method method);
const char* debug_name(Compression compression);
const char* debug_name(Format format);

struct Settings {
  Method method = Method::Quantize;
  uint32_t colors = 256;
  bool dither = true;
  float dither_level = 1.0f;
  int32_t speed = 4;
  Compression compression = Compression::Fast;
  uint8_t min_quality = 0;
  uint8_t posterize_bits = 0;
  bool keep_dpi = true;
  std::optional<uint32_t> levels;
  std::optional<uint8_t> tolerance;
  Format format = Format::Png;
  bool lossy = false;
  uint8_t quality = 80;
  bool trim = false;
  std::optional<std::pair<uint32_t, uint32_t>> resize;  // (width, height)
};

// Reads the pages' `settings` argument: an object (keys in any order, unknown keys
// skipped, a repeated key refused) or an array of the fields in their fixed order.
// Only types are checked; ranges are imposed where the fields are used.
Result<Settings> read_settings(const nlohmann::ordered_json& value);
Result<Method> read_method(const nlohmann::ordered_json& value);
Result<Compression> read_compression(const nlohmann::ordered_json& value);
Result<Format> read_format(const nlohmann::ordered_json& value);

// ---- Pixel methods ------------------------------------------------------------------

// The amounts derived from the settings: levels per channel L (posterize, blurize), the
// similarity threshold T (blurize) and the tolerance t (lossy).
uint32_t posterize_levels(const Settings& settings);
uint8_t blurize_threshold(const Settings& settings);
uint8_t lossy_tolerance(const Settings& settings);

// Limits every channel to at most `levels` values chosen from the image's own
// histograms, optionally with serpentine Floyd-Steinberg dithering.
std::vector<uint8_t> posterize_pixels(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                      uint32_t levels, float dither_level, bool dither);
// Averages each pixel with its 3 x 3 neighbours that differ by at most `threshold`
// in every channel; fully transparent pixels become 0, 0, 0, 0.
std::vector<uint8_t> blur_flat_areas(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint8_t threshold);
// Rounds each sample's residual against the Paeth prediction to a multiple of
// 2t + 1, staying within t of the input.
std::vector<uint8_t> lossy_filter(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                  uint8_t tolerance);

// ---- Quantize and encode -------------------------------------------------------------

struct RenderStats {
  uint64_t bytes = 0;
  std::optional<uint32_t> colors;
  std::optional<uint8_t> quality;
  uint64_t millis = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// {"bytes":..,"colors":..,"quality":..,"millis":..,"width":..,"height":..}, compact.
std::string render_stats_json(const RenderStats& stats);

enum class PipelineErrorKind : uint8_t { Superseded, QualityTooLow, Message };

struct PipelineError {
  PipelineErrorKind kind = PipelineErrorKind::Message;
  std::string message;  // only for Message

  static PipelineError superseded() { return {PipelineErrorKind::Superseded, {}}; }
  static PipelineError quality_too_low() { return {PipelineErrorKind::QualityTooLow, {}}; }
  static PipelineError text(std::string message) { return {PipelineErrorKind::Message, std::move(message)}; }
};

// What the commands answer: "superseded", "quality-too-low" or the message itself.
std::string pipeline_error_text(const PipelineError& error);

// The render counter shared between the state that advances it and the jobs that watch it.
using RenderCounter = std::shared_ptr<std::atomic<uint64_t>>;

// A progress callback that ignores the progress value and answers whether the
// counter still equals the ticket.
std::function<bool(float)> job_is_current(RenderCounter counter, uint64_t ticket);

struct EncodedImage {
  std::vector<uint8_t> bytes;
  RenderStats stats;
};

// Applies the settings' method and encodes in its format. Gives up as Superseded at
// its checks once the counter no longer equals the ticket.
Result<EncodedImage, PipelineError> quantize_and_encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, const Settings& settings,
                                                        const RenderCounter& counter, uint64_t ticket);

// The optimizer's preset for the effort ("fast" 1, "better" 3, "best" 5 with Zopfli),
// keeping only the safe extra chunks and letting it clean fully transparent pixels.
brimvale::PngOptimizeOptions png_options(Compression compression);

// Lossless PNG through the optimizer; fully transparent pixels are zeroed first.
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                        Compression compression);

// WebP through libwebp, lossless or lossy at `quality`; fully transparent pixels are zeroed first.
Result<std::vector<uint8_t>> encode_webp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression);

// AVIF through libavif and aom, without taking the encoder lock (the caller holds it).
Result<std::vector<uint8_t>> encode_avif(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression);

// The process-wide lock that lets one AVIF encode run at a time.
std::mutex& avif_encoder_lock();

}  // namespace lumenfold
