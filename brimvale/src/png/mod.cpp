/*
 * Turns a raster into filtered PNG scan lines, each led by its filter type byte, and widens packed
 * samples to one byte each. Both jobs step through the raster with a scan line walker, so
 * progressive and Adam7 images share one loop. Filtering goes strictly in line order: a line is
 * filtered against the previous one as already cleaned, and a heuristic strategy tries the five
 * types on lines that are not all zero and records its picks. The recorded types come back with
 * the bytes, so the same choices can be applied again without scoring.
 */
#include <algorithm>
#include <memory>
#include <optional>

#include "filters/filters.h"
#include "png/png.h"
#include "png/scan_lines.h"

namespace brimvale {

size_t filter_bpp(const PngRaster& raster) {
  unsigned c = channels(raster.color_type.kind);
  return raster.bit_depth == BitDepth::Sixteen ? 2 * c : c;
}

size_t filter_alpha_bytes(const PngRaster& raster, bool alpha_cleanup) {
  auto kind = raster.color_type.kind;
  if (!alpha_cleanup || (kind != PngColorType::Kind::GrayscaleAlpha && kind != PngColorType::Kind::RGBA)) return 0;
  if (raster.bit_depth == BitDepth::Eight) return 1;
  if (raster.bit_depth == BitDepth::Sixteen) return 2;
  return 0;
}

FilteredImage filter_image(const PngRaster& raster, const RowFilterStrategy& strategy, bool alpha_cleanup) {
  const size_t bpp = filter_bpp(raster);
  const size_t alpha = filter_alpha_bytes(raster, alpha_cleanup);

  // Exact output size first, so the output is allocated once.
  size_t total = 0;
  // Adam7 lines differ in length: for 16 by 16 pixels of 8-bit grey, pass 1 has 2-byte lines and
  // pass 7 has 16-byte ones. The row buffers take the largest, so one allocation serves every
  // pass.
  size_t widest = 0;
  {
    ScanLineWalker w = scan_line_walker(raster);
    while (auto line = next_scan_line(w)) {
      total += line->length + 1;
      widest = std::max(widest, line->length);
    }
  }
  FilteredImage result;
  // Trial rows in the scoring loop are also appended here and cut off again, so they fit the
  // reservation too.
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
    if (row_index == 0 || line->pass != pass) std::fill(prev.begin(), prev.begin() + len, 0);
    pass = line->pass;
    std::copy_n(raster.data.data() + line->offset, len, row.begin());

    if (len < bpp) {  // an empty line (zero width): just its type byte
      out.push_back(0);
      // Keeps one entry per scan line, so an index into the list still matches row_index when the
      // list is replayed.
      if (chooser) chosen_types.push_back(0);
    } else if (!chooser) {
      PngFilterType type = strategy.filter;
      if (strategy.kind == RowFilterStrategy::Kind::PerRowList)
        type = row_index < strategy.per_row.size() && strategy.per_row[row_index] <= 4
                   ? static_cast<PngFilterType>(strategy.per_row[row_index])
                   : PngFilterType::None;
      apply_row_filter(type, bpp, row.data(), prev.data(), len, out, alpha);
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
          candidate_rows[t].assign(row.begin(), row.begin() + len);
        }
        best_type = chooser->choose_brute_force(out, candidates);
        best_filtered.assign(candidates[best_type].begin(), candidates[best_type].end());
        std::copy_n(candidate_rows[best_type].begin(), len, best_row.begin());
      } else {
        // Trials go at the end of the output and are scored from `start`. The resize cuts each one
        // off, so a winner has to be copied out first.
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
      // The next line is predicted from the pixels that belong to the chosen filter, whatever the
      // last trial left in `row`.
      std::copy_n(best_row.begin(), len, prev.begin());
    }
    ++row_index;
  }
  // With no lines there are no picks to report, so the strategy is handed back as given.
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
    // Samples that are not grey levels, such as palette indexes, must keep their value; a 1-bit
    // grey 1 becomes 255 instead.
    if (!grey) return static_cast<uint8_t>(v);
    unsigned out = 0;
    for (unsigned shift = 0; shift < 8; shift += depth) out = (out << depth) | v;  // repeat the pattern
    return static_cast<uint8_t>(out);
  };

  auto result = std::make_shared<PngRaster>();
  result->width = raster.width;
  result->height = raster.height;
  result->interlace = raster.interlace;
  result->bit_depth = BitDepth::Eight;
  result->color_type = raster.color_type;
  // The transparent shade goes through the same scaling as the pixels, or it would no longer match
  // them. The mask first drops bits above the depth.
  if (grey && raster.color_type.transparent_shade)
    result->color_type.transparent_shade = scale(*raster.color_type.transparent_shade & mask);
  result->data.reserve(raster_bytes(raster.width, raster.height, 8, raster.interlace));

  ScanLineWalker w = scan_line_walker(raster);
  while (auto line = next_scan_line(w)) {
    const uint8_t* src = raster.data.data() + line->offset;
    for (uint32_t x = 0; x < line->pixels; ++x) {
      size_t bit = static_cast<size_t>(x) * depth;
      unsigned v = (src[bit / 8] >> (8 - depth - bit % 8)) & mask;
      result->data.push_back(scale(v));
    }
  }
  return result;
}

}  // namespace brimvale
