// One k-means pass over the histogram items, spread over the shared pool.
//
// Items are cut into a fixed number of groups that depends only on the item count;
// each group sums into its own accumulator and the groups are merged in order, so
// the result does not depend on the pool's size or its scheduling.
#include <tbb/parallel_for.h>

#include "internal.h"

namespace mosslight {

namespace {

constexpr size_t kChunk = 256;

// Each group writes only its own slot. `failed` carries an allocation failure out of the parallel
// loop, whose body cannot return an error.
struct GroupSums {
  KmeansAccumulator accumulator;
  bool failed = false;
};

// Changes only the chunk's own items and `acc`, so groups holding different chunks can run at
// once; `index` and `palette` are only read.
void process_chunk(std::span<HistogramItem> chunk, const NearestColorIndex& index,
                   const FloatPalette& palette, bool adjust_weights, KmeansAccumulator& acc) {
  double chunk_error = 0;
  for (HistogramItem& item : chunk) {
    const Nearest nearest = nearest_search(index, item.color, item.likely_palette_index());
    item.tmp = nearest.index;
    float difference = nearest.difference;
    if (adjust_weights) {
      const FloatPixel& chosen = palette.colors[nearest.index];
      // Mirrors the chosen colour through the item's colour: a channel of 0.5 with a chosen 0.4
      // gives 0.6. From here on `difference` belongs to the mirrored point, in the weight and in
      // the error sum alike.
      const FloatPixel reflected{2.0f * item.color.a - chosen.a, 2.0f * item.color.r - chosen.r,
                                 2.0f * item.color.g - chosen.g, 2.0f * item.color.b - chosen.b};
      difference = nearest_search(index, reflected, nearest.index).difference;
      item.adjusted_weight = std::fma(2.0f, item.adjusted_weight, item.perceptual_weight) *
                             (difference + 0.5f);
    }
    // Read after the adjustment, so the new weight already counts in this pass's averages.
    const float w = item.adjusted_weight;
    std::array<double, 5>& entry = acc.entries[nearest.index];
    entry[0] += double(item.color.a * w);
    entry[1] += double(item.color.r * w);
    entry[2] += double(item.color.g * w);
    entry[3] += double(item.color.b * w);
    entry[4] += double(w);
    chunk_error += double(difference * item.perceptual_weight);
  }
  acc.error += chunk_error;
}

// Needs the popularities that kmeans_finalize has just set. The index is rebuilt for each empty
// entry, so a colour placed earlier counts when the next worst item is sought.
Status replace_empty_colors(const ItemArray& items, FloatPalette& palette) {
  for (size_t k = 0; k < palette.size(); ++k) {
    if (palette.popularity[k] != 0.0f) continue;
    Result<NearestColorIndex> built = build_nearest_index(palette);
    if (!built) return built.error();
    const NearestColorIndex& index = built.value();
    float worst = 0;
    const HistogramItem* chosen = nullptr;
    for (const HistogramItem& item : items) {
      const uint8_t guess = item.likely_palette_index();
      // The guessed colour's difference bounds the nearest one from above.
      if (guess < palette.size() && !(color_diff(item.color, palette.colors[guess]) > worst))
        continue;
      const float diff = nearest_search(index, item.color, guess).difference;
      // Strictly greater, starting from 0: when every item matches an entry exactly, nothing is
      // chosen and the empty entry keeps its colour.
      if (diff > worst) {
        worst = diff;
        chosen = &item;
      }
    }
    if (chosen) {
      palette.colors[k] = chosen->color;
      palette.popularity[k] = chosen->adjusted_weight;
    }
  }
  return Done{};
}

}  // namespace

void KmeansAccumulator::add(const KmeansAccumulator& other) {
  for (size_t i = 0; i < entries.size() && i < other.entries.size(); ++i)
    for (int c = 0; c < 5; ++c) entries[i][c] += other.entries[i][c];
  error += other.error;
}

// With a minimum of 4, 3 items give 1 group, 11 give 2 and 1000 give the cap of 64.
uint32_t group_count(size_t count, size_t min_per_group) {
  constexpr size_t kMaxGroups = 64;
  return uint32_t(std::clamp<size_t>(count / std::max<size_t>(min_per_group, 1), 1, kMaxGroups));
}

double kmeans_finalize(const KmeansAccumulator& accumulator, FloatPalette& palette) {
  const size_t n = std::min(palette.size(), accumulator.entries.size());
  for (size_t i = 0; i < n; ++i) {
    const std::array<double, 5>& e = accumulator.entries[i];
    palette.popularity[i] = float(e[4]);
    // An entry without weight has no mean to divide out, and one with zero alpha keeps its colour;
    // both still get their new popularity.
    if (e[4] > 0 && palette.colors[i].a != 0.0f) {
      palette.colors[i] = FloatPixel{float(e[0] / e[4]), float(e[1] / e[4]), float(e[2] / e[4]),
                                     float(e[3] / e[4])};
    }
  }
  return accumulator.error;
}

Result<double> kmeans_iteration(HistogramItems& hist, FloatPalette& palette, bool adjust_weights) {
  ItemArray& items = hist.items;
  // Later steps rely on at least one item, and so on at least one chunk and group.
  if (items.empty()) return 0.0;
  Result<NearestColorIndex> built = build_nearest_index(palette);
  if (!built) return built.error();
  const NearestColorIndex& index = built.value();

  // Rounds up: 600 items make 3 chunks, the last holding 88.
  const size_t chunks = (items.size() + kChunk - 1) / kChunk;
  const uint32_t groups = group_count(chunks, 4);
  std::vector<GroupSums> sums;
  if (!try_resize(sums, groups)) return QuantError::OutOfMemory;

  tbb::parallel_for(uint32_t(0), groups, [&](uint32_t g) {
    GroupSums& group = sums[g];
    if (!try_resize(group.accumulator.entries, palette.size())) {
      group.failed = true;
      return;
    }
    // Neighbouring groups share a boundary, so no chunk is skipped or repeated: 11 chunks in 2
    // groups split into 0–4 and 5–10.
    const size_t first = chunks * g / groups, last = chunks * (g + 1) / groups;
    for (size_t c = first; c < last; ++c) {
      const size_t begin = c * kChunk, end = std::min(items.size(), begin + kChunk);
      process_chunk(std::span(items).subspan(begin, end - begin), index, palette, adjust_weights,
                    group.accumulator);
    }
  });

  // Checked before the merge, so the palette is still unchanged on this error, though items may
  // already carry new indices and weights.
  for (const GroupSums& group : sums)
    if (group.failed) return QuantError::OutOfMemory;
  KmeansAccumulator& total = sums[0].accumulator;
  for (uint32_t g = 1; g < groups; ++g) total.add(sums[g].accumulator);

  // The error was measured against the palette as it stood before this update.
  const double error = kmeans_finalize(total, palette) / hist.total_perceptual_weight;
  if (Status replaced = replace_empty_colors(items, palette); !replaced) return replaced.error();
  return error;
}

}  // namespace mosslight
