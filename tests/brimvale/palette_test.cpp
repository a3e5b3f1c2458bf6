// Palette reduction and the luma, ezeng and battiato orderings.
#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "png_check.h"
#include "reduction/reduction.h"

using namespace brimvale;
using brimvale_test::expected_rgba;

namespace {

const RGBA8 kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kClear{0, 0, 0, 0}, kRed{200, 0, 0, 255};

PngRaster indexed(std::vector<RGBA8> palette, uint32_t w, uint32_t h, std::vector<uint8_t> data) {
  return PngRaster{std::move(data), PngColorType::indexed(std::move(palette)), w, h, 0, BitDepth::Eight};
}

bool is_permutation_of_all(const std::vector<uint8_t>& order, size_t n) {
  std::vector<uint8_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint8_t> all(n);
  std::iota(all.begin(), all.end(), 0);
  return sorted == all;
}

}  // namespace

TEST(CompactPalette, DropsUnusedAndMergesEqualEntries) {
  auto out = compact_palette(indexed({kWhite, kBlack, kRed, kClear}, 3, 1, {0, 2, 2}), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type.palette, (std::vector<RGBA8>{kWhite, kRed}));
  EXPECT_EQ(out->data, (std::vector<uint8_t>{0, 1, 1}));

  auto merged = compact_palette(indexed({kRed, kWhite, kRed}, 3, 1, {0, 1, 2}), false);
  EXPECT_EQ(merged->color_type.palette, (std::vector<RGBA8>{kRed, kWhite}));
  EXPECT_EQ(merged->data, (std::vector<uint8_t>{0, 1, 0}));

  auto clear = compact_palette(indexed({{9, 9, 9, 0}, {5, 5, 5, 0}}, 2, 1, {0, 1}), true);
  EXPECT_EQ(clear->color_type.palette, (std::vector<RGBA8>{kClear}));

  // Nothing to remove: no change, and the transparent entry keeps its colour.
  EXPECT_EQ(compact_palette(indexed({{7, 7, 7, 0}, kWhite}, 2, 1, {0, 1}), true), nullptr);

  // Indices beyond the palette read as opaque black, merged with an existing black.
  auto beyond = compact_palette(indexed({kBlack, kWhite}, 3, 1, {1, 0, 9}), false);
  EXPECT_EQ(beyond->color_type.palette, (std::vector<RGBA8>{kBlack, kWhite}));
  EXPECT_EQ(beyond->data, (std::vector<uint8_t>{1, 0, 0}));
  auto appended = compact_palette(indexed({kWhite}, 2, 1, {0, 3}), false);
  EXPECT_EQ(appended->color_type.palette, (std::vector<RGBA8>{kWhite, kBlack}));
}

TEST(LumaSort, AlphaThenBrightnessWithAPinnedEdgeColour) {
  // Two lines that both start and end with white (index 0): white is pinned.
  PngRaster pinned = indexed({kWhite, kBlack, kClear}, 3, 2, {0, 1, 0, 0, 2, 0});
  auto out = sort_palette_by_luma(pinned);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type.palette, (std::vector<RGBA8>{kWhite, kClear, kBlack}));
  EXPECT_EQ(expected_rgba(*out), expected_rgba(pinned));

  // Lines 2..1 and 1..2... no unique edge colour: plain order, transparent first.
  PngRaster unpinned = indexed({kBlack, kWhite, kClear}, 3, 2, {1, 0, 2, 2, 0, 1});
  auto plain = sort_palette_by_luma(unpinned);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->color_type.palette, (std::vector<RGBA8>{kClear, kWhite, kBlack}));

  // Black as the unique most frequent line end goes first.
  PngRaster black_edges = indexed({kWhite, kBlack, kClear}, 3, 2, {1, 0, 1, 1, 2, 0});
  EXPECT_EQ(sort_palette_by_luma(black_edges)->color_type.palette, (std::vector<RGBA8>{kBlack, kClear, kWhite}));

  // One pixel wide: no line counts, nothing pinned; already ordered: no change.
  EXPECT_EQ(sort_palette_by_luma(indexed({kClear, kWhite, kBlack}, 1, 3, {2, 2, 2})), nullptr);
  EXPECT_EQ(sort_palette_by_luma(indexed({kWhite}, 1, 1, {0})), nullptr);
}

TEST(Adjacency, CountsLeftAndUpperNeighboursSymmetrically) {
  PngRaster r = indexed({kWhite, kBlack, kRed}, 2, 2, {0, 1, 1, 2});
  Adjacency m = adjacency_matrix(r);
  // Pairs: (0,1) left, (1,2) left, (0,1) up, (1,2) up.
  EXPECT_EQ(m.at(0, 1), 2u);
  EXPECT_EQ(m.at(1, 0), 2u);
  EXPECT_EQ(m.at(1, 2), 2u);
  EXPECT_EQ(m.at(0, 2), 0u);
  PngRaster same = indexed({kWhite, kBlack, kRed}, 2, 1, {1, 1});
  EXPECT_EQ(adjacency_matrix(same).at(1, 1), 2u);  // the diagonal doubles
  auto edges = sorted_edges(m);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], (uint64_t(2) << 32) | (1 << 8) | 0);  // equal counts keep generation order
}

TEST(Orderings, AreFullPermutationsThatKeepThePixels) {
  // 6 colours in bands, so adjacent bands are often neighbours.
  std::vector<RGBA8> palette;
  for (int i = 0; i < 6; ++i) palette.push_back({uint8_t(i * 40), 0, uint8_t(255 - i * 40), 255});
  std::vector<uint8_t> data;
  const uint32_t w = 24, h = 10;
  const uint8_t band_colour[6] = {3, 0, 5, 1, 4, 2};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) data.push_back(band_colour[(x / 4) % 6]);
  PngRaster r = indexed(palette, w, h, data);
  Adjacency m = adjacency_matrix(r);
  auto edges = sorted_edges(m);
  // Every band covers a sixth of the image, above the rotation threshold of 3/20:
  // the ezeng order starts with the heaviest colour (the first inner band, colour 0).
  for (bool deep : {false, true}) {
    auto order = order_palette_ezeng(r, m, edges, deep);
    ASSERT_TRUE(is_permutation_of_all(order, 6));
    EXPECT_EQ(order.front(), 0);
    auto remapped = apply_palette_remap(r, order);
    if (remapped) {
      EXPECT_EQ(expected_rgba(*remapped), expected_rgba(r));
    }
  }
  auto battiato = order_palette_battiato(6, m, edges);
  ASSERT_TRUE(is_permutation_of_all(battiato, 6));
  // Bands 3-0-5-1-4-2 chain in that order; battiato starts with the heaviest colour.
  uint32_t best = 0;
  size_t heaviest = 0;
  for (size_t i = 0; i < 6; ++i) {
    uint32_t sum = 0;
    for (size_t j = 0; j < 6; ++j) sum += m.at(i, j);
    if (sum > best) best = sum, heaviest = i;
  }
  EXPECT_EQ(battiato.front(), heaviest);
  // Neighbouring bands end up next to each other (the rotation may wrap the chain).
  auto pos = [&](uint8_t c) { return std::find(battiato.begin(), battiato.end(), c) - battiato.begin(); };
  for (int b = 0; b + 1 < 6; ++b) {
    auto d = std::abs(pos(band_colour[b]) - pos(band_colour[b + 1]));
    EXPECT_TRUE(d == 1 || d == 5) << "bands " << b << " and " << b + 1;
  }
}

TEST(Orderings, RotationThreshold) {
  // Colour 2 is heaviest; it sits at the end of the order.
  PngRaster r = indexed({kWhite, kBlack, kRed}, 4, 1, {0, 2, 2, 1});
  Adjacency m = adjacency_matrix(r);
  std::vector<uint8_t> order{0, 1, 2};
  EXPECT_EQ(rotate_to_heaviest_color(order, m, 1000), order);  // below the threshold: unchanged
  EXPECT_EQ(rotate_to_heaviest_color(order, m, 0), (std::vector<uint8_t>{2, 1, 0}));
  EXPECT_EQ(rotate_to_heaviest_color({1, 2, 0}, m, 0), (std::vector<uint8_t>{2, 1, 0}));
  EXPECT_EQ(rotate_to_heaviest_color({2, 0, 1}, m, 0), (std::vector<uint8_t>{2, 0, 1}));
}

TEST(Orderings, RemapAndTriedTypes) {
  PngRaster r = indexed({kWhite, kBlack, kRed}, 3, 1, {0, 1, 2});
  EXPECT_EQ(apply_palette_remap(r, {0, 1, 2}), nullptr);
  auto out = apply_palette_remap(r, {2, 0, 1});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->color_type.palette, (std::vector<RGBA8>{kRed, kWhite, kBlack}));
  EXPECT_EQ(out->data, (std::vector<uint8_t>{1, 2, 0}));
  std::vector<PngColorType> tried{r.color_type, out->color_type};
  EXPECT_TRUE(color_type_tried(out->color_type, tried, 2));
  EXPECT_FALSE(color_type_tried(out->color_type, tried, 1));
  EXPECT_FALSE(color_type_tried(PngColorType::rgb(), tried, 2));
}
