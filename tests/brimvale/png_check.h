// Test helpers: decode PNG bytes with libpng, list chunks, run pngcheck.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brimvale/brimvale.h"

namespace brimvale_test {

struct Decoded {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  int color_type = -1, bit_depth = 0, interlace = -1;
  std::vector<uint8_t> rgba;  // expanded to 8-bit RGBA
};
Decoded decode_png(const std::vector<uint8_t>& png);

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  bool crc_ok = false;
};
std::vector<Chunk> list_chunks(const std::vector<uint8_t>& png);

// pngcheck's verdict: empty when the file passes (or pngcheck is absent), else its output.
std::string pngcheck_problem(const std::vector<uint8_t>& png);

// The RGBA pixels a raster shows (expanding palette, grey and transparent values).
std::vector<uint8_t> expected_rgba(const brimvale::PngRaster& raster);

// Colours of fully transparent pixels do not matter: set them to 0,0,0,0.
std::vector<uint8_t> clear_transparent(std::vector<uint8_t> rgba);

std::vector<uint8_t> optimize_or_die(const brimvale::RawPngImage& raw, const brimvale::PngOptimizeOptions& options,
                                     brimvale::OptimizeReport* report = nullptr);

// Options as the image pipeline uses them: preset 1, 3 or 5 with alpha clean-up
// (and Zopfli for 5).
brimvale::PngOptimizeOptions pipeline_options(int level);

}  // namespace brimvale_test
