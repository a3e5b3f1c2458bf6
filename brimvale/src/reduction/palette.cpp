// Palette reduction and the luma, ezeng and battiato palette orderings.
#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

#include "png/scan_lines.h"
#include "reduction/reduction.h"

namespace brimvale {
namespace {

bool indexed_8(const PngRaster& r) {
  return r.color_type.kind == PngColorType::Kind::Indexed && r.bit_depth == BitDepth::Eight;
}

RasterRef with_palette(const PngRaster& like, std::vector<RGBA8> palette, std::vector<uint8_t> data) {
  auto r = raster_shaped_like(like, PngColorType::indexed(std::move(palette)), like.bit_depth);
  r->data = std::move(data);
  return r;
}

bool is_identity(const std::vector<uint8_t>& order) {
  for (size_t k = 0; k < order.size(); ++k)
    if (order[k] != k) return false;
  return true;
}

// Packs all four channels without loss, so two keys are equal exactly when colour and alpha are.
uint32_t pack(RGBA8 c) { return uint32_t(c.r) << 24 | uint32_t(c.g) << 16 | uint32_t(c.b) << 8 | c.a; }

}  // namespace

// Drops unused entries and merges duplicates, keeping the rest in their old order. With 0, 2 and 5
// in use they become 0, 1 and 2; if 2 repeats the colour of 0, both map to 0 and 5 maps to 1.
RasterRef compact_palette(const PngRaster& raster, bool alpha_cleanup) {
  if (!indexed_8(raster)) return nullptr;
  const auto& palette = raster.color_type.palette;
  std::array<bool, 256> used{};
  for (uint8_t i : raster.data) used[i] = true;

  std::array<uint8_t, 256> remap{};
  std::vector<RGBA8> colours;
  std::vector<uint32_t> keys;  // at most 256 colours: a linear search is cheap enough
  bool changed = false;
  for (int old = 0; old < 256; ++old) {
    if (!used[old]) continue;
    RGBA8 c = static_cast<size_t>(old) < palette.size() ? palette[old] : RGBA8{0, 0, 0, 255};
    // Done before the duplicate search, so all fully transparent entries merge into one.
    if (alpha_cleanup && c.a == 0) c = RGBA8{0, 0, 0, 0};
    uint32_t key = pack(c);
    auto it = std::find(keys.begin(), keys.end(), key);
    size_t index = static_cast<size_t>(it - keys.begin());
    if (it == keys.end()) {
      keys.push_back(key);
      colours.push_back(c);
    }
    remap[old] = static_cast<uint8_t>(index);
    changed = changed || index != static_cast<size_t>(old);
  }
  // When only entries at the end go, no index changes but the palette still shrinks, so both
  // conditions are needed.
  if (!changed && colours.size() == palette.size()) return nullptr;
  std::vector<uint8_t> data = raster.data;
  if (changed)
    for (uint8_t& i : data) i = remap[i];
  return with_palette(raster, std::move(colours), std::move(data));
}

RasterRef sort_palette_by_luma(const PngRaster& raster) {
  if (!indexed_8(raster)) return nullptr;
  const auto& palette = raster.color_type.palette;
  const size_t n = palette.size();
  if (n < 2) return nullptr;

  // The colour that most often begins or ends a line goes first when it is the
  // unique most frequent one.
  std::array<uint32_t, 256> edge{};
  ScanLineWalker w = scan_line_walker(raster);
  while (auto line = next_scan_line(w)) {
    // A single pixel is both ends of its line and would be counted twice.
    if (line->pixels < 2) continue;
    ++edge[raster.data[line->offset]];
    ++edge[raster.data[line->offset + line->length - 1]];
  }
  size_t top = 0;
  const size_t last = std::min<size_t>(n - 1, 255);
  for (size_t i = 0; i <= last; ++i)
    if (edge[i] >= edge[top]) top = i;
  // Ties leave the palette unpinned. When no line was counted, all 256 counts are zero and tie as
  // well.
  const bool pinned = std::count(edge.begin(), edge.end(), edge[top]) == 1;

  auto key = [&](size_t i) {
    const RGBA8& e = palette[i];
    // Sorts by alpha first, then from light to dark. A step of 2 in alpha adds 2 << 18 = 524288,
    // more than the largest luma of 1000 * 255 = 255000, so luma decides only within such a pair.
    // The lowest alpha bit adds just 1.
    return int32_t((e.a & 0xFE) << 18) + int32_t(e.a & 1) - 299 * int32_t(e.r) - 587 * int32_t(e.g) -
           114 * int32_t(e.b);
  };
  std::vector<uint8_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (!(pinned && i == top)) order.push_back(static_cast<uint8_t>(i));
  std::stable_sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return key(a) < key(b); });
  if (pinned) order.insert(order.begin(), static_cast<uint8_t>(top));
  return apply_palette_remap(raster, order);
}

Adjacency adjacency_matrix(const PngRaster& raster) {
  Adjacency m;
  m.n = raster.color_type.palette.size();
  m.counts.assign(m.n * m.n, 0);
  const size_t n = m.n;
  const uint8_t* data = raster.data.data();
  std::optional<ScanLine> prev;
  ScanLineWalker w = scan_line_walker(raster);
  while (auto line = next_scan_line(w)) {
    const uint8_t* cur = data + line->offset;
    // Lines of different Adam7 passes can differ in width, so the line above is read only up to
    // its own pixel count.
    const uint8_t* above = prev ? data + prev->offset : nullptr;
    const size_t above_pixels = prev ? prev->pixels : 0;
    for (size_t x = 0; x < line->pixels; ++x) {
      size_t c = cur[x];
      // An index outside the palette has no row in the matrix and would write past its end.
      if (c >= n) continue;
      if (x > 0 && cur[x - 1] < n) ++m.counts[cur[x - 1] * n + c];
      if (x < above_pixels && above[x] < n) ++m.counts[above[x] * n + c];
    }
    prev = line;
  }
  for (size_t i = 0; i < n; ++i) {
    // Folds both directions together: 3 one way and 2 the other become 5 in both cells, and the
    // diagonal doubles to match. Each adjacent pair then adds one to a row for each of its pixels,
    // so a row sums to about four times the pixels of its colour.
    m.counts[i * n + i] *= 2;
    for (size_t j = 0; j < i; ++j) {
      uint32_t sum = m.counts[i * n + j] + m.counts[j * n + i];
      m.counts[i * n + j] = m.counts[j * n + i] = sum;
    }
  }
  return m;
}

std::vector<uint64_t> sorted_edges(const Adjacency& m) {
  std::vector<uint64_t> edges;
  // The lower triangle is enough because the matrix is symmetric. Indices must stay below 256 to
  // fit their 8-bit fields.
  for (size_t i = 0; i < m.n; ++i)
    for (size_t j = 0; j < i; ++j)
      if (uint32_t c = m.at(i, j)) edges.push_back(uint64_t(c) << 32 | uint64_t(i) << 8 | j);
  std::stable_sort(edges.begin(), edges.end(), [](uint64_t a, uint64_t b) { return (a >> 32) > (b >> 32); });
  return edges;
}

std::vector<uint8_t> rotate_to_heaviest_color(std::vector<uint8_t> order, const Adjacency& m, uint64_t threshold) {
  uint32_t best_sum = 0;
  size_t heaviest = 0;
  for (size_t i = 0; i < m.n; ++i) {
    uint32_t sum = 0;
    for (size_t j = 0; j < m.n; ++j) sum += m.at(i, j);
    if (sum > best_sum) {
      best_sum = sum;
      heaviest = i;
    }
  }
  // A quarter of the row sum approximates the pixel count of the colour, since an inner pixel has
  // four neighbours. Threshold 0 always rotates.
  if (best_sum / 4 < threshold) return order;
  auto it = std::find(order.begin(), order.end(), static_cast<uint8_t>(heaviest));
  if (it == order.end()) return order;
  size_t p = static_cast<size_t>(it - order.begin());
  // Puts the heaviest colour first and keeps the longer side of the chain right behind it. With 4
  // heaviest, {3,1,4,2} is reversed to {2,4,1,3} and rotated to {4,1,3,2}. Only one link of the
  // chain is cut.
  if (p < order.size() / 2) {
    std::rotate(order.begin(), it, order.end());
  } else {
    std::reverse(order.begin(), order.end());
    auto r = std::find(order.begin(), order.end(), static_cast<uint8_t>(heaviest));
    std::rotate(order.begin(), r, order.end());
  }
  return order;
}

std::vector<uint8_t> order_palette_ezeng(const PngRaster& raster, const Adjacency& m,
                                         const std::vector<uint64_t>& edges, bool deep_search) {
  const size_t n = m.n;
  auto count = [&](size_t a, size_t b) -> int64_t { return m.at(a, b); };
  // Needs at least one edge. The heaviest pair starts the chain.
  const size_t first_i = (edges.front() >> 8) & 0xFF, first_j = edges.front() & 0xFF;
  std::vector<uint8_t> chain{static_cast<uint8_t>(first_j), static_cast<uint8_t>(first_i)};

  struct Candidate {
    uint8_t colour;
    // Sum of the counts between this colour and all chain members, updated after each insertion.
    // The highest score is placed next.
    uint32_t score;
  };
  std::vector<Candidate> candidates;
  for (size_t c = 0; c < n; ++c)
    if (c != first_i && c != first_j)
      candidates.push_back({static_cast<uint8_t>(c), uint32_t(m.at(c, first_j) + m.at(c, first_i))});

  std::vector<int64_t> left_sum, right_sum;
  while (!candidates.empty()) {
    size_t pick = 0;
    for (size_t k = 1; k < candidates.size(); ++k)
      if (candidates[k].score > candidates[pick].score) pick = k;
    const uint8_t c = candidates[pick].colour;

    // Cost of inserting at p: weighted distances from c to the members, plus the
    // weights of the member pairs that p pulls one step apart.
    const size_t len = chain.size();
    left_sum.assign(len, 0);
    right_sum.assign(len, 0);
    for (size_t q = 0; q < len; ++q)
      for (size_t r = 0; r < len; ++r) {
        if (r < q) left_sum[q] += count(chain[r], chain[q]);
        if (r > q) right_sum[q] += count(chain[q], chain[r]);
      }
    int64_t straddle = 0;
    int64_t best_cost = INT64_MAX;
    size_t best_p = 0;
    for (size_t p = 0; p <= len; ++p) {
      // Moving p past a member adds its pairs to the right and removes those to the left. For
      // members A, B, C with AB = 5, BC = 2 and AC = 1, the values at p = 0 to 3 are 0, 6, 3 and
      // 0.
      if (p > 0) straddle += right_sum[p - 1] - left_sum[p - 1];
      int64_t cost = straddle;
      for (size_t q = 0; q < len; ++q) {
        // Distances as they will be after the insertion: members from p onward move one place
        // right, so the nearest on either side is at distance 1.
        int64_t d = q < p ? int64_t(p - q) : int64_t(q + 1 - p);
        cost += count(c, chain[q]) * d;
      }
      if (cost < best_cost) {
        best_cost = cost;
        best_p = p;
      }
    }
    chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(best_p), c);

    candidates[pick] = candidates.back();
    candidates.pop_back();
    for (Candidate& cand : candidates) cand.score += m.at(cand.colour, c);
  }

  // Refinement: swap members while that lowers the total weighted distance.
  const size_t window = deep_search ? 51 : 2;
  const size_t len = chain.size();
  while (true) {
    size_t swaps = 0;
    for (size_t i = 0; i + 1 < len; ++i) {
      for (size_t j = i + 1; j < std::min(i + window, len); ++j) {
        const uint8_t a = chain[i], b = chain[j];
        int64_t delta = 0;
        const int64_t span = int64_t(j - i);
        for (size_t k = 0; k < len; ++k) {
          if (k == i || k == j) continue;
          // The change in cost if a and b trade places. Their own distance stays the same, so that
          // pair is left out. For k between them, a goes from k - i to j - k away and b the
          // opposite, hence i + j - 2k.
          int64_t diff = count(a, chain[k]) - count(b, chain[k]);
          if (k < i)
            delta += span * diff;
          else if (k < j)
            delta += (int64_t(i + j) - 2 * int64_t(k)) * diff;
          else
            delta -= span * diff;
        }
        if (delta < 0) {
          std::swap(chain[i], chain[j]);
          ++swaps;
        }
      }
    }
    // Each swap strictly lowers an integer total, so the rounds end. A round with a single swap
    // also stops the search.
    if (swaps <= 1) break;
  }

  return rotate_to_heaviest_color(std::move(chain), m, raster.data.size() * 3 / 20);
}

std::vector<uint8_t> order_palette_battiato(size_t n, const Adjacency& m, const std::vector<uint64_t>& edges) {
  // 0 is a colour not yet placed, 1 an end of a chain and 2 an inner member. An inner member has
  // both neighbours and takes no further edge. chain_of has meaning only for placed colours.
  std::vector<uint8_t> state(n, 0);
  std::vector<size_t> chain_of(n, 0);
  std::vector<std::vector<uint8_t>> chains;

  for (uint64_t edge : edges) {
    const uint8_t a = edge & 0xFF, b = (edge >> 8) & 0xFF;
    if (state[a] == 2 || state[b] == 2) continue;
    if (state[a] == 1 && state[b] == 1) {
      // Joining the two ends of one chain would close it into a loop.
      if (chain_of[a] == chain_of[b]) continue;
      // The chain with the lower number survives, which lets chain 0 grow to hold every colour.
      // The other stays in the list as an empty vector so that the numbers in chain_of remain
      // valid.
      const bool a_in_k = chain_of[a] < chain_of[b];
      const uint8_t k_end = a_in_k ? a : b, o_end = a_in_k ? b : a;
      const size_t kn = chain_of[k_end], on = chain_of[o_end];
      std::vector<uint8_t> other = std::move(chains[on]);
      chains[on].clear();
      for (uint8_t c : other) chain_of[c] = kn;
      std::vector<uint8_t>& keep = chains[kn];
      const bool o_front = other.front() == o_end;
      // The two end colours must meet at the seam, so the other chain is reversed when it faces
      // the wrong way. Joining {1,2} and {3,4} by the edge 2-4 gives {1,2,4,3}.
      if (keep.front() == k_end) {
        if (o_front) std::reverse(other.begin(), other.end());
        other.insert(other.end(), keep.begin(), keep.end());
        keep = std::move(other);
      } else {
        if (!o_front) std::reverse(other.begin(), other.end());
        keep.insert(keep.end(), other.begin(), other.end());
      }
      state[a] = state[b] = 2;
    } else if (state[a] == 1 || state[b] == 1) {
      const uint8_t member = state[a] == 1 ? a : b, free = state[a] == 1 ? b : a;
      std::vector<uint8_t>& chain = chains[chain_of[member]];
      if (chain.front() == member)
        chain.insert(chain.begin(), free);
      else
        chain.push_back(free);
      state[free] = 1;
      chain_of[free] = chain_of[member];
      state[member] = 2;
    } else {
      chains.push_back({a, b});
      state[a] = state[b] = 1;
      chain_of[a] = chain_of[b] = chains.size() - 1;
    }
    if (!chains.empty() && chains[0].size() == n) break;
  }

  std::vector<uint8_t> order;
  order.reserve(n);
  for (const auto& chain : chains) order.insert(order.end(), chain.begin(), chain.end());
  // Colours without an edge, or whose edges all met an inner member, were never placed. They
  // follow in index order so that the result names each colour once.
  for (size_t c = 0; c < n; ++c)
    if (state[c] == 0) order.push_back(static_cast<uint8_t>(c));
  return rotate_to_heaviest_color(std::move(order), m, 0);
}

// order[k] is the old index that moves to place k, and table is its inverse: {2,0,1} sends old 2
// to 0, 0 to 1 and 1 to 2. The order must be a permutation of the palette indices. A wrong length
// or an unchanged order gives nullptr.
RasterRef apply_palette_remap(const PngRaster& raster, const std::vector<uint8_t>& order) {
  if (!indexed_8(raster)) return nullptr;
  const auto& palette = raster.color_type.palette;
  if (order.size() != palette.size() || is_identity(order)) return nullptr;
  std::vector<RGBA8> reordered(order.size());
  std::array<uint8_t, 256> table;
  // Starting from the identity leaves pixel indices beyond the palette as they are.
  std::iota(table.begin(), table.end(), uint8_t{0});
  for (size_t k = 0; k < order.size(); ++k) {
    reordered[k] = palette[order[k]];
    table[order[k]] = static_cast<uint8_t>(k);
  }
  std::vector<uint8_t> data(raster.data.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = table[raster.data[i]];
  return with_palette(raster, std::move(reordered), std::move(data));
}

// Looks only at the first `length` entries of the list, or at all of them when it is shorter. A
// length of 0 finds nothing.
bool color_type_tried(const PngColorType& type, const std::vector<PngColorType>& tried, size_t length) {
  for (size_t i = 0; i < std::min(length, tried.size()); ++i)
    if (tried[i] == type) return true;
  return false;
}

}  // namespace brimvale
