// Colour-type reductions: grey, alpha removal, indexed <-> direct colour.
#include <array>
#include <cstring>

#include "png/scan_lines.h"
#include "reduction/reduction.h"

namespace brimvale {
namespace {

using Kind = PngColorType::Kind;

RasterRef make_raster(const PngRaster& like, PngColorType ct, std::vector<uint8_t> data, BitDepth depth) {
  auto r = raster_shaped_like(like, std::move(ct), depth);
  r->data = std::move(data);
  return r;
}

// At these depths samples fill whole bytes and lines carry no padding, so the functions below can
// treat the data as one flat array of pixels, whatever the lines or Adam7 passes.
bool depth_8_or_16(const PngRaster& r) { return r.bit_depth == BitDepth::Eight || r.bit_depth == BitDepth::Sixteen; }

// Small open-addressing map from a packed colour to its index, for at most 256
// colours; insertion order is the index order.
class ColorIndex {
 public:
  // The index of `key`, inserting it when new; -1 once a 257th colour appears.
  int find_or_insert(uint32_t key) {
    // Linear probing. At most 256 of the 1024 slots are ever used, so the search always reaches
    // either the key or a free slot.
    uint32_t slot = hash(key);
    while (true) {
      if (!used_[slot]) {
        // Tested only for a new key, so the 256 known colours are still found when the map is
        // full. It also keeps the index within uint8_t.
        if (keys_.size() == 256) return -1;
        used_[slot] = 1;
        slot_key_[slot] = key;
        slot_index_[slot] = static_cast<uint8_t>(keys_.size());
        keys_.push_back(key);
        return slot_index_[slot];
      }
      if (slot_key_[slot] == key) return slot_index_[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  const std::vector<uint32_t>& keys() const { return keys_; }

 private:
  static constexpr uint32_t kSlots = 1024;
  // The shift leaves the top 10 bits of the 32-bit product, which is 0..1023. It has to change
  // together with kSlots.
  static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  // Marks occupied slots separately, because key 0 is a valid colour and cannot stand for an empty
  // slot.
  std::array<uint8_t, kSlots> used_{};
  std::array<uint32_t, kSlots> slot_key_{};
  std::array<uint8_t, kSlots> slot_index_{};
  std::vector<uint32_t> keys_;
};

}  // namespace

RasterRef zero_transparent_pixels(const PngRaster& raster) {
  const Kind k = raster.color_type.kind;
  if ((k != Kind::GrayscaleAlpha && k != Kind::RGBA) || !depth_8_or_16(raster)) return nullptr;
  const size_t sample = raster.bit_depth == BitDepth::Sixteen ? 2 : 1;
  const size_t pixel = channels(k) * sample;
  const size_t count = raster.data.size() / pixel;
  const uint8_t* src = raster.data.data();
  // Alpha is the last sample of a pixel. All its bytes must be zero, so at 16 bits an alpha of
  // 0x0001 does not count as transparent. Pixels that are already all zero are not reported, which
  // lets an unchanged raster return nullptr.
  auto transparent_with_colour = [&](size_t i) {
    const uint8_t* p = src + i * pixel;
    for (size_t b = pixel - sample; b < pixel; ++b)
      if (p[b]) return false;
    for (size_t b = 0; b < pixel - sample; ++b)
      if (p[b]) return true;
    return false;
  };
  size_t first = 0;
  while (first < count && !transparent_with_colour(first)) ++first;
  if (first == count) return nullptr;  // nothing to clean
  // The copy is made only once a pixel is known to change, and the pass resumes at that pixel.
  std::vector<uint8_t> data = raster.data;
  for (size_t i = first; i < count; ++i)
    if (transparent_with_colour(i)) std::memset(data.data() + i * pixel, 0, pixel);
  return make_raster(raster, raster.color_type, std::move(data), raster.bit_depth);
}

RasterRef convert_rgb_to_grayscale(const PngRaster& raster) {
  const Kind k = raster.color_type.kind;
  if ((k != Kind::RGB && k != Kind::RGBA) || !depth_8_or_16(raster)) return nullptr;
  const size_t s = raster.bit_depth == BitDepth::Sixteen ? 2 : 1;
  const bool alpha = k == Kind::RGBA;
  const size_t pixel = (alpha ? 4 : 3) * s;
  const size_t count = raster.data.size() / pixel;
  const uint8_t* src = raster.data.data();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = src + i * pixel;
    // Compares whole samples, so at 16 bits a difference in the low byte alone also rejects the
    // raster.
    if (std::memcmp(p, p + s, s) != 0 || std::memcmp(p + s, p + 2 * s, s) != 0) return nullptr;
  }
  std::vector<uint8_t> data;
  data.reserve(count * (alpha ? 2 : 1) * s);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = src + i * pixel;
    data.insert(data.end(), p + 2 * s, p + 3 * s);  // blue
    if (alpha) data.insert(data.end(), p + 3 * s, p + 4 * s);
  }
  PngColorType ct;
  if (alpha) {
    ct = PngColorType::grayscale_alpha();
  } else {
    std::optional<uint16_t> shade;
    const auto& tc = raster.color_type.transparent_color;
    // Every pixel is grey by now, so a transparent colour with unequal channels matched none of
    // them and can be dropped. An equal one carries over as the shade.
    if (tc && (*tc)[0] == (*tc)[1] && (*tc)[1] == (*tc)[2]) shade = (*tc)[0];
    ct = PngColorType::grayscale(shade);
  }
  return make_raster(raster, std::move(ct), std::move(data), raster.bit_depth);
}

RasterRef remove_alpha_channel(const PngRaster& raster, bool alpha_cleanup) {
  const Kind k = raster.color_type.kind;
  if ((k != Kind::RGBA && k != Kind::GrayscaleAlpha) || !depth_8_or_16(raster)) return nullptr;
  const bool wide = raster.bit_depth == BitDepth::Sixteen;
  const size_t s = wide ? 2 : 1;
  const size_t colour = (k == Kind::RGBA ? 3 : 1) * s;
  const size_t pixel = colour + s;
  const size_t count = raster.data.size() / pixel;
  const uint8_t* src = raster.data.data();

  // Classify: any partly transparent pixel rules the reduction out.
  bool any_transparent = false;
  // Grey values taken by opaque pixels, which the transparent key must avoid. At 16 bits only
  // samples with two equal bytes are recorded, because the key is itself a repeated byte and can
  // collide with nothing else.
  std::array<bool, 256> used{};
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = src + i * pixel;
    const uint8_t* a = p + colour;
    bool opaque = a[0] == 255 && (!wide || a[1] == 255);
    bool clear = a[0] == 0 && (!wide || a[1] == 0);
    if (!opaque && !clear) return nullptr;
    if (clear) {
      // Without cleanup the colour under a transparent pixel must survive, and replacing it with a
      // key would lose it.
      if (!alpha_cleanup) return nullptr;
      any_transparent = true;
      continue;
    }
    if (!alpha_cleanup) continue;
    bool grey = true;
    for (size_t b = 1; b < colour; ++b) grey = grey && p[b] == p[0];
    if (grey) used[p[0]] = true;
  }

  // Stays -1 when no pixel is transparent, and then the new colour type gets no transparent value.
  int v = -1;
  if (any_transparent) {
    if (k == Kind::RGBA) {
      for (int g = 0; g < 256 && v < 0; ++g)
        if (!used[g]) v = g;
    } else {
      // 0 and 255 repeat at 1 bit and 85 and 170 at 2, so such a key still fits if the grey
      // samples are later packed to a low depth. Other values are tried only when these four are
      // taken.
      for (int g : {0, 255, 85, 170})
        if (v < 0 && !used[g]) v = g;
      for (int g = 0; g < 256 && v < 0; ++g)
        if (!used[g]) v = g;
    }
    if (v < 0) return nullptr;  // every grey value is taken
  }

  std::vector<uint8_t> data(count * colour);
  uint8_t* out = data.data();
  for (size_t i = 0; i < count; ++i, out += colour) {
    const uint8_t* p = src + i * pixel;
    // Fills every byte of the pixel with v, which at 16 bits makes each sample v * 257: 85 gives
    // 0x5555, or 21845. The key built below must use the same value to match these pixels.
    if (any_transparent && p[colour] == 0 && (!wide || p[colour + 1] == 0))
      std::memset(out, v, colour);
    else
      std::memcpy(out, p, colour);
  }
  PngColorType ct;
  if (k == Kind::RGBA) {
    std::optional<std::array<uint16_t, 3>> tc;
    if (v >= 0) {
      uint16_t t = wide ? static_cast<uint16_t>(v * 257) : static_cast<uint16_t>(v);
      tc = std::array<uint16_t, 3>{t, t, t};
    }
    ct = PngColorType::rgb(tc);
  } else {
    std::optional<uint16_t> shade;
    if (v >= 0) shade = wide ? static_cast<uint16_t>(v * 257) : static_cast<uint16_t>(v);
    ct = PngColorType::grayscale(shade);
  }
  return make_raster(raster, std::move(ct), std::move(data), raster.bit_depth);
}

RasterRef expand_indexed_to_direct(const PngRaster& raster, bool alpha_cleanup, bool reduce_to_grayscale) {
  if (raster.color_type.kind != Kind::Indexed || raster.bit_depth != BitDepth::Eight) return nullptr;
  std::vector<RGBA8> palette = raster.color_type.palette;
  bool grey = reduce_to_grayscale;
  bool alpha = false;
  for (RGBA8& e : palette) {
    // Cleaning comes before the grey test, so a coloured but fully transparent entry does not
    // force three channels. Unused entries still count in both tests.
    if (alpha_cleanup && e.a == 0) e = RGBA8{0, 0, 0, 0};
    grey = grey && e.r == e.g && e.g == e.b;
    alpha = alpha || e.a != 255;
  }
  const size_t c = (grey ? 1 : 3) + (alpha ? 1 : 0);
  const uint64_t pixels = raster.data.size();
  // One index byte is one pixel, so this is the growth in bytes. RGB passes at 10000 pixels, which
  // add exactly 20000, and fails at 10001. Plain grey adds nothing and always passes.
  if (c * pixels - pixels > 20000) return nullptr;

  std::vector<uint8_t> data;
  data.reserve(c * pixels);
  for (uint8_t i : raster.data) {
    // An index past the end of the palette is read as opaque black, as in compact_palette.
    RGBA8 e = i < palette.size() ? palette[i] : RGBA8{0, 0, 0, 255};
    if (grey)
      data.push_back(e.b);
    else
      data.insert(data.end(), {e.r, e.g, e.b});
    if (alpha) data.push_back(e.a);
  }
  PngColorType ct = grey ? (alpha ? PngColorType::grayscale_alpha() : PngColorType::grayscale())
                         : (alpha ? PngColorType::rgba() : PngColorType::rgb());
  return make_raster(raster, std::move(ct), std::move(data), BitDepth::Eight);
}

RasterRef convert_to_indexed(const PngRaster& raster) {
  const Kind k = raster.color_type.kind;
  if (raster.bit_depth != BitDepth::Eight || k == Kind::Indexed) return nullptr;
  const size_t c = channels(k);
  const size_t count = raster.data.size() / c;
  const uint8_t* src = raster.data.data();

  // collect_distinct_colors: indices in order of first appearance.
  ColorIndex map;
  std::vector<uint8_t> indices(count);
  uint32_t last_key = 0;
  int last_index = -1;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = src + i * c;
    uint32_t key = 0;
    // The first channel ends up highest, so RGB 16, 32, 48 becomes 0x102030. Up to four 8-bit
    // channels fit, and the palette switch below unpacks them in the same order.
    for (size_t b = 0; b < c; ++b) key = key << 8 | p[b];
    // A run of one colour reuses the last index without a lookup. The negative index forces a
    // lookup for the first pixel, whose key could equal the initial 0.
    if (last_index < 0 || key != last_key) {
      last_index = map.find_or_insert(key);
      if (last_index < 0) return nullptr;
      last_key = key;
    }
    indices[i] = static_cast<uint8_t>(last_index);
  }

  // palette_from_colors
  std::vector<RGBA8> palette;
  palette.reserve(map.keys().size());
  const auto& shade = raster.color_type.transparent_shade;
  const auto& tc = raster.color_type.transparent_color;
  // Keys come in index order, so each palette entry lands at the index already written to the
  // pixels.
  for (uint32_t key : map.keys()) {
    switch (k) {
      case Kind::Grayscale: {
        auto g = static_cast<uint8_t>(key);
        // Indexed rasters keep transparency in the palette, so the matching shade turns into an
        // entry with zero alpha.
        bool clear = shade && (*shade & 0xFF) == g;
        palette.push_back({g, g, g, uint8_t(clear ? 0 : 255)});
        break;
      }
      case Kind::RGB: {
        uint8_t r = uint8_t(key >> 16), g = uint8_t(key >> 8), b = uint8_t(key);
        bool clear = tc && ((*tc)[0] & 0xFF) == r && ((*tc)[1] & 0xFF) == g && ((*tc)[2] & 0xFF) == b;
        palette.push_back({r, g, b, uint8_t(clear ? 0 : 255)});
        break;
      }
      case Kind::GrayscaleAlpha: {
        uint8_t g = uint8_t(key >> 8);
        palette.push_back({g, g, g, uint8_t(key)});
        break;
      }
      default:
        palette.push_back({uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)});
        break;
    }
  }
  return make_raster(raster, PngColorType::indexed(std::move(palette)), std::move(indices), BitDepth::Eight);
}

}  // namespace brimvale
