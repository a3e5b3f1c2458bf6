// The pixel methods besides quantizing (posterize, blurize, lossy) and the amounts
// the settings give them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/settings.h"

namespace lumenfold {

// The amounts derived from the settings: levels per channel L (posterize, blurize), the
// similarity threshold T (blurize) and the tolerance t (lossy).
uint32_t posterize_levels(const Settings& settings);
uint8_t blurize_threshold(const Settings& settings);
uint8_t lossy_tolerance(const Settings& settings);

// Limits every channel to at most `levels` values chosen from the image's own
// histograms, optionally with serpentine Floyd-Steinberg dithering.
std::vector<uint8_t> posterize_pixels(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                      uint32_t levels, float dither_level, bool dither);
// The same in the caller's buffer (width * height * 4 bytes), without a copy.
void posterize_in_place(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint32_t levels,
                        float dither_level, bool dither);
// Averages each pixel with its 3 x 3 neighbours that differ by at most `threshold`
// in every channel; fully transparent pixels become 0, 0, 0, 0.
std::vector<uint8_t> blur_flat_areas(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint8_t threshold);
// Rounds each sample's residual against the Paeth prediction to a multiple of
// 2t + 1, staying within t of the input.
std::vector<uint8_t> lossy_filter(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                  uint8_t tolerance);
// The same in the caller's buffer (width * height * 4 bytes), without a copy.
void lossy_filter_in_place(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint8_t tolerance);

}  // namespace lumenfold
