// Counting distinct colours, for image_info and count_colors.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumenfold
