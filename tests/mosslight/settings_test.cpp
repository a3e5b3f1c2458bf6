/*
 * Fixes the results of the quantizer's small conversion and checking functions: settings derived
 * from speed, quality and posterization, the quality scale in both directions, image creation,
 * error names and the dither level. Where many inputs are tried, a table pairs them with expected
 * results and a loop walks it. The tests share no state.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mosslight/mosslight.h"

namespace mosslight {
namespace {

TEST(Settings, SpeedTableFromMinusOneToEleven) {
  struct Row {
    int speed;  // as the user gave it
    uint16_t iterations;
    // Doubles with each step of speed, from 2^-22 at 1 to 2^-13 at 10; powers of two are exact in
    // a double, so plain equality works.
    double limit;
    // Follows 56 - 9 * speed, held at 0: speed 6 gives 2, speed 7 would give -7.
    uint16_t trials;
    // Follows 2^17 + 2^18 * (10 - speed): speed 7 gives 131072 + 3 * 262144 = 917504.
    uint32_t entries;
    uint8_t mode;
    bool maps;
    // The three add up to 100 in each row, as in 20 + 55 + 25, so changing one means changing
    // another.
    uint8_t s1, s2, s3;
  };
  const Row rows[] = {
      {-1, 31, 2.384185791015625e-07, 47, 2490368, 2, true, 20, 55, 25},
      {0, 31, 2.384185791015625e-07, 47, 2490368, 2, true, 20, 55, 25},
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
      {11, 0, 0.0001220703125, 0, 131072, 0, false, 38, 58, 4},
  };
  for (const Row& row : rows) {
    const QuantizerSettings s = make_quantizer_settings(256, row.speed, 0, 0);
    SCOPED_TRACE(row.speed);
    // Speeds outside 1 to 10 take the nearest end, so -1 and 0 repeat the row for 1, and 11 the
    // row for 10.
    const int clamped = std::clamp(row.speed, 1, 10);
    EXPECT_EQ(s.kmeans_iterations, row.iterations);
    EXPECT_EQ(s.kmeans_iteration_limit, row.limit);
    EXPECT_EQ(s.feedback_loop_trials, row.trials);
    EXPECT_EQ(s.max_histogram_entries, row.entries);
    EXPECT_EQ(s.dither_map_mode, row.mode);
    EXPECT_EQ(s.use_contrast_maps, row.maps);
    EXPECT_EQ(s.progress_stage1, row.s1);
    EXPECT_EQ(s.progress_stage2, row.s2);
    EXPECT_EQ(s.progress_stage3, row.s3);
    EXPECT_EQ(s.single_threaded_dithering, clamped == 1);
    EXPECT_EQ(s.min_posterization_input, clamped >= 8 ? 1 : 0);
    EXPECT_EQ(s.speed, clamped);
    EXPECT_EQ(s.target_mse, 0.0);
  }
}

TEST(Settings, ColoursQualityAndPosterizeAreClamped) {
  struct Case {
    uint32_t colors;
    uint16_t max_colors;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {256, 256}, {300, 256}};
  for (const Case& c : cases)
    EXPECT_EQ(make_quantizer_settings(c.colors, 4, 0, 0).max_colors, c.max_colors) << c.colors;

  EXPECT_EQ(make_quantizer_settings(256, 4, 0, 0).max_mse, 1e20);
  EXPECT_EQ(make_quantizer_settings(256, 4, 100, 0).max_mse, 0.0);
  EXPECT_EQ(make_quantizer_settings(256, 4, 200, 0).max_mse, 0.0);
  // The third argument passes through the quality scale: this is the value that quality_to_mse(35)
  // gives in the next test.
  EXPECT_EQ(make_quantizer_settings(256, 4, 35, 0).max_mse, 0.0009947964110308682);

  EXPECT_EQ(make_quantizer_settings(256, 4, 0, 2).min_posterization_output, 2);
  EXPECT_EQ(make_quantizer_settings(256, 4, 0, 7).min_posterization_output, 4);
}

TEST(QualityScale, ReferenceValues) {
  EXPECT_EQ(quality_to_mse(0), 1e20);
  EXPECT_EQ(quality_to_mse(100), 0.0);
  EXPECT_EQ(quality_to_mse(150), 0.0);
  EXPECT_DOUBLE_EQ(quality_to_mse(1), 0.008554511140171108);
  EXPECT_DOUBLE_EQ(quality_to_mse(20), 0.0013204186059139061);
  EXPECT_DOUBLE_EQ(quality_to_mse(35), 0.0009947964110308682);
  EXPECT_DOUBLE_EQ(quality_to_mse(51), 0.0006954491902133939);
}

TEST(QualityScale, MseToQuality) {
  EXPECT_EQ(mse_to_quality(std::nullopt), std::nullopt);
  EXPECT_EQ(mse_to_quality(0.0), 100);
  EXPECT_EQ(mse_to_quality(1e-6), 100);
  EXPECT_EQ(mse_to_quality(1.5e-6), 99);
  EXPECT_EQ(mse_to_quality(1e20), 0);
  // Each quality must survive the round trip through its error. The loop skips 0, whose error of
  // 1e20 is checked just above.
  for (int q = 1; q <= 100; ++q) EXPECT_EQ(mse_to_quality(quality_to_mse(q)), q) << q;
}

TEST(CreateImage, SizeAndBufferChecks) {
  static const uint8_t pixels[4 * 9] = {};
  // Claims more pixels than exist, so the buffer check passes and the size limits decide. These
  // rows must be refused before a pixel is read.
  const size_t huge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* what;
    const uint8_t* buffer;
    size_t count;
    uint32_t width, height;
    std::optional<QuantError> error;
  } cases[] = {
      {"zero width before the buffer check", pixels, 0, 0, 5, QuantError::ValueOutOfRange},
      {"zero height", pixels, 9, 3, 0, QuantError::ValueOutOfRange},
      {"one pixel short", pixels, 8, 3, 3, QuantError::BufferTooSmall},
      {"null buffer", nullptr, 9, 3, 3, QuantError::BufferTooSmall},
      {"side above 2^31-1", pixels, huge, 1u << 31, 1, QuantError::ValueOutOfRange},
      {"height above 2^31-1", pixels, huge, 1, 0xFFFFFFFFu, QuantError::ValueOutOfRange},
      {"more than 2^59 pixels", pixels, huge, 1u << 30, 1u << 30, QuantError::ValueOutOfRange},
      {"buffer checked before the size limit", pixels, 9, 1u << 31, 1, QuantError::BufferTooSmall},
      {"exact fit", pixels, 9, 3, 3, std::nullopt},
      {"larger buffer", pixels, 9, 2, 4, std::nullopt},
  };
  // Rows that break two rules show the order of checks: 2^31 x 1 with 9 pixels reports
  // BufferTooSmall although its side is too long as well. In 2^30 x 2^30 both sides are allowed,
  // and only the product, 2^60, is over.
  for (const Case& c : cases) {
    const Result<QuantImage> image = create_image(c.buffer, c.count, c.width, c.height);
    if (c.error) {
      ASSERT_FALSE(image.ok()) << c.what;
      EXPECT_EQ(image.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(image.ok()) << c.what;
      EXPECT_EQ(image.value().width, c.width);
      // The image points at the caller's buffer, which must therefore outlive it.
      EXPECT_EQ(image.value().pixels, c.buffer);
    }
  }
}

TEST(QuantErrorName, EveryCode) {
  const std::pair<QuantError, const char*> names[] = {
      {QuantError::QualityTooLow, "QUALITY_TOO_LOW"}, {QuantError::ValueOutOfRange, "VALUE_OUT_OF_RANGE"},
      {QuantError::OutOfMemory, "OUT_OF_MEMORY"},     {QuantError::Aborted, "ABORTED"},
      {QuantError::InternalError, "INTERNAL_ERROR"},  {QuantError::BufferTooSmall, "BUFFER_TOO_SMALL"},
      {QuantError::InvalidPointer, "INVALID_POINTER"}, {QuantError::Unsupported, "UNSUPPORTED"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(quant_error_name(code), name);
  EXPECT_EQ(int(QuantError::QualityTooLow), 99);
  EXPECT_EQ(int(QuantError::Unsupported), 106);
}

TEST(DitherLevel, RangeAndCachedRemap) {
  QuantResult result;
  // Filled so that the test can see whether a call keeps it. The refused levels come first because
  // an accepted one empties it.
  result.cached_remap = CachedRemap{};
  EXPECT_EQ(set_dither_level(result, 1.5f).error(), QuantError::ValueOutOfRange);
  EXPECT_EQ(set_dither_level(result, -0.1f).error(), QuantError::ValueOutOfRange);
  // NaN compares false with both bounds, so testing for below 0 or above 1 would let it through.
  EXPECT_EQ(set_dither_level(result, std::numeric_limits<float>::quiet_NaN()).error(),
            QuantError::ValueOutOfRange);
  EXPECT_TRUE(result.cached_remap.has_value()) << "a refused level keeps the cached remap";
  ASSERT_TRUE(set_dither_level(result, 0.5f).ok());
  EXPECT_EQ(result.dither_level, 0.5f);
  EXPECT_FALSE(result.cached_remap.has_value());
}

}  // namespace
}  // namespace mosslight
