// The optimizer's records, presets, texts and input checks.
#include <gtest/gtest.h>

#include "png_check.h"

using namespace brimvale;

TEST(RawImage, DataLengthMustMatchTheSize) {
  // Three by two pixels at four bytes each need 24 bytes, so 24 is accepted and 23, one byte
  // short, is refused.
  EXPECT_TRUE(new_raw_png_image(3, 2, PngColorType::rgba(), std::vector<uint8_t>(24)).ok());
  auto bad = new_raw_png_image(3, 2, PngColorType::rgba(), std::vector<uint8_t>(23));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, PngOptimizeError::Kind::IncorrectDataLength);
  EXPECT_EQ(png_error_text(bad.error()), "Data length 23 does not match the expected length 24");
  // Indexed: one byte per pixel whatever the palette's length.
  std::vector<RGBA8> palette(40, RGBA8{1, 2, 3, 255});
  // Ten by ten pixels make 100 index bytes, so 99 leaves the last pixel without one.
  EXPECT_TRUE(new_raw_png_image(10, 10, PngColorType::indexed(palette), std::vector<uint8_t>(100)).ok());
  EXPECT_FALSE(new_raw_png_image(10, 10, PngColorType::indexed(palette), std::vector<uint8_t>(99)).ok());
  // Zero sizes with empty data are a valid raw image, progressive and 8-bit.
  auto empty = new_raw_png_image(0, 5, PngColorType::rgba(), {});
  // No pixels need no bytes, so the empty vector has the right length. The ASSERT guards the calls
  // to value() below.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().raster->interlace, 0);
  EXPECT_EQ(empty.value().raster->bit_depth, BitDepth::Eight);
  EXPECT_TRUE(empty.value().extra_chunks.empty());
}

TEST(RawImage, BadPalettesAreRefused) {
  std::vector<RGBA8> too_many(257, RGBA8{0, 0, 0, 255});
  // A one-byte index reaches 256 entries at most, so 257 is one too many. An empty palette leaves
  // index 0 without an entry.
  EXPECT_FALSE(new_raw_png_image(1, 1, PngColorType::indexed(too_many), {0}).ok());
  EXPECT_FALSE(new_raw_png_image(1, 1, PngColorType::indexed({}), {0}).ok());
  // With two entries the valid indices are 0 and 1, so 2 is the first one out of range. The data
  // length itself is correct.
  auto beyond = new_raw_png_image(2, 1, PngColorType::indexed({{0, 0, 0, 255}, {9, 9, 9, 255}}), {1, 2});
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(png_error_text(beyond.error()), "Pixel index 2 is beyond the palette of 2 entries");
}

TEST(RawImage, OptimizeRefusesRastersItCannotWrite) {
  const auto options = optimizer_options_for_level(1);
  // An image without pixels can be created but not written, because PNG requires a width and
  // height of at least 1.
  auto zero = new_raw_png_image(0, 0, PngColorType::rgba(), {});
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(optimize_to_png(zero.value(), options).ok());

  // Rasters built by hand: wrong length, wrong depth, index beyond the palette, no raster.
  auto make = [](PngRaster r) { return RawPngImage{std::make_shared<PngRaster>(std::move(r)), {}}; };
  // These rasters never pass through new_raw_png_image, so optimize_to_png has to check them
  // itself. Four 8-bit RGB pixels take 12 bytes, and here there are 10.
  PngRaster short_data{std::vector<uint8_t>(10), PngColorType::rgb(), 2, 2, 0, BitDepth::Eight};
  // Twelve bytes is the right length at 8 bits, but PNG allows RGB only at 8 or 16 bits per
  // sample.
  PngRaster rgb_4bit{std::vector<uint8_t>(12), PngColorType::rgb(), 2, 2, 0, BitDepth::Four};
  PngRaster big_index{{0, 7}, PngColorType::indexed({{0, 0, 0, 255}}), 2, 1, 0, BitDepth::Eight};
  auto depth = optimize_to_png(make(rgb_4bit), options);
  ASSERT_FALSE(depth.ok());
  EXPECT_EQ(png_error_text(depth.error()), "Invalid bit depth 4 for color type RGB");
  EXPECT_FALSE(optimize_to_png(make(short_data), options).ok());
  EXPECT_FALSE(optimize_to_png(make(big_index), options).ok());
  // 2-bit indices 0, 1, 2, 3 with a palette of three entries.
  PngRaster packed_beyond{{0b00011011}, PngColorType::indexed(std::vector<RGBA8>(3)), 4, 1, 0, BitDepth::Two};
  EXPECT_FALSE(optimize_to_png(make(packed_beyond), options).ok());
  // Index 3 was the only one without an entry. With a fourth entry the same byte becomes valid, so
  // the check must look at the unpacked indices and not at the byte's value of 27.
  packed_beyond.color_type.palette.resize(4);
  EXPECT_TRUE(optimize_to_png(make(packed_beyond), options).ok());
  // A default RawPngImage has a null raster, which must give an error instead of being
  // dereferenced.
  EXPECT_FALSE(optimize_to_png(RawPngImage{}, options).ok());
}

TEST(Presets, StrategiesMethodsAndFlags) {
  using S = RowFilterStrategy;
  auto one = optimizer_options_for_level(1);
  EXPECT_EQ(one.filter_set, (std::vector<S>{S::fixed(PngFilterType::None), S::heuristic(S::Kind::DistinctBigrams)}));
  EXPECT_EQ(one.deflate_method, DeflateMethod::libdeflate(10));
  EXPECT_TRUE(one.fast_trials);
  EXPECT_EQ(optimizer_options_for_level(2).filter_set, PngOptimizeOptions{}.filter_set);
  for (int level : {3, 4, 5}) {
    auto o = optimizer_options_for_level(level);
    ASSERT_EQ(o.filter_set.size(), 6u);
    EXPECT_EQ(o.filter_set[4], S::heuristic(S::Kind::BigramEntropy));
    // The first argument rises with the level (3, 4, 8), while the second stays 1.
    EXPECT_EQ(o.filter_set[5], S::brute_force(level == 3 ? 3 : level == 4 ? 4 : 8, 1));
    EXPECT_EQ(o.deflate_method.level, level == 3 ? 11 : 12);
    EXPECT_EQ(o.fast_trials, level != 5);
  }
  PngOptimizeOptions defaults;
  EXPECT_FALSE(defaults.alpha_cleanup);
  EXPECT_EQ(defaults.deflate_method, DeflateMethod::libdeflate(11));
  EXPECT_EQ(defaults.interlace_mode, 0);
}

TEST(Texts, DescriptionsDepthsAndErrors) {
  EXPECT_EQ(color_type_description(PngColorType::indexed(std::vector<RGBA8>(17))), "Indexed (17 colors)");
  EXPECT_EQ(color_type_description(PngColorType::grayscale_alpha()), "Grayscale + Alpha");
  EXPECT_EQ(color_type_description(PngColorType::rgba()), "RGB + Alpha");
  EXPECT_EQ(bit_depth_text(BitDepth::Sixteen), "16");
  PngOptimizeError crc;
  crc.kind = PngOptimizeError::Kind::CRCMismatch;
  crc.chunk = chunk_name("IDAT");
  EXPECT_EQ(png_error_text(crc), "CRC mismatch in IDAT chunk; May be recoverable by using --fix");
  PngOptimizeError inflated;
  inflated.kind = PngOptimizeError::Kind::InflatedDataTooLong;
  inflated.size = 5;
  EXPECT_EQ(png_error_text(inflated), "Inflated data would exceed the maximum size (5 bytes)");
}

TEST(Strategies, OrderFollowsTheVariantsThenTheirValues) {
  using S = RowFilterStrategy;
  // The variant decides first: Paeth, the last of the PNG filter types, still sorts before a
  // heuristic.
  EXPECT_LT(S::fixed(PngFilterType::Paeth), S::heuristic(S::Kind::MinAbsSum));
  EXPECT_LT(S::fixed(PngFilterType::None), S::fixed(PngFilterType::Sub));
  // The first argument outweighs the second, so (3, 9) comes before (8, 1). The second only breaks
  // ties, as the next line shows.
  EXPECT_LT(S::brute_force(3, 9), S::brute_force(8, 1));
  EXPECT_LT(S::brute_force(8, 1), S::brute_force(8, 2));
  EXPECT_LT(S::heuristic(S::Kind::BigramEntropy), S::brute_force(1, 1));
  // Row lists compare element by element: a prefix comes before the longer list, but a smaller
  // first element wins whatever the lengths.
  EXPECT_LT(S::row_list({1, 2}), S::row_list({1, 2, 0}));
  EXPECT_LT(S::row_list({0, 4}), S::row_list({1}));
  std::vector<S> set;
  add_strategy(set, S::fixed(PngFilterType::Up));
  add_strategy(set, S::fixed(PngFilterType::Up));
  EXPECT_EQ(set.size(), 1u);
}
