// Test images and a one-call run of the whole quantizer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mosslight/mosslight.h"

namespace mosslight::test {

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // Pixels are stored row by row, four bytes each; with width 5, pixel (3, 2) starts at (2 * 5 +
  // 3) * 4 = 52. Widening y to size_t first keeps the product from wrapping in 32 bits.
  uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * width + x) * 4; }
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return pixels.data() + (size_t(y) * width + x) * 4;
  }
};

// A smooth, textured, partly transparent picture with many distinct colours.
inline Rgba photo_like(uint32_t width, uint32_t height, bool alpha = true, uint32_t seed = 1) {
  Rgba img{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  uint32_t state = seed * 2654435761u + 12345u;
  // The unsigned state wraps modulo 2^32, so one seed gives the same noise on every run. The top
  // three bits, 0 to 7, become noise from -4 to 3.
  auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return int(state >> 29) - 4;
  };
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const double fx = double(x) / width, fy = double(y) / height;
      const double r = 128 + 100 * std::sin(6.1 * fx + 2.0 * fy) + noise();
      const double g = 120 + 90 * std::cos(4.3 * fy - 3.1 * fx * fy) + noise();
      const double b = 100 + 80 * std::sin(9.0 * fx * fy + 1.0) + noise();
      double a = 255;
      // Alpha stays 255 up to a distance of about 0.27 from the centre, then falls: 0.5 away gives
      // 255 * 0.5 = 127.5, stored as 127, and the top left corner gets about 11, so no pixel is
      // fully transparent.
      if (alpha) a = std::clamp(255.0 * (1.6 - 2.2 * std::hypot(fx - 0.5, fy - 0.5)), 0.0, 255.0);
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(std::clamp(r, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(g, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(b, 0.0, 255.0));
      p[3] = uint8_t(a);
    }
  return img;
}

// An icon on a fully transparent background: a shaded disc with a one-pixel soft rim,
// holding a dark body, a grey ring and a bright highlight. The background's invisible
// colour differs between the two halves, as decoders and editors leave it.
inline Rgba icon_like(uint32_t width, uint32_t height) {
  Rgba img{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  const double cx = width / 2.0, cy = height / 2.0, radius = 0.42 * std::min(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.at(x, y);
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d = std::hypot(dx, dy);
      // Full inside radius - 0.5 and zero from radius + 0.5 on; a pixel centre exactly at the
      // radius gets 0.5, which rounds to alpha 128.
      const double coverage = std::clamp(radius + 0.5 - d, 0.0, 1.0);
      if (coverage == 0) {
        const uint8_t invisible = x < width / 2 ? 255 : 0;
        p[0] = p[1] = p[2] = invisible;
        p[3] = 0;
        continue;
      }
      // Light from the upper left shades every part by up to ±24 levels.
      const double shade = -24.0 * (dx + dy) / (2 * radius);
      double r = 40, g = 36, b = 48;                        // body
      // Tested from the outside in, because the rim's distances would also pass the ring's test.
      if (d >= 0.75 * radius) r = 236, g = 238, b = 230;    // rim
      else if (d >= 0.45 * radius) r = 150, g = 152, b = 158;  // ring
      // The highlight lies up and left of the centre and reaches at most about 0.40 of the radius
      // from it, so it replaces body colour and never touches the ring, which starts at 0.45.
      if (std::hypot(dx + 0.2 * radius, dy + 0.2 * radius) < 0.12 * radius)
        r = 226, g = 228, b = 232;  // highlight
      p[0] = uint8_t(std::clamp(r + shade, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(g + shade, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(b + shade, 0.0, 255.0));
      p[3] = uint8_t(std::lround(255 * coverage));
    }
  return img;
}

// When ok is false, only error is meaningful; the rest keeps its defaults.
struct Run {
  QuantError error{};
  bool ok = false;
  RemappedImage out;
  std::optional<double> palette_error;
  std::optional<uint8_t> quality;
};

inline Run quantize_all(const Rgba& img, uint32_t colors, int speed, float dither,
                        uint8_t min_quality = 0, uint8_t posterize = 0,
                        ProgressCallback progress = {}) {
  Run run;
  QuantizerSettings settings =
      make_quantizer_settings(colors, speed, min_quality, posterize, std::move(progress));
  Result<QuantImage> image = create_image(img.pixels.data(), img.pixels.size() / 4, img.width,
                                          img.height);
  if (!image) return run.error = image.error(), run;
  HistogramPtr histogram = create_histogram(settings);
  if (Status added = add_image_to_histogram(*histogram, settings, image.value()); !added)
    return run.error = added.error(), run;
  Result<QuantResult> result = quantize_histogram(*histogram, settings);
  // Freed before the error check so that both outcomes release it; remapping below needs only the
  // result and the image.
  free_color_histogram(histogram);
  if (!result) return run.error = result.error(), run;
  // The dither level must be set before remapping, which is where the output pixels are made.
  if (Status set = set_dither_level(result.value(), dither); !set) return run.error = set.error(), run;
  Result<RemappedImage> out = remapped_output(result.value(), image.value());
  if (!out) return run.error = out.error(), run;
  run.ok = true;
  run.out = std::move(out.value());
  // Read after remapping, so it is the value the result holds at that point.
  run.palette_error = result.value().palette_error;
  run.quality = mse_to_quality(run.palette_error);
  return run;
}

}  // namespace mosslight::test
