// One whole run of the palette quantizer and the per-pixel error of its output, shared
// by the sub-commands that measure it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mosslight/mosslight.h"

namespace lumenfold::bench {

struct QuantizeRun {
  bool ok = false;
  std::string error;  // the engine's error name when not ok
  mosslight::RemappedImage out;
  std::optional<double> palette_error;  // the engine's own measure
  std::optional<uint8_t> quality;
};

// Quantizes RGBA8 pixels as the pipeline does, with a minimum quality of 0 and no
// posterization.
QuantizeRun quantize_rgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                          uint32_t colors, int speed, float dither);

// The mean over pixels and the four channels of the squared difference between input
// and output, both alpha-premultiplied (colour × alpha / 255) so that the colour of
// invisible pixels does not count; alpha itself is compared as is. With
// `visible_only`, only input pixels whose alpha is not 0 count (0 when there are none).
double premultiplied_mse(const std::vector<uint8_t>& rgba, const mosslight::RemappedImage& out,
                         bool visible_only = false);

}  // namespace lumenfold::bench
