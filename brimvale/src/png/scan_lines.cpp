// Walking a raster's scan lines, progressive or Adam7, and the sizes and shapes of
// rasters.
#include "png/scan_lines.h"

namespace brimvale {
namespace {

// Origin and spacing of one Adam7 pass's pixels within the image.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Counts the positions along one axis that fall in a pass, rounding up: size 10, start 4, step 8
// gives (10 - 4 + 7) / 8 = 1. The test keeps the unsigned subtraction from wrapping.
uint32_t pass_extent(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

}  // namespace

unsigned bits_per_pixel(const PngRaster& raster) {
  return channels(raster.color_type.kind) * static_cast<unsigned>(raster.bit_depth);
}

ScanLineWalker scan_line_walker(const PngRaster& raster) {
  ScanLineWalker w;
  w.bits_per_pixel = bits_per_pixel(raster);
  w.width = raster.width;
  w.height = raster.height;
  w.interlace = raster.interlace;
  w.size = raster.data.size();
  w.pass = raster.interlace ? 1 : 0;
  return w;
}

std::optional<ScanLine> next_scan_line(ScanLineWalker& w) {
  uint32_t pixels = 0;
  if (w.interlace == 0) {
    if (w.row >= w.height) return std::nullopt;
    pixels = w.width;
  } else {
    // Skip finished passes and passes without pixels.
    while (w.pass >= 1 && w.pass <= 7) {
      const Pass& p = kAdam7[w.pass - 1];
      uint32_t pw = pass_extent(w.width, p.x0, p.dx);
      uint32_t ph = pass_extent(w.height, p.y0, p.dy);
      // Both tests are needed: an image 4 pixels wide has no columns in pass 2, yet the row count
      // of that pass need not be zero.
      if (pw > 0 && w.row < ph) {
        pixels = pw;
        break;
      }
      ++w.pass;
      w.row = 0;
    }
    if (w.pass > 7) return std::nullopt;
  }
  size_t length = line_bytes(pixels, w.bits_per_pixel);
  // Ends the walk early when the remaining data is too short for a full line, so no returned line
  // reaches past the end. The offset grows only by lengths that passed this test.
  if (w.size - w.offset < length) return std::nullopt;
  ScanLine line{w.offset, length, pixels, w.pass};
  w.offset += length;
  ++w.row;
  return line;
}

size_t raster_bytes(uint32_t width, uint32_t height, unsigned bpp, uint8_t interlace) {
  if (interlace == 0) return line_bytes(width, bpp) * height;
  size_t total = 0;
  for (const Pass& p : kAdam7) {
    uint32_t pw = pass_extent(width, p.x0, p.dx);
    uint32_t ph = pass_extent(height, p.y0, p.dy);
    if (pw > 0) total += line_bytes(pw, bpp) * ph;
  }
  return total;
}

// Copies the size and interlacing but leaves the data empty, for the caller to fill in scan line
// order.
std::shared_ptr<PngRaster> raster_shaped_like(const PngRaster& like, PngColorType color_type, BitDepth depth) {
  auto r = std::make_shared<PngRaster>();
  r->width = like.width;
  r->height = like.height;
  r->interlace = like.interlace;
  r->bit_depth = depth;
  r->color_type = std::move(color_type);
  return r;
}

}  // namespace brimvale
