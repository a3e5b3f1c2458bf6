// Trimming to the visible area and resizing with Lanczos3, the two steps that run
// before any pixel method. Pixels are 8-bit RGBA, rows packed, 4 bytes per pixel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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

// The pixels transform_image makes, as a buffer of the caller's, with the new size
// in width and height; none when neither step changes anything. `box` is the
// pixels' trim_bounds (used when the settings trim).
std::optional<std::vector<uint8_t>> transformed_pixels(std::span<const uint8_t> rgba, uint32_t& width,
                                                       uint32_t& height, const TrimRect& box,
                                                       const Settings& settings);

// The same on pixels the caller gives up: trimming moves the box's rows to the
// front of the buffer, and the resized pixels replace the buffer (freeing the
// source) once they are made. `box` as for transformed_pixels.
void transform_in_place(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, const TrimRect& box,
                        const Settings& settings);

// The largest side a resize may ask for; larger requests are cut to it.
inline constexpr uint32_t kMaxResizeSide = 16384;

// The size `resize` of the settings asks for (each side 1..kMaxResizeSide), if any.
std::optional<std::pair<uint32_t, uint32_t>> resize_target(const Settings& settings);

// The size transform_image gives for a width x height image whose trim box is
// `box` (ignored without `trim`).
std::pair<uint32_t, uint32_t> transformed_size(uint32_t width, uint32_t height, const TrimRect& box,
                                               const Settings& settings);

// Lanczos3 resampling of an RGBA image to exactly target_width x target_height, in
// premultiplied 32-bit floats, vertical pass first. Runs on the shared TBB pool.
std::vector<uint8_t> resize_lanczos3(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint32_t target_width, uint32_t target_height);

// What resize_lanczos3 holds beside its source and its result when it runs on
// `threads` threads: each thread's float rows, a few MB unless the rows are very wide.
uint64_t resize_working_bytes(uint32_t width, uint32_t target_width, uint32_t target_height, uint32_t threads);

}  // namespace lumenfold
