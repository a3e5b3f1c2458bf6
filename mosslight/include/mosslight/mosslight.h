// mosslight: reduces an RGBA8 image to a palette of at most 256 colours and one
// palette index per pixel.
//
// Use, for one image at a time:
//   1. settings = make_quantizer_settings(colors, speed, min_quality, posterize_bits, callback)
//   2. image = create_image(rgba, pixel_count, width, height)
//   3. histogram = create_histogram(settings)
//   4. add_image_to_histogram(*histogram, settings, image)
//   5. result = quantize_histogram(*histogram, settings)
//   6. drop the histogram
//   7. set_dither_level(result, level)
//   8. remapped_output(result, image)   -> RGBA palette + indices
//   9. mse_to_quality(result.palette_error)
// Every operation answers a value or a QuantError; nothing throws. The k-means passes
// and the remapping run on the process-wide oneTBB pool; everything else runs on the
// calling thread, which is also the only thread the progress callback is called on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mosslight/large_pages.h"

namespace mosslight {

// The engine's failure codes; the numeric values are stable.
enum class QuantError : uint8_t {
  QualityTooLow = 99,
  ValueOutOfRange = 100,
  OutOfMemory = 101,
  Aborted = 102,
  InternalError = 103,
  BufferTooSmall = 104,
  InvalidPointer = 105,
  Unsupported = 106,
};

// "QUALITY_TOO_LOW", "VALUE_OUT_OF_RANGE", ... ("UNKNOWN" for any other byte).
std::string_view quant_error_name(QuantError error);

// A value or a QuantError.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(QuantError error) : state_(std::in_place_index<1>, error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  QuantError error() const { return std::get<1>(state_); }

 private:
  std::variant<T, QuantError> state_;
};

struct Done {};
using Status = Result<Done>;

// The engine's internal colour: alpha-premultiplied, gamma-adjusted and weighted
// per channel (alpha 0.625, red 0.5, green 1.0, blue 0.45).
struct FloatPixel {
  float a = 0, r = 0, g = 0, b = 0;
  friend bool operator==(const FloatPixel&, const FloatPixel&) = default;
};

// Up to 256 colours with, index for index, their popularity.
struct FloatPalette {
  std::vector<FloatPixel> colors;
  std::vector<float> popularity;
  size_t size() const { return colors.size(); }
  void push_back(FloatPixel color, float weight) {
    colors.push_back(color);
    popularity.push_back(weight);
  }
};

// Called with a progress percentage; answering false cancels where cancelling is
// possible (histogram and palette search; remapping cannot be cancelled).
using ProgressCallback = std::function<bool(float)>;

struct QuantizerSettings {
  std::optional<double> max_mse;
  double target_mse = 0.0;
  double kmeans_iteration_limit = 0.0;
  ProgressCallback progress_callback;  // empty: never cancelled
  uint32_t max_histogram_entries = 0;
  uint16_t max_colors = 256;
  uint16_t kmeans_iterations = 0;
  uint16_t feedback_loop_trials = 0;
  bool use_contrast_maps = false;
  bool single_threaded_dithering = false;
  uint8_t dither_map_mode = 0;
  uint8_t min_posterization_output = 0;
  uint8_t min_posterization_input = 0;
  uint8_t speed = 0;
  uint8_t progress_stage1 = 0;
  uint8_t progress_stage2 = 0;
  uint8_t progress_stage3 = 0;
};

// Derives every field from the user's choices. `speed` is clamped to 1..10,
// `colors` to 2..256, `min_quality` to at most 100, `posterize_bits` to at most 4.
QuantizerSettings make_quantizer_settings(uint32_t colors, int32_t speed, uint8_t min_quality,
                                          uint8_t posterize_bits, ProgressCallback progress = {});

// Quality 0..100 to the engine's error scale: 0 gives 1e20, 100 and above give 0.
double quality_to_mse(double quality);
// The inverse: the highest quality whose error bound the error meets; none for none.
std::optional<uint8_t> mse_to_quality(std::optional<double> mse);

// The image to quantize. It borrows the caller's RGBA buffer, which must outlive it,
// and caches derived data (float pixels, contrast and dither maps) between stages.
struct QuantImage {
  const uint8_t* pixels = nullptr;  // RGBA rows without gaps; null once released
  uint32_t width = 0;
  uint32_t height = 0;
  double gamma = 0.45455;
  std::optional<LargeVector<FloatPixel>> float_pixels;
  std::optional<LargeVector<uint8_t>> importance_map;
  std::optional<LargeVector<uint8_t>> edges;
  std::optional<LargeVector<uint8_t>> dither_map;

  uint64_t pixel_count() const { return uint64_t(width) * height; }
};

// `pixel_count` is the buffer's length in pixels (bytes / 4). Fails with
// VALUE_OUT_OF_RANGE for a zero or oversized side, BUFFER_TOO_SMALL when the buffer
// holds fewer than width × height pixels (a null buffer holds none).
Result<QuantImage> create_image(const uint8_t* rgba, size_t pixel_count, uint32_t width,
                                uint32_t height, double gamma = 0.45455);

// The weighted colour counts of one or more images (defined privately).
struct ColorHistogram;
struct ColorHistogramDeleter {
  void operator()(ColorHistogram* histogram) const;
};
using HistogramPtr = std::unique_ptr<ColorHistogram, ColorHistogramDeleter>;

// An empty histogram with the settings' posterization and entry limit; null when
// there is no memory for it.
HistogramPtr create_histogram(const QuantizerSettings& settings);
HistogramPtr create_histogram(uint8_t posterize_bits, uint32_t max_histogram_entries);
// Drops the histogram (same as resetting the pointer).
void free_color_histogram(HistogramPtr& histogram);

// Counts the image's pixels, weighted by local noise and edges when the settings
// ask for contrast maps. Can answer ABORTED through the progress callback.
Status add_image_to_histogram(ColorHistogram& histogram, const QuantizerSettings& settings,
                              QuantImage& image);

// The RGBA palette that matches the indices of the last remap.
struct CachedRemap {
  uint32_t count = 0;
  std::array<std::array<uint8_t, 4>, 256> entries{};
};

struct QuantResult {
  std::optional<double> palette_error;
  FloatPalette palette;
  double gamma = 0.45455;
  float dither_level = 1.0f;
  bool single_threaded_dithering = false;
  uint8_t dither_map_mode = 0;
  uint8_t min_posterization_output = 0;
  std::optional<CachedRemap> cached_remap;
};

// Chooses and orders the palette. Fails with UNSUPPORTED on an empty histogram,
// QUALITY_TOO_LOW when the palette misses the settings' max_mse, ABORTED when the
// progress callback cancels.
Result<QuantResult> quantize_histogram(const ColorHistogram& histogram,
                                       const QuantizerSettings& settings);

// 0 = no dithering, 1 = full Floyd–Steinberg. Outside 0..1 (or NaN): VALUE_OUT_OF_RANGE.
Status set_dither_level(QuantResult& result, float level);

struct RemappedImage {
  std::vector<std::array<uint8_t, 4>> palette;  // R, G, B, A; at most 256 entries
  std::vector<uint8_t> indices;                 // width × height, row-major
};

// Remaps the image to the result's palette (dithered at the result's level). Uses the
// shared data-parallel pool; the same input, settings and processor count always
// give the same bytes.
Result<RemappedImage> remapped_output(QuantResult& result, QuantImage& image);

}  // namespace mosslight
