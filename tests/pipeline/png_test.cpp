/*
 * Encodes small images to PNG with each method and effort, loads the result back and compares the
 * pixels. PNG itself loses nothing, so the expected pixels come from calling the method's own
 * function with the parameters derived from the same settings; only quantizing is checked by its
 * limits instead. Fully transparent pixels are compared by alpha alone, except where a whole image
 * is transparent.
 */
#include <gtest/gtest.h>

#include <random>

#include "pipeline/formats.h"
#include "pipeline/encoders.h"
#include "pipeline/zopfli_apart.h"
#include "pipeline/methods.h"
#include "pipeline/quant.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;

// The seed is fixed, so every call with the same size gives the same image. It holds the three
// kinds of alpha: six transparent columns on the left, a translucent band in the top eight rows,
// and opaque pixels elsewhere.
Pixels translucent_photo(uint32_t width, uint32_t height) {
  std::mt19937 random(11);
  Pixels out(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &out[(size_t(y) * width + x) * 4];
      const int noise = int(random() % 16) - 8;
      // The noise runs from -8 to 7. x is unsigned, so it is cast before the addition: at x = 0 a
      // negative noise would otherwise wrap to a huge number instead of being clamped to 0.
      px[0] = uint8_t(std::clamp(int(x * 4) + noise, 0, 255));
      px[1] = uint8_t(std::clamp(int(y * 5) - noise, 0, 255));
      px[2] = uint8_t(random());
      px[3] = x < 6 ? 0 : y < 8 ? uint8_t(30 + x * 3) : 255;
    }
  return out;
}

// Visible pixels must match exactly; the optimizer may give fully transparent pixels
// any colour (it sets them to what the row filter predicts), but alpha stays 0.
void expect_same_visible(const Pixels& actual, const Pixels& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  // Differences are counted and reported once, so a broken encoder doesn't flood the log with a
  // message per pixel. The size check above must come first, as the loop reads both images by the
  // same index.
  size_t differing = 0;
  for (size_t p = 0; p < expected.size(); p += 4) {
    if (expected[p + 3] == 0) differing += actual[p + 3] != 0;
    else differing += !std::equal(expected.begin() + p, expected.begin() + p + 4, actual.begin() + p);
  }
  EXPECT_EQ(differing, 0u);
}

// The one colour count serves several methods: it is the palette's limit when quantizing, sets the
// number of levels when posterizing, and becomes the tolerance of the lossy filter.
Settings png_settings(Method method, Compression compression) {
  Settings s;
  s.method = method;
  s.format = Format::Png;
  s.compression = compression;
  s.colors = 32;
  s.speed = 8;
  return s;
}

// Each call gets an atomic counter of its own that starts at 0, equal to the last argument, so no
// test affects another through it.
Result<EncodedImage, PipelineError> encode(const Pixels& rgba, uint32_t width, uint32_t height, const Settings& s) {
  return quantize_and_encode(rgba, width, height, s, std::make_shared<std::atomic<uint64_t>>(0), 0);
}

TEST(PngOptions, PresetsPerCompression) {
  const auto fast = png_options(Compression::Fast);
  EXPECT_EQ(fast.filter_set.size(), 2u);
  EXPECT_EQ(fast.deflate_method, brimvale::DeflateMethod::libdeflate(10));
  const auto better = png_options(Compression::Better);
  EXPECT_EQ(better.filter_set.size(), 6u);
  EXPECT_EQ(better.deflate_method, brimvale::DeflateMethod::libdeflate(11));
  const auto best = png_options(Compression::Best);
  EXPECT_FALSE(best.fast_trials);
  // The expected method is built in two steps, since the function that compresses a slice is set
  // apart from zopfli's own numbers.
  brimvale::DeflateMethod zopfli_apart = brimvale::DeflateMethod::zopfli(8, UINT64_MAX, 15);
  zopfli_apart.slices = compress_zopfli_slice_apart;  // each slice in a process of its own
  EXPECT_EQ(best.deflate_method, zopfli_apart);
  // What all three efforts share. Alpha cleanup is the reason why the comparisons in this file
  // can't expect the old colours under transparent pixels.
  for (const auto& options : {fast, better, best}) {
    EXPECT_EQ(options.strip_mode.kind, brimvale::ChunkStripMode::Kind::KeepSafe);
    EXPECT_TRUE(options.alpha_cleanup);
    EXPECT_EQ(options.interlace_mode, 0);
  }
}

TEST(QuantizeAndEncodePng, EveryMethodDecodesToItsPixels) {
  const uint32_t width = 40, height = 30;
  const Pixels image = translucent_photo(width, height);
  for (Method method : {Method::Quantize, Method::Posterize, Method::Blurize, Method::Lossy, Method::Original}) {
    for (Compression compression : {Compression::Fast, Compression::Better}) {
      SCOPED_TRACE(std::string(json_name(method)) + " " + json_name(compression));
      const Settings s = png_settings(method, compression);
      // The image goes in unchanged each time; the method is applied inside this call, and the
      // cases below repeat it separately to know what to expect.
      auto out = encode(image, width, height, s);
      ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
      EXPECT_EQ(out->stats.bytes, out->bytes.size());
      auto decoded = load_image_bytes(out->bytes);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_EQ(decoded->format, "PNG");
      ASSERT_EQ(decoded->width, width);
      ASSERT_EQ(decoded->height, height);
      EXPECT_TRUE(decoded->has_alpha);
      switch (method) {
        case Method::Quantize:
          // The palette isn't predicted here, so only its limit is checked, along with the
          // presence of a quality figure.
          ASSERT_TRUE(out->stats.colors);
          EXPECT_LE(*out->stats.colors, 32u);
          EXPECT_TRUE(out->stats.quality);
          EXPECT_EQ(decoded->pixels[3], 0);  // the transparent column stays transparent
          break;
        case Method::Posterize:
          expect_same_visible(decoded->pixels,
                              posterize_pixels(image, width, height, posterize_levels(s), s.dither_level, s.dither));
          break;
        case Method::Blurize: {
          // The order matters: smoothing comes first and posterizing works on its result. The
          // other way round, averaging would bring back values between the levels.
          const Pixels smoothed = blur_flat_areas(image, width, height, blurize_threshold(s));
          expect_same_visible(decoded->pixels,
                              posterize_pixels(smoothed, width, height, posterize_levels(s), s.dither_level, s.dither));
          break;
        }
        case Method::Lossy:
          EXPECT_EQ(out->stats.colors, 6u);  // 32 colours give a tolerance of 6
          expect_same_visible(decoded->pixels, lossy_filter(image, width, height, lossy_tolerance(s)));
          break;
        case Method::Original:
          // With no method applied there is no figure to report, so the value is absent and not 0.
          EXPECT_FALSE(out->stats.colors);
          expect_same_visible(decoded->pixels, image);
          break;
      }
    }
  }
}

TEST(QuantizeAndEncodePng, BestUsesTheSlowestEffortLosslessly) {
  const Pixels image = translucent_photo(24, 16);
  // Only the pixels are checked, not the size: the slowest effort must lose nothing either. The
  // image is kept small, at 24 x 16.
  auto out = encode(image, 24, 16, png_settings(Method::Original, Compression::Best));
  ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
  auto decoded = load_image_bytes(out->bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  expect_same_visible(decoded->pixels, image);
}

TEST(QuantizeAndEncodePng, FullyTransparentImageHasOnlyZeroSamples) {
  // The vector starts as zeros and the loop sets only the colours, so alpha stays 0 in every pixel
  // while the colours under it are not all zero.
  Pixels image(12 * 9 * 4);
  for (size_t p = 0; p < image.size(); p += 4) {
    image[p] = 200;
    image[p + 1] = uint8_t(p);
    image[p + 2] = 7;
  }
  auto out = encode(image, 12, 9, png_settings(Method::Original, Compression::Fast));
  ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
  auto decoded = load_image_bytes(out->bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // An exact comparison, since expect_same_visible would accept any colour under the zero alpha.
  EXPECT_EQ(decoded->pixels, Pixels(12 * 9 * 4, 0));
}

TEST(QuantizeAndEncodePng, LossyWithoutToleranceOnlyClearsTransparentPixels) {
  const Pixels image = translucent_photo(20, 20);
  Settings s = png_settings(Method::Lossy, Compression::Fast);
  s.colors = 256;  // t = 0
  auto out = encode(image, 20, 20, s);
  ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
  // The figure is present and 0, unlike with the original method, where it is absent: an empty
  // optional doesn't equal 0.
  EXPECT_EQ(out->stats.colors, 0u);
  auto decoded = load_image_bytes(out->bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // The source still has noisy colours in its transparent columns; the comparison asks only that
  // their alpha stays 0, while every other pixel must match exactly.
  expect_same_visible(decoded->pixels, image);
}

}  // namespace
}  // namespace lumenfold
