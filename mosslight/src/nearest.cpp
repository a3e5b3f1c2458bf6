// Nearest palette entry: a vantage-point tree over the palette plus, per entry, a
// bound under which a guessed entry is provably the nearest.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <xmmintrin.h>
#include <emmintrin.h>
#endif

#include "internal.h"

namespace mosslight {

namespace {

constexpr int kNoExclusion = 256;

struct SearchBest {
  float distance;
  float difference;
  uint8_t index;
  int excluded;
};

int32_t vp_tree_build(std::vector<VpNode>& nodes, std::vector<VpLeaf>& leaves,
                      std::span<uint8_t> list, const FloatPalette& palette) {
  // The vantage entry: the most popular (by absolute value), the last of equals.
  size_t best = 0;
  for (size_t i = 1; i < list.size(); ++i)
    if (std::fabs(palette.popularity[list[i]]) >= std::fabs(palette.popularity[list[best]]))
      best = i;
  std::swap(list[0], list[best]);

  const int32_t id = int32_t(nodes.size());
  nodes.emplace_back();
  {
    VpNode& node = nodes.back();
    node.vantage_index = list[0];
    node.vantage = palette.colors[list[0]];
  }
  const FloatPixel vantage = palette.colors[list[0]];
  std::span<uint8_t> others = list.subspan(1);
  if (others.empty()) return id;

  // Others by ascending difference from the vantage; equal ones keep their order.
  std::vector<std::pair<float, uint8_t>> sorted;
  sorted.reserve(others.size());
  for (uint8_t index : others) sorted.emplace_back(color_diff(vantage, palette.colors[index]), index);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < sorted.size(); ++i) others[i] = sorted[i].second;

  if (list.size() <= 7) {
    VpLeaf leaf;
    for (size_t i = 0; i < others.size(); ++i) {
      const FloatPixel& c = palette.colors[others[i]];
      leaf.a[i] = c.a;
      leaf.r[i] = c.r;
      leaf.g[i] = c.g;
      leaf.b[i] = c.b;
      leaf.indices[i] = others[i];
    }
    leaves.push_back(leaf);
    VpNode& node = nodes[id];
    node.count = uint8_t(others.size());
    node.slots = int32_t(leaves.size() - 1);
    return id;
  }

  const size_t h = (list.size() - 1) / 2;
  const float radius_squared = sorted[h].first;
  const int32_t near = vp_tree_build(nodes, leaves, others.subspan(0, h), palette);
  const int32_t far = vp_tree_build(nodes, leaves, others.subspan(h), palette);
  VpNode& node = nodes[id];
  node.leaf = false;
  node.radius_squared = radius_squared;
  node.radius = std::sqrt(radius_squared);
  node.near = near;
  node.far = far;
  return id;
}

// The differences of a leaf's entries from the pixel, as color_diff(entry, pixel).
void leaf_differences(const VpLeaf& leaf, const FloatPixel& pixel, uint8_t count, float* out) {
#if defined(__SSE2__)
  const __m128 pa = _mm_set1_ps(pixel.a), pr = _mm_set1_ps(pixel.r);
  const __m128 pg = _mm_set1_ps(pixel.g), pb = _mm_set1_ps(pixel.b);
  for (int half = 0; half < (count > 4 ? 8 : 4); half += 4) {
    const __m128 alpha = _mm_sub_ps(_mm_load_ps(leaf.a + half), pa);
    const auto term = [&](const float* channel, __m128 p) {
      const __m128 d = _mm_sub_ps(_mm_load_ps(channel + half), p);
      const __m128 e = _mm_sub_ps(d, alpha);
      return _mm_max_ps(_mm_mul_ps(d, d), _mm_mul_ps(e, e));
    };
    const __m128 sum = _mm_add_ps(_mm_add_ps(term(leaf.r, pr), term(leaf.g, pg)), term(leaf.b, pb));
    _mm_storeu_ps(out + half, sum);
  }
#else
  for (uint8_t i = 0; i < count; ++i)
    out[i] = color_diff(FloatPixel{leaf.a[i], leaf.r[i], leaf.g[i], leaf.b[i]}, pixel);
#endif
}

// Depth first from the root: at an inner node the side of the pixel first, the other
// side afterwards unless the best so far rules it out. The other sides wait on a
// small stack, in the order a recursive search would reach them.
void vp_tree_search(const NearestColorIndex& index, const FloatPixel& pixel, SearchBest& result) {
  struct Pending {
    int32_t node;
    float d, radius;
    bool far_side;
  };
  Pending stack[64];
  int top = 0;
  SearchBest best = result;
  int32_t id = 0;
  while (true) {
    const VpNode& node = index.nodes[id];
    const float d2 = color_diff(node.vantage, pixel);
    if (!node.leaf) {
      const float d = std::sqrt(d2);
      if (d2 < best.difference && node.vantage_index != best.excluded)
        best = SearchBest{d, d2, node.vantage_index, best.excluded};
      if (d2 < node.radius_squared) {
        stack[top++] = Pending{node.far, d, node.radius, true};
        id = node.near;
      } else {
        stack[top++] = Pending{node.near, d, node.radius, false};
        id = node.far;
      }
      continue;
    }
    if (d2 < best.difference && node.vantage_index != best.excluded)
      best = SearchBest{std::sqrt(d2), d2, node.vantage_index, best.excluded};
    if (node.count != 0) {
      const VpLeaf& leaf = index.leaves[node.slots];
      alignas(16) float diffs[8];
      leaf_differences(leaf, pixel, node.count, diffs);
      for (uint8_t i = 0; i < node.count; ++i) {
        if (diffs[i] < best.difference && leaf.indices[i] != best.excluded)
          best = SearchBest{std::sqrt(diffs[i]), diffs[i], leaf.indices[i], best.excluded};
      }
    }
    id = -1;
    while (top > 0) {
      const Pending& p = stack[--top];
      const bool visit = p.far_side ? !(p.d < p.radius - best.distance)
                                    : !(p.d > p.radius + best.distance);
      if (visit) {
        id = p.node;
        break;
      }
    }
    if (id < 0) break;
  }
  result = best;
}

// Lists, for every entry, its nearest other entries (the order among equally
// distant ones does not matter: the lists only serve the proof below). The entry
// keeps the kCount + 1 nearest seen so far in ascending order; the last of them
// bounds every entry left out.
void list_neighbours(const std::vector<FloatPixel>& colors, size_t i, Neighbours& list) {
  constexpr int kKept = Neighbours::kCount + 1;
  float d[kKept];
  uint8_t x[kKept];
  int n = 0;
  bool unordered = false;  // met a NaN difference
  for (size_t j = 0; j < colors.size(); ++j) {
    if (j == i) continue;
    const float diff = color_diff(colors[i], colors[j]);
    if (!(diff >= 0.0f)) {
      unordered = true;
      continue;
    }
    if (n == kKept && !(diff < d[kKept - 1])) continue;
    int at = n == kKept ? kKept - 1 : n++;
    for (; at > 0 && d[at - 1] > diff; --at) {
      d[at] = d[at - 1];
      x[at] = x[at - 1];
    }
    d[at] = diff;
    x[at] = uint8_t(j);
  }
  const int listed = std::min(n, Neighbours::kCount);
  list.limit = unordered   ? 0.0f
               : n == kKept ? d[kKept - 1]
                            : std::numeric_limits<float>::infinity();
  list.count = uint8_t(listed);
  for (int k = 0; k < Neighbours::kCount; ++k) {
    // Unused slots repeat the entry itself: it is never nearer than itself.
    const bool used = k < listed;
    const FloatPixel& c = colors[used ? x[k] : i];
    list.a[k] = c.a;
    list.r[k] = c.r;
    list.g[k] = c.g;
    list.b[k] = c.b;
    list.differences[k] = used ? d[k] : std::numeric_limits<float>::infinity();
    list.indices[k] = used ? x[k] : uint8_t(i);
  }
}

// The lists are independent of each other; large palettes share the work out.
void build_neighbours(NearestColorIndex& index) {
  const size_t count = index.colors.size();
  index.neighbours.resize(count);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 32),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i)
                        list_neighbours(index.colors, i, index.neighbours[i]);
                    });
}

// True when no entry differs from `pixel` by less than g, the difference of the
// guessed entry; the tree search, which only accepts strictly smaller differences,
// would then answer the guess. Since the square root of color_diff is a norm of the
// colours' difference, an entry at distance above 2·√g from the guess is farther
// than √g from the pixel; with a margin of 0.1 % (far above the rounding of the
// float differences) only the listed entries within 4·g·1.001 of the guess need
// checking, with the same arithmetic as the tree search.
bool guess_is_nearest(const Neighbours& list, const FloatPixel& pixel, float g) {
  if (g == 0.0f) return true;
  if (!(g >= 1e-20f)) return false;  // tiny (underflowing squares) or NaN
  const float bound = g * 4.004f;
  if (!(bound < list.limit)) return false;
#if defined(__SSE2__)
  const __m128 pa = _mm_set1_ps(pixel.a), pr = _mm_set1_ps(pixel.r);
  const __m128 pg = _mm_set1_ps(pixel.g), pb = _mm_set1_ps(pixel.b);
  const __m128 limit = _mm_set1_ps(g);
  for (int k = 0; k < list.count && list.differences[k] < bound; k += 4) {
    const __m128 alpha = _mm_sub_ps(_mm_load_ps(list.a + k), pa);
    const auto term = [&](const float* channel, __m128 p) {
      const __m128 d = _mm_sub_ps(_mm_load_ps(channel + k), p);
      const __m128 e = _mm_sub_ps(d, alpha);
      return _mm_max_ps(_mm_mul_ps(d, d), _mm_mul_ps(e, e));
    };
    const __m128 diff =
        _mm_add_ps(_mm_add_ps(term(list.r, pr), term(list.g, pg)), term(list.b, pb));
    if (_mm_movemask_ps(_mm_cmplt_ps(diff, limit)) != 0) return false;
  }
#else
  for (int k = 0; k < list.count && list.differences[k] < bound; ++k)
    if (color_diff(FloatPixel{list.a[k], list.r[k], list.g[k], list.b[k]}, pixel) < g)
      return false;
#endif
  return true;
}

// The differences of the listed entries from the pixel (+inf for unused slots),
// with the arithmetic of the tree search.
void listed_differences(const Neighbours& list, const FloatPixel& pixel, float* out) {
#if defined(__SSE2__)
  const __m128 pa = _mm_set1_ps(pixel.a), pr = _mm_set1_ps(pixel.r);
  const __m128 pg = _mm_set1_ps(pixel.g), pb = _mm_set1_ps(pixel.b);
  for (int k = 0; k < list.count; k += 4) {
    const __m128 alpha = _mm_sub_ps(_mm_load_ps(list.a + k), pa);
    const auto term = [&](const float* channel, __m128 p) {
      const __m128 d = _mm_sub_ps(_mm_load_ps(channel + k), p);
      const __m128 e = _mm_sub_ps(d, alpha);
      return _mm_max_ps(_mm_mul_ps(d, d), _mm_mul_ps(e, e));
    };
    _mm_storeu_ps(out + k,
                  _mm_add_ps(_mm_add_ps(term(list.r, pr), term(list.g, pg)), term(list.b, pb)));
  }
#else
  for (int k = 0; k < list.count; ++k)
    out[k] = color_diff(FloatPixel{list.a[k], list.r[k], list.g[k], list.b[k]}, pixel);
#endif
  for (int k = list.count; k < Neighbours::kCount; ++k)
    out[k] = std::numeric_limits<float>::infinity();
}

// Finds the nearest entry without the tree when it is nearer than every other entry
// by a clear margin. The tree search then cannot miss it: a subtree is skipped only
// when the triangle inequality (up to the rounding of the float distances, some
// 1e-6 here) shows that everything in it is at least as far as the best so far,
// and every other entry is farther than this one by more than that. Entries missing
// from the guess's list are at least √limit − √g away from the pixel. Pixels far
// outside the colour range, whose rounding is larger, take the tree.
bool clear_winner(const Neighbours& list, uint8_t guess, const FloatPixel& pixel, float g,
                  Nearest& out) {
  constexpr float kRange = 2.0f;
  if (!(std::fabs(pixel.a) <= kRange && std::fabs(pixel.r) <= kRange &&
        std::fabs(pixel.g) <= kRange && std::fabs(pixel.b) <= kRange))
    return false;
  if (!(g > 0.0f) || !(list.limit > 0.0f)) return false;
  const float r = std::sqrt(g);
  const float unlisted =
      std::isinf(list.limit)
          ? std::numeric_limits<float>::infinity()
          : std::sqrt(list.limit) * (1.0f - 1e-6f) - r * (1.0f + 1e-6f) - 1e-6f;
  constexpr float kMargin = 5e-5f;
  if (!(unlisted > kMargin)) return false;  // the list cannot cover the pixel
  alignas(16) float diffs[Neighbours::kCount];
  listed_differences(list, pixel, diffs);
  float smallest = g, second = std::numeric_limits<float>::infinity();
  int at = -1;  // the guess
  for (int k = 0; k < list.count; ++k) {
    const float d = diffs[k];
    if (d < smallest) {
      second = smallest;
      smallest = d;
      at = k;
    } else if (d < second) {
      second = d;
    }
  }
  if (!(std::sqrt(smallest) + kMargin <= std::min(std::sqrt(second), unlisted))) return false;
  out = at < 0 ? Nearest{guess, g} : Nearest{list.indices[at], smallest};
  return true;
}

}  // namespace

Result<NearestColorIndex> build_nearest_index(const FloatPalette& palette) {
  const size_t count = palette.size();
  if (count == 0 || count > 256) return QuantError::Unsupported;
  NearestColorIndex index;
  try {
    index.nodes.reserve(count);
    index.leaves.reserve(count);
    index.colors = palette.colors;
    std::vector<uint8_t> list(count);
    std::iota(list.begin(), list.end(), uint8_t(0));
    vp_tree_build(index.nodes, index.leaves, list, palette);
    build_neighbours(index);
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  }
  constexpr float kMax = std::numeric_limits<float>::max();
  for (size_t i = 0; i < count; ++i) {
    SearchBest best{kMax, kMax, 0, int(i)};
    vp_tree_search(index, palette.colors[i], best);
    index.guess_limit[i] = best.difference * 0.25f;
  }
  return index;
}

Nearest nearest_search(const NearestColorIndex& index, const FloatPixel& pixel, uint8_t guess) {
  if (guess < index.colors.size()) {
    const float g = color_diff(pixel, index.colors[guess]);
    const Neighbours& list = index.neighbours[guess];
    if (index.guess_limit[guess] > g || guess_is_nearest(list, pixel, g))
      return Nearest{guess, g};
    if (Nearest found; clear_winner(list, guess, pixel, g, found)) return found;
  }
  return nearest_search_in_tree(index, pixel, guess);
}

Nearest nearest_search_in_tree(const NearestColorIndex& index, const FloatPixel& pixel,
                               uint8_t guess) {
  SearchBest best{std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::infinity(), 0, kNoExclusion};
  if (guess < index.colors.size()) {
    const float g = color_diff(pixel, index.colors[guess]);
    best = SearchBest{std::sqrt(g), g, guess, kNoExclusion};
  }
  vp_tree_search(index, pixel, best);
  return Nearest{best.index, best.difference};
}

}  // namespace mosslight
