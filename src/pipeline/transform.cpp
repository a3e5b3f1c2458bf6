// Trimming to the visible area and Lanczos3 resizing on the shared TBB pool.
#include "pipeline/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include "pipeline/formats.h"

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

PixelBuffer copy_box(std::span<const uint8_t> rgba, uint32_t width, const TrimRect& box) {
  auto out = std::make_shared<std::vector<uint8_t>>(size_t(box[2]) * box[3] * 4);
  const size_t row_bytes = size_t(box[2]) * 4;
  for (uint32_t y = 0; y < box[3]; ++y)
    std::memcpy(out->data() + y * row_bytes, rgba.data() + ((size_t(box[1]) + y) * width + box[0]) * 4,
                row_bytes);
  return out;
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

// Output rows [row_begin, row_end) of the vertical pass, from the premultiplied
// source rows starting at `source_row0` held in `source`.
void vertical_rows(const PassWeights& pw, const Float4* source, uint32_t source_row0, size_t width,
                   uint32_t row_begin, uint32_t row_end, Float4* out) {
  constexpr size_t kBlock = 8;
  for (uint32_t i = row_begin; i < row_end; ++i) {
    Float4* row_out = out + size_t(i - row_begin) * width;
    const float* w = pw.weights.data() + pw.offset[i];
    const uint32_t taps = pw.count[i];
    const Float4* first = source + size_t(pw.first[i] - source_row0) * width;
    size_t x = 0;
    for (; x + kBlock <= width; x += kBlock) vertical_block<kBlock>(first + x, width, w, taps, row_out + x);
    for (; x < width; ++x) vertical_block<1>(first + x, width, w, taps, row_out + x);
  }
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
  const uint32_t band = std::clamp<uint32_t>(target_height / (threads * 4), 4, 64);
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
    const size_t source_pixels = size_t(source_end - source_begin) * width;
    Float4* source = buffers.source.get(source_pixels);
    to_premultiplied(rgba.data() + size_t(source_begin) * width * 4, source, source_pixels);
    Float4* columns = buffers.columns.get(size_t(last_row - first_row) * width);
    vertical_rows(vertical, source, source_begin, width, first_row, last_row, columns);

    Float4* row = buffers.row.get(target_width);
    for (uint32_t i = first_row; i < last_row; ++i) {
      horizontal_row(horizontal, columns + size_t(i - first_row) * width, target_width, row);
      from_premultiplied(row, out.data() + size_t(i) * target_width * 4, target_width);
    }
  });
  return out;
}

std::optional<std::string> output_size_refusal(const Settings& settings) {
  if (!settings.resize) return std::nullopt;
  const uint32_t w = target_side(settings.resize->first);
  const uint32_t h = target_side(settings.resize->second);
  if (uint64_t(w) * h * 4 <= kDecodeLimitBytes) return std::nullopt;
  return fmt::format("Couldn't resize to {} x {}: the image would need more than {} MiB of memory", w, h,
                     kDecodeLimitBytes >> 20);
}

TransformedImage transform_image(const PixelBuffer& pixels, uint32_t width, uint32_t height,
                                 const Settings& settings) {
  TransformedImage image{pixels, width, height};
  if (settings.trim) {
    const TrimRect box = trim_bounds(*image.pixels, width, height);
    if (box[2] != width || box[3] != height) {
      image.pixels = copy_box(*image.pixels, width, box);
      image.width = box[2];
      image.height = box[3];
    }
  }
  if (settings.resize) {
    const uint32_t w = target_side(settings.resize->first);
    const uint32_t h = target_side(settings.resize->second);
    if (w != image.width || h != image.height) {
      image.pixels = std::make_shared<const std::vector<uint8_t>>(
          resize_lanczos3(*image.pixels, image.width, image.height, w, h));
      image.width = w;
      image.height = h;
    }
  }
  return image;
}

}  // namespace lumenfold
