// Walking the scan lines of a raster, progressive or Adam7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "brimvale/brimvale.h"

namespace brimvale {

unsigned bits_per_pixel(const PngRaster& raster);

struct ScanLine {
  size_t offset = 0;    // where the line starts in the raster's data
  size_t length = 0;    // bytes
  uint32_t pixels = 0;  // samples (pixels) in the line
  uint8_t pass = 0;     // Adam7 pass 1..7; 0 for progressive rasters
};

struct ScanLineWalker {
  unsigned bits_per_pixel = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t interlace = 0;
  size_t size = 0;    // bytes of the data
  size_t offset = 0;  // next line's start
  uint8_t pass = 0;
  uint32_t row = 0;  // row within the current pass
};

ScanLineWalker scan_line_walker(const PngRaster& raster);
// The next line, or nothing at the end (also when fewer bytes remain than it needs).
std::optional<ScanLine> next_scan_line(ScanLineWalker& walker);

// Bytes of one line of `pixels` pixels.
inline size_t line_bytes(uint64_t pixels, unsigned bits_per_pixel) {
  return static_cast<size_t>((pixels * bits_per_pixel + 7) / 8);
}
// Bytes of the whole raster as the walker sees it (all passes for Adam7).
size_t raster_bytes(uint32_t width, uint32_t height, unsigned bits_per_pixel, uint8_t interlace);

// A new, empty raster with the size and interlacing of `like` and the given colour
// type and depth; the caller fills its data.
std::shared_ptr<PngRaster> raster_shaped_like(const PngRaster& like, PngColorType color_type, BitDepth depth);

}  // namespace brimvale
