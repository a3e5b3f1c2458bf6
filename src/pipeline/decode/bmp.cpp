// BMP, our own decoder: 1 to 32 bits per pixel, BITFIELDS, RLE4 and RLE8, top-down rows.
#include "pipeline/decode/decode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace lumenfold::decode {

namespace {

// Reads little-endian fields straight from the caller's bytes. Neither u16 nor u32 checks its
// position, so a fits call covering the range has to come first; the header, plain and RLE readers
// all rely on that order.
struct BmpReader {
  std::span<const uint8_t> data;
  bool fits(uint64_t offset, uint64_t length) const { return offset + length <= data.size(); }
  uint16_t u16(uint64_t at) const { return uint16_t(data[at] | data[at + 1] << 8); }
  uint32_t u32(uint64_t at) const {
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
  }
};

// One channel of a BITFIELDS mask: where it sits and how many bits it has.
struct MaskChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Finds the lowest set bit, then counts the unbroken run of ones above it: 0x7C00 gives shift 10
  // and bits 5. A zero mask returns early because the first loop would find no set bit to stop at,
  // and the bound of 32 keeps a mask that reaches the top bit from being shifted by its full
  // width.
  explicit MaskChannel(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
  }
  uint8_t extract(uint32_t value) const {
    if (!bits) return 0;
    uint64_t v = (value & mask) >> shift;
    // Scales to 0..255 with rounding: in a 5-bit channel 16 becomes (16 * 255 + 15) / 31 = 132,
    // and 31 becomes 255. A mask with gaps can yield a value above the maximum of its first run of
    // ones, so the value is clamped before scaling.
    uint64_t max = (uint64_t(1) << bits) - 1;
    return uint8_t((std::min(v, max) * 255 + max / 2) / max);
  }
};

constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

struct BmpHeader {
  uint32_t width = 0, height = 0;
  bool top_down = false;
  uint16_t bpp = 0;
  uint32_t compression = kBiRgb;
  uint64_t pixel_offset = 0;
  MaskChannel red, green, blue, alpha;
  std::vector<std::array<uint8_t, 3>> palette;
};

// Checks each part of the header for length before reading it, and leaves the pixel offset
// unchecked for the pixel readers to test. On success the width and height are at least 1 and the
// depth is one the row reader handles.
Result<BmpHeader> read_bmp_header(const BmpReader& r) {
  if (!r.fits(0, 18)) return fail("the BMP header is truncated");
  BmpHeader h;
  h.pixel_offset = r.u32(10);
  uint64_t info_size = r.u32(14);
  // Signed 64-bit values hold both the unsigned 16-bit sizes of the core header and the signed
  // 32-bit ones of the longer headers, where a negative height means the top row is stored first.
  int64_t width, height;
  bool core = info_size == 12;
  if (core) {
    if (!r.fits(14, 12)) return fail("the BMP header is truncated");
    width = r.u16(18);
    height = r.u16(20);  // the OS/2 core header has unsigned sizes: always bottom-up
    h.bpp = r.u16(24);
  } else if (info_size >= 40) {
    if (!r.fits(14, 40)) return fail("the BMP header is truncated");
    width = int32_t(r.u32(18));
    height = int32_t(r.u32(22));
    h.bpp = r.u16(28);
    h.compression = r.u32(30);
  } else {
    return fail("the BMP header size " + std::to_string(info_size) + " is not supported");
  }
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail("the BMP image size is invalid");
  h.width = uint32_t(width);
  h.top_down = height < 0;
  h.height = uint32_t(height < 0 ? -height : height);

  bool bitfields = h.compression == kBiBitfields || h.compression == kBiAlphaBitfields;
  switch (h.compression) {
    case kBiRgb: break;
    case kBiRle8: if (h.bpp != 8) return fail("RLE8 needs 8 bits per pixel"); break;
    case kBiRle4: if (h.bpp != 4) return fail("RLE4 needs 4 bits per pixel"); break;
    case kBiBitfields:
    case kBiAlphaBitfields: if (h.bpp != 16 && h.bpp != 32) return fail("BITFIELDS needs 16 or 32 bits per pixel"); break;
    default: return fail("the BMP compression " + std::to_string(h.compression) + " is not supported");
  }
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32)
    return fail("BMP with " + std::to_string(h.bpp) + " bits per pixel is not supported");

  // Masks live inside V2+ headers, or follow a 40-byte header.
  uint64_t after_info = 14 + info_size;
  if (bitfields) {
    uint64_t masks = 14 + 40;
    int count = h.compression == kBiAlphaBitfields ? 4 : 3;
    // Headers of 56 bytes or more have room for the alpha mask, so it is read even when the
    // compression is plain BITFIELDS. A zero alpha mask leaves no alpha bits, and the image then
    // counts as opaque.
    if (info_size >= 56) count = 4;
    if (!r.fits(masks, uint64_t(count) * 4)) return fail("the BMP colour masks are truncated");
    h.red = MaskChannel(r.u32(masks));
    h.green = MaskChannel(r.u32(masks + 4));
    h.blue = MaskChannel(r.u32(masks + 8));
    if (count == 4) h.alpha = MaskChannel(r.u32(masks + 12));
    if (info_size == 40) after_info += uint64_t(h.compression == kBiAlphaBitfields ? 16 : 12);
  } else if (h.bpp == 16) {
    h.red = MaskChannel(0x7C00), h.green = MaskChannel(0x03E0), h.blue = MaskChannel(0x001F);
  } else if (h.bpp == 32) {
    h.red = MaskChannel(0x00FF0000), h.green = MaskChannel(0x0000FF00), h.blue = MaskChannel(0x000000FF);
  }

  if (h.bpp <= 8) {
    // The core header has no colour count, so its palette is taken as full. A count of zero, or
    // one beyond what the depth can index, also means the full size, such as 256 entries at 8
    // bits.
    uint64_t colours = core ? 0 : r.u32(46);
    uint64_t max = uint64_t(1) << h.bpp;
    if (colours == 0 || colours > max) colours = max;
    uint64_t entry = core ? 3 : 4;
    // A palette cut short by the pixel data keeps the entries that fit.
    uint64_t limit = h.pixel_offset > after_info ? (h.pixel_offset - after_info) / entry : colours;
    colours = std::min(colours, limit);
    for (uint64_t i = 0; i < colours; ++i) {
      uint64_t at = after_info + i * entry;
      if (!r.fits(at, entry)) break;
      // Entries are stored blue, green, red and kept as red, green, blue.
      h.palette.push_back({r.data[at + 2], r.data[at + 1], r.data[at]});
    }
    if (h.palette.empty()) return fail("the BMP palette is missing");
  }
  return h;
}

// A palette may hold fewer entries than the depth can index, so an index past its end gives black
// instead of reading outside the vector.
std::array<uint8_t, 3> bmp_palette_colour(const BmpHeader& h, uint32_t index) {
  return index < h.palette.size() ? h.palette[index] : std::array<uint8_t, 3>{0, 0, 0};
}

// Rows are padded to 4 bytes, but the last one may lack its padding. At 24 bits, a picture 3 wide
// and 2 high has a stride of 12 and needs 12 + 9 = 21 bytes.
bool bmp_plain_data_fits(const BmpReader& r, const BmpHeader& h) {
  uint64_t stride = (uint64_t(h.width) * h.bpp + 31) / 32 * 4;
  return r.fits(h.pixel_offset, stride * (h.height - 1) + (uint64_t(h.width) * h.bpp + 7) / 8);
}

// Does no bounds checks of its own: bmp_plain_data_fits must have passed, and the output must
// already be sized.
Result<void> read_bmp_plain(const BmpReader& r, const BmpHeader& h, Pixels& out) {
  uint64_t stride = (uint64_t(h.width) * h.bpp + 31) / 32 * 4;
  for (uint32_t row = 0; row < h.height; ++row) {
    const uint8_t* src = r.data.data() + h.pixel_offset + stride * row;
    uint32_t y = h.top_down ? row : h.height - 1 - row;
    uint8_t* px = out.rgba.data() + size_t(y) * h.width * 4;
    for (uint32_t x = 0; x < h.width; ++x, px += 4) {
      px[3] = 255;
      if (h.bpp <= 8) {
        uint64_t bit = uint64_t(x) * h.bpp;
        // The leftmost pixel sits in the highest bits of a byte: at 4 bits, x = 0 shifts by 4 and
        // x = 1 by 0.
        uint32_t index = (src[bit / 8] >> (8 - h.bpp - bit % 8)) & ((1u << h.bpp) - 1);
        auto c = bmp_palette_colour(h, index);
        px[0] = c[0], px[1] = c[1], px[2] = c[2];
      } else if (h.bpp == 24) {
        px[0] = src[x * 3 + 2], px[1] = src[x * 3 + 1], px[2] = src[x * 3];
      } else {
        uint32_t v = h.bpp == 16 ? uint32_t(src[x * 2] | src[x * 2 + 1] << 8)
                                 : uint32_t(src[x * 4]) | uint32_t(src[x * 4 + 1]) << 8 |
                                       uint32_t(src[x * 4 + 2]) << 16 | uint32_t(src[x * 4 + 3]) << 24;
        px[0] = h.red.extract(v), px[1] = h.green.extract(v), px[2] = h.blue.extract(v);
        // Without an alpha mask the pixel keeps the 255 set above, so the fourth byte of an
        // ordinary 32-bit pixel is ignored.
        if (h.alpha.bits) px[3] = h.alpha.extract(v);
      }
    }
  }
  return {};
}

// RLE8/RLE4; pixels the stream skips keep palette entry 0.
Result<void> read_bmp_rle(const BmpReader& r, const BmpHeader& h, Pixels& out) {
  auto c0 = bmp_palette_colour(h, 0);
  uint8_t* fill = out.rgba.data();
  const size_t total = out.rgba.size();
  fill[0] = c0[0], fill[1] = c0[1], fill[2] = c0[2], fill[3] = 255;
  // The filled part doubles with each copy, so source and target never overlap. For 12 bytes it
  // copies 4, then the remaining 4.
  for (size_t done = 4; done < total; done *= 2) std::memcpy(fill + done, fill, std::min(done, total - done));

  bool rle4 = h.compression == kBiRle4;
  uint64_t x = 0, row = 0, pos = h.pixel_offset;
  // Pixels beyond the right edge are dropped, not wrapped: x keeps growing until an end-of-line
  // code resets it. Alpha is already 255 from the fill.
  auto put = [&](uint32_t index) {
    if (x < h.width && row < h.height) {
      uint64_t y = h.top_down ? row : h.height - 1 - row;
      uint8_t* px = out.rgba.data() + (y * h.width + x) * 4;
      auto c = bmp_palette_colour(h, index);
      px[0] = c[0], px[1] = c[1], px[2] = c[2];
    }
    ++x;
  };
  while (row < h.height) {
    if (!r.fits(pos, 2)) return fail("the BMP pixel data is truncated");
    uint8_t count = r.data[pos], value = r.data[pos + 1];
    pos += 2;
    if (count > 0) {
      // An RLE4 run alternates the two halves of its byte, high half first: count 5 with value
      // 0x12 gives 1, 2, 1, 2, 1.
      for (uint32_t i = 0; i < count; ++i) put(rle4 ? (i % 2 ? value & 0x0F : value >> 4) : value);
    } else if (value == 0) {
      x = 0, ++row;
    } else if (value == 1) {
      // The end-of-bitmap code may come early; the rows not reached keep the fill colour.
      break;
    } else if (value == 2) {
      if (!r.fits(pos, 2)) return fail("the BMP pixel data is truncated");
      // A jump moves right and onward in stream order, and put turns the row into a picture row
      // for either orientation. A jump past the last row ends the loop.
      x += r.data[pos], row += r.data[pos + 1];
      pos += 2;
    } else {
      // Here value is at least 3 and counts literal pixels. In RLE4, 5 pixels take 3 bytes, and
      // the position then moves by 4.
      uint64_t bytes = rle4 ? (value + 1) / 2 : value;
      if (!r.fits(pos, bytes)) return fail("the BMP pixel data is truncated");
      for (uint32_t i = 0; i < value; ++i) {
        uint8_t b = r.data[pos + (rle4 ? i / 2 : i)];
        put(rle4 ? (i % 2 ? b & 0x0F : b >> 4) : b);
      }
      pos += (bytes + 1) / 2 * 2;  // runs are padded to 16 bits
    }
  }
  return {};
}

}  // namespace

// Parses the header, charges the budget, and only then allocates and decodes, so a header
// declaring a huge picture is refused before its pixels get memory.
Decoded decode_bmp(std::span<const uint8_t> file, DecodeBudget& budget) {
  BmpReader r{file};
  auto header = read_bmp_header(r);
  if (!header.ok()) return fail(header.error());
  const BmpHeader& h = header.value();
  bool alpha = h.alpha.bits > 0;
  // The pixel data is read in place: the RGBA is all this decoder allocates.
  if (auto taken = budget.take_image(h.width, h.height, alpha ? 4 : 3); !taken.ok()) return fail(taken.error());
  bool rle = h.compression == kBiRle8 || h.compression == kBiRle4;
  // Plain data has a size known from the header and is checked once here, after the budget has
  // bounded width x height. RLE data has no such size, so its reader checks each code as it goes.
  if (!rle && !bmp_plain_data_fits(r, h)) return fail("the BMP pixel data is truncated");

  Pixels out;
  out.width = h.width;
  out.height = h.height;
  out.has_alpha = alpha;
  out.rgba.resize(size_t(h.width) * h.height * 4);
  Result<void> read = rle ? read_bmp_rle(r, h, out) : read_bmp_plain(r, h, out);
  if (!read.ok()) return fail(read.error());
  return out;
}

}  // namespace lumenfold::decode
