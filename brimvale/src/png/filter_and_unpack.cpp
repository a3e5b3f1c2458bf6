// Filtering a whole raster under one strategy (blocks of rows on the pool where
// rows are independent), and unpacking samples below 8 bits.
#include "png/filter_and_unpack.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "filters/filters.h"
#include "png/scan_lines.h"

namespace brimvale {

// Filters work on whole bytes, so at 16 bits each channel counts twice: RGBA gives 2 * 4 = 8.
// Below 8 bits per sample the result stays the channel count, though one byte then holds several
// pixels.
size_t filter_bpp(const PngRaster& raster) {
  unsigned c = channels(raster.color_type.kind);
  return raster.bit_depth == BitDepth::Sixteen ? 2 * c : c;
}

// Zero means the row filters leave transparent pixels as they are. Otherwise the result is the
// width of one alpha sample, and only the two colour types that carry alpha get it.
size_t filter_alpha_bytes(const PngRaster& raster, bool alpha_cleanup) {
  auto kind = raster.color_type.kind;
  if (!alpha_cleanup || (kind != PngColorType::Kind::GrayscaleAlpha && kind != PngColorType::Kind::RGBA)) return 0;
  if (raster.bit_depth == BitDepth::Eight) return 1;
  if (raster.bit_depth == BitDepth::Sixteen) return 2;
  return 0;
}

namespace {

// Below this many bytes of samples a whole image filters faster on one thread.
constexpr size_t kParallelFilterBytes = 256 * 1024;

// Filters a progressive image in blocks of rows on the pool. Only valid when no
// transparent pixel is rewritten and no strategy state crosses rows (every
// strategy but BruteForce): each row then sees the input row above it, whatever
// filter that row got, and scores its candidates alone.
FilteredImage filter_rows_in_parallel(const PngRaster& raster, const RowFilterStrategy& strategy, size_t bpp) {
  const size_t height = raster.height;
  // Rows of a progressive image are equally long, so row r reads from r * len and writes to r *
  // (len + 1). With len 30, row 2 reads at 60 and writes at 62, and blocks never touch each
  // other's output.
  const size_t len = line_bytes(raster.width, bits_per_pixel(raster));
  FilteredImage result;
  result.bytes.resize(height * (len + 1));
  const bool heuristic = strategy.is_heuristic();
  // One byte per row can be written from several threads without a lock, because each row owns its
  // element.
  std::vector<uint8_t> chosen_types(heuristic ? height : 0);

  tbb::parallel_for(tbb::blocked_range<size_t>(0, height, 16), [&](const tbb::blocked_range<size_t>& rows) {
    // The chooser and the buffers live inside the block, so tasks share nothing they write except
    // distinct slots of the result.
    std::optional<RowChooser> chooser;
    if (heuristic) chooser.emplace(strategy);
    std::vector<uint8_t> row(len), zeros(len, 0), candidate, best;
    candidate.reserve(len + 1);
    for (size_t r = rows.begin(); r != rows.end(); ++r) {
      const uint8_t* src = raster.data.data() + r * len;
      // The row above comes straight from the raster, not from another task's work; the first row
      // is filtered against zeros.
      const uint8_t* prev = r > 0 ? src - len : zeros.data();
      uint8_t* dst = result.bytes.data() + r * (len + 1);
      if (len < bpp) {  // an empty line (zero width): just its type byte
        dst[0] = 0;
        continue;
      }
      std::copy_n(src, len, row.begin());
      uint8_t type = static_cast<uint8_t>(strategy.filter);
      // A list shorter than the image, or an entry above 4, falls back to type 0: with three
      // entries, row 3 onwards is left unfiltered.
      if (strategy.kind == RowFilterStrategy::Kind::PerRowList)
        type = r < strategy.per_row.size() && strategy.per_row[r] <= 4 ? strategy.per_row[r] : 0;
      if (heuristic) {
        type = 0;
        // A row of zeros skips the scoring and keeps type 0.
        if (!std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; })) {
          chooser->begin_row(len + 1);
          for (uint8_t t = 0; t <= 4; ++t) {
            candidate.clear();
            apply_row_filter(static_cast<PngFilterType>(t), bpp, row.data(), prev, len, candidate, 0);
            // A true result marks a new best, so the last accepted type wins.
            if (chooser->score_row(candidate, 0)) type = t;
          }
        }
        chosen_types[r] = type;
      }
      // Only the number of the winning type was kept, so the row is filtered once more here,
      // giving the len + 1 bytes that fill the slot at dst.
      candidate.clear();
      apply_row_filter(static_cast<PngFilterType>(type), bpp, row.data(), prev, len, candidate, 0);
      std::copy(candidate.begin(), candidate.end(), dst);
    }
  });
  result.effective = heuristic ? RowFilterStrategy::row_list(std::move(chosen_types)) : strategy;
  return result;
}

}  // namespace

FilteredImage filter_image(const PngRaster& raster, const RowFilterStrategy& strategy, bool alpha_cleanup) {
  const size_t bpp = filter_bpp(raster);
  const size_t alpha = filter_alpha_bytes(raster, alpha_cleanup);
  // Each condition protects the parallel path: cleanup rewrites the row that the next one is
  // filtered against, Adam7 lines vary in length, and BruteForce is handed the output so far.
  if (alpha == 0 && raster.interlace == 0 && strategy.kind != RowFilterStrategy::Kind::BruteForce &&
      raster.data.size() >= kParallelFilterBytes && raster.height > 1)
    return filter_rows_in_parallel(raster, strategy, bpp);

  // Exact output size first, so the output is allocated once.
  size_t total = 0;
  size_t widest = 0;
  {
    ScanLineWalker w = scan_line_walker(raster);
    while (auto line = next_scan_line(w)) {
      total += line->length + 1;
      widest = std::max(widest, line->length);
    }
  }
  FilteredImage result;
  result.bytes.reserve(total);
  std::vector<uint8_t>& out = result.bytes;

  std::optional<RowChooser> chooser;
  if (strategy.is_heuristic()) chooser.emplace(strategy);
  std::vector<uint8_t> chosen_types;

  std::vector<std::vector<uint8_t>> candidates(5), candidate_rows(5);
  std::vector<uint8_t> row(widest), prev(widest), best_row(widest), best_filtered;
  best_filtered.reserve(widest + 1);
  ScanLineWalker w = scan_line_walker(raster);
  uint8_t pass = 0;
  size_t row_index = 0;
  while (auto line = next_scan_line(w)) {
    const size_t len = line->length;
    // Adam7 passes are filtered as separate images, so the first line of each sees zeros above it.
    // Lines within a pass are equally long, so clearing len bytes is enough.
    if (row_index == 0 || line->pass != pass) std::fill(prev.begin(), prev.begin() + len, 0);
    pass = line->pass;
    std::copy_n(raster.data.data() + line->offset, len, row.begin());

    if (len < bpp) {  // an empty line (zero width): just its type byte
      out.push_back(0);
      if (chooser) chosen_types.push_back(0);
    } else if (!chooser) {
      PngFilterType type = strategy.filter;
      if (strategy.kind == RowFilterStrategy::Kind::PerRowList)
        type = row_index < strategy.per_row.size() && strategy.per_row[row_index] <= 4
                   ? static_cast<PngFilterType>(strategy.per_row[row_index])
                   : PngFilterType::None;
      apply_row_filter(type, bpp, row.data(), prev.data(), len, out, alpha);
      // Copied after filtering, since the filter may have rewritten transparent pixels and the
      // next line must be predicted from the bytes a decoder will have.
      std::copy_n(row.begin(), len, prev.begin());
    } else if (std::all_of(row.begin(), row.begin() + len, [](uint8_t b) { return b == 0; })) {
      apply_row_filter(PngFilterType::None, bpp, row.data(), prev.data(), len, out, alpha);
      chosen_types.push_back(0);
      std::copy_n(row.begin(), len, prev.begin());
    } else {
      chooser->begin_row(len + 1);
      uint8_t best_type = 0;
      if (chooser->splits_rows()) {
        // The five candidates are made in type order (each may rewrite transparent
        // pixels of `row`), then compressed side by side.
        for (uint8_t t = 0; t <= 4; ++t) {
          candidates[t].clear();
          apply_row_filter(static_cast<PngFilterType>(t), bpp, row.data(), prev.data(), len, candidates[t], alpha);
          // A later type may rewrite `row` again, so each candidate keeps the pixels it was made
          // from.
          candidate_rows[t].assign(row.begin(), row.begin() + len);
        }
        best_type = chooser->choose_brute_force(out, candidates);
        best_filtered.assign(candidates[best_type].begin(), candidates[best_type].end());
        std::copy_n(candidate_rows[best_type].begin(), len, best_row.begin());
      } else {
        const size_t start = out.size();
        for (uint8_t t = 0; t <= 4; ++t) {
          apply_row_filter(static_cast<PngFilterType>(t), bpp, row.data(), prev.data(), len, out, alpha);
          if (chooser->score_row(out, start)) {
            best_type = t;
            best_filtered.assign(out.begin() + start, out.end());
            std::copy_n(row.begin(), len, best_row.begin());
          }
          out.resize(start);
        }
      }
      out.insert(out.end(), best_filtered.begin(), best_filtered.end());
      chosen_types.push_back(best_type);
      // prev takes the winner's version of the row, not the one left by type 4; otherwise the next
      // line would be filtered against pixels that decoding does not yield.
      std::copy_n(best_row.begin(), len, prev.begin());
    }
    ++row_index;
  }
  if (chooser && row_index > 0)
    result.effective = RowFilterStrategy::row_list(std::move(chosen_types));
  else
    result.effective = strategy;
  return result;
}

RasterRef expand_to_8_bits(const PngRaster& raster) {
  const unsigned depth = static_cast<unsigned>(raster.bit_depth);
  if (depth >= 8) return nullptr;
  const bool grey = raster.color_type.kind == PngColorType::Kind::Grayscale;
  const unsigned mask = (1u << depth) - 1;
  auto scale = [&](unsigned v) -> uint8_t {
    if (!grey) return static_cast<uint8_t>(v);
    unsigned out = 0;
    // At depth 2 the value 2 (binary 10) grows through 2, 10 and 42 to 170, so the shades spread
    // over 0 to 255.
    for (unsigned shift = 0; shift < 8; shift += depth) out = (out << depth) | v;  // repeat the pattern
    return static_cast<uint8_t>(out);
  };

  auto result = raster_shaped_like(raster, raster.color_type, BitDepth::Eight);
  if (grey && raster.color_type.transparent_shade)
    result->color_type.transparent_shade = scale(*raster.color_type.transparent_shade & mask);
  result->data.reserve(raster_bytes(raster.width, raster.height, 8, raster.interlace));

  ScanLineWalker w = scan_line_walker(raster);
  while (auto line = next_scan_line(w)) {
    const uint8_t* src = raster.data.data() + line->offset;
    for (uint32_t x = 0; x < line->pixels; ++x) {
      size_t bit = static_cast<size_t>(x) * depth;
      // Samples are packed from the high bit down: at depth 2, x = 5 gives bit 10, so byte 1 is
      // shifted right by 4.
      unsigned v = (src[bit / 8] >> (8 - depth - bit % 8)) & mask;
      result->data.push_back(scale(v));
    }
  }
  return result;
}

}  // namespace brimvale
