// Small neighbourhood filters over byte maps.
#include "internal.h"

namespace mosslight {

namespace {

template <typename Pick>
void cross_filter(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, Pick pick) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + size_t(y) * width;
    const uint8_t* above = y > 0 ? row - width : row;
    const uint8_t* below = y + 1 < height ? row + width : row;
    uint8_t* out = dst + size_t(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t left = x > 0 ? x - 1 : x;
      const uint32_t right = x + 1 < width ? x + 1 : x;
      uint8_t v = pick(row[x], row[left]);
      v = pick(v, row[right]);
      v = pick(v, above[x]);
      out[x] = pick(v, below[x]);
    }
  }
}

// One horizontal pass; the output is stored transposed (column x becomes row x).
void blur_pass_transposed(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height) {
  const int32_t last = int32_t(width) - 1;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + size_t(y) * width;
    for (int32_t x = 0; x <= last; ++x) {
      uint32_t sum = 0;
      for (int32_t k = -2; k <= 3; ++k) sum += row[std::clamp(x + k, 0, last)];
      dst[size_t(x) * height + y] = uint8_t(sum / 6);
    }
  }
}

}  // namespace

void max3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height) {
  cross_filter(src, dst, width, height, [](uint8_t a, uint8_t b) { return std::max(a, b); });
}

void min3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height) {
  cross_filter(src, dst, width, height, [](uint8_t a, uint8_t b) { return std::min(a, b); });
}

void box_blur(uint8_t* image, uint8_t* scratch, uint32_t width, uint32_t height) {
  if (width < 7 || height < 7) return;
  blur_pass_transposed(image, scratch, width, height);
  blur_pass_transposed(scratch, image, height, width);
}

}  // namespace mosslight
