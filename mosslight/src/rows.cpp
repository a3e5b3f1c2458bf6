// Conversion of RGBA8 rows to the engine's float pixels.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "internal.h"

namespace mosslight {

GammaTable make_gamma_table(double gamma) {
  // Entry i is (i / 255) raised to 0.57 / gamma: with gamma 0.57 the exponent is 1 and entry 51 is
  // 0.2.
  const float exponent = static_cast<float>(0.57 / gamma);
  GammaTable table{};
  for (int i = 0; i < 256; ++i) table[i] = std::pow(float(i) / 255.0f, exponent);
  return table;
}

void convert_row(const GammaTable& lut, const uint8_t* rgba, uint32_t width, FloatPixel* out) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4)
    out[x] = to_float_pixel(lut, rgba[0], rgba[1], rgba[2], rgba[3]);
}

Status cache_float_pixels(QuantImage& image, bool limit) {
  if (image.float_pixels) return Done{};
  const uint64_t count = image.pixel_count();
  // Past the limit this still succeeds but leaves no cache: float_row then converts each row when
  // it is asked for.
  if (limit && count > kFloatCacheLimit) return Done{};
  if (!image.pixels) return QuantError::InvalidPointer;  // released rows cannot be read again
  LargeVector<FloatPixel> pixels;
  if (!try_resize(pixels, count)) return QuantError::OutOfMemory;
  const GammaTable lut = make_gamma_table(image.gamma);
  // Each pixel converts on its own, so rows are shared out over the pool.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, image.height, 16), [&](const tbb::blocked_range<uint32_t>& rows) {
    for (uint32_t y = rows.begin(); y != rows.end(); ++y) {
      // Widened before the multiply: row 70000 of an image 70000 wide starts at pixel
      // 4,900,000,000, past 32 bits.
      const uint64_t offset = uint64_t(y) * image.width;
      convert_row(lut, image.pixels + offset * 4, image.width, pixels.data() + offset);
    }
  });
  image.float_pixels = std::move(pixels);
  return Done{};
}

// With a cache the result points into it and buffer stays untouched; without one, buffer must hold
// width pixels and image.pixels must still be there.
const FloatPixel* float_row(const QuantImage& image, const GammaTable& lut, uint32_t y,
                            FloatPixel* buffer) {
  const uint64_t offset = uint64_t(y) * image.width;
  if (image.float_pixels) return image.float_pixels->data() + offset;
  convert_row(lut, image.pixels + offset * 4, image.width, buffer);
  return buffer;
}

}  // namespace mosslight
