// Counting distinct colours, for image_info and count_colors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "pipeline/colors.h"

namespace lumenfold {
namespace {

TEST(ColorCount, TransparentPixelsAreOneColor) {
  const auto count = [](std::vector<uint8_t> rgba) { return count_distinct_colors(rgba.data(), rgba.size() / 4); };
  EXPECT_EQ(count({}), 0u);
  EXPECT_EQ(count({1, 2, 3, 0, 9, 9, 9, 0}), 1u);
  EXPECT_EQ(count({5, 5, 5, 255, 5, 5, 5, 255}), 1u);
  EXPECT_EQ(count({5, 5, 5, 255, 5, 5, 5, 0}), 2u);
  EXPECT_EQ(count({5, 5, 5, 1, 5, 5, 5, 255}), 2u);
  EXPECT_EQ(count({0, 0, 0, 0, 0, 0, 0, 1}), 2u) << "black at alpha 1 is not the transparent key";
}

TEST(CountColors, TransparentPixelsAreOneColourAndAlphaCounts) {
  EXPECT_EQ(count_distinct_colors({}), 0u);
  EXPECT_EQ(count_distinct_colors({1, 2, 3, 0, 9, 9, 9, 0, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(count_distinct_colors({10, 20, 30, 255, 10, 20, 30, 254}), 2u);
  EXPECT_EQ(count_distinct_colors({10, 20, 30, 255, 10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 255}), 3u);
}

TEST(CountColors, WholeImageTransparentAndSinglePixels) {
  std::vector<uint8_t> clear(64 * 64 * 4);
  for (size_t i = 0; i < clear.size(); ++i) clear[i] = (i % 4 == 3) ? 0 : uint8_t(i * 7);
  EXPECT_EQ(count_distinct_colors(clear), 1u) << "transparent pixels of every RGB are one colour";
  EXPECT_EQ(count_distinct_colors({0, 0, 0, 0}), 1u);
  EXPECT_EQ(count_distinct_colors({255, 255, 255, 255}), 1u);
  EXPECT_EQ(count_distinct_colors({0, 0, 0, 1}), 1u);
}

// The count against a plain set of the same keys, on images whose colours fall in
// one bucket, across many buckets, or repeat; the large ones use mapped scratch.
TEST(CountColors, AgreesWithASetOfTheKeys) {
  struct Case {
    const char* name;
    size_t pixels;
    uint32_t mask;  // random bits kept per pixel
    uint32_t fixed;  // bits always set
    int transparent_every;  // 0: none
  };
  const Case cases[] = {
      {"low bits only, one bucket", 5000, 0x000FFFFF, 0xFF000000, 0},
      {"high bits only, many buckets", 5000, 0xFFF00000, 0x01000000, 0},
      {"opaque photo-like", 300000, 0x003F3F3F, 0xFF000000, 0},
      {"all channels with transparent pixels", 300000, 0xFFFFFFFF, 0, 5},
      {"few colours, large image", 1 << 20, 0x03010103, 0x80000000, 7},
      {"many colours, large image", 1 << 20, 0xFFFFFFFF, 0x01000000, 0},
  };
  std::mt19937 random(99);
  for (const Case& c : cases) {
    std::vector<uint8_t> rgba(c.pixels * 4);
    std::set<uint32_t> keys;
    for (size_t p = 0; p < c.pixels; ++p) {
      uint32_t value = (uint32_t(random()) & c.mask) | c.fixed;
      if (c.transparent_every && p % c.transparent_every == 0) value &= 0x00FFFFFF;
      for (int k = 0; k < 4; ++k) rgba[p * 4 + k] = uint8_t(value >> (8 * k));
      keys.insert(value >> 24 == 0 ? 0 : value);
    }
    EXPECT_EQ(count_distinct_colors(rgba), keys.size()) << c.name;
    // With a small key buffer: runs of buckets, and buckets too large for the
    // buffer counted straight from the pixels.
    std::vector<size_t> buffers;
    if (c.pixels <= 300000) buffers = {c.pixels / 20 + 1, c.pixels / 3};
    if (c.pixels <= 5000) buffers.push_back(1);
    for (size_t max_keys : buffers)
      EXPECT_EQ(count_distinct_colors(rgba.data(), c.pixels, max_keys), keys.size())
          << c.name << ", " << max_keys << " keys at a time";
  }
}

}  // namespace
}  // namespace lumenfold
