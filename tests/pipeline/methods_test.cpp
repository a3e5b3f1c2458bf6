/*
 * Runs the pixel methods that come before encoding on small RGBA images built in memory and checks
 * the bytes they return. The images come from a seeded generator, a gradient or hand-written
 * pixels, so a failure repeats exactly. Images are flat vectors of four bytes per pixel with alpha
 * last, and for that reason the loops step by 4 and alpha loops start at 3. Some tests check rules
 * that hold on any input, such as a tolerance or a level count, others compare with values worked
 * out by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "pipeline/methods.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;

// The C++ standard fixes the sequence of mt19937, so a seed gives the same image on every machine.
// Alpha is random too, so a pixel may happen to be fully transparent or opaque; tests that need
// such pixels set them afterwards.
Pixels random_image(uint32_t width, uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Pixels out(size_t(width) * height * 4);
  for (auto& byte : out) byte = uint8_t(random());
  return out;
}

// A smooth translucent gradient: many distinct values in every channel.
Pixels gradient(uint32_t width, uint32_t height) {
  Pixels out(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &out[(size_t(y) * width + x) * 4];
      // Dividing by width - 1 lets the last column reach 255, but needs a width of at least 2; the
      // next line needs the same of the height.
      px[0] = uint8_t(x * 255 / (width - 1));
      px[1] = uint8_t(y * 255 / (height - 1));
      px[2] = uint8_t((x + y) * 127 / (width + height));
      // Alpha goes by column in threes: opaque, transparent, then 40 + y. At a height of 48 the
      // last kind runs from 40 to 87, so it never meets 0 or 255.
      px[3] = uint8_t(x % 3 == 0 ? 255 : x % 3 == 1 ? 0 : 40 + y);
    }
  return out;
}

std::set<uint8_t> channel_values(const Pixels& image, int channel) {
  std::set<uint8_t> values;
  for (size_t p = channel; p < image.size(); p += 4) values.insert(image[p]);
  return values;
}

TEST(Posterize, LevelsAboveTheLimitChangeNothing) {
  const Pixels image = random_image(9, 7, 1);
  // Dithering is on at full strength here, and still no byte may change, alpha included.
  EXPECT_EQ(posterize_pixels(image, 9, 7, 256, 1.0f, true), image);
  // 255 levels still search: a random image has all 256 values per channel.
  const Pixels out = posterize_pixels(image, 9, 7, 255, 0.0f, false);
  EXPECT_LE(channel_values(out, 0).size(), 255u);
}

TEST(Posterize, KeepsAtMostTheLevelsAndExactAlphaExtremes) {
  // At 64 x 48 red has 64 distinct values, green 48 and blue 111, so even the limit of 30 levels
  // forces a reduction in each colour channel.
  const Pixels image = gradient(64, 48);
  for (uint32_t levels : {2u, 3u, 8u, 30u}) {
    for (bool dither : {false, true}) {
      const Pixels out = posterize_pixels(image, 64, 48, levels, 1.0f, dither);
      for (int c = 0; c < 3; ++c) EXPECT_LE(channel_values(out, c).size(), levels) << levels << " " << c;
      for (size_t p = 3; p < image.size(); p += 4)
        if (image[p] == 0 || image[p] == 255) {
          ASSERT_EQ(out[p], image[p]) << levels << " dither " << dither;
        }
    }
  }
}

TEST(Posterize, OnlyTransparentAndOpaqueAlphaStaysTwoLevels) {
  Pixels image = random_image(16, 16, 3);
  // p / 4 is the pixel's index: even pixels become transparent and odd ones opaque.
  for (size_t p = 3; p < image.size(); p += 4) image[p] = (p / 4) % 2 ? 255 : 0;
  for (uint32_t levels : {2u, 5u, 200u}) {
    // Even with 200 levels allowed and error being spread, alpha must gain no value between the
    // two extremes.
    const Pixels out = posterize_pixels(image, 16, 16, levels, 1.0f, true);
    EXPECT_EQ(channel_values(out, 3), (std::set<uint8_t>{0, 255})) << levels;
  }
}

TEST(Posterize, FullyTransparentImageGoesToZero) {
  Pixels image = random_image(8, 8, 4);
  for (size_t p = 3; p < image.size(); p += 4) image[p] = 0;
  for (bool dither : {false, true}) EXPECT_EQ(posterize_pixels(image, 8, 8, 4, 1.0f, dither), Pixels(8 * 8 * 4, 0));
}

TEST(Posterize, FewDistinctValuesAreKeptExactly) {
  Pixels image(30 * 4);
  const uint8_t reds[] = {17, 130, 201};
  // Red has 3 distinct values, within the 8 levels, while green has 30 (0 to 232 in steps of 8)
  // and must be reduced. Red must come through untouched all the same, so the levels are chosen
  // channel by channel.
  for (size_t p = 0; p < 30; ++p) {
    image[p * 4] = reds[p % 3];
    image[p * 4 + 1] = uint8_t(p * 8);
    image[p * 4 + 3] = 255;
  }
  const Pixels out = posterize_pixels(image, 30, 1, 8, 0.0f, false);
  for (size_t p = 0; p < 30; ++p) EXPECT_EQ(out[p * 4], image[p * 4]);
}

TEST(Posterize, EquallyNearLevelsPickTheLower) {
  // Red 0 and 20 on many pixels, one pixel at 10: the two levels are 0 and 20, and
  // 10 lies exactly between them.
  Pixels image;
  for (int i = 0; i < 201; ++i) {
    // Pixels 0 to 199 give 100 reds of 0 and 100 of 20; only pixel 200 is 10. Levels 0 and 20 then
    // cost a single error of 10, less than moving either large group.
    const uint8_t red = i == 200 ? 10 : (i % 2 ? 20 : 0);
    image.insert(image.end(), {red, 0, 0, 255});
  }
  const Pixels out = posterize_pixels(image, 201, 1, 2, 0.0f, false);
  EXPECT_EQ(channel_values(out, 0), (std::set<uint8_t>{0, 20}));
  EXPECT_EQ(out[200 * 4], 0);
}

TEST(Posterize, DitherStrengthIsLimitedToOne) {
  const Pixels image = gradient(40, 30);
  // Strength 0 with dithering on equals dithering off, where the strength of 1 has no effect.
  EXPECT_EQ(posterize_pixels(image, 40, 30, 4, 0.0f, true), posterize_pixels(image, 40, 30, 4, 1.0f, false));
  const Pixels full = posterize_pixels(image, 40, 30, 4, 1.0f, true);
  EXPECT_EQ(posterize_pixels(image, 40, 30, 4, 7.5f, true), full);
  // These two differences show that the equalities above mean something: on this image full
  // strength differs both from none and from half.
  EXPECT_NE(full, posterize_pixels(image, 40, 30, 4, 1.0f, false));
  EXPECT_NE(full, posterize_pixels(image, 40, 30, 4, 0.5f, true));
}

TEST(BlurFlatAreas, AveragesSimilarNeighboursWeightedByAlpha) {
  // One row: two similar reds and a far one; then two similar translucent pixels.
  const Pixels image{100, 0, 0, 255, 104, 0, 0, 255, 200, 0, 0, 255, 100, 50, 50, 100, 110, 50, 50, 104};
  // The two translucent reds, 100 and 110, differ by exactly the threshold of 10 and are still
  // averaged, so the limit is inclusive. Results round to the nearest value.
  const Pixels out = blur_flat_areas(image, 5, 1, 10);
  const Pixels expected{
      101, 0, 0, 255,   // (2*100 + 104) / 3
      103, 0, 0, 255,   // (2*104 + 100) / 3 = 102.67; 200 differs too much
      200, 0, 0, 255,   // alone
      103, 50, 50, 101, // alpha weights 200 and 104: (20000 + 11440) / 304; alpha 304 / 3
      107, 50, 50, 103, // alpha weights 208 and 100: (22880 + 10000) / 308; alpha 308 / 3
  };
  EXPECT_EQ(out, expected);
}

TEST(BlurFlatAreas, OpaqueAlphaKeptAndTransparentZeroed) {
  Pixels image = random_image(20, 20, 5);
  // By pixel index modulo 3: opaque, transparent, random alpha. The checks read the alpha from the
  // image, so a random 0 or 255 is held to the same rule.
  for (size_t p = 3; p < image.size(); p += 4) image[p] = uint8_t((p / 4) % 3 == 0 ? 255 : (p / 4) % 3 == 1 ? 0 : image[p]);
  const Pixels out = blur_flat_areas(image, 20, 20, 40);
  for (size_t p = 0; p < image.size(); p += 4) {
    if (image[p + 3] == 255) {
      // Plain averaging would break this: beside a neighbour of alpha 230, 255 would become (2*255
      // + 230) / 3 = 247.
      EXPECT_EQ(out[p + 3], 255);
    } else if (image[p + 3] == 0) {
      EXPECT_EQ(Pixels(out.begin() + p, out.begin() + p + 4), Pixels(4, 0));
    }
  }
}

TEST(LossyFilter, StaysWithinToleranceOnAStepGrid) {
  const Pixels image = random_image(23, 17, 6);
  // With a step of 2t + 1 these give steps of 3, 9 and 65, and rounding to the nearest step is off
  // by at most t.
  for (uint8_t t : {1, 4, 32}) {
    const Pixels out = lossy_filter(image, 23, 17, t);
    for (size_t p = 0; p < image.size(); p += 4) {
      if (image[p + 3] == 0) {
        EXPECT_EQ(Pixels(out.begin() + p, out.begin() + p + 4), Pixels(4, 0));
        // A cleared pixel may be further than t from its old colour, so the tolerance isn't
        // checked for it.
        continue;
      }
      for (int c = 0; c < 4; ++c) EXPECT_LE(std::abs(int(out[p + c]) - int(image[p + c])), t);
      if (image[p + 3] == 255) {
        EXPECT_EQ(out[p + 3], 255);
      }
    }
  }
}

TEST(LossyFilter, SingleRowPredictsFromTheLeftOnly) {
  // t = 10, step 21. First pixel predicted from 0: round(40 / 21) * 21 = 42. Second:
  // predicted from the written 42, residual -2 rounds to 0, so 42 again. Third: 90 is
  // 48 above, 2 steps give 84.
  const Pixels image{40, 0, 0, 255, 40, 0, 0, 255, 90, 0, 0, 255};
  const Pixels out = lossy_filter(image, 3, 1, 10);
  // Alpha 255 is exempt from the steps: 255 / 21 rounds to 12, which would have given 252.
  EXPECT_EQ(out, (Pixels{42, 0, 0, 255, 42, 0, 0, 255, 84, 0, 0, 255}));
}

TEST(LossyFilter, ZeroToleranceOnlyClearsTransparentPixels) {
  Pixels image = random_image(10, 10, 8);
  // Makes sure that at least one pixel is transparent, whatever the generator gave; the loop below
  // also clears those it made transparent by chance.
  image[3] = 0;
  Pixels expected = image;
  for (size_t p = 0; p < image.size(); p += 4)
    if (image[p + 3] == 0) std::fill(expected.begin() + p, expected.begin() + p + 4, 0);
  EXPECT_EQ(lossy_filter(image, 10, 10, 0), expected);
}

}  // namespace
}  // namespace lumenfold
