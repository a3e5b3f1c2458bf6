// Resolution from PNG, JPEG (EXIF and JFIF), BMP and TIFF headers, and writing the
// PNG pHYs chunk.
#include "pipeline/dpi.h"

#include <libdeflate.h>

#include <cmath>
#include <cstring>

namespace lumenfold {
namespace {

// Finds the density an image header stores and turns it into dots per inch, or writes one back
// into a PNG. The readers follow stored lengths and offsets, comparing them with the input's size
// before reading what they point at. The JPEG reader passes an Exif payload on to the TIFF reader.
// Values leave the readers raw, and usable_dpi is the separate step that drops implausible ones.
// In the other direction, insert_phys rebuilds the file around a new chunk filled through
// dpi_to_pixels_per_metre.
constexpr double kMetresPerInch = 0.0254;
constexpr double kCentimetresPerInch = 2.54;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool has_type(const uint8_t* p, const char* type) { return std::memcmp(p, type, 4) == 0; }

// Numbers of a TIFF structure in its own byte order; every read is bounds-checked
// in 64 bits by the caller through `fits`.
struct TiffReader {
  std::span<const uint8_t> data;
  bool little_endian;

  // The sum can't wrap for the callers here: offsets start from 32-bit fields and are widened
  // before anything is added.
  bool fits(uint64_t offset, uint64_t length) const { return offset + length <= data.size(); }
  uint16_t u16(uint64_t at) const {
    const uint8_t* p = data.data() + at;
    return little_endian ? uint16_t(p[0] | p[1] << 8) : be16(p);
  }
  uint32_t u32(uint64_t at) const {
    const uint8_t* p = data.data() + at;
    return little_endian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                         : be32(p);
  }
};

// The rational an XResolution/YResolution entry points at, if it is readable.
std::optional<double> read_rational(const TiffReader& tiff, uint64_t entry) {
  // A rational takes 8 bytes and the entry's value field only 4, so the field holds an offset from
  // the start of the structure. The caller has already checked the entry's 12 bytes.
  uint64_t offset = tiff.u32(entry + 8);
  if (!tiff.fits(offset, 8)) return std::nullopt;
  uint32_t numerator = tiff.u32(offset);
  uint32_t denominator = tiff.u32(offset + 4);
  if (denominator == 0) return std::nullopt;
  return double(numerator) / double(denominator);
}

}  // namespace

std::optional<Dpi> exif_dpi(std::span<const uint8_t> data) {
  if (data.size() < 8) return std::nullopt;
  bool little = data[0] == 'I' && data[1] == 'I';
  bool big = data[0] == 'M' && data[1] == 'M';
  if (!little && !big) return std::nullopt;
  TiffReader tiff{data, little};

  uint64_t directory = tiff.u32(4);
  if (!tiff.fits(directory, 2)) return std::nullopt;
  uint32_t count = tiff.u16(directory);
  if (count == 0) return std::nullopt;
  // Bounds the work a header can ask for; entries past the 512th are ignored.
  if (count > 512) count = 512;

  std::optional<double> x, y;
  // Inches, unless a ResolutionUnit entry says otherwise.
  uint32_t unit = 2;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t entry = directory + 2 + uint64_t(i) * 12;
    // A directory cut short gives no result, even when X was already read.
    if (!tiff.fits(entry, 2)) return std::nullopt;
    switch (tiff.u16(entry)) {
      case 282:
        if (!tiff.fits(entry, 12)) return std::nullopt;
        x = read_rational(tiff, entry);
        break;
      case 283:
        if (!tiff.fits(entry, 12)) return std::nullopt;
        y = read_rational(tiff, entry);
        break;
      case 296:
        if (!tiff.fits(entry, 10)) return std::nullopt;
        unit = tiff.u16(entry + 8);
        break;
      default:
        break;
    }
  }
  if (!x) return std::nullopt;
  // A missing or unreadable Y takes X's value; a missing X has no such fallback.
  if (!y) y = x;
  if (unit == 2) return Dpi{*x, *y};
  // Dots per centimetre: 118 becomes 118 * 2.54 = 299.72 per inch.
  if (unit == 3) return Dpi{*x * kCentimetresPerInch, *y * kCentimetresPerInch};
  return std::nullopt;
}

std::optional<Dpi> png_dpi(std::span<const uint8_t> file) {
  const uint64_t size = file.size();
  if (size < 20) return std::nullopt;
  const uint8_t* p = file.data();
  // Chunks start after the 8-byte signature; the size check above leaves room for one empty chunk
  // of 12 bytes.
  uint64_t pos = 8;
  while (true) {
    if (pos + 8 > size) return std::nullopt;
    uint64_t length = be32(p + pos);
    const uint8_t* type = p + pos + 4;
    if (has_type(type, "IDAT") || has_type(type, "IEND")) return std::nullopt;
    uint64_t data_end = pos + 8 + length;
    if (data_end > size) return std::nullopt;
    if (has_type(type, "pHYs") && length == 9) {
      const uint8_t* data = p + pos + 8;
      if (data[8] != 1) return std::nullopt;
      // For example, 2835 pixels per metre gives 72.009.
      return Dpi{be32(data) * kMetresPerInch, be32(data + 4) * kMetresPerInch};
    }
    // Skips the 4-byte CRC, which is not verified.
    uint64_t next = data_end + 4;
    if (next + 12 > size) return std::nullopt;
    pos = next;
  }
}

std::optional<Dpi> jpeg_dpi(std::span<const uint8_t> file) {
  const uint64_t size = file.size();
  if (size < 6) return std::nullopt;
  const uint8_t* p = file.data();
  std::optional<Dpi> jfif;
  uint64_t pos = 2;
  while (true) {
    // Invariant: at least 4 bytes from pos (size >= 6 at the start, checked after each segment).
    if (p[pos] != 0xFF) break;
    uint8_t marker = p[pos + 1];
    if (marker == 0xD9 || marker == 0xDA) break;
    uint64_t length = be16(p + pos + 2);
    uint64_t end = pos + 2 + length;
    // The length counts its own two bytes, so less than 2 would make the subtraction below wrap. A
    // bad segment also discards a JFIF density found earlier, unlike the breaks, which keep it.
    if (length < 2 || end > size) return std::nullopt;
    std::span<const uint8_t> payload = file.subspan(pos + 4, length - 2);

    if (marker == 0xE0 && payload.size() >= 12 && std::memcmp(payload.data(), "JFIF\0", 5) == 0) {
      uint8_t units = payload[7];
      double x = be16(payload.data() + 8);
      double y = be16(payload.data() + 10);
      if (units == 1) jfif = Dpi{x, y};
      else if (units == 2) jfif = Dpi{x * kCentimetresPerInch, y * kCentimetresPerInch};
      else jfif.reset();
    } else if (marker == 0xE1 && payload.size() > 5 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      // Exif wins at once; if it yields nothing, the walk goes on and any JFIF density stands.
      if (auto exif = exif_dpi(payload.subspan(6))) return exif;
    }
    if (end + 4 > size) break;
    pos = end;
  }
  return jfif;
}

std::optional<Dpi> bmp_dpi(std::span<const uint8_t> file) {
  if (file.size() < 46 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  // Signed fields: a negative density stays negative here and is refused by usable_dpi.
  auto le_i32 = [&](size_t at) {
    return int32_t(uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
                   uint32_t(file[at + 3]) << 24);
  };
  return Dpi{le_i32(38) * kMetresPerInch, le_i32(42) * kMetresPerInch};
}

std::optional<Dpi> usable_dpi(std::optional<Dpi> dpi) {
  if (!dpi) return std::nullopt;
  auto in_range = [](double v) { return v >= 10.0 && v <= 10000.0; };
  if (!in_range(dpi->x) || !in_range(dpi->y)) return std::nullopt;
  return dpi;
}

uint32_t dpi_to_pixels_per_metre(double dpi) {
  double ppm = std::round(dpi / kMetresPerInch);
  // NaN and both ends are settled before the cast, since converting an out-of-range double to an
  // integer is undefined. 300 gives 11811.02, stored as 11811.
  if (std::isnan(ppm) || ppm <= 0) return 0;
  if (ppm >= 4294967295.0) return 4294967295u;
  return uint32_t(ppm);
}

std::vector<uint8_t> insert_phys(std::span<const uint8_t> png, double dpi_x, double dpi_y) {
  if (png.size() <= 32 || !has_type(png.data() + 12, "IHDR")) return {png.begin(), png.end()};

  uint8_t chunk[21] = {0, 0, 0, 9, 'p', 'H', 'Y', 's'};
  put_be32(chunk + 8, dpi_to_pixels_per_metre(dpi_x));
  put_be32(chunk + 12, dpi_to_pixels_per_metre(dpi_y));
  chunk[16] = 1;
  // The CRC covers type and data (4 + 9 bytes) but not the length, so it comes after the fields
  // are filled.
  put_be32(chunk + 17, libdeflate_crc32(0, chunk + 4, 13));

  std::vector<uint8_t> out;
  out.reserve(png.size() + sizeof chunk);
  // 33 bytes are the signature (8) and the whole IHDR chunk (25).
  out.insert(out.end(), png.begin(), png.begin() + 33);
  out.insert(out.end(), chunk, chunk + sizeof chunk);

  const uint64_t size = png.size();
  uint64_t pos = 33;
  while (size - pos >= 12) {
    // A chunk running past the end is cut at the file's size, which keeps pos within size and the
    // unsigned subtraction above from wrapping.
    uint64_t end = std::min<uint64_t>(pos + be32(png.data() + pos) + 12, size);
    if (!has_type(png.data() + pos + 4, "pHYs")) out.insert(out.end(), png.begin() + pos, png.begin() + end);
    pos = end;
  }
  return out;
}

}  // namespace lumenfold
