// Trimming to the visible area and resizing with Lanczos3, the two steps that run
// before any pixel method. Pixels are 8-bit RGBA, rows packed, 4 bytes per pixel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "pipeline/settings.h"

namespace lumenfold {

// A shared, never-changed pixel buffer (the open document's pixels, a transformed copy).
using PixelBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// [x, y, w, h] of the box of pixels whose alpha is not 0, in source pixels.
using TrimRect = std::array<uint32_t, 4>;

struct TransformedImage {
  PixelBuffer pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The box around every pixel with alpha above 0; the whole image when none has.
TrimRect trim_bounds(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

// Applies `trim` and then `resize` of the settings. When neither changes anything the
// result holds the caller's own buffer, uncopied.
TransformedImage transform_image(const PixelBuffer& pixels, uint32_t width, uint32_t height,
                                 const Settings& settings);

// The largest side a resize may ask for; larger requests are cut to it.
inline constexpr uint32_t kMaxResizeSide = 16384;

// The refusal of a resize whose result would pass the decode limit as RGBA, before
// any work is done: "Couldn't resize to {w} x {h}: the image would need more than
// 512 MiB of memory". Trimming only makes an image smaller, and a decoded image is
// within the limit, so only the resize target is in question. None when it fits.
std::optional<std::string> output_size_refusal(const Settings& settings);

// Lanczos3 resampling of an RGBA image to exactly target_width x target_height, in
// premultiplied 32-bit floats, vertical pass first. Runs on the shared TBB pool.
std::vector<uint8_t> resize_lanczos3(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint32_t target_width, uint32_t target_height);

}  // namespace lumenfold
