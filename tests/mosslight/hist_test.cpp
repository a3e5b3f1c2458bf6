/*
 * Checks the quantizer's early stages: counting pixels into a histogram, turning it into weighted
 * items, and the contrast maps made along the way, down to their blur and min/max filters. Small
 * hand-made images go through create_image and a histogram, whose slots are copied out and
 * compared with keys and weights worked out by hand. The blur and the filters are also compared
 * with plain versions written straight from their definitions, on random data with fixed seeds, so
 * a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "hist.h"
#include "internal.h"

namespace mosslight {
namespace {

test::Rgba filled(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
  test::Rgba img{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (size_t i = 0; i < size_t(width) * height; ++i)
    std::copy(rgba.begin(), rgba.end(), img.pixels.begin() + i * 4);
  return img;
}

QuantImage image_of(const test::Rgba& img) {
  return create_image(img.pixels.data(), img.pixels.size() / 4, img.width, img.height).value();
}

struct Entry {
  uint32_t key, weight, rgba;
};
// Entries come in the table's own visiting order, so a test that looks at more than one either
// sorts them or checks them all alike.
std::vector<Entry> entries_of(const ColorHistogram& histogram) {
  std::vector<Entry> out;
  histogram.entries.for_each([&](const HistogramSlot& s) {
    out.push_back({histogram.entries.key_of(s.rgba), s.weight, s.rgba});
  });
  return out;
}

TEST(Histogram, TransparentPixelsShareOneEntryWithTheFirstColour) {
  test::Rgba img = filled(5, 5, {200, 10, 130, 0});
  img.at(3, 2)[0] = 7;  // another invisible colour
  QuantImage image = image_of(img);
  const QuantizerSettings settings = make_quantizer_settings(256, 4, 0, 0);
  HistogramPtr histogram = create_histogram(settings);
  ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
  const std::vector<Entry> entries = entries_of(*histogram);
  ASSERT_EQ(entries.size(), 1u);
  // Alpha 0 drops the colour from the key, but the stored colour is that of the first pixel met,
  // with its red of 200 and not the 7 of pixel (3, 2).
  EXPECT_EQ(entries[0].key, 0u);
  EXPECT_EQ(entries[0].rgba, 200u | 10u << 8 | 130u << 16);

  const HistogramItems items = finalize_histogram(*histogram, kDefaultGamma).value();
  ASSERT_EQ(items.items.size(), 1u);
  // Red and blue in the upper half, green and alpha in the lower: cluster 0b1010.
  EXPECT_EQ(items.clusters[10], std::make_pair(0u, 1u));
}

TEST(Histogram, SpeedEightClearsTheLowBitAndWeighsEvenly) {
  test::Rgba img = filled(4, 1, {11, 20, 31, 255});
  img.at(1, 0)[0] = 10;  // same key once the low bit is cleared
  img.at(2, 0)[0] = 12;
  QuantImage image = image_of(img);
  const QuantizerSettings settings = make_quantizer_settings(256, 8, 0, 0);
  HistogramPtr histogram = create_histogram(settings);
  ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
  EXPECT_FALSE(image.importance_map.has_value());
  std::vector<Entry> entries = entries_of(*histogram);
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.key < y.key; });
  ASSERT_EQ(entries.size(), 2u);
  // Red 11 becomes 10, blue 31 becomes 30 and alpha 255 becomes 254, so pixels 0, 1 and 3 share a
  // key; pixel 2, with red 12, stays apart. Without an importance map each pixel adds 255.
  EXPECT_EQ(entries[0].key, 10u | 20u << 8 | 30u << 16 | 254u << 24);
  EXPECT_EQ(entries[0].weight, 3u * 255u);
  EXPECT_EQ(entries[0].rgba, 11u | 20u << 8 | 31u << 16 | 255u << 24) << "first pixel's colour";
  EXPECT_EQ(entries[1].weight, 255u);
}

TEST(Histogram, CoarsensOnceWithoutAddingWeights) {
  // Eight colours that differ only in their lowest red bits.
  test::Rgba img{8, 1, std::vector<uint8_t>(32)};
  for (uint8_t x = 0; x < 8; ++x) {
    uint8_t* p = img.at(x, 0);
    p[0] = uint8_t(96 + x);
    p[1] = p[2] = 50;
    p[3] = 255;
  }
  QuantizerSettings settings = make_quantizer_settings(256, 8, 0, 0);
  settings.min_posterization_input = 0;
  {
    QuantImage image = image_of(img);
    // Starting from 0 bits with a limit of 4, eight reds from 96 to 103 are too many; clearing one
    // bit leaves 96, 98, 100 and 102. Two merged pixels would add up to 510, but the weight stays
    // 255.
    HistogramPtr histogram = create_histogram(0, 4);
    ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
    EXPECT_EQ(histogram->posterize_bits, 1);
    const std::vector<Entry> entries = entries_of(*histogram);
    EXPECT_EQ(entries.size(), 4u) << "still above the limit, but coarsened only once";
    for (const Entry& e : entries) EXPECT_EQ(e.weight, 255u) << "the survivor keeps its own weight";
  }
  {
    QuantImage image = image_of(img);
    // Starts at 3 bits with a limit of 0, so even one entry is too many; reds 96 to 103 all become
    // 96.
    HistogramPtr histogram = create_histogram(3, 0);
    ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
    EXPECT_EQ(histogram->posterize_bits, 3) << "no coarsening beyond 3 bits";
    EXPECT_EQ(entries_of(*histogram).size(), 1u);
  }
}

TEST(Histogram, PerceptualWeightIsCappedAtATenthOfTheTotal) {
  test::Rgba img = filled(101, 1, {10, 200, 30, 255});
  img.at(100, 0)[0] = 250;
  QuantImage image = image_of(img);
  const QuantizerSettings settings = make_quantizer_settings(256, 8, 0, 0);
  HistogramPtr histogram = create_histogram(settings);
  ASSERT_TRUE(add_image_to_histogram(*histogram, settings, image).ok());
  const HistogramItems items = finalize_histogram(*histogram, kDefaultGamma).value();
  ASSERT_EQ(items.items.size(), 2u);
  // The factor is 0.1 / 255: 101 pixels of weight 255 make 25755, giving a cap of 10.1. The common
  // colour would weigh 100 and is cut to that, while the single pixel keeps 1.
  const float cap = float(101.0 * 255.0 * 0.0003921568627450981);
  std::vector<float> weights{items.items[0].perceptual_weight, items.items[1].perceptual_weight};
  std::sort(weights.begin(), weights.end());
  EXPECT_FLOAT_EQ(weights[0], 1.0f);
  EXPECT_EQ(weights[1], cap);
  EXPECT_EQ(items.items[0].adjusted_weight, items.items[0].perceptual_weight);
  EXPECT_DOUBLE_EQ(items.total_perceptual_weight, double(weights[0]) + double(weights[1]));
}

TEST(Histogram, EmptyHistogramIsUnsupported) {
  HistogramPtr histogram = create_histogram(0, 100);
  EXPECT_EQ(quantize_histogram(*histogram, make_quantizer_settings(256, 4, 0, 0)).error(),
            QuantError::Unsupported);
}

TEST(Histogram, CancelledAfterTheContrastMaps) {
  const test::Rgba img = test::photo_like(16, 16);
  QuantImage image = image_of(img);
  std::vector<float> seen;
  // Returning false asks for a stop, so the first report already ends the run. Speed 4 makes the
  // maps, unlike speed 8 in an earlier test, so the importance map exists when the error comes
  // back, but no pixel has been counted.
  const QuantizerSettings settings = make_quantizer_settings(256, 4, 0, 0, [&](float p) {
    seen.push_back(p);
    return false;
  });
  HistogramPtr histogram = create_histogram(settings);
  EXPECT_EQ(add_image_to_histogram(*histogram, settings, image).error(), QuantError::Aborted);
  EXPECT_TRUE(image.importance_map.has_value());
  EXPECT_EQ(seen, std::vector<float>{0.4f * 20.0f});
  EXPECT_EQ(histogram_size(*histogram), 0u);
}

TEST(ContrastMaps, SizeLimitsFlatAreasAndEdges) {
  // Too small in either direction is not an error: the call succeeds and leaves all three
  // optionals empty.
  for (auto [w, h] : {std::pair{3u, 10u}, std::pair{10u, 3u}}) {
    const test::Rgba img = filled(w, h, {1, 2, 3, 255});
    QuantImage image = image_of(img);
    ASSERT_TRUE(compute_contrast_maps(image).ok());
    EXPECT_FALSE(image.importance_map || image.edges || image.float_pixels);
  }
  // Flat: no noise, no edges, both maps at their top.
  const test::Rgba flat = filled(6, 100, {90, 120, 40, 255});
  QuantImage image = image_of(flat);
  ASSERT_TRUE(compute_contrast_maps(image).ok());
  ASSERT_TRUE(image.importance_map && image.edges && image.float_pixels);
  for (uint8_t v : *image.importance_map) ASSERT_EQ(v, 255);
  for (uint8_t v : *image.edges) ASSERT_EQ(v, 255);

  // A hard black/white edge lowers the edge map along it; a noisy (checkered) area
  // lowers the noise map, which a lone edge does not; edges never exceed noise.
  test::Rgba split = filled(30, 20, {0, 0, 0, 255});
  // fill_n writes three bytes, so alpha keeps its 255. The picture ends up black in columns 0 to
  // 9, white in 10 to 19 and a 100/140 checkerboard from 20 on.
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 10; x < 20; ++x) std::fill_n(split.at(x, y), 3, 255);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 20; x < 30; ++x) std::fill_n(split.at(x, y), 3, (x + y) % 2 ? 140 : 100);
  QuantImage edged = image_of(split);
  ASSERT_TRUE(compute_contrast_maps(edged).ok());
  const auto at = [&](const LargeVector<uint8_t>& map, uint32_t x, uint32_t y) { return map[y * 30 + x]; };
  EXPECT_LT(at(*edged.edges, 10, 10), 128);
  EXPECT_EQ(at(*edged.edges, 3, 10), 255);
  EXPECT_EQ(at(*edged.importance_map, 10, 10), 255);
  EXPECT_LT(at(*edged.importance_map, 26, 10), 128);
  for (size_t i = 0; i < edged.edges->size(); ++i)
    ASSERT_LE((*edged.edges)[i], (*edged.importance_map)[i]);
}

TEST(ContrastMaps, BoxBlurAveragesSixSamplesAndSkipsNarrowMaps) {
  // A single bright column spreads over the columns that see it.
  const uint32_t w = 8, h = 7;
  std::vector<uint8_t> map(w * h, 0), scratch(w * h);
  for (uint32_t y = 0; y < h; ++y) map[y * w + 4] = 60;
  ASSERT_TRUE(box_blur(map.data(), scratch.data(), w, h).ok());
  // Horizontal: columns 1..6 see column 4 (offsets -2..+3) → 10; vertical of a constant column keeps it.
  const std::vector<uint8_t> expected_row{0, 10, 10, 10, 10, 10, 10, 0};
  for (uint32_t y = 0; y < h; ++y)
    EXPECT_EQ(std::vector<uint8_t>(map.begin() + y * w, map.begin() + (y + 1) * w), expected_row);

  // Random maps against the direct definition, sizes around the tile of rows.
  std::mt19937 rng(9);
  for (auto [mw, mh] : {std::pair{7u, 7u}, std::pair{40u, 33u}, std::pair{65u, 9u}}) {
    std::vector<uint8_t> random(mw * mh), work, tmp(mw * mh), transposed(mw * mh), expected(mw * mh);
    for (uint8_t& v : random) v = uint8_t(rng());
    // One plain pass averages along rows and writes its result transposed; running it twice with
    // the sides swapped blurs both directions and restores the orientation. Each pass divides and
    // truncates on its own, so the passes must keep this order to match byte for byte.
    const auto pass = [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int pw, int ph) {
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          int sum = 0;
          // Samples outside the map repeat the border pixel: at x = 0 the offsets -2, -1 and 0 all
          // read column 0.
          for (int k = -2; k <= 3; ++k) sum += in[y * pw + std::clamp(x + k, 0, pw - 1)];
          out[x * ph + y] = uint8_t(sum / 6);
        }
    };
    pass(random, transposed, int(mw), int(mh));
    pass(transposed, expected, int(mh), int(mw));
    work = random;
    ASSERT_TRUE(box_blur(work.data(), tmp.data(), mw, mh).ok());
    EXPECT_EQ(work, expected) << mw << "x" << mh;
  }

  // At width 6 the map is left as it is; blurred, the 200 would become 200 / 6 = 33 along the row
  // and then 33 * 3 / 6 = 16 down the column.
  std::vector<uint8_t> narrow(6 * 100, 0), narrow_scratch(6 * 100);
  narrow[3] = 200;
  ASSERT_TRUE(box_blur(narrow.data(), narrow_scratch.data(), 6, 100).ok());
  EXPECT_EQ(narrow[3], 200);
}

}  // namespace
}  // namespace mosslight

namespace mosslight {
namespace {

TEST(ContrastMaps, CrossFiltersPickFromThePixelAndItsFourNeighbours) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 5u}, std::pair{5u, 1u}, std::pair{17u, 9u}}) {
    std::vector<uint8_t> map(w * h), got_max(w * h), got_min(w * h);
    for (uint8_t& v : map) v = uint8_t(rng());
    max3(map.data(), got_max.data(), w, h);
    min3(map.data(), got_min.data(), w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // A missing neighbour is replaced by the pixel itself, so a 1 by 1 map comes out
        // unchanged. Testing x and y before subtracting keeps the unsigned values from wrapping at
        // 0.
        const uint8_t around[5] = {map[y * w + x], map[y * w + (x ? x - 1 : x)],
                                   map[y * w + std::min(x + 1, w - 1)], map[(y ? y - 1 : y) * w + x],
                                   map[std::min(y + 1, h - 1) * w + x]};
        ASSERT_EQ(got_max[y * w + x], *std::max_element(around, around + 5)) << x << "," << y;
        ASSERT_EQ(got_min[y * w + x], *std::min_element(around, around + 5)) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace mosslight
