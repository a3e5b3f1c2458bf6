/*
 * Checks how a palette is made, first step by step and then as a whole run. The early tests build
 * pixels with from_rgba, mostly pack them into a hand-made histogram with items_of, and call the
 * conversion, the sort, median cut or one k-means pass directly. These steps change their
 * arguments in place (item weights, likely indices, palette entries), so inputs needed later are
 * copied first. The QuantizeHistogram tests go through test::quantize_all and look at errors,
 * quality and cancellation.
 */
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "internal.h"

namespace mosslight {
namespace {

const GammaTable& lut() {
  static const GammaTable table = make_gamma_table(kDefaultGamma);
  return table;
}

// Takes the channels as r, g, b, a, while a braced FloatPixel lists alpha first. Both forms appear
// below, so mind the order when adding a case.
FloatPixel from_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return to_float_pixel(lut(), r, g, b, a);
}

// Items in one cluster range (0), each with its weight as perceptual and adjusted weight.
HistogramItems items_of(const std::vector<std::pair<FloatPixel, float>>& colours) {
  HistogramItems hist;
  for (const auto& [color, weight] : colours) {
    HistogramItem item;
    item.color = color;
    item.perceptual_weight = item.adjusted_weight = weight;
    hist.items.push_back(item);
    hist.total_perceptual_weight += weight;
  }
  // Cluster 0 covers the whole list and clusters 1 to 15 are empty ranges at its end: four items
  // give {0, 4} and then {4, 4} fifteen times.
  hist.clusters[0] = {0, uint32_t(hist.items.size())};
  for (int k = 1; k < 16; ++k) hist.clusters[k] = {uint32_t(hist.items.size()), uint32_t(hist.items.size())};
  return hist;
}

std::array<uint8_t, 4> to_rgba(const FloatPixel& px, uint8_t bits = 0) {
  FloatPalette palette;
  palette.push_back(px, 1);
  CachedRemap out;
  palette_to_rgba(palette, out, bits, kDefaultGamma);
  EXPECT_EQ(out.count, 1u);
  return out.entries[0];
}

TEST(PaletteToRgba, WhiteTransparentAndPosterize) {
  using Bytes = std::array<uint8_t, 4>;
  EXPECT_EQ(to_rgba({0.625f, 0.5f, 1.0f, 0.45f}), (Bytes{255, 255, 255, 255}));
  // An alpha of 0.001 rounds to byte 0, and such an entry is written as 71, 112, 76, 0 whatever
  // its colour was.
  EXPECT_EQ(to_rgba({0.002f, 0.001f, 0.001f, 0.001f}), (Bytes{71, 112, 76, 0}));
  EXPECT_EQ(to_rgba(from_rgba(133, 20, 200, 255)), (Bytes{133, 20, 200, 255}));
  // With 2 bits, the low two bits give way to a copy of the top two: 133 becomes 132 + 2 = 134,
  // 200 becomes 200 + 3 = 203, and 20 stays.
  EXPECT_EQ(to_rgba(from_rgba(133, 20, 200, 255), 2), (Bytes{134, 20, 203, 255}));
  // Transparency is decided after posterizing. With 4 bits, the alphas 1, 8 and 15 have an empty
  // upper half and drop to 0, while 16 keeps its upper half and becomes 16 + 1 = 17.
  for (uint8_t alpha : {1, 8, 15})
    EXPECT_EQ(to_rgba(from_rgba(200, 100, 50, alpha), 4), (Bytes{71, 112, 76, 0})) << int(alpha);
  EXPECT_EQ(to_rgba(from_rgba(200, 100, 50, 16), 4)[3], 17);
}

TEST(PaletteToRgba, SnapsTheFloatPaletteOntoTheWrittenColours) {
  FloatPalette palette;
  palette.push_back({0.5f, 0.2f, 0.31f, 0.1f}, 1);
  palette.push_back({0.002f, 0.001f, 0.001f, 0.001f}, 1);
  CachedRemap out;
  palette_to_rgba(palette, out, 0, kDefaultGamma);
  const auto& e = out.entries[0];
  // The float entry must match the bytes as written, not the colour passed in, or a nearest search
  // on it would measure against colours the output does not hold.
  EXPECT_EQ(palette.colors[0], from_rgba(e[0], e[1], e[2], e[3]));
  EXPECT_EQ(palette.colors[1], (FloatPixel{0, 0, 0, 0}));
}

TEST(SortPalette, NonOpaqueFirstThenByPopularityStable) {
  FloatPalette palette;
  palette.push_back(from_rgba(10, 10, 10, 255), 50);   // 0 opaque
  palette.push_back(from_rgba(10, 10, 10, 254), 1);    // 1 non-opaque
  palette.push_back(from_rgba(20, 20, 20, 255), 80);   // 2 opaque
  palette.push_back(from_rgba(30, 30, 30, 255), 50);   // 3 opaque, ties with 0
  palette.push_back(from_rgba(0, 0, 0, 0), 5);         // 4 transparent
  const FloatPalette before = palette;
  sort_palette(palette);
  // Old indices in their new order. Alpha 254 already counts as non-opaque, so 4 (popularity 5)
  // and 1 (popularity 1) lead; then come 2 with 80 and the tied 0 and 3 with 50.
  const std::vector<size_t> order{4, 1, 2, 0, 3};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(palette.colors[i], before.colors[order[i]]) << i;
    EXPECT_EQ(palette.popularity[i], before.popularity[order[i]]) << i;
  }
}

TEST(MedianCut, BoxesGiveItemsTheirIndexAndTheirColour) {
  // The seed is fixed, but the standard leaves the algorithm of uniform_int_distribution open, so
  // the colours can differ between libraries. The checks below have to hold for any draw.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255), weight(1, 9);
  std::vector<std::pair<FloatPixel, float>> colours;
  for (int i = 0; i < 300; ++i)
    colours.push_back({from_rgba(byte(rng), byte(rng), byte(rng), i % 5 ? 255 : byte(rng)),
                       float(weight(rng))});
  HistogramItems hist = items_of(colours);
  const FloatPalette palette = median_cut(hist, 8, 0.0, 0.0).value();
  ASSERT_EQ(palette.size(), 8u);
  for (size_t box = 0; box < palette.size(); ++box) {
    std::vector<const HistogramItem*> members;
    double popularity = 0, weight_sum = 0, r_sum = 0;
    for (const HistogramItem& item : hist.items)
      if (item.likely_palette_index() == box) {
        members.push_back(&item);
        popularity += item.perceptual_weight;
        weight_sum += item.adjusted_weight;
        r_sum += item.color.r * item.adjusted_weight;
      }
    ASSERT_FALSE(members.empty()) << box;
    EXPECT_FLOAT_EQ(palette.popularity[box], float(popularity));
    if (members.size() >= 3) {
      EXPECT_TRUE(std::any_of(members.begin(), members.end(),
                              [&](const HistogramItem* m) { return m->color == palette.colors[box]; }))
          << "an entry of a box of 3 or more is one of its colours";
    } else {
      EXPECT_NEAR(palette.colors[box].r, r_sum / weight_sum, 1e-6) << "small boxes give the average";
    }
  }
}

TEST(MedianCut, TwoItemBoxGivesTheWeightedAverage) {
  const FloatPixel b1 = from_rgba(240, 240, 240, 255), b2 = from_rgba(250, 240, 240, 255);
  HistogramItems hist = items_of({{b1, 1}, {b2, 3}});
  const FloatPalette palette = median_cut(hist, 1, 0.0, 0.0).value();
  ASSERT_EQ(palette.size(), 1u);
  EXPECT_FLOAT_EQ(palette.colors[0].r, (b1.r * 1 + b2.r * 3) / 4);
  EXPECT_NE(palette.colors[0], b1);
  EXPECT_NE(palette.colors[0], b2);
}

TEST(MedianCut, IdenticalItemsStillSplitAndTargetStopsEarly) {
  const FloatPixel c = from_rgba(100, 100, 100, 255);
  HistogramItems same = items_of({{c, 1}, {c, 1}, {c, 1}, {c, 1}});
  // All colour weights are 0: one item leaves per split; T = 0 is met at once.
  EXPECT_EQ(median_cut(same, 4, 0.0, 0.0).value().size(), 2u);

  HistogramItems two = items_of({{from_rgba(0, 0, 0, 255), 1}, {from_rgba(255, 255, 255, 255), 1}});
  EXPECT_EQ(median_cut(two, 8, 0.0, 0.0).value().size(), 2u) << "single-item boxes end it";
}

TEST(Kmeans, MovesColoursReplacesUnusedAndKeepsTransparent) {
  const FloatPixel near1 = from_rgba(20, 20, 20, 255), near2 = from_rgba(30, 20, 20, 255);
  const FloatPixel far = from_rgba(230, 200, 10, 255), clear = from_rgba(0, 0, 0, 0);
  HistogramItems hist = items_of({{near1, 2}, {near2, 2}, {far, 1}, {clear, 1}});
  FloatPalette palette;
  palette.push_back(from_rgba(25, 25, 25, 255), 1);
  palette.push_back(from_rgba(220, 200, 20, 255), 1);
  palette.push_back({0, 0, 0, 0}, 1);
  palette.push_back(from_rgba(0, 0, 200, 40), 1);  // nobody's nearest
  // The pass gives near1 and near2 to entry 0, far to entry 1 and clear to entry 2, then moves the
  // entries. Entry 3 gets no item and is placed on one instead.
  const double error = kmeans_iteration(hist, palette, false).value();
  EXPECT_GT(error, 0.0);
  EXPECT_FLOAT_EQ(palette.colors[0].r, (near1.r * 2 + near2.r * 2) / 4);
  EXPECT_EQ(palette.colors[1], far);
  EXPECT_EQ(palette.colors[2], (FloatPixel{0, 0, 0, 0})) << "a = 0 never moves";
  EXPECT_EQ(palette.popularity[2], 1.0f) << "but its popularity counts";
  // The unused entry became the worst-served item (the first of two equal ones).
  EXPECT_EQ(palette.colors[3], near1);
  EXPECT_EQ(palette.popularity[3], 2.0f);
  // The indices date from before entry 3 was replaced, so even near1, whose exact colour now sits
  // there, still points to another entry.
  for (const HistogramItem& item : hist.items) EXPECT_LT(item.likely_palette_index(), 3);
}

TEST(Kmeans, AdjustedWeightsUseTheReflectedDifference) {
  const FloatPixel a = from_rgba(60, 60, 60, 255), b = from_rgba(70, 60, 60, 255);
  HistogramItems plain = items_of({{a, 1}, {b, 1}});
  // The adjusting pass rewrites item weights and both passes move their palette, so each needs its
  // own histogram and palette.
  HistogramItems adjusted = plain;
  const FloatPixel entry = from_rgba(65, 60, 60, 255);
  FloatPalette p1;
  p1.push_back(entry, 1);
  FloatPalette p2 = p1;
  const double e_plain = kmeans_iteration(plain, p1, false).value();
  const double e_adjusted = kmeans_iteration(adjusted, p2, true).value();
  // Reflecting across the only entry doubles the offset: 4× the difference.
  EXPECT_NEAR(e_adjusted, 4 * e_plain, 1e-3 * e_plain);
  // The entry reflected through the item. In byte terms red goes to about 2 × 60 − 65 = 55, so the
  // offset from the entry grows from 5 to 10.
  const FloatPixel mirrored{2 * a.a - entry.a, 2 * a.r - entry.r, 2 * a.g - entry.g, 2 * a.b - entry.b};
  const float reflected = color_diff(mirrored, entry);
  EXPECT_FLOAT_EQ(adjusted.items[0].adjusted_weight, 3.0f * (reflected + 0.5f));
  EXPECT_EQ(plain.items[0].adjusted_weight, 1.0f);
}

TEST(Kmeans, ExactMatchesLeaveUnusedColoursAlone) {
  const FloatPixel a = from_rgba(10, 200, 10, 255), b = from_rgba(200, 10, 10, 255);
  HistogramItems hist = items_of({{a, 1}, {b, 1}});
  FloatPalette palette;
  palette.push_back(a, 1);
  palette.push_back(b, 1);
  const FloatPixel spare = from_rgba(1, 2, 3, 255);
  palette.push_back(spare, 1);
  // With an error of 0 there is no badly served item to move the spare entry to, so it keeps its
  // colour and its popularity drops from 1 to 0.
  EXPECT_EQ(kmeans_iteration(hist, palette, false).value(), 0.0);
  EXPECT_EQ(palette.colors[2], spare);
  EXPECT_EQ(palette.popularity[2], 0.0f);
}

TEST(QuantizeHistogram, FewColoursAreKeptExactlyAtEverySpeed) {
  test::Rgba img{7, 5, std::vector<uint8_t>(7 * 5 * 4)};
  const std::array<std::array<uint8_t, 4>, 5> colours{{{255, 0, 0, 255}, {0, 128, 255, 255},
                                                       {20, 30, 40, 100}, {0, 0, 0, 0},
                                                       {250, 250, 250, 255}}};
  // In row y and column x this picks colour (2y + 3x) % 5, so each column holds all five colours
  // and each colour covers 7 pixels.
  for (uint32_t i = 0; i < 35; ++i)
    std::copy_n(colours[(i * 3 + i / 7) % 5].begin(), 4, img.pixels.begin() + i * 4);
  for (int speed = 1; speed <= 10; ++speed) {
    const test::Run run = test::quantize_all(img, 5, speed, 1.0f);
    ASSERT_TRUE(run.ok) << speed;
    // An empty optional does not equal 0.0, so this also checks that an error was measured.
    EXPECT_EQ(run.palette_error, 0.0);
    EXPECT_EQ(run.quality, 100);
    ASSERT_EQ(run.out.palette.size(), 5u);
    // Transparent entries lead the palette.
    EXPECT_EQ(run.out.palette[0][3], 0);
    EXPECT_EQ(run.out.palette[1][3], 100);
    // Pixels are compared through their index, so the three opaque entries may stand in any order.
    for (uint32_t i = 0; i < 35; ++i) {
      std::array<uint8_t, 4> expected = colours[(i * 3 + i / 7) % 5];
      if (expected[3] == 0) expected = {71, 112, 76, 0};
      ASSERT_EQ(run.out.palette[run.out.indices[i]], expected) << "speed " << speed << " pixel " << i;
    }
  }
}

TEST(QuantizeHistogram, FastSpeedsStillMeasureTheError) {
  const test::Rgba img = test::photo_like(40, 40);
  for (int speed : {8, 9, 10}) {
    const test::Run run = test::quantize_all(img, 16, speed, 0.0f);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.palette_error.has_value()) << speed;
  }
}

TEST(QuantizeHistogram, MinimumQualityOfAHundredIsTooLow) {
  const test::Rgba img = test::photo_like(64, 48);
  EXPECT_EQ(test::quantize_all(img, 256, 4, 1.0f, 100).error, QuantError::QualityTooLow);
  EXPECT_TRUE(test::quantize_all(img, 256, 4, 1.0f, 0).ok);
}

TEST(QuantizeHistogram, CancellationPoints) {
  const test::Rgba img = test::photo_like(64, 48);
  {
    // False at once: the histogram fails after the contrast maps.
    EXPECT_EQ(test::quantize_all(img, 64, 4, 1, 0, 0, [](float) { return false; }).error,
              QuantError::Aborted);
  }
  {
    // False only inside the feedback loop and refinement: the search goes on.
    const QuantizerSettings s = make_quantizer_settings(64, 4, 0, 0);
    const float inside_from = float(s.progress_stage1) + 0.001f;
    // fma rounds once, so this bound can differ in its last bit from a separate multiply and add.
    // A report of exactly this value is answered with true.
    const float end = std::fma(0.95f, float(s.progress_stage3),
                               float(s.progress_stage1) + float(s.progress_stage2));
    int calls = 0;
    const test::Run run = test::quantize_all(img, 64, 4, 1, 0, 0, [&](float p) {
      ++calls;
      return !(p >= inside_from && p < end);
    });
    EXPECT_TRUE(run.ok);
    EXPECT_GE(calls, 5);
  }
  {
    // False from the palette search on: ABORTED at the latest before the quality check.
    const QuantizerSettings s = make_quantizer_settings(64, 4, 0, 0);
    // This time there is no upper end: the late reports that the window above let through are
    // refused as well.
    const float from = float(s.progress_stage1) + 0.001f;
    EXPECT_EQ(test::quantize_all(img, 64, 4, 1, 0, 0, [&](float p) { return p < from; }).error,
              QuantError::Aborted);
  }
}

}  // namespace
}  // namespace mosslight
