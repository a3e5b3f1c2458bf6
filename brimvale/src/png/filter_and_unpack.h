// Whole-raster operations on scan lines: filtering and unpacking.
#pragma once

#include <cstdint>
#include <vector>

#include "brimvale/brimvale.h"

namespace brimvale {

struct FilteredImage {
  std::vector<uint8_t> bytes;      // type byte + filtered row, per scan line
  RowFilterStrategy effective;     // PerRowList of the chosen types for a heuristic
};

// Filter bytes per pixel (at least 1) and alpha bytes cleaned per pixel.
size_t filter_bpp(const PngRaster& raster);
size_t filter_alpha_bytes(const PngRaster& raster, bool alpha_cleanup);

FilteredImage filter_image(const PngRaster& raster, const RowFilterStrategy& strategy, bool alpha_cleanup);

// Unpacks 1, 2 or 4 bits per sample to 8; nullptr when the depth is 8 or 16.
RasterRef expand_to_8_bits(const PngRaster& raster);

}  // namespace brimvale
