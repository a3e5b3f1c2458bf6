/*
 * Runs a synthetic 96 × 80 photo through the complete pipeline at each speed from 1 to 10 and
 * checks the palette size, the index range and a lower limit on quality.
 */
#include <gtest/gtest.h>

#include "helpers.h"

namespace mosslight {
namespace {

using test::photo_like;
using test::quantize_all;

TEST(Quantize, PhotoAtEverySpeedGivesFullPaletteAndValidIndices) {
  const test::Rgba img = photo_like(96, 80);
  for (int speed = 1; speed <= 10; ++speed) {
    SCOPED_TRACE(speed);
    const test::Run run = quantize_all(img, 256, speed, 1.0f);
    ASSERT_TRUE(run.ok) << quant_error_name(run.error);
    EXPECT_EQ(run.out.palette.size(), 256u);
    ASSERT_EQ(run.out.indices.size(), size_t(96 * 80));
    for (uint8_t index : run.out.indices) ASSERT_LT(index, run.out.palette.size());
    ASSERT_TRUE(run.quality.has_value());
    // Reading an empty optional is undefined, hence the has_value assertion before this.
    EXPECT_GT(*run.quality, 25) << *run.palette_error;
  }
}

}  // namespace
}  // namespace mosslight
