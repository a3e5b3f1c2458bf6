// A fully transparent background on a palette of few colours: it must stay invisible,
// dithered or not, and the colours left for the picture must still fit it.
#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.h"
#include "internal.h"

namespace mosslight {
namespace {

using test::icon_like;
using test::quantize_all;
using test::Rgba;

// The per-channel range of the image's visible colours.
struct ColourRange {
  std::array<uint8_t, 3> low{255, 255, 255}, high{0, 0, 0};
};
ColourRange visible_range(const Rgba& img) {
  ColourRange range;
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    if (img.pixels[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) {
      range.low[c] = std::min(range.low[c], img.pixels[i + c]);
      range.high[c] = std::max(range.high[c], img.pixels[i + c]);
    }
  }
  return range;
}

TEST(Transparency, IconBackgroundStaysInvisibleAtFewColours) {
  const Rgba img = icon_like(96, 96);
  const ColourRange range = visible_range(img);
  for (uint32_t colors : {2u, 3u, 4u, 6u, 8u})
    for (float dither : {0.0f, 0.5f, 1.0f})
      for (int speed : {1, 4, 7, 10}) {
        SCOPED_TRACE(testing::Message() << colors << " colours, dither " << dither << ", speed "
                                        << speed);
        const test::Run run = quantize_all(img, colors, speed, dither);
        ASSERT_TRUE(run.ok) << quant_error_name(run.error);
        ASSERT_LE(run.out.palette.size(), colors);
        for (size_t i = 0; i < run.out.indices.size(); ++i) {
          const uint8_t* in = img.pixels.data() + i * 4;
          const auto& out = run.out.palette[run.out.indices[i]];
          if (in[3] == 0) {
            ASSERT_EQ(out[3], 0) << "transparent pixel " << i;
          } else if (in[3] == 255) {
            // Opaque pixels stay (nearly) opaque, in the picture's own colours.
            ASSERT_GE(out[3], 240) << "opaque pixel " << i;
            for (int c = 0; c < 3; ++c) {
              ASSERT_GE(out[c] + 2, range.low[c]) << "pixel " << i << " channel " << c;
              ASSERT_LE(out[c], range.high[c] + 2) << "pixel " << i << " channel " << c;
            }
          }
        }
        if (colors == 2) {
          // One entry for the background, one opaque colour for the whole picture.
          ASSERT_EQ(run.out.palette.size(), 2u);
          const uint8_t a0 = run.out.palette[0][3], a1 = run.out.palette[1][3];
          EXPECT_EQ(std::min(a0, a1), 0);
          EXPECT_GE(std::max(a0, a1), 250);
        }
      }
}

// The histogram of an image and the items built from it, as quantize_histogram sees them.
struct Counted {
  QuantizerSettings settings;
  HistogramPtr histogram;
  Counted(const Rgba& img, uint32_t colors, int speed, ProgressCallback progress = {})
      : settings(make_quantizer_settings(colors, speed, 0, 0, std::move(progress))) {
    QuantImage image = create_image(img.pixels.data(), img.pixels.size() / 4, img.width,
                                    img.height).value();
    histogram = create_histogram(settings);
    EXPECT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
  }
  // The perceptually weighted mean of the items nearest to entry k of the palette.
  FloatPixel centre_of(const FloatPalette& palette, size_t k) const {
    const HistogramItems items = finalize_histogram(*histogram, kDefaultGamma).value();
    double sum[4]{}, weight = 0;
    for (const HistogramItem& item : items.items) {
      size_t nearest = 0;
      for (size_t i = 1; i < palette.size(); ++i)
        if (color_diff(item.color, palette.colors[i]) <
            color_diff(item.color, palette.colors[nearest]))
          nearest = i;
      if (nearest != k) continue;
      const float w = item.perceptual_weight;
      sum[0] += item.color.a * w, sum[1] += item.color.r * w;
      sum[2] += item.color.g * w, sum[3] += item.color.b * w;
      weight += w;
    }
    return FloatPixel{float(sum[0] / weight), float(sum[1] / weight), float(sum[2] / weight),
                      float(sum[3] / weight)};
  }
  // The palette's error as the engine measures it, leaving the palette as it is.
  double error_of(const FloatPalette& palette) const {
    HistogramItems items = finalize_histogram(*histogram, kDefaultGamma).value();
    FloatPalette moved = palette;
    return kmeans_iteration(items, moved, false).value();
  }
};

bool has_transparent_entry(const FloatPalette& palette) {
  return std::any_of(palette.colors.begin(), palette.colors.end(),
                     [](const FloatPixel& c) { return c == FloatPixel{}; });
}

TEST(Transparency, ReportedErrorBelongsToThePaletteWithTheTransparentEntry) {
  const Rgba img = icon_like(96, 96);
  for (int speed : {1, 4, 10}) {
    SCOPED_TRACE(speed);
    const Counted counted(img, 2, speed);
    const Result<QuantResult> result = quantize_histogram(*counted.histogram, counted.settings);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(has_transparent_entry(result.value().palette));
    ASSERT_TRUE(result.value().palette_error.has_value());
    EXPECT_EQ(*result.value().palette_error, counted.error_of(result.value().palette));
    // With several refinement passes (below speed 8) the one colour left for the
    // picture settles at the centre of the colours it serves, not pulled towards those
    // that the search's palettes without a transparent entry served badly.
    if (speed >= 8) continue;
    const FloatPalette& palette = result.value().palette;
    const size_t opaque = palette.colors[0] == FloatPixel{} ? 1 : 0;
    const FloatPixel centre = counted.centre_of(palette, opaque);
    EXPECT_LT(color_diff(palette.colors[opaque], centre), 1e-5f);
  }
}

TEST(Transparency, CancelledRefinementStillMeasuresThePaletteInUse) {
  const Rgba img = icon_like(96, 96);
  const QuantizerSettings s = make_quantizer_settings(2, 4, 0, 0);
  const float refining = float(s.progress_stage1) + float(s.progress_stage2);
  const float end = std::fma(0.95f, float(s.progress_stage3), refining);
  // True everywhere but at the refinement's progress points.
  const Counted counted(img, 2, 4, [&](float p) { return !(p >= refining && p < end); });
  const Result<QuantResult> result = quantize_histogram(*counted.histogram, counted.settings);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(has_transparent_entry(result.value().palette));
  ASSERT_TRUE(result.value().palette_error.has_value());
  EXPECT_EQ(*result.value().palette_error, counted.error_of(result.value().palette));
}

TEST(Transparency, DitheredErrorDoesNotMakeATransparentPixelVisible) {
  // White is missing from the palette, so the opaque white pixel hands a large error
  // to its transparent neighbours, which would then match the faint grey entry.
  const GammaTable lut = make_gamma_table(kDefaultGamma);
  QuantResult result;
  result.palette.push_back(FloatPixel{}, 1);
  result.palette.push_back(to_float_pixel(lut, 128, 128, 128, 40), 1);
  result.palette.push_back(to_float_pixel(lut, 0, 0, 0, 255), 1);
  result.dither_map_mode = 0;
  const uint8_t rgba[] = {255, 255, 255, 255, 0, 0, 0, 0, 9, 9, 9, 0, 0, 0, 0, 0,
                          128, 128, 128, 40, 0, 0, 0, 0};
  for (float level : {0.0f, 1.0f}) {
    SCOPED_TRACE(level);
    QuantImage image = create_image(rgba, 6, 6, 1).value();
    ASSERT_TRUE(set_dither_level(result, level).ok());
    const Result<RemappedImage> out = remapped_output(result, image);
    ASSERT_TRUE(out.ok());
    const std::vector<uint8_t>& indices = out.value().indices;
    EXPECT_EQ(indices[0], 1);
    for (size_t x : {1, 2, 3, 5}) EXPECT_EQ(indices[x], 0) << "pixel " << x;
  }
}

}  // namespace
}  // namespace mosslight
