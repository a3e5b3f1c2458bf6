// Bit-depth reductions: 16 to 8 bits, and packing to 1, 2 or 4 bits.
#include <cmath>

#include "png/scan_lines.h"
#include "reduction/reduction.h"

namespace brimvale {
namespace {

uint8_t scale_16(uint16_t v) {
  if ((v >> 8) == (v & 0xFF)) return static_cast<uint8_t>(v >> 8);
  float f = static_cast<float>(v) * (255.0f / 65535.0f);
  long r = std::lround(f);  // halves away from zero
  return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// v's top d bits repeated across a byte.
uint8_t repeat_bits(unsigned top, unsigned d) {
  unsigned out = 0;
  for (unsigned shift = 0; shift < 8; shift += d) out = (out << d) | top;
  return static_cast<uint8_t>(out);
}

// True when v survives a round trip through d bits. 85 (01010101) fits 2 bits but not 1, where its
// top bit 0 would come back as 0.
bool fits_depth(uint8_t v, unsigned d) { return repeat_bits(v >> (8 - d), d) == v; }

}  // namespace

RasterRef reduce_16_to_8_bits(const PngRaster& raster, bool scale) {
  if (raster.bit_depth != BitDepth::Sixteen) return nullptr;
  const auto& d = raster.data;
  const size_t samples = d.size() / 2;
  if (!scale)
    for (size_t i = 0; i < samples; ++i)
      if (d[2 * i] != d[2 * i + 1]) return nullptr;

  auto r = raster_shaped_like(raster, raster.color_type, BitDepth::Eight);
  r->data.resize(samples);
  // PNG stores 16-bit samples high byte first.
  for (size_t i = 0; i < samples; ++i) r->data[i] = scale_16(static_cast<uint16_t>(d[2 * i] << 8 | d[2 * i + 1]));

  // The transparent value follows its samples to 8 bits. Without scaling every
  // sample had equal bytes, so a value with unequal bytes matched no pixel and goes.
  auto convert = [&](uint16_t v) -> std::optional<uint16_t> {
    if (!scale && (v >> 8) != (v & 0xFF)) return std::nullopt;
    return scale_16(v);
  };
  if (auto& shade = r->color_type.transparent_shade) shade = convert(*shade);
  if (auto& tc = r->color_type.transparent_color) {
    auto a = convert((*tc)[0]), b = convert((*tc)[1]), c = convert((*tc)[2]);
    if (a && b && c)
      tc = std::array<uint16_t, 3>{*a, *b, *c};
    else
      tc.reset();
  }
  return r;
}

RasterRef reduce_to_low_bit_depth(const PngRaster& raster) {
  if (raster.bit_depth != BitDepth::Eight) return nullptr;
  unsigned depth = 0;
  if (raster.color_type.kind == PngColorType::Kind::Indexed) {
    size_t n = raster.color_type.palette.size();
    depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 0;
    if (!depth) return nullptr;
  } else if (raster.color_type.kind == PngColorType::Kind::Grayscale) {
    // The depth only grows. A value that fits 1 bit also repeats at 2 and 4, so samples already
    // passed still fit after a later one raises the depth.
    depth = 1;
    for (uint8_t v : raster.data) {
      while (depth < 8 && !fits_depth(v, depth)) depth *= 2;
      if (depth >= 8) return nullptr;
    }
  } else {
    return nullptr;
  }
  return pack_low_bit_depth(raster, depth);
}

RasterRef pack_low_bit_depth(const PngRaster& raster, unsigned depth) {
  auto r = raster_shaped_like(raster, raster.color_type, static_cast<BitDepth>(depth));
  r->data.reserve(raster_bytes(raster.width, raster.height, depth, raster.interlace));
  // The low bits serve both kinds: they are the index itself when it is below 1 << depth, and in a
  // repeating grey sample they equal the top bits (170 & 3 is 2).
  const unsigned mask = (1u << depth) - 1;

  ScanLineWalker w = scan_line_walker(raster);
  while (auto line = next_scan_line(w)) {
    const uint8_t* src = raster.data.data() + line->offset;
    unsigned acc = 0;
    int shift = 8 - static_cast<int>(depth);
    for (size_t x = 0; x < line->length; ++x) {
      acc |= (src[x] & mask) << shift;
      shift -= static_cast<int>(depth);
      if (shift < 0) {
        r->data.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        shift = 8 - static_cast<int>(depth);
      }
    }
    // Each line starts on a byte boundary, so a partly filled byte is flushed here with zero
    // padding. Five pixels at depth 2 take two bytes, the second holding one pixel in its top
    // bits.
    if (shift != 8 - static_cast<int>(depth)) r->data.push_back(static_cast<uint8_t>(acc));
  }

  if (auto& shade = r->color_type.transparent_shade) {
    // The shade is stored at the new depth, so 170 becomes 2 at depth 2. A shade that does not
    // repeat has no value at this depth and is dropped.
    unsigned top = (*shade & 0xFF) >> (8 - depth);
    if (repeat_bits(top, depth) == *shade)
      shade = static_cast<uint16_t>(top);
    else
      shade.reset();
  }
  return r;
}

}  // namespace brimvale
