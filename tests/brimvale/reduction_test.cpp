// Colour-type and bit-depth reductions: lossless once decoded.
#include <gtest/gtest.h>

#include "png_check.h"
#include "reduction/reduction.h"

using namespace brimvale;
using brimvale_test::clear_transparent;
using brimvale_test::expected_rgba;

namespace {

// Stores the samples as given, already packed at depth d. Nothing checks that they fill w by h
// pixels, so each test must count its bytes.
PngRaster make(PngColorType ct, uint32_t w, uint32_t h, std::vector<uint8_t> data, BitDepth d = BitDepth::Eight) {
  return PngRaster{std::move(data), std::move(ct), w, h, 0, d};
}

// RGBA pixels, one row.
PngRaster rgba_row(const std::vector<RGBA8>& px) {
  std::vector<uint8_t> data;
  for (auto c : px) data.insert(data.end(), {c.r, c.g, c.b, c.a});
  return make(PngColorType::rgba(), uint32_t(px.size()), 1, data);
}

PngRaster ga_row(const std::vector<std::pair<uint8_t, uint8_t>>& px) {
  std::vector<uint8_t> data;
  for (auto [g, a] : px) data.insert(data.end(), {g, a});
  return make(PngColorType::grayscale_alpha(), uint32_t(px.size()), 1, data);
}

// Clears colours under zero alpha on both sides, since a reduction may change them. The ASSERT
// leaves only this helper, so a test that goes on to use the raster needs its own.
void expect_lossless(const PngRaster& from, const RasterRef& to) {
  ASSERT_TRUE(to);
  EXPECT_EQ(clear_transparent(expected_rgba(*to)), clear_transparent(expected_rgba(from)));
}

}  // namespace

// The opaque pixels take greys 0 to 9, and 200,100,50 is no grey, so 10 is the first value that
// can stand for transparent without hiding an opaque pixel.
TEST(RemoveAlpha, RgbaPicksTheFirstFreeGrey) {
  std::vector<RGBA8> px{{0, 0, 0, 0}};
  for (uint8_t g = 0; g < 10; ++g) px.push_back({g, g, g, 255});
  px.push_back({200, 100, 50, 255});
  PngRaster r = rgba_row(px);
  auto out = remove_alpha_channel(r, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type, PngColorType::rgb(std::array<uint16_t, 3>{10, 10, 10}));
  expect_lossless(r, out);
  // Every grey value taken by an opaque pixel: no change.
  std::vector<RGBA8> all{{5, 5, 5, 0}};
  // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int g = 0; g < 256; ++g) all.push_back({uint8_t(g), uint8_t(g), uint8_t(g), 255});
  EXPECT_EQ(remove_alpha_channel(rgba_row(all), true), nullptr);
}

TEST(RemoveAlpha, OpaqueAndCleanupCases) {
  PngRaster opaque = rgba_row({{1, 2, 3, 255}, {4, 5, 6, 255}});
  auto out = remove_alpha_channel(opaque, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type, PngColorType::rgb());
  EXPECT_EQ(out->data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Without clean-up one pixel of alpha 0 is enough to refuse. With it, alpha 128 still is,
  // because a single transparent colour can't express partial alpha.
  EXPECT_EQ(remove_alpha_channel(rgba_row({{1, 2, 3, 255}, {0, 0, 0, 0}}), false), nullptr);
  EXPECT_EQ(remove_alpha_channel(rgba_row({{1, 2, 3, 255}, {0, 0, 0, 128}}), true), nullptr);
}

TEST(RemoveAlpha, GreyAlphaShadeOrder) {
  struct Case {
    std::vector<uint8_t> used;
    uint16_t shade;
  };
  // The expected shade is one that packs well if it is free: 0 and 255 fit one bit, 85 fits two,
  // and 1 comes up only once 0, 255, 85 and 170 are taken.
  const Case cases[] = {{{7}, 0}, {{0}, 255}, {{0, 255}, 85}, {{0, 255, 85, 170}, 1}};
  for (const Case& c : cases) {
    std::vector<std::pair<uint8_t, uint8_t>> px{{33, 0}};
    for (uint8_t g : c.used) px.push_back({g, 255});
    PngRaster r = ga_row(px);
    auto out = remove_alpha_channel(r, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->color_type.transparent_shade, c.shade);
    expect_lossless(r, out);
  }
  for (bool cleanup : {false, true}) EXPECT_EQ(remove_alpha_channel(ga_row({{1, 255}, {2, 128}}), cleanup), nullptr);
}

TEST(RemoveAlpha, SixteenBitAlpha) {
  // RGBA16: one opaque grey pixel (all bytes 3), one fully transparent, then a half-opaque alpha.
  PngRaster r = make(PngColorType::rgba(), 2, 1, {3, 3, 3, 3, 3, 3, 255, 255, 9, 9, 9, 9, 9, 9, 0, 0}, BitDepth::Sixteen);
  auto out = remove_alpha_channel(r, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type, PngColorType::rgb(std::array<uint16_t, 3>{0, 0, 0}));
  EXPECT_EQ(out->data, (std::vector<uint8_t>{3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0}));
  // Pixel 1 starts at byte 8 and its alpha at 14, so this is the low byte. The high byte alone
  // would make the pixel look fully transparent.
  r.data[15] = 255;  // alpha 0x00FF: partly transparent
  EXPECT_EQ(remove_alpha_channel(r, true), nullptr);
}

TEST(ToGrey, GreyPixelsAndTransparentColour) {
  // 10,10,11 is no grey, so no pixel of a grey image can match it and the transparent colour is
  // dropped.
  PngRaster rgb = make(PngColorType::rgb(std::array<uint16_t, 3>{10, 10, 11}), 2, 1, {4, 4, 4, 9, 9, 9});
  auto g = convert_rgb_to_grayscale(rgb);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->color_type, PngColorType::grayscale());
  EXPECT_EQ(g->data, (std::vector<uint8_t>{4, 9}));
  rgb.color_type.transparent_color = std::array<uint16_t, 3>{9, 9, 9};
  EXPECT_EQ(convert_rgb_to_grayscale(rgb)->color_type, PngColorType::grayscale(9));
  PngRaster rgba = rgba_row({{5, 5, 5, 17}, {1, 1, 2, 255}});
  EXPECT_EQ(convert_rgb_to_grayscale(rgba), nullptr);
  // Byte 6 is the second pixel's blue: 1,1,2 becomes 1,1,1 and the whole row is grey.
  rgba.data[6] = 1;
  auto ga = convert_rgb_to_grayscale(rgba);
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->data, (std::vector<uint8_t>{5, 17, 1, 255}));
  expect_lossless(rgba, ga);
}

TEST(ToIndexed, UpTo256ColoursInOrderOfFirstAppearance) {
  std::vector<RGBA8> px;
  // Green differs for each i, so the 256 colours are distinct. The i | 1 keeps alpha above 0, so
  // clear_transparent leaves every colour in the comparison.
  for (int i = 0; i < 256; ++i) px.push_back({uint8_t(255 - i), uint8_t(i), 7, uint8_t(i | 1)});
  px.push_back(px[3]);
  PngRaster r = rgba_row(px);
  auto out = convert_to_indexed(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type.palette.size(), 256u);
  EXPECT_EQ(out->color_type.palette[0], (RGBA8{255, 0, 7, 1}));
  EXPECT_EQ(out->data.back(), 3);
  expect_lossless(r, out);
  px.push_back({1, 2, 3, 4});  // a 257th colour
  EXPECT_EQ(convert_to_indexed(rgba_row(px)), nullptr);
  // Transparent values become alpha 0 entries.
  PngRaster grey = make(PngColorType::grayscale(44), 3, 1, {44, 12, 44});
  auto gi = convert_to_indexed(grey);
  EXPECT_EQ(gi->color_type.palette, (std::vector<RGBA8>{{44, 44, 44, 0}, {12, 12, 12, 255}}));
}

TEST(ExpandIndexed, OutOfRangeIsOpaqueBlackAndSizeLimit) {
  // Index 5 lies past the two entries and becomes opaque black, the same rule expected_rgba
  // applies. Entry 1 has alpha 0, and its 1,1,1 comes out as zeros.
  PngRaster r = make(PngColorType::indexed({{10, 20, 30, 255}, {1, 1, 1, 0}}), 3, 1, {0, 1, 5});
  auto out = expand_indexed_to_direct(r, true, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type, PngColorType::rgba());
  EXPECT_EQ(out->data, (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 255}));
  // Grey palette, opaque: one byte per pixel (blue).
  PngRaster g = make(PngColorType::indexed({{7, 7, 7, 255}}), 1, 1, {0});
  EXPECT_EQ(expand_indexed_to_direct(g, true, true)->color_type, PngColorType::grayscale());
  // The third argument allows grey output: without it the same grey palette gives RGB.
  EXPECT_EQ(expand_indexed_to_direct(g, true, false)->color_type, PngColorType::rgb());
  // RGB triples three bytes per pixel: 10000 pixels grow by exactly 20000, 10001 by 20002.
  PngRaster big = make(PngColorType::indexed({{1, 2, 3, 255}}), 10000, 1, std::vector<uint8_t>(10000));
  EXPECT_TRUE(expand_indexed_to_direct(big, true, true));
  big.width = 10001;
  big.data.push_back(0);
  EXPECT_FALSE(expand_indexed_to_direct(big, true, true));
}

TEST(LowBitDepth, PackingDepthsForGreyAndIndexed) {
  struct Case {
    std::vector<uint8_t> samples;
    int depth;  // 0: no change
  };
  // A depth fits when it can show each shade exactly: steps of 255 at one bit, 85 at two, 17 at
  // four. So 17 needs four bits, and 18 fits none of them.
  const Case grey_cases[] = {{{0, 255}, 1}, {{0, 85, 170, 255}, 2}, {{0, 85, 170, 255, 17}, 4},
                             {{0, 85, 170, 255, 17, 18}, 0}};
  for (const Case& c : grey_cases) {
    PngRaster r = make(PngColorType::grayscale(), uint32_t(c.samples.size()), 1, c.samples);
    auto out = reduce_to_low_bit_depth(r);
    if (c.depth == 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(static_cast<int>(out->bit_depth), c.depth);
    expect_lossless(r, out);
  }
  // Indexed depth follows the palette's length, not the indices in use: the pixels are all 0, yet
  // three entries need two bits and 17 leave the raster unchanged.
  for (auto [entries, depth] : {std::pair{2, 1}, {3, 2}, {4, 2}, {16, 4}, {17, 0}}) {
    PngRaster r = make(PngColorType::indexed(std::vector<RGBA8>(entries, RGBA8{1, 1, 1, 255})), 5, 1, {0, 0, 0, 0, 0});
    auto out = reduce_to_low_bit_depth(r);
    EXPECT_EQ(out ? static_cast<int>(out->bit_depth) : 0, depth) << entries << " entries";
  }
  EXPECT_EQ(reduce_to_low_bit_depth(make(PngColorType::rgb(), 1, 1, {0, 0, 0})), nullptr);
}

TEST(LowBitDepth, LinesStartOnANewByteAndShadesFollow) {
  // Three pixels a line at one bit: 255, 0, 255 gives 101 and five zero padding bits, and the
  // second line starts in the next byte.
  PngRaster r = make(PngColorType::grayscale(128), 3, 2, {255, 0, 255, 0, 255, 255});
  auto out = pack_low_bit_depth(r, 1);
  EXPECT_EQ(out->data, (std::vector<uint8_t>{0b10100000, 0b01100000}));
  EXPECT_EQ(out->color_type.transparent_shade, std::nullopt);  // 128 is not a 1-bit grey
  r.color_type.transparent_shade = 255;
  EXPECT_EQ(pack_low_bit_depth(r, 1)->color_type.transparent_shade, 1);
}

TEST(SixteenBits, ShortenOnlyWhenLosslessOrScale) {
  // A 16-bit sample shortens without loss when its two bytes are equal: 0x0707 becomes 7. Once a
  // sample is 0x1213 the bytes differ, and only scaling may shorten it.
  PngRaster r = make(PngColorType::grayscale(0x0707), 2, 1, {0x12, 0x12, 0xFE, 0xFE}, BitDepth::Sixteen);
  auto out = reduce_16_to_8_bits(r, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, (std::vector<uint8_t>{0x12, 0xFE}));
  EXPECT_EQ(out->color_type.transparent_shade, 7);
  r.data[1] = 0x13;
  EXPECT_EQ(reduce_16_to_8_bits(r, false), nullptr);
  auto scaled = reduce_16_to_8_bits(r, true);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->data[0], 0x12);  // 0x1213 * 255 / 65535 = 18.07 -> 18
}

TEST(CleanTransparent, ZeroesOnlyFullyTransparentPixels) {
  PngRaster r = rgba_row({{9, 9, 9, 0}, {9, 9, 9, 1}});
  auto out = zero_transparent_pixels(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, (std::vector<uint8_t>{0, 0, 0, 0, 9, 9, 9, 1}));
  // A second pass finds the transparent pixel already zero, and null reports that nothing changed.
  EXPECT_EQ(zero_transparent_pixels(*out), nullptr);
}
