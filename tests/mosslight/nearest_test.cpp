#include <gtest/gtest.h>

#include <random>

#include "internal.h"

namespace mosslight {
namespace {

FloatPixel random_pixel(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float a = unit(rng);
  return FloatPixel{0.625f * a, 0.5f * unit(rng) * a, unit(rng) * a, 0.45f * unit(rng) * a};
}

FloatPalette random_palette(std::mt19937& rng, size_t count) {
  FloatPalette palette;
  std::uniform_real_distribution<float> popularity(0.0f, 10.0f);
  for (size_t i = 0; i < count; ++i) palette.push_back(random_pixel(rng), popularity(rng));
  return palette;
}

float brute_force_difference(const FloatPalette& palette, const FloatPixel& pixel) {
  float best = std::numeric_limits<float>::infinity();
  for (const FloatPixel& c : palette.colors) best = std::min(best, color_diff(pixel, c));
  return best;
}

TEST(ColorDiff, SymmetricAndAlphaEntersTheChannels) {
  const FloatPixel transparent{0, 0, 0, 0}, opaque_black{0.625f, 0, 0, 0};
  EXPECT_GT(color_diff(transparent, opaque_black), 0.0f);
  // d = 0 for every channel; e = -(0 - 0.625) = 0.625 → three terms of 0.390625.
  EXPECT_FLOAT_EQ(color_diff(transparent, opaque_black), 3 * 0.625f * 0.625f);
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const FloatPixel x = random_pixel(rng), y = random_pixel(rng);
    EXPECT_EQ(color_diff(x, y), color_diff(y, x));
  }
}

TEST(NearestIndex, AgreesWithBruteForceForEveryGuess) {
  std::mt19937 rng(42);
  for (size_t count : {1, 2, 6, 7, 8, 9, 31, 100, 256}) {
    FloatPalette palette = random_palette(rng, count);
    if (count >= 8) {
      // Duplicates and equal popularities make ties.
      palette.colors[3] = palette.colors[1];
      palette.popularity[5] = palette.popularity[2];
    }
    const Result<NearestColorIndex> index = build_nearest_index(palette);
    ASSERT_TRUE(index.ok());
    for (int i = 0; i < 400; ++i) {
      // Half the probes sit exactly on a palette colour.
      const FloatPixel pixel = i % 2 ? random_pixel(rng) : palette.colors[i % count];
      const uint8_t guess = uint8_t(rng() % 256);
      const Nearest found = nearest_search(index.value(), pixel, guess);
      ASSERT_LT(found.index, count);
      EXPECT_EQ(found.difference, color_diff(pixel, palette.colors[found.index]));
      EXPECT_EQ(found.difference, brute_force_difference(palette, pixel))
          << "count " << count << " probe " << i;
    }
  }
}

// Probes close to palette colours, or halfway between two of them (near ties), with
// a guess that is often, but not always, the nearest entry: the searches answered
// without the tree must give exactly what the tree search gives, the nearest
// difference, and a guess that ties with the nearest stays.
TEST(NearestIndex, GuessesCloseToThePixelAgreeWithBruteForce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int layout = 0; layout < 3; ++layout) {
    FloatPalette palette = random_palette(rng, 256);
    if (layout == 1) {
      // A dense cluster: more than 16 entries lie within twice a probe's distance.
      for (FloatPixel& c : palette.colors)
        c = FloatPixel{0.6f + 0.01f * unit(rng), 0.3f + 0.01f * unit(rng),
                       0.5f + 0.01f * unit(rng), 0.2f + 0.01f * unit(rng)};
    }
    if (layout == 2)
      for (size_t i = 0; i < 256; i += 3) palette.colors[i + 1 < 256 ? i + 1 : i] = palette.colors[i];
    const NearestColorIndex index = build_nearest_index(palette).value();
    for (int probe = 0; probe < 3000; ++probe) {
      const size_t near = rng() % 256;
      const float scale = std::pow(10.0f, -1.0f - 4.0f * float(rng() % 1000) / 1000.0f);
      const FloatPixel& c = palette.colors[near];
      FloatPixel pixel{c.a + scale * unit(rng), c.r + scale * unit(rng),
                       c.g + scale * unit(rng), c.b + scale * unit(rng)};
      if (probe % 3 == 0) {
        const FloatPixel& o = palette.colors[rng() % 256];
        pixel = FloatPixel{(c.a + o.a) * 0.5f, (c.r + o.r) * 0.5f, (c.g + o.g) * 0.5f,
                           (c.b + o.b) * 0.5f};
      }
      const uint8_t guess = probe % 4 == 0 ? uint8_t(rng() % 256) : uint8_t(near);
      const Nearest found = nearest_search(index, pixel, guess);
      const Nearest reference = nearest_search_in_tree(index, pixel, guess);
      ASSERT_EQ(found.index, reference.index) << "layout " << layout << " probe " << probe;
      ASSERT_EQ(found.difference, reference.difference);
      const float best = brute_force_difference(palette, pixel);
      ASSERT_EQ(found.difference, best) << "layout " << layout << " probe " << probe;
      if (color_diff(pixel, palette.colors[guess]) == best) {
        ASSERT_EQ(found.index, guess) << "layout " << layout << " probe " << probe;
      }
    }
  }
}

TEST(NearestIndex, TiesKeepTheGuessAndDuplicatesHaveNoShortcut) {
  FloatPalette palette;
  const FloatPixel grey{0.625f, 0.25f, 0.5f, 0.2f};
  palette.push_back({0.625f, 0, 0, 0}, 1);
  palette.push_back(grey, 1);
  palette.push_back({0.625f, 0.5f, 1, 0.45f}, 1);
  palette.push_back(grey, 1);
  const NearestColorIndex index = build_nearest_index(palette).value();
  EXPECT_EQ(index.guess_limit[1], 0.0f);
  EXPECT_EQ(index.guess_limit[3], 0.0f);
  EXPECT_EQ(nearest_search(index, grey, 1).index, 1);
  EXPECT_EQ(nearest_search(index, grey, 3).index, 3);
  const Nearest unguided = nearest_search(index, grey, 200);
  EXPECT_TRUE(unguided.index == 1 || unguided.index == 3);
  EXPECT_EQ(unguided.difference, 0.0f);
}

TEST(NearestIndex, OneEntryPalette) {
  FloatPalette palette;
  palette.push_back({0.3f, 0.1f, 0.2f, 0.1f}, 0);
  const NearestColorIndex index = build_nearest_index(palette).value();
  EXPECT_EQ(index.guess_limit[0], std::numeric_limits<float>::max() * 0.25f);
  const FloatPixel far{0.625f, 0.5f, 1, 0.45f};
  for (uint8_t guess : {0, 1, 255}) {
    const Nearest found = nearest_search(index, far, guess);
    EXPECT_EQ(found.index, 0);
    EXPECT_EQ(found.difference, color_diff(far, palette.colors[0]));
  }
}

TEST(NearestIndex, TreeShapeAndVantageChoice) {
  std::mt19937 rng(3);
  // 7 entries: one leaf with six others; 8 entries: an inner node with 3 near and 4 far.
  const FloatPalette seven = random_palette(rng, 7);
  const NearestColorIndex small = build_nearest_index(seven).value();
  ASSERT_EQ(small.nodes.size(), 1u);
  EXPECT_TRUE(small.nodes[0].leaf);
  EXPECT_EQ(small.nodes[0].count, 6);

  FloatPalette eight = random_palette(rng, 8);
  for (float& p : eight.popularity) p = 0;  // all equal: the last index is the vantage
  const NearestColorIndex big = build_nearest_index(eight).value();
  const VpNode& root = big.nodes[0];
  ASSERT_FALSE(root.leaf);
  EXPECT_EQ(root.vantage_index, 7);
  const VpNode& near = big.nodes[root.near];
  const VpNode& far = big.nodes[root.far];
  EXPECT_EQ(near.count + 1, 3);
  EXPECT_EQ(far.count + 1, 4);
  // Every near entry is at most as different from the vantage as the radius.
  EXPECT_LE(color_diff(root.vantage, near.vantage), root.radius_squared);
  const VpLeaf& far_leaf = big.leaves[far.slots];
  for (int i = 0; i < far.count; ++i)
    EXPECT_GE(color_diff(root.vantage, eight.colors[far_leaf.indices[i]]), root.radius_squared);
  EXPECT_EQ(root.radius, std::sqrt(root.radius_squared));

  // The vantage is the entry of largest absolute popularity, the last of equals.
  FloatPalette signs = random_palette(rng, 5);
  signs.popularity = {1, -9, 3, 9, 2};
  EXPECT_EQ(build_nearest_index(signs).value().nodes[0].vantage_index, 3);
}

TEST(NearestIndex, RefusesEmptyAndOversizedPalettes) {
  FloatPalette empty;
  EXPECT_EQ(build_nearest_index(empty).error(), QuantError::Unsupported);
  std::mt19937 rng(1);
  EXPECT_EQ(build_nearest_index(random_palette(rng, 257)).error(), QuantError::Unsupported);
}

}  // namespace
}  // namespace mosslight
