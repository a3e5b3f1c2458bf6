// Nearest palette entry: a vantage-point tree over the palette plus, per entry, a
// bound under which a guessed entry is provably the nearest.
#include <limits>
#include <numeric>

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

int32_t vp_tree_build(std::vector<VpNode>& nodes, std::span<uint8_t> list,
                      const FloatPalette& palette) {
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
    VpNode& node = nodes[id];
    node.count = uint8_t(others.size());
    for (size_t i = 0; i < others.size(); ++i) {
      node.indices[i] = others[i];
      node.colors[i] = palette.colors[others[i]];
    }
    return id;
  }

  const size_t h = (list.size() - 1) / 2;
  const float radius_squared = sorted[h].first;
  const int32_t near = vp_tree_build(nodes, others.subspan(0, h), palette);
  const int32_t far = vp_tree_build(nodes, others.subspan(h), palette);
  VpNode& node = nodes[id];
  node.leaf = false;
  node.radius_squared = radius_squared;
  node.radius = std::sqrt(radius_squared);
  node.near = near;
  node.far = far;
  return id;
}

void vp_tree_search(const std::vector<VpNode>& nodes, int32_t id, const FloatPixel& pixel,
                    SearchBest& best) {
  const VpNode& node = nodes[id];
  const float d2 = color_diff(node.vantage, pixel);
  const float d = std::sqrt(d2);
  if (d2 < best.difference && node.vantage_index != best.excluded)
    best = SearchBest{d, d2, node.vantage_index, best.excluded};
  if (node.leaf) {
    for (uint8_t i = 0; i < node.count; ++i) {
      const float diff = color_diff(node.colors[i], pixel);
      if (diff < best.difference && node.indices[i] != best.excluded)
        best = SearchBest{std::sqrt(diff), diff, node.indices[i], best.excluded};
    }
    return;
  }
  if (d2 < node.radius_squared) {
    vp_tree_search(nodes, node.near, pixel, best);
    if (!(d < node.radius - best.distance)) vp_tree_search(nodes, node.far, pixel, best);
  } else {
    vp_tree_search(nodes, node.far, pixel, best);
    if (!(d > node.radius + best.distance)) vp_tree_search(nodes, node.near, pixel, best);
  }
}

}  // namespace

Result<NearestColorIndex> build_nearest_index(const FloatPalette& palette) {
  const size_t count = palette.size();
  if (count == 0 || count > 256) return QuantError::Unsupported;
  NearestColorIndex index;
  try {
    index.nodes.reserve(count);
    index.colors = palette.colors;
    std::vector<uint8_t> list(count);
    std::iota(list.begin(), list.end(), uint8_t(0));
    vp_tree_build(index.nodes, list, palette);
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  }
  constexpr float kMax = std::numeric_limits<float>::max();
  for (size_t i = 0; i < count; ++i) {
    SearchBest best{kMax, kMax, 0, int(i)};
    vp_tree_search(index.nodes, 0, palette.colors[i], best);
    index.guess_limit[i] = best.difference * 0.25f;
  }
  return index;
}

Nearest nearest_search(const NearestColorIndex& index, const FloatPixel& pixel, uint8_t guess) {
  SearchBest best{std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::infinity(), 0, kNoExclusion};
  if (guess < index.colors.size()) {
    const float g = color_diff(pixel, index.colors[guess]);
    if (index.guess_limit[guess] > g) return Nearest{guess, g};
    best = SearchBest{std::sqrt(g), g, guess, kNoExclusion};
  }
  vp_tree_search(index.nodes, 0, pixel, best);
  return Nearest{best.index, best.difference};
}

}  // namespace mosslight
