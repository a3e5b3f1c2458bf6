#include <gtest/gtest.h>

#include "mosslight/mosslight.h"

namespace mosslight {
namespace {

TEST(Settings, SpeedTable) {
  struct Row {
    int s;
    uint16_t iterations;
    double limit;
    uint16_t trials;
    uint32_t entries;
    uint8_t mode;
    bool maps;
    uint8_t s1, s2, s3;
  };
  const Row rows[] = {
      {1, 31, 2.384185791015625e-07, 47, 2490368, 2, true, 20, 55, 25},
      {2, 24, 4.76837158203125e-07, 38, 2228224, 2, true, 20, 64, 16},
      {3, 17, 9.5367431640625e-07, 29, 1966080, 1, true, 20, 68, 12},
      {4, 12, 1.9073486328125e-06, 20, 1703936, 1, true, 20, 70, 10},
      {5, 7, 3.814697265625e-06, 11, 1441792, 1, true, 20, 72, 8},
      {6, 4, 7.62939453125e-06, 2, 1179648, 1, true, 20, 73, 7},
      {7, 1, 1.52587890625e-05, 0, 917504, 0, true, 50, 44, 6},
      {8, 0, 3.0517578125e-05, 0, 655360, 0, false, 38, 57, 5},
      {9, 0, 6.103515625e-05, 0, 393216, 0, false, 38, 57, 5},
      {10, 0, 0.0001220703125, 0, 131072, 0, false, 38, 58, 4},
  };
  for (const Row& row : rows) {
    const QuantizerSettings s = make_quantizer_settings(256, row.s, 0, 0);
    SCOPED_TRACE(row.s);
    EXPECT_EQ(s.kmeans_iterations, row.iterations);
    EXPECT_EQ(s.kmeans_iteration_limit, row.limit);
    EXPECT_EQ(s.feedback_loop_trials, row.trials);
    EXPECT_EQ(s.max_histogram_entries, row.entries);
    EXPECT_EQ(s.dither_map_mode, row.mode);
    EXPECT_EQ(s.use_contrast_maps, row.maps);
    EXPECT_EQ(s.progress_stage1, row.s1);
    EXPECT_EQ(s.progress_stage2, row.s2);
    EXPECT_EQ(s.progress_stage3, row.s3);
    EXPECT_EQ(s.single_threaded_dithering, row.s == 1);
    EXPECT_EQ(s.min_posterization_input, row.s >= 8 ? 1 : 0);
    EXPECT_EQ(s.speed, row.s);
  }
}

}  // namespace
}  // namespace mosslight
