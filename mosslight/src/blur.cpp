// Small neighbourhood filters over byte maps.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "internal.h"

namespace mosslight {

namespace {

// For every pixel, pick() of itself and its four neighbours (clamped to the map).
// Interior pixels take a branch-free path the compiler can vectorize. A row reads
// the source rows around it and writes only its own, so rows are shared out.
template <typename Pick>
void cross_filter_rows(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t first,
                       uint32_t end, Pick pick) {
  for (uint32_t y = first; y < end; ++y) {
    const uint8_t* row = src + size_t(y) * width;
    const uint8_t* above = y > 0 ? row - width : row;
    const uint8_t* below = y + 1 < height ? row + width : row;
    uint8_t* out = dst + size_t(y) * width;
    const auto edge = [&](uint32_t x) {
      const uint32_t left = x > 0 ? x - 1 : x;
      const uint32_t right = x + 1 < width ? x + 1 : x;
      uint8_t v = pick(row[x], row[left]);
      v = pick(v, row[right]);
      v = pick(v, above[x]);
      out[x] = pick(v, below[x]);
    };
    edge(0);
    for (uint32_t x = 1; x + 1 < width; ++x) {
      uint8_t v = pick(row[x], row[x - 1]);
      v = pick(v, row[x + 1]);
      v = pick(v, above[x]);
      out[x] = pick(v, below[x]);
    }
    if (width > 1) edge(width - 1);
  }
}

template <typename Pick>
void cross_filter(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, Pick pick) {
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height, 32), [&](const tbb::blocked_range<uint32_t>& rows) {
    cross_filter_rows(src, dst, width, height, rows.begin(), rows.end(), pick);
  });
}

struct Max {
  uint8_t operator()(uint8_t a, uint8_t b) const { return a > b ? a : b; }
};
struct Min {
  uint8_t operator()(uint8_t a, uint8_t b) const { return a < b ? a : b; }
};

// One horizontal pass over `height` rows of `width`; the output is stored transposed
// (column x becomes row x). Rows are taken in tiles so the transposed writes are runs;
// a tile writes only its own stretch of every output row, so tiles are shared out.
void blur_pass_transposed(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height) {
  constexpr uint32_t kTile = 32;
  const uint32_t tiles = (height + kTile - 1) / kTile;
  const int32_t last = int32_t(width) - 1;
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, tiles), [&](const tbb::blocked_range<uint32_t>& range) {
    std::vector<uint8_t> tile(size_t(kTile) * width);
    for (uint32_t y0 = range.begin() * kTile; y0 < std::min(height, range.end() * kTile); y0 += kTile) {
      const uint32_t rows = std::min(kTile, height - y0);
      for (uint32_t t = 0; t < rows; ++t) {
        const uint8_t* row = src + size_t(y0 + t) * width;
        uint8_t* out = tile.data() + size_t(t) * width;
        // Running sum of the six samples at offsets -2..+3, positions clamped.
        uint32_t sum = 0;
        for (int32_t k = -2; k <= 3; ++k) sum += row[std::clamp(k, 0, last)];
        for (int32_t x = 0; x <= last; ++x) {
          out[x] = uint8_t(sum / 6);
          sum += row[std::min(x + 4, last)];
          sum -= row[std::max(x - 2, 0)];
        }
      }
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* column = dst + size_t(x) * height + y0;
        for (uint32_t t = 0; t < rows; ++t) column[t] = tile[size_t(t) * width + x];
      }
    }
  });
}

}  // namespace

void max3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height) {
  cross_filter(src, dst, width, height, Max{});
}

void min3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height) {
  cross_filter(src, dst, width, height, Min{});
}

Status box_blur(uint8_t* image, uint8_t* scratch, uint32_t width, uint32_t height) {
  if (width < 7 || height < 7) return Done{};
  try {
    blur_pass_transposed(image, scratch, width, height);
    blur_pass_transposed(scratch, image, height, width);
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  }
  return Done{};
}

}  // namespace mosslight
