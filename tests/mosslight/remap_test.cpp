/*
 * Checks the step that turns pixels into palette indices, mostly through test::quantize_all and in
 * some tests by running the stages by hand. By hand the order matters: settings, image, histogram,
 * add_image_to_histogram, quantize_histogram, remapped_output, as later calls take what earlier
 * ones made. The image carries state between them: adding it to the histogram can leave edges in
 * it, and a remap can swap these for a dither map and a float cache. Several tests check that
 * thread limits, caching or a repeated remap do not change the output.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <random>
#include <tuple>

#include "helpers.h"
#include "internal.h"

namespace mosslight {
namespace {

using test::quantize_all;
using test::Rgba;

// Turns the written palette back into floats for distance checks. An entry of alpha 0 becomes an
// empty FloatPixel, since its colour bytes are a fixed filler and not a colour to measure against.
std::vector<FloatPixel> float_palette(const RemappedImage& out) {
  const GammaTable lut = make_gamma_table(kDefaultGamma);
  std::vector<FloatPixel> colors;
  for (const auto& e : out.palette)
    colors.push_back(e[3] == 0 ? FloatPixel{} : to_float_pixel(lut, e[0], e[1], e[2], e[3]));
  return colors;
}

// Needs a width of at least 2, as it divides by width - 1. At width 256 the grey equals x; at
// width 16 it rises by 17 per column. All rows are alike.
Rgba grey_gradient(uint32_t width, uint32_t height) {
  Rgba img{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = uint8_t(x * 255 / (width - 1));
      p[3] = 255;
    }
  return img;
}

TEST(Remap, WithoutDitheringEveryIndexIsANearestEntry) {
  const Rgba img = test::photo_like(64, 150);
  for (int speed : {1, 4, 9}) {
    const test::Run run = quantize_all(img, 48, speed, 0.0f);
    ASSERT_TRUE(run.ok);
    const std::vector<FloatPixel> colors = float_palette(run.out);
    const GammaTable lut = make_gamma_table(kDefaultGamma);
    for (size_t i = 0; i < run.out.indices.size(); ++i) {
      const uint8_t* p = img.pixels.data() + i * 4;
      const FloatPixel px = to_float_pixel(lut, p[0], p[1], p[2], p[3]);
      float best = std::numeric_limits<float>::infinity();
      for (const FloatPixel& c : colors) best = std::min(best, color_diff(px, c));
      // Distances are compared, not indices, so either of two equally near entries passes. Exact
      // equality works because both sides come from color_diff on the same floats.
      ASSERT_EQ(color_diff(px, colors[run.out.indices[i]]), best) << "speed " << speed << " pixel " << i;
    }
  }
}

TEST(Remap, DitheringAGradientKeepsBlockMeansCloser) {
  const Rgba img = grey_gradient(256, 32);
  const auto block_error = [&](const RemappedImage& out) {
    double error = 0;
    for (uint32_t by = 0; by < 32; by += 8)
      for (uint32_t bx = 0; bx < 256; bx += 8) {
        double in = 0, got = 0;
        for (uint32_t y = by; y < by + 8; ++y)
          for (uint32_t x = bx; x < bx + 8; ++x) {
            in += img.at(x, y)[0];
            got += out.palette[out.indices[y * 256 + x]][0];
          }
        // Adds the square of the block's mean error, 64 being its pixel count: a summed difference
        // of 640 is a mean of 10 and adds 100. Errors that cancel out within a block cost nothing.
        error += (in - got) / 64 * (in - got) / 64;
      }
    return error;
  };
  for (int speed : {1, 4, 8}) {
    const test::Run plain = quantize_all(img, 4, speed, 0.0f);
    const test::Run dithered = quantize_all(img, 4, speed, 1.0f);
    ASSERT_TRUE(plain.ok && dithered.ok);
    EXPECT_LT(block_error(dithered.out) * 2, block_error(plain.out)) << speed;
  }
}

TEST(Remap, NarrowShortAndTallImages) {
  // Covers images without a horizontal or vertical neighbour, a single pixel, and 129 rows, one
  // more than the 128 that always stay in one band.
  for (auto [w, h] : {std::pair{1u, 300u}, std::pair{300u, 1u}, std::pair{3u, 40u},
                      std::pair{1u, 1u}, std::pair{40u, 129u}, std::pair{200u, 200u}}) {
    const Rgba img = test::photo_like(w, h);
    for (int speed : {1, 3, 7}) {
      const test::Run run = quantize_all(img, 16, speed, 1.0f);
      ASSERT_TRUE(run.ok) << w << "x" << h;
      ASSERT_EQ(run.out.indices.size(), size_t(w) * h);
      for (uint8_t index : run.out.indices) ASSERT_LT(index, run.out.palette.size());
    }
  }
}

TEST(Remap, OneEntryPaletteStillDithers) {
  Rgba img = grey_gradient(16, 16);
  const test::Run run = quantize_all(img, 2, 4, 1.0f, 0, 0);
  ASSERT_TRUE(run.ok);
  // Two colours requested, gradient has 16: both used. A one-colour image gives one entry.
  Rgba flat = grey_gradient(16, 16);
  // Makes the whole image one grey and leaves alpha at 255. Two is the smallest colour count the
  // engine works with, so a palette of one entry has to come from the image itself.
  for (size_t i = 0; i < flat.pixels.size(); i += 4) flat.pixels[i] = flat.pixels[i + 1] = flat.pixels[i + 2] = 77;
  const test::Run single = quantize_all(flat, 2, 4, 1.0f);
  ASSERT_TRUE(single.ok);
  ASSERT_EQ(single.out.palette.size(), 1u);
  for (uint8_t index : single.out.indices) ASSERT_EQ(index, 0);
}

TEST(Remap, SameBytesForPoolSizesAndRepeatedRuns) {
  const Rgba img = test::photo_like(120, 300);
  // Speed 1 dithers in one band; at speed 4 the bands follow the processors, not the
  // pool's limit, so both must give the same bytes whatever the pool's size.
  for (int speed : {1, 4}) {
    std::vector<test::Run> runs;
    for (size_t threads : {1, 2, 8}) {
      // The limit holds only while this object lives, so the run has to happen inside the same
      // loop body.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      runs.push_back(quantize_all(img, 200, speed, 1.0f));
    }
    for (const test::Run& run : runs) {
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.out.palette, runs[0].out.palette) << speed;
      EXPECT_EQ(run.out.indices, runs[0].out.indices) << speed;
      // Compared exactly, so a parallel sum whose rounding depended on the scheduling would show
      // up here.
      EXPECT_EQ(run.palette_error, runs[0].palette_error) << speed;
    }
  }
  const test::Run a = quantize_all(img, 128, 4, 0.8f), b = quantize_all(img, 128, 4, 0.8f);
  EXPECT_EQ(a.out.palette, b.out.palette);
  EXPECT_EQ(a.out.indices, b.out.indices);
}

TEST(Remap, TransparentPixelsUseTheTransparentEntry) {
  // An opaque picture with an invisible corner whose colours vary.
  Rgba img = test::photo_like(60, 60, false);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) img.at(x, y)[3] = 0;
  const test::Run run = quantize_all(img, 32, 4, 1.0f);
  ASSERT_TRUE(run.ok);
  const auto& corner = run.out.palette[run.out.indices[0]];
  EXPECT_EQ(corner, (std::array<uint8_t, 4>{71, 112, 76, 0}));
  EXPECT_EQ(run.out.palette[0], corner) << "non-opaque entries come first";
  for (size_t i = 1; i < run.out.palette.size(); ++i) EXPECT_EQ(run.out.palette[i][3], 255);
  // All 100 corner pixels must use entry 0 even at full dithering: no error carried over from the
  // opaque neighbours may turn one of them visible.
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) ASSERT_EQ(run.out.indices[y * 60 + x], 0);
}

TEST(DitherMap, RunsOfEqualIndices) {
  // Row 0,1,2 without neighbours: at x = 1 score 10, factor 1/3 for columns 0 and 1;
  // at x = 2 the run starts at 2: score 0, factor 0.
  std::vector<uint8_t> map{100, 100, 100};
  const uint8_t row[] = {0, 1, 2};
  build_dither_map(map, row, 3, 1);
  // The factor is 1 - 20 / (score + 20). A score of 10 gives 1/3, so the value is about 228 ×
  // 0.666 / 3 = 50.6 before clamp_to_byte; a score of 0 gives exactly 0.
  const uint8_t v = clamp_to_byte((100.0f + 128.0f) * 0.66579634f * (1.0f - 20.0f / 30.0f));
  EXPECT_EQ(map, (std::vector<uint8_t>{v, v, 0}));

  // One index over the whole row: one run, one factor, helped by the equal rows around.
  std::vector<uint8_t> block(3 * 4, 200);
  const uint8_t same[3 * 4] = {};
  build_dither_map(block, same, 4, 3);
  // The score is 10 × 3 along the run plus 15 for each equal pixel above and below over three
  // columns, 120 in all, so the factor is 1 - 20/140, about 0.857. The middle row is checked
  // because it has neighbours on both sides.
  const float middle = 1.0f - 20.0f / (10.0f * 3 + 15 * 3 * 2 + 20.0f);
  EXPECT_EQ(block[4], clamp_to_byte((200.0f + 128.0f) * 0.66579634f * middle));
  for (int x = 1; x < 4; ++x) EXPECT_EQ(block[4 + x], block[4]);

  std::vector<uint8_t> narrow{9, 8, 7};
  const uint8_t column[] = {0, 1, 2};
  build_dither_map(narrow, column, 1, 3);
  EXPECT_EQ(narrow, (std::vector<uint8_t>{9, 8, 7})) << "width 1 keeps the edge values";
}

TEST(DitherMap, IsBuiltOnceAndReplacesTheEdges) {
  const Rgba img = test::photo_like(64, 64);
  QuantizerSettings settings = make_quantizer_settings(64, 2, 0, 0);
  QuantImage image = create_image(img.pixels.data(), 64 * 64, 64, 64).value();
  HistogramPtr histogram = create_histogram(settings);
  ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
  ASSERT_TRUE(image.edges.has_value());
  QuantResult result = quantize_histogram(*histogram, settings).value();
  const RemappedImage first = remapped_output(result, image).value();
  EXPECT_FALSE(image.edges.has_value());
  ASSERT_TRUE(image.dither_map.has_value());
  EXPECT_EQ(image.pixels, nullptr) << "the float cache replaces the rows";
  // A copy, so that the comparison after the second remap would notice a map changed in place.
  const LargeVector<uint8_t> map = *image.dither_map;
  const RemappedImage second = remapped_output(result, image).value();
  EXPECT_EQ(*image.dither_map, map);
  EXPECT_EQ(second.palette.size(), first.palette.size());
  ASSERT_TRUE(result.cached_remap.has_value());
  EXPECT_EQ(result.cached_remap->count, first.palette.size());
}

TEST(DitherBands, GrowWithTheImageAndStopAtTheProcessors) {
  // The cases pin several limits. 128 rows give one band and 129 give two. Doubling 1024 × 1024 to
  // 2048 × 1024 doubles the bands from 2 to 4, yet 20000 × 200, with more pixels, stays at 2
  // because it has few rows. The single flag overrides the size, and 0 processors still give one
  // band.
  struct Case {
    uint32_t w, h;
    bool single;
    uint32_t processors, bands;
  } cases[] = {
      {200, 100, false, 8, 1},    {200, 128, false, 8, 1},   {200, 129, false, 8, 2},
      {200, 200, false, 8, 2},    {200, 200, true, 8, 1},    {4000, 4000, false, 8, 8},
      {4000, 4000, false, 3, 3},  {1024, 1024, false, 8, 2}, {2048, 1024, false, 8, 4},
      {20000, 200, false, 8, 2},  {200, 20000, false, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dither_band_count(c.w, c.h, c.single, c.processors), c.bands)
        << c.w << "x" << c.h << " on " << c.processors;
}

}  // namespace
}  // namespace mosslight

namespace mosslight {
namespace {

// Runs the stages up to the result so that a test can look at it before remapping.
struct Staged {
  // Kept beside the result because remapped_output needs both and may change the image's cached
  // maps.
  QuantImage image;
  QuantResult result;
};
Staged stage(const Rgba& img, uint32_t colors, int speed) {
  QuantizerSettings settings = make_quantizer_settings(colors, speed, 0, 0);
  Staged s{create_image(img.pixels.data(), img.pixels.size() / 4, img.width, img.height).value(), {}};
  HistogramPtr histogram = create_histogram(settings);
  EXPECT_TRUE(add_image_to_histogram(*histogram, settings, s.image).ok());
  s.result = quantize_histogram(*histogram, settings).value();
  return s;
}

TEST(Remap, OutputPaletteIsTheResultPaletteUnlessAPlainRemapRefinedIt) {
  const Rgba img = test::photo_like(80, 60);
  // Only at speed 2 is the dithering preceded by a plain remap that refines the output's colours.
  // The other two cases must write the result's palette byte for byte.
  for (auto [speed, level, refined] : {std::tuple{4, 0.0f, false}, std::tuple{8, 1.0f, false},
                                       std::tuple{2, 1.0f, true}}) {
    Staged s = stage(img, 32, speed);
    // palette_to_rgba snaps the palette it is given, so it works on a copy and leaves the result
    // as it was.
    FloatPalette copy = s.result.palette;
    CachedRemap expected;
    palette_to_rgba(copy, expected, 0, kDefaultGamma);
    ASSERT_TRUE(set_dither_level(s.result, level).ok());
    const FloatPalette before = s.result.palette;
    const RemappedImage out = remapped_output(s.result, s.image).value();
    EXPECT_EQ(s.result.palette.colors, before.colors) << "the result's own palette never moves";
    const std::vector<std::array<uint8_t, 4>> unrefined(expected.entries.begin(),
                                                        expected.entries.begin() + expected.count);
    if (refined)
      EXPECT_NE(out.palette, unrefined) << "speed " << speed;
    else
      EXPECT_EQ(out.palette, unrefined) << "speed " << speed;
  }
}

TEST(Remap, RandomImagesAndSettingsNeverBreak) {
  // The raw output of mt19937 is fixed by the standard and no distribution is used, so the number
  // of a failing round is enough to reproduce it.
  std::mt19937 rng(77);
  for (int round = 0; round < 40; ++round) {
    const uint32_t w = 1 + rng() % 70, h = 1 + rng() % 70;
    Rgba img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    const uint32_t palette_bits = rng() % 9;  // few to many distinct colours
    // Keeps the top palette_bits of a draw as the top bits of the byte. With 3 bits the values are
    // 0, 32, 64 and so on up to 224.
    for (uint8_t& b : img.pixels) b = uint8_t(rng() >> (24 + (8 - palette_bits)) << (8 - palette_bits));
    // Speeds run from -1 to 11 and colour counts from 0 to 299, past both ends of the usual
    // ranges. Such values must still give a valid result; colour counts are clamped to 2 to 256.
    const int speed = int(rng() % 13) - 1;
    const uint32_t colors = rng() % 300;
    const float dither = float(rng() % 5) / 4.0f;
    const uint8_t posterize = uint8_t(rng() % 6);
    const test::Run run = quantize_all(img, colors, speed, dither, 0, posterize);
    ASSERT_TRUE(run.ok) << "round " << round << ": " << quant_error_name(run.error);
    ASSERT_GE(run.out.palette.size(), 1u);
    ASSERT_LE(run.out.palette.size(), std::clamp<uint32_t>(colors, 2, 256));
    ASSERT_EQ(run.out.indices.size(), size_t(w) * h);
    for (uint8_t index : run.out.indices) ASSERT_LT(index, run.out.palette.size());
  }
}

}  // namespace
}  // namespace mosslight

namespace mosslight {
namespace {

TEST(Remap, LargeImagesConvertRowByRowWithTheSameResult) {
  // Above 2048 × 2048 pixels the remap converts rows on the fly instead of caching
  // the whole image; the indices must not change.
  const Rgba img = test::photo_like(2050, 2050, true, 3);
  // 2050 × 2050 is 4,202,500 pixels, just above the limit of 4,194,304, so the test stays as small
  // as it can while still taking the row path.
  const QuantizerSettings settings = make_quantizer_settings(16, 10, 0, 0);
  std::vector<RemappedImage> outputs;
  for (bool cache_first : {false, true}) {
    QuantImage image = create_image(img.pixels.data(), img.pixels.size() / 4, 2050, 2050).value();
    HistogramPtr histogram = create_histogram(settings);
    ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
    QuantResult result = quantize_histogram(*histogram, settings).value();
    if (cache_first) {
      ASSERT_TRUE(cache_float_pixels(image, false).ok());
    }
    outputs.push_back(remapped_output(result, image).value());
    // Proves that the two passes took different paths. Without it, the comparison below could pass
    // with both cached or both converted by row.
    EXPECT_EQ(image.float_pixels.has_value(), cache_first);
  }
  EXPECT_EQ(outputs[0].palette, outputs[1].palette);
  EXPECT_EQ(outputs[0].indices, outputs[1].indices);
}

}  // namespace
}  // namespace mosslight
