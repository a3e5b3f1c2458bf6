// Trimming to the visible area and Lanczos3 resizing on the shared TBB pool.
#include "pipeline/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>


namespace lumenfold {
namespace {

bool row_has_visible(const uint8_t* row, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x)
    if (row[x * 4 + 3] != 0) return true;
  return false;
}

bool column_has_visible(std::span<const uint8_t> rgba, uint32_t width, uint32_t x, uint32_t top,
                        uint32_t bottom) {
  for (uint32_t y = top; y <= bottom; ++y)
    if (rgba[(size_t(y) * width + x) * 4 + 3] != 0) return true;
  return false;
}

uint32_t target_side(uint32_t asked) { return asked == 0 ? 1 : std::min(asked, kMaxResizeSide); }

// ---- Lanczos3 ----------------------------------------------------------------

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float px = std::numbers::pi_v<float> * x;
  return std::sin(px) / px;
}

float lanczos3(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// The normalised filter taps of every output position of one pass, computed once.
struct PassWeights {
  std::vector<uint32_t> first;   // first source index per output position
  std::vector<uint32_t> count;   // number of taps per output position
  std::vector<uint32_t> offset;  // start of the position's taps in `weights`
  std::vector<float> weights;
};

PassWeights pass_weights(uint32_t source_size, uint32_t target_size) {
  PassWeights pw;
  pw.first.resize(target_size);
  pw.count.resize(target_size);
  pw.offset.resize(target_size);
  const float ratio = float(source_size) / float(target_size);
  const float scale = std::max(1.0f, ratio);
  for (uint32_t i = 0; i < target_size; ++i) {
    const float centre = (float(i) + 0.5f) * ratio;
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(centre - 3.0f * scale)));
    const int64_t hi = std::min<int64_t>(source_size, int64_t(std::ceil(centre + 3.0f * scale)));
    pw.first[i] = uint32_t(lo);
    pw.offset[i] = uint32_t(pw.weights.size());
    float sum = 0.0f;
    for (int64_t j = lo; j < hi; ++j) {
      const float w = lanczos3((float(j) + 0.5f - centre) / scale);
      pw.weights.push_back(w);
      sum += w;
    }
    const uint32_t n = uint32_t(std::max<int64_t>(0, hi - lo));
    pw.count[i] = n;
    if (sum != 0.0f)
      for (uint32_t k = 0; k < n; ++k) pw.weights[pw.offset[i] + k] /= sum;
  }
  return pw;
}

// R / 255 for every byte value, the first step of the premultiplied conversion.
const std::array<float, 256>& unit_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = float(i) / 255.0f;
    return t;
  }();
  return table;
}

// Four floats of one pixel; GCC and Clang turn arithmetic on it into SIMD
// instructions without reordering any sum.
typedef float Float4 __attribute__((vector_size(16)));

void to_premultiplied(const uint8_t* src, Float4* dst, size_t pixels) {
  const auto& unit = unit_table();
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* px = src + p * 4;
    const float a = unit[px[3]];
    dst[p] = Float4{unit[px[0]], unit[px[1]], unit[px[2]], 1.0f} * a;
  }
}

// A buffer that only grows and is never cleared: every float in it is written
// before it is read.
class Scratch {
 public:
  Float4* get(size_t count) {
    if (count > size_) {
      data_.reset(new Float4[count]);
      size_ = count;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<Float4[]> data_;
  size_t size_ = 0;
};

// One thread's buffers for the bands it processes during one resize.
struct BandBuffers {
  Scratch source, columns, row;
};

typedef int32_t Int4 __attribute__((vector_size(16)));

// Back to straight 8-bit RGBA: colour = clamp(c / a, 0, 1) * 255 and alpha = a * 255,
// each rounded half away from zero. Exact: for 0 <= v <= 255 the difference between
// v and its integer part is representable.
void from_premultiplied(const Float4* src, uint8_t* dst, size_t pixels) {
  const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
  for (size_t p = 0; p < pixels; ++p) {
    const Float4 px = src[p];
    const float a = std::clamp(px[3], 0.0f, 1.0f);
    uint8_t* out = dst + p * 4;
    // Below half a step of alpha the pixel is invisible: no colour may leak out of it.
    if (a <= 0.5f / 255.0f) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    Float4 unit = px / a;
    unit = unit < zero ? zero : unit;
    unit = unit > one ? one : unit;
    Float4 scaled = unit * 255.0f;
    scaled[3] = a * 255.0f;
    const Int4 whole = __builtin_convertvector(scaled, Int4);
    const Int4 rounded = whole - (scaled - __builtin_convertvector(whole, Float4) >= 0.5f);
    for (int c = 0; c < 4; ++c) out[c] = uint8_t(rounded[c]);
  }
}

// N output pixels of one vertical-pass row, kept in registers across all taps.
template <size_t N>
void vertical_block(const Float4* first, size_t width, const float* w, uint32_t taps, Float4* out) {
  Float4 acc[N] = {};
  for (uint32_t k = 0; k < taps; ++k) {
    const Float4* src = first + size_t(k) * width;
    const float wk = w[k];
#pragma GCC unroll 8
    for (size_t x = 0; x < N; ++x) acc[x] += wk * src[x];
  }
#pragma GCC unroll 8
  for (size_t x = 0; x < N; ++x) out[x] = acc[x];
}

// Output rows [row_begin, row_end) of the vertical pass over `columns` columns, from
// the premultiplied source rows starting at `source_row0` held in `source` (rows of
// `columns` floats); row i goes to out + (i - row_begin) * out_stride.
void vertical_rows(const PassWeights& pw, const Float4* source, uint32_t source_row0, size_t columns,
                   uint32_t row_begin, uint32_t row_end, Float4* out, size_t out_stride) {
  constexpr size_t kBlock = 8;
  for (uint32_t i = row_begin; i < row_end; ++i) {
    Float4* row_out = out + size_t(i - row_begin) * out_stride;
    const float* w = pw.weights.data() + pw.offset[i];
    const uint32_t taps = pw.count[i];
    const Float4* first = source + size_t(pw.first[i] - source_row0) * columns;
    size_t x = 0;
    for (; x + kBlock <= columns; x += kBlock) vertical_block<kBlock>(first + x, columns, w, taps, row_out + x);
    for (; x < columns; ++x) vertical_block<1>(first + x, columns, w, taps, row_out + x);
  }
}

// Each thread's float buffers stay within these sizes: a band's source rows are
// converted a strip of columns at a time, and a band has no more rows than fit.
// A strong reduction (thousands of source rows behind each output row) would
// otherwise hold hundreds of MB per thread.
constexpr size_t kBandSourceBytes = size_t{4} << 20;
constexpr size_t kBandColumnsBytes = size_t{4} << 20;
constexpr uint32_t kMinBandRows = 4;

// Columns per strip for `source_rows` rows: a multiple of the vertical pass's block
// of 8, or the whole width when narrower; 0 when not even 8 columns fit.
size_t strip_columns(size_t source_rows, size_t width) {
  const size_t fit = kBandSourceBytes / (std::max<size_t>(source_rows, 1) * sizeof(Float4));
  if (fit >= width) return width;
  return fit / 8 * 8;
}

// The output rows of a band whose source rows do not fit even 8 columns at a time
// (a reduction of tens of thousands of rows to a few): each source row is
// converted once and added to every output row that takes it. The additions come
// in source order, as in vertical_block, so the sums are the same.
void vertical_rows_streamed(const PassWeights& pw, std::span<const uint8_t> rgba, size_t width, uint32_t source_begin,
                            uint32_t source_end, uint32_t row_begin, uint32_t row_end, Float4* out, Float4* row) {
  std::fill(out, out + size_t(row_end - row_begin) * width, Float4{});
  for (uint32_t j = source_begin; j < source_end; ++j) {
    to_premultiplied(rgba.data() + size_t(j) * width * 4, row, width);
    for (uint32_t i = row_begin; i < row_end; ++i) {
      if (j < pw.first[i] || j - pw.first[i] >= pw.count[i]) continue;
      const float w = pw.weights[pw.offset[i] + (j - pw.first[i])];
      Float4* acc = out + size_t(i - row_begin) * width;
      for (size_t x = 0; x < width; ++x) acc[x] += w * row[x];
    }
  }
}

// Output rows per band: a few bands per thread, no more rows than kBandColumnsBytes
// holds (but at least kMinBandRows).
uint32_t band_rows(uint32_t width, uint32_t target_height, uint32_t threads) {
  const uint32_t fitting = uint32_t(std::clamp<size_t>(kBandColumnsBytes / (size_t(width) * sizeof(Float4)),
                                                       kMinBandRows, 64));
  return std::min(std::clamp<uint32_t>(target_height / (threads * 4), kMinBandRows, 64), fitting);
}

Float4 weighted_sum(const float* w, const Float4* src, uint32_t taps) {
  Float4 acc = {};
  for (uint32_t k = 0; k < taps; ++k) acc += w[k] * src[k];
  return acc;
}

// Two output pixels at a time where their tap counts agree, so that two independent
// sums are in flight.
void horizontal_row(const PassWeights& pw, const Float4* row, uint32_t target_width, Float4* out) {
  uint32_t i = 0;
  while (i < target_width) {
    const float* w0 = pw.weights.data() + pw.offset[i];
    const Float4* src0 = row + pw.first[i];
    if (i + 1 == target_width || pw.count[i] != pw.count[i + 1]) {
      out[i] = weighted_sum(w0, src0, pw.count[i]);
      i += 1;
      continue;
    }
    const float* w1 = pw.weights.data() + pw.offset[i + 1];
    const Float4* src1 = row + pw.first[i + 1];
    Float4 acc0 = {}, acc1 = {};
    for (uint32_t k = 0; k < pw.count[i]; ++k) {
      acc0 += w0[k] * src0[k];
      acc1 += w1[k] * src1[k];
    }
    out[i] = acc0;
    out[i + 1] = acc1;
    i += 2;
  }
}

}  // namespace

TrimRect trim_bounds(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  const TrimRect whole{0, 0, width, height};
  uint32_t top = 0;
  while (top < height && !row_has_visible(rgba.data() + size_t(top) * width * 4, width)) ++top;
  if (top == height) return whole;
  uint32_t bottom = height - 1;
  while (!row_has_visible(rgba.data() + size_t(bottom) * width * 4, width)) --bottom;
  uint32_t left = 0;
  while (!column_has_visible(rgba, width, left, top, bottom)) ++left;
  uint32_t right = width - 1;
  while (!column_has_visible(rgba, width, right, top, bottom)) --right;
  return {left, top, right - left + 1, bottom - top + 1};
}

std::vector<uint8_t> resize_lanczos3(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint32_t target_width, uint32_t target_height) {
  std::vector<uint8_t> out(size_t(target_width) * target_height * 4);
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) return out;

  const PassWeights vertical = pass_weights(height, target_height);
  const PassWeights horizontal = pass_weights(width, target_width);

  // Each task takes a band of output rows through both passes, converting only the
  // source rows its band needs; no whole-image float copy is ever made.
  const uint32_t threads = uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  const uint32_t band = band_rows(width, target_height, threads);
  tbb::enumerable_thread_specific<BandBuffers> scratch;
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, target_height, band), [&](const auto& range) {
    const uint32_t first_row = range.begin();
    const uint32_t last_row = range.end();
    uint32_t source_begin = height, source_end = 0;
    for (uint32_t i = first_row; i < last_row; ++i) {
      if (vertical.count[i] == 0) continue;
      source_begin = std::min(source_begin, vertical.first[i]);
      source_end = std::max(source_end, vertical.first[i] + vertical.count[i]);
    }
    if (source_begin >= source_end) source_begin = source_end = 0;

    BandBuffers& buffers = scratch.local();
    const size_t source_rows = source_end - source_begin;
    const size_t strip = strip_columns(source_rows, width);
    Float4* columns = buffers.columns.get(size_t(last_row - first_row) * width);
    if (strip == 0) {
      vertical_rows_streamed(vertical, rgba, width, source_begin, source_end, first_row, last_row, columns,
                             buffers.source.get(width));
    } else {
      Float4* source = buffers.source.get(std::max<size_t>(source_rows * strip, 1));
      for (size_t x0 = 0; x0 < width; x0 += strip) {
        const size_t count = std::min(strip, size_t(width) - x0);
        for (size_t r = 0; r < source_rows; ++r)
          to_premultiplied(rgba.data() + ((source_begin + r) * size_t(width) + x0) * 4, source + r * count, count);
        vertical_rows(vertical, source, source_begin, count, first_row, last_row, columns + x0, width);
      }
    }

    Float4* row = buffers.row.get(target_width);
    for (uint32_t i = first_row; i < last_row; ++i) {
      horizontal_row(horizontal, columns + size_t(i - first_row) * width, target_width, row);
      from_premultiplied(row, out.data() + size_t(i) * target_width * 4, target_width);
    }
  });
  return out;
}

uint64_t resize_working_bytes(uint32_t width, uint32_t target_width, uint32_t target_height, uint32_t threads) {
  threads = std::max(threads, 1u);
  const uint64_t columns = uint64_t(band_rows(width, target_height, threads)) * width * sizeof(Float4);
  const uint64_t source = std::max<uint64_t>(kBandSourceBytes, uint64_t(width) * sizeof(Float4));
  const uint64_t row = uint64_t(target_width) * sizeof(Float4);
  return uint64_t(threads) * (columns + source + row);
}

std::optional<std::pair<uint32_t, uint32_t>> resize_target(const Settings& settings) {
  if (!settings.resize) return std::nullopt;
  return std::pair{target_side(settings.resize->first), target_side(settings.resize->second)};
}

std::pair<uint32_t, uint32_t> transformed_size(uint32_t width, uint32_t height, const TrimRect& box,
                                               const Settings& settings) {
  if (auto target = resize_target(settings)) return *target;
  if (settings.trim) return {box[2], box[3]};
  return {width, height};
}

std::optional<std::vector<uint8_t>> transformed_pixels(std::span<const uint8_t> rgba, uint32_t& width,
                                                       uint32_t& height, const TrimRect& box,
                                                       const Settings& settings) {
  std::optional<std::vector<uint8_t>> out;
  if (settings.trim) {
    if (box[2] != width || box[3] != height) {
      out.emplace(size_t(box[2]) * box[3] * 4);
      const size_t row_bytes = size_t(box[2]) * 4;
      for (uint32_t y = 0; y < box[3]; ++y)
        std::memcpy(out->data() + y * row_bytes, rgba.data() + ((size_t(box[1]) + y) * width + box[0]) * 4,
                    row_bytes);
      width = box[2];
      height = box[3];
    }
  }
  if (auto target = resize_target(settings)) {
    const auto [w, h] = *target;
    if (w != width || h != height) {
      out = resize_lanczos3(out ? std::span<const uint8_t>(*out) : rgba, width, height, w, h);
      width = w;
      height = h;
    }
  }
  return out;
}

TransformedImage transform_image(const PixelBuffer& pixels, uint32_t width, uint32_t height,
                                 const Settings& settings) {
  TransformedImage image{pixels, width, height};
  const TrimRect box = settings.trim ? trim_bounds(*pixels, width, height) : TrimRect{};
  if (auto out = transformed_pixels(*pixels, image.width, image.height, box, settings))
    image.pixels = std::make_shared<const std::vector<uint8_t>>(std::move(*out));
  return image;
}

void transform_in_place(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, const TrimRect& box,
                        const Settings& settings) {
  if (settings.trim) {
    if (box[2] != width || box[3] != height) {
      // Rows move towards the front, each to a place at or before its own.
      const size_t row_bytes = size_t(box[2]) * 4;
      for (uint32_t y = 0; y < box[3]; ++y)
        std::memmove(rgba.data() + y * row_bytes, rgba.data() + ((size_t(box[1]) + y) * width + box[0]) * 4,
                     row_bytes);
      rgba.resize(row_bytes * box[3]);
      width = box[2];
      height = box[3];
    }
  }
  if (auto target = resize_target(settings)) {
    const auto [w, h] = *target;
    if (w != width || h != height) {
      rgba = resize_lanczos3(rgba, width, height, w, h);
      width = w;
      height = h;
    }
  }
}

}  // namespace lumenfold
