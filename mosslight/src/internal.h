// Shared internals of the quantizer's stages.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "mosslight/large_pages.h"
#include "mosslight/mosslight.h"

namespace mosslight {

inline constexpr double kDefaultGamma = 0.45455;
inline constexpr size_t kFloatCacheLimit = 4194304;  // pixels converted at once when limited

// Resizes a buffer, answering false instead of throwing when memory runs out.
template <typename V>
bool try_resize(V& buffer, size_t size) {
  try {
    buffer.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Runs a stage, answering OUT_OF_MEMORY when an allocation inside it fails (a size
// past any memory included): the small bookkeeping allocations are not checked one
// by one.
template <typename Stage>
auto with_memory_guard(Stage&& stage) -> decltype(stage()) {
  try {
    return stage();
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  } catch (const std::length_error&) {
    return QuantError::OutOfMemory;
  }
}

// Float to integer with clamping; NaN maps to the low bound.
inline uint8_t clamp_to_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(value);
}
inline uint32_t clamp_to_u16_range(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 65535.0f) return 65535;
  return static_cast<uint32_t>(value);
}

inline bool report_progress(const QuantizerSettings& settings, float percent) {
  return !settings.progress_callback || settings.progress_callback(percent);
}

// ---- colour conversion (rows.cpp) ----

using GammaTable = std::array<float, 256>;
GammaTable make_gamma_table(double gamma);
inline FloatPixel to_float_pixel(const GammaTable& lut, uint8_t r, uint8_t g, uint8_t b,
                                 uint8_t a) {
  const float alpha = float(a) / 255.0f;
  return FloatPixel{0.625f * alpha, 0.5f * lut[r] * alpha, lut[g] * alpha,
                    0.45f * lut[b] * alpha};
}
void convert_row(const GammaTable& lut, const uint8_t* rgba, uint32_t width, FloatPixel* out);

// Fills image.float_pixels unless present; with `limit`, images above 4194304 pixels
// are left without the cache.
Status cache_float_pixels(QuantImage& image, bool limit);
// Row y as float pixels: a view into the cache, or converted into `buffer`.
const FloatPixel* float_row(const QuantImage& image, const GammaTable& lut, uint32_t y,
                            FloatPixel* buffer);

// ---- colour difference (nearest.cpp) ----

inline float color_diff(const FloatPixel& x, const FloatPixel& y) {
  const float alpha = x.a - y.a;
  const float dr = x.r - y.r, dg = x.g - y.g, db = x.b - y.b;
  const float er = dr - alpha, eg = dg - alpha, eb = db - alpha;
  const float tr = std::max(dr * dr, er * er);
  const float tg = std::max(dg * dg, eg * eg);
  const float tb = std::max(db * db, eb * eb);
  return (tr + tg) + tb;
}

// ---- contrast maps (noise.cpp, blur.cpp) ----

Status compute_contrast_maps(QuantImage& image);
void max3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height);
void min3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height);
// Blurs `image` in place through `scratch` (both width × height).
Status box_blur(uint8_t* image, uint8_t* scratch, uint32_t width, uint32_t height);

// ---- histogram (hist.cpp) ----

struct HistogramItem {
  FloatPixel color;
  float adjusted_weight = 0;
  float perceptual_weight = 0;
  float color_weight = 0;
  uint32_t tmp = 0;  // sort value during median cut, else low byte = likely palette index
  uint8_t likely_palette_index() const { return uint8_t(tmp & 0xFF); }
};

using ItemArray = std::vector<HistogramItem, LargePageAllocator<HistogramItem>>;

struct HistogramItems {
  ItemArray items;
  double total_perceptual_weight = 0;
  std::array<std::pair<uint32_t, uint32_t>, 16> clusters{};
};

Result<HistogramItems> finalize_histogram(const ColorHistogram& histogram, double gamma);
size_t histogram_size(const ColorHistogram& histogram);

// ---- nearest colour (nearest.cpp) ----

struct VpNode {
  FloatPixel vantage;
  float radius = 0, radius_squared = 0;
  int32_t near = -1, far = -1;  // children in NearestColorIndex::nodes
  int32_t slots = -1;           // a leaf's entries in NearestColorIndex::leaves
  uint8_t vantage_index = 0;
  uint8_t count = 0;  // leaf entries besides the vantage
  bool leaf = true;
};

// Up to 6 entries of a leaf, channel by channel so that their differences from a
// pixel are computed side by side.
struct alignas(16) VpLeaf {
  float a[8]{}, r[8]{}, g[8]{}, b[8]{};
  uint8_t indices[8]{};
};

// The palette entries nearest to one entry, nearest first, channel by channel.
// `differences` are their differences from the entry; every entry not listed is at
// least `limit` away (+inf when all are listed).
struct alignas(16) Neighbours {
  static constexpr int kCount = 16;
  float a[kCount], r[kCount], g[kCount], b[kCount];
  float differences[kCount];
  float limit;
  uint8_t indices[kCount];
  uint8_t count;
};

struct NearestColorIndex {
  std::vector<VpNode> nodes;  // nodes[0] is the root
  std::vector<VpLeaf> leaves;
  std::array<float, 256> guess_limit{};
  std::vector<FloatPixel> colors;  // the palette's colours when built
  std::vector<Neighbours> neighbours;  // one list per palette entry
};

Result<NearestColorIndex> build_nearest_index(const FloatPalette& palette);

struct Nearest {
  uint8_t index;
  float difference;
};
Nearest nearest_search(const NearestColorIndex& index, const FloatPixel& pixel, uint8_t guess);
// The same search always through the tree (only the guess starts it): what the
// shortcuts of nearest_search must agree with.
Nearest nearest_search_in_tree(const NearestColorIndex& index, const FloatPixel& pixel,
                               uint8_t guess);

// ---- median cut, k-means (mediancut.cpp, kmeans.cpp) ----

Result<FloatPalette> median_cut(HistogramItems& hist, uint16_t max_colors, double target,
                                double per_color_limit);

struct KmeansAccumulator {
  std::vector<std::array<double, 5>> entries;  // Σa, Σr, Σg, Σb (weighted), Σweight
  double error = 0;
  void add(const KmeansAccumulator& other);
};
Result<double> kmeans_iteration(HistogramItems& hist, FloatPalette& palette, bool adjust_weights);
double kmeans_finalize(const KmeansAccumulator& accumulator, FloatPalette& palette);

// ---- palette (pal.cpp) ----

FloatPalette palette_from_histogram(const HistogramItems& hist);
void sort_palette(FloatPalette& palette);
void palette_to_rgba(FloatPalette& palette, CachedRemap& out, uint8_t posterize_bits,
                     double gamma);

// ---- remapping (remap.cpp) ----

using OutputRows = std::span<uint8_t>;  // width × height indices
Status remap_image(QuantResult& result, QuantImage& image, OutputRows output);
Result<double> remap_plain(QuantImage& image, OutputRows output, FloatPalette& palette);
Status remap_floyd_steinberg(QuantImage& image, OutputRows output, const FloatPalette& palette,
                             const QuantResult& result, bool output_is_remapped,
                             float max_dither_error);
void build_dither_map(std::span<uint8_t> edges, const uint8_t* indices, uint32_t width,
                      uint32_t height);
// Bands of rows dithered in parallel: grows with the image, capped by the processors.
uint32_t dither_band_count(uint32_t width, uint32_t height, bool single_threaded,
                           uint32_t processors);
// Number of processors the pool may use.
uint32_t available_processors();
// Fixed partition of `count` units into groups, independent of the pool's size.
uint32_t group_count(size_t count, size_t min_per_group);

}  // namespace mosslight
