// Resolution (dots per inch) read from image headers, and the PNG pHYs chunk.
// Readers never fail: a malformed or truncated header means "no DPI".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumenfold {

struct Dpi {
  double x = 0;
  double y = 0;
  bool operator==(const Dpi&) const = default;
};

// The first pHYs chunk (unit metre) before IDAT.
std::optional<Dpi> png_dpi(std::span<const uint8_t> file);
// EXIF resolution over JFIF density, whichever comes first.
std::optional<Dpi> jpeg_dpi(std::span<const uint8_t> file);
// BITMAPINFOHEADER pixels-per-metre fields.
std::optional<Dpi> bmp_dpi(std::span<const uint8_t> file);
// XResolution/YResolution/ResolutionUnit of the first directory of a TIFF
// structure (a TIFF file, or an EXIF payload after its "Exif\0\0" header).
// The values are not range-checked.
std::optional<Dpi> exif_dpi(std::span<const uint8_t> tiff);

// Keeps a DPI pair only when both axes lie in 10..10000 (NaN never does).
std::optional<Dpi> usable_dpi(std::optional<Dpi> dpi);

// Dots per inch to pixels per metre as stored in pHYs: rounded half away from
// zero, clamped to 0..4294967295, NaN as 0.
uint32_t dpi_to_pixels_per_metre(double dpi);

// A copy of `png` with one pHYs chunk (unit metre) right after IHDR and every
// other pHYs chunk removed. Input that does not look like a PNG (32 bytes or
// fewer, or no IHDR at offset 12) comes back unchanged.
std::vector<uint8_t> insert_phys(std::span<const uint8_t> png, double dpi_x, double dpi_y);

}  // namespace lumenfold
