// Row filters, filter strategies, scan lines and unpacking.
#include <random>

#include <gtest/gtest.h>

#include "filters/filters.h"
#include "png/filter_and_unpack.h"
#include "png/scan_lines.h"

using namespace brimvale;

namespace {

PngRaster raster(PngColorType ct, uint32_t w, uint32_t h, BitDepth depth, std::vector<uint8_t> data,
                 uint8_t interlace = 0) {
  return PngRaster{std::move(data), std::move(ct), w, h, interlace, depth};
}

PngRaster random_raster(PngColorType ct, uint32_t w, uint32_t h, BitDepth depth, uint32_t seed) {
  PngRaster r = raster(std::move(ct), w, h, depth, {});
  // Type and depth must be in place before the next line asks for the bits per pixel. The data is
  // sized from the packed rows, not from the number of pixels.
  r.data.resize(raster_bytes(w, h, bits_per_pixel(r), 0));
  std::mt19937 rng(seed);
  // Smooth-ish content with some transparent pixels so that every filter type gets picked.
  for (size_t i = 0; i < r.data.size(); ++i) r.data[i] = static_cast<uint8_t>((i % 7) * 13 + (rng() % 5 == 0 ? rng() : 0));
  return r;
}

// Reverses the filters: the unfiltered rows back to back.
std::vector<uint8_t> unfilter(const PngRaster& r, const std::vector<uint8_t>& filtered) {
  const size_t bpp = filter_bpp(r);
  std::vector<uint8_t> out;
  size_t pos = 0;
  std::vector<uint8_t> prev;
  ScanLineWalker w = scan_line_walker(r);
  // No pass has the number 255, so the first line counts as the start of a pass and gets a row of
  // zeros above it.
  uint8_t pass = 255;
  while (auto line = next_scan_line(w)) {
    // Each Adam7 pass is filtered as an image of its own. Its first row must not see the last row
    // of the pass before, which may also have another length.
    if (line->pass != pass) prev.assign(line->length, 0);
    pass = line->pass;
    // The checked access throws if the filtered data is too short, instead of reading past its
    // end.
    uint8_t type = filtered.at(pos++);
    std::vector<uint8_t> row(line->length);
    for (size_t i = 0; i < line->length; ++i) {
      // Left, above and upper left, as PNG names them, with zero beyond the left edge. The left
      // value comes from the row being rebuilt, so bytes must be restored in order.
      unsigned a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      unsigned pred = 0;
      switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        // The sum needs more than 8 bits: (200 + 100) / 2 is 150, while a sum cut to a byte would
        // give 44 / 2 = 22.
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth_predictor(uint8_t(a), uint8_t(b), uint8_t(c)); break;
        default: pred = 0;
      }
      // The addition wraps modulo 256, undoing the wrapped subtraction: 250 with a prediction of
      // 10 gives 4.
      row[i] = uint8_t(filtered.at(pos++) + pred);
    }
    out.insert(out.end(), row.begin(), row.end());
    prev = row;
  }
  // Left-over bytes would mean that the filter wrote more rows or longer ones than the walker
  // visits.
  EXPECT_EQ(pos, filtered.size());
  return out;
}

std::vector<RowFilterStrategy> all_strategies() {
  using S = RowFilterStrategy;
  // The row list has four entries while the rasters in the test below have at least five rows, so
  // each of them also covers the rows beyond the end of a list.
  return {S::fixed(PngFilterType::None), S::fixed(PngFilterType::Sub), S::fixed(PngFilterType::Up),
          S::fixed(PngFilterType::Average), S::fixed(PngFilterType::Paeth), S::heuristic(S::Kind::MinAbsSum),
          S::heuristic(S::Kind::ByteEntropy), S::heuristic(S::Kind::DistinctBigrams),
          S::heuristic(S::Kind::BigramEntropy), S::brute_force(3, 1), S::brute_force(8, 1),
          S::row_list({4, 3, 2, 1})};
}

// Colour bytes of pixels with zero alpha may change; nothing else may.
void expect_same_but_transparent_colour(const PngRaster& r, const std::vector<uint8_t>& got) {
  ASSERT_EQ(got.size(), r.data.size());
  const size_t px = filter_bpp(r), alpha = filter_alpha_bytes(r, true);
  for (size_t p = 0; p < got.size(); p += px) {
    bool clear = true;
    // At 16 bits the alpha value takes two bytes, and the pixel counts as transparent only when
    // both are zero.
    for (size_t k = px - alpha; k < px; ++k) clear = clear && r.data[p + k] == 0;
    for (size_t k = 0; k < px; ++k)
      if (!clear || k >= px - alpha) {
        ASSERT_EQ(got[p + k], r.data[p + k]) << "byte " << p + k;
      }
  }
}

}  // namespace

TEST(FilterImage, EveryStrategyUnfiltersBackToTheInput) {
  // The shapes pick out edge cases: 21 pixels at one bit leave 3 padding bits in each row that
  // must come back too, 16-bit RGBA has 8-byte pixels, and a width of 1 leaves no left neighbour.
  const PngRaster rasters[] = {
      random_raster(PngColorType::rgba(), 13, 9, BitDepth::Eight, 1),
      random_raster(PngColorType::rgb(), 7, 11, BitDepth::Eight, 2),
      random_raster(PngColorType::grayscale(), 21, 5, BitDepth::One, 3),
      random_raster(PngColorType::rgba(), 5, 6, BitDepth::Sixteen, 4),
      random_raster(PngColorType::grayscale_alpha(), 9, 8, BitDepth::Eight, 5),
      random_raster(PngColorType::indexed({}), 1, 12, BitDepth::Eight, 6),
  };
  for (const PngRaster& r : rasters) {
    for (const auto& strategy : all_strategies()) {
      SCOPED_TRACE(color_type_description(r.color_type) + " depth " + bit_depth_text(r.bit_depth) + " " +
                   strategy_name(strategy));
      auto plain = filter_image(r, strategy, false);
      // Without cleaning, every byte must return, the colour of transparent pixels included.
      EXPECT_EQ(unfilter(r, plain.bytes), r.data);
      auto cleaned = filter_image(r, strategy, true);
      expect_same_but_transparent_colour(r, unfilter(r, cleaned.bytes));
      // A heuristic reports the types it chose; refiltering with them gives the same bytes.
      if (strategy.is_heuristic()) {
        // The type list is the record of the choices, one entry a row. Feeding it back must not
        // trigger a new choice.
        ASSERT_EQ(plain.effective.kind, RowFilterStrategy::Kind::PerRowList);
        EXPECT_EQ(plain.effective.per_row.size(), r.height);
        EXPECT_EQ(filter_image(r, plain.effective, false).bytes, plain.bytes);
      } else {
        EXPECT_EQ(plain.effective, strategy);
      }
    }
  }
}

TEST(FilterImage, ZeroRowsGetNoneUnderEveryHeuristic) {
  PngRaster r = raster(PngColorType::rgb(), 4, 2, BitDepth::Eight, std::vector<uint8_t>(24, 0));
  // Rows are 4 * 3 = 12 bytes, so byte 20 lies in the second row and the first remains all zero.
  r.data[20] = 9;  // second row not all zero
  for (const auto& s : all_strategies()) {
    if (!s.is_heuristic()) continue;
    auto f = filter_image(r, s, false);
    EXPECT_EQ(f.bytes[0], 0);
    EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin() + 1, f.bytes.begin() + 13), std::vector<uint8_t>(12, 0));
  }
}

TEST(RowFilter, SinglePixelRowsAndFirstRowPaeth) {
  const uint8_t px[4] = {10, 200, 30, 255};
  const uint8_t zero[4] = {};
  for (PngFilterType t : {PngFilterType::Sub, PngFilterType::Paeth}) {
    std::vector<uint8_t> row(px, px + 4), out;
    // A lone pixel has no left neighbour and the row above is zero, so both predictions are 0 and
    // the bytes come through unchanged behind the type byte.
    apply_row_filter(t, 4, row.data(), zero, 4, out, 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{uint8_t(t), 10, 200, 30, 255}));
  }
  // Paeth on a first row equals Sub.
  std::vector<uint8_t> wide{1, 2, 3, 4, 50, 60, 70, 80, 9, 9, 9, 9}, zeros(12), a, b;
  // Filtering may rewrite the row it is given, so the second call gets its own copy.
  auto copy = wide;
  apply_row_filter(PngFilterType::Sub, 4, wide.data(), zeros.data(), 12, a, 0);
  apply_row_filter(PngFilterType::Paeth, 4, copy.data(), zeros.data(), 12, b, 0);
  // With zeros above and upper left, the Paeth predictor always chooses the left byte. The
  // comparison starts at 1 because the type bytes, 1 and 4, do differ.
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 1, a.end()), std::vector<uint8_t>(b.begin() + 1, b.end()));
}

TEST(RowFilter, TransparentPixelUnderUpTakesTheColourAbove) {
  std::vector<uint8_t> prev{10, 20, 30, 255, 1, 2, 3, 255};
  std::vector<uint8_t> row{99, 98, 97, 0, 5, 6, 7, 255}, out;
  apply_row_filter(PngFilterType::Up, 4, row.data(), prev.data(), 8, out, 1);
  // The transparent pixel takes the colour 10, 20, 30 from above, so its differences are 0 and
  // only alpha remains: 0 - 255 wraps to 1. The visible pixel is filtered as usual, 5 - 1 = 4 and
  // so on.
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 0, 0, 0, uint8_t(0 - 255), 4, 4, 4, 0}));
  EXPECT_EQ(row[0], 10);  // the rewritten row is what the next row sees above it
}

TEST(FilterImage, HeuristicTrialsShareTheRowOfATransparentPixel) {
  // One row, all pixels transparent, colour bytes not zero; the row above is zeros.
  PngRaster r = raster(PngColorType::rgba(), 2, 1, BitDepth::Eight, {40, 50, 60, 0, 70, 80, 90, 0});
  // Sub has no visible pixel to copy, so pixel 0 keeps its colour and pixel 1 copies
  // it; Up then takes the zeros above, and every later trial starts from that row.
  auto f = filter_image(r, RowFilterStrategy::heuristic(RowFilterStrategy::Kind::MinAbsSum), true);
  ASSERT_EQ(f.effective.per_row.size(), 1u);
  // Up is the first trial whose sum is 0. Later filters can only equal it, and a tie does not
  // replace the earlier choice.
  EXPECT_EQ(f.effective.per_row[0], 2);
  EXPECT_EQ(f.bytes, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FilterImage, MinAbsSumTieKeepsNone) {
  // None sums 0 + 1 + 2, Sub 1 + 1 + 1: a tie, and None stays.
  PngRaster r = raster(PngColorType::grayscale(), 2, 1, BitDepth::Eight, {1, 2});
  auto f = filter_image(r, RowFilterStrategy::heuristic(RowFilterStrategy::Kind::MinAbsSum), false);
  EXPECT_EQ(f.effective.per_row, std::vector<uint8_t>{0});
}

TEST(FilterImage, ShortPerRowListFiltersTheRestWithNone) {
  PngRaster r = random_raster(PngColorType::grayscale(), 3, 3, BitDepth::Eight, 9);
  // A filtered row is one type byte and 3 samples, so the type bytes lie at offsets 0, 4 and 8.
  // The single entry covers the first row only.
  auto f = filter_image(r, RowFilterStrategy::row_list({1}), false);
  EXPECT_EQ(f.bytes[0], 1);
  EXPECT_EQ(f.bytes[4], 0);
  EXPECT_EQ(f.bytes[8], 0);
}

TEST(ScanLines, ProgressiveAndAdam7Walks) {
  PngRaster r = raster(PngColorType::grayscale(), 3, 5, BitDepth::One, std::vector<uint8_t>(5));
  ScanLineWalker w = scan_line_walker(r);
  int lines = 0;
  while (auto l = next_scan_line(w)) {
    // Three 1-bit pixels still take a whole byte, as each row starts on a byte boundary.
    EXPECT_EQ(l->length, 1u);
    ++lines;
  }
  EXPECT_EQ(lines, 5);
  // 3 x 3 Adam7 at 8 bits: passes 1 (1x1), 4 (1x1... x0=2 -> 1 px, 1 row), 5 (2 px, 1 row... )
  PngRaster a = raster(PngColorType::grayscale(), 3, 3, BitDepth::Eight, {}, 1);
  a.data.resize(raster_bytes(3, 3, 8, 1));
  // At 8 bits the passes together hold each pixel once, so the total is 3 * 3 = 9. Below 8 bits,
  // padding in every pass could make it larger.
  EXPECT_EQ(a.data.size(), 9u);
  std::vector<std::pair<uint8_t, size_t>> seen;
  w = scan_line_walker(a);
  while (auto l = next_scan_line(w)) seen.push_back({l->pass, l->length});
  // Passes 2 and 3 are missing because they start at column 4 and row 4, outside the image. Pass 6
  // has column 1 of rows 0 and 2, hence two lines of one pixel. The lengths add up to 9.
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, size_t>>{{1, 1}, {4, 1}, {5, 2}, {6, 1}, {6, 1}, {7, 3}}));
}

TEST(ExpandTo8Bits, ScalesGreyKeepsIndicesDropsPadding) {
  // 1-bit grey 1 0 1 (padding bits set), 2-bit grey 2, 4-bit indexed 5.
  auto grey1 = expand_to_8_bits(raster(PngColorType::grayscale(1), 3, 1, BitDepth::One, {0b10111111}));
  ASSERT_TRUE(grey1);
  EXPECT_EQ(grey1->data, (std::vector<uint8_t>{255, 0, 255}));
  // The transparent shade has to be scaled along with the samples, 1 to 255, or it would no longer
  // match any pixel meant to be transparent.
  EXPECT_EQ(grey1->color_type.transparent_shade, 255);
  EXPECT_EQ(grey1->bit_depth, BitDepth::Eight);
  auto grey2 = expand_to_8_bits(raster(PngColorType::grayscale(), 1, 1, BitDepth::Two, {0b10000000}));
  // Two-bit samples are multiplied by 85 so that 3 reaches 255. Here 2 gives 170.
  EXPECT_EQ(grey2->data, std::vector<uint8_t>{170});
  auto pal = expand_to_8_bits(raster(PngColorType::indexed(std::vector<RGBA8>(6)), 2, 1, BitDepth::Four, {0x51}));
  // Palette indices are unpacked without scaling, high half first: 0x51 is 5, then 1. Scaling
  // would point them at other entries or beyond the palette.
  EXPECT_EQ(pal->data, (std::vector<uint8_t>{5, 1}));
  // Null means that the raster already has 8 bits and there is nothing to expand, so a caller goes
  // on with the image it has.
  EXPECT_EQ(expand_to_8_bits(raster(PngColorType::rgb(), 1, 1, BitDepth::Eight, {1, 2, 3})), nullptr);
}
