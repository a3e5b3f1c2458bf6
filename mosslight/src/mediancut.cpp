// First palette by median cut: split the box that matters most until there are
// enough boxes or the boxes fit the target error.
#include <limits>
#include <optional>

#include "internal.h"

namespace mosslight {

namespace {

struct ColorBox {
  uint32_t begin = 0, end = 0;  // item range
  FloatPixel average;
  std::array<float, 4> variance{};  // a, r, g, b
  double weight_sum = 0;
  float max_error = 0;
  std::optional<double> total_error;
  uint32_t size() const { return end - begin; }
};

// average, variance and max_error from the box's items; with `sum_weights` also
// weight_sum (summed in 64-bit floats in the same pass).
void analyse(ColorBox& box, const std::vector<HistogramItem>& items, bool sum_weights = false) {
  float sa = 0, sr = 0, sg = 0, sb = 0, sw = 0;
  double weight_sum = 0;
  for (uint32_t i = box.begin; i < box.end; ++i) {
    const HistogramItem& item = items[i];
    const float w = item.adjusted_weight;
    sa += item.color.a * w;
    sr += item.color.r * w;
    sg += item.color.g * w;
    sb += item.color.b * w;
    sw += w;
    weight_sum += double(w);
  }
  if (sum_weights) box.weight_sum = weight_sum;
  if (sw != 0) {
    sa /= sw;
    sr /= sw;
    sg /= sw;
    sb /= sw;
  }
  box.average = FloatPixel{sa, sr, sg, sb};
  std::array<float, 4> var{};
  float max_error = 0;
  for (uint32_t i = box.begin; i < box.end; ++i) {
    const HistogramItem& item = items[i];
    const float w = item.adjusted_weight;
    const float da = box.average.a - item.color.a, dr = box.average.r - item.color.r;
    const float dg = box.average.g - item.color.g, db = box.average.b - item.color.b;
    var[0] += w * (da * da);
    var[1] += w * (dr * dr);
    var[2] += w * (dg * dg);
    var[3] += w * (db * db);
    max_error = std::max(max_error, color_diff(box.average, item.color));
  }
  box.variance = var;
  box.max_error = max_error;
  box.total_error.reset();
}

ColorBox make_box(const std::vector<HistogramItem>& items, uint32_t begin, uint32_t end) {
  ColorBox box;
  box.begin = begin;
  box.end = end;
  analyse(box, items, true);
  return box;
}

double total_error(const ColorBox& box, const std::vector<HistogramItem>& items) {
  double sum = 0;
  for (uint32_t i = box.begin; i < box.end; ++i)
    sum += double(color_diff(box.average, items[i].color)) * double(items[i].perceptual_weight);
  return sum;
}

float channel(const FloatPixel& p, int c) {
  switch (c) {
    case 0: return p.a;
    case 1: return p.r;
    case 2: return p.g;
    default: return p.b;
  }
}

void set_sort_values(const ColorBox& box, std::vector<HistogramItem>& items) {
  std::array<int, 4> order{0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return box.variance[x] > box.variance[y]; });
  for (uint32_t i = box.begin; i < box.end; ++i) {
    const FloatPixel& c = items[i].color;
    const float c0 = channel(c, order[0]), c1 = channel(c, order[1]);
    const float c2 = channel(c, order[2]), c3 = channel(c, order[3]);
    const uint32_t high = clamp_to_u16_range(c0 * 65535.0f);
    const uint32_t low = clamp_to_u16_range((c1 * 0.5f + c2 + c3 * 0.25f) * 65535.0f);
    items[i].tmp = high << 16 | low;
  }
}

// Pivot of a run for the descending partition.
uint32_t pivot_of(const HistogramItem* run, size_t length) {
  if (length < 32) return run[length / 2].tmp;
  uint32_t a = run[8].tmp, b = run[length / 2].tmp, c = run[length - 1].tmp;
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Orders the run by descending sort value only as far as needed to find the first
// item at which the running sum of colour weights reaches `target`; answers the
// number of items before it (the whole run when it is never reached).
size_t find_split_index(HistogramItem* run, size_t length, double target) {
  size_t base = 0;
  double before = 0;
  while (length > 0) {
    const uint32_t pivot = pivot_of(run + base, length);
    HistogramItem* first = run + base;
    HistogramItem* last = first + length;
    HistogramItem* greater_end =
        std::partition(first, last, [&](const HistogramItem& it) { return it.tmp > pivot; });
    HistogramItem* equal_end = std::partition(
        greater_end, last, [&](const HistogramItem& it) { return it.tmp == pivot; });
    double greater_weight = 0;
    for (HistogramItem* it = first; it != greater_end; ++it) greater_weight += double(it->color_weight);
    if (greater_end != first && before + greater_weight >= target) {
      length = size_t(greater_end - first);  // answer lies among the larger values
      continue;
    }
    before += greater_weight;
    for (HistogramItem* it = greater_end; it != equal_end; ++it) {
      before += double(it->color_weight);
      if (before >= target) return size_t(it - run);
    }
    base = size_t(equal_end - run);
    length = size_t(last - equal_end);
  }
  return base;
}

// Splits `box` (already taken out of the array) into two boxes appended to `boxes`.
void split_box(const ColorBox& box, std::vector<HistogramItem>& items, std::vector<ColorBox>& boxes) {
  set_sort_values(box, items);
  const uint32_t n = box.size();
  HistogramItem* run = items.data() + box.begin;
  std::nth_element(run, run + n / 2, run + n,
                   [](const HistogramItem& x, const HistogramItem& y) { return x.tmp < y.tmp; });
  const FloatPixel median = run[n / 2].color;

  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    HistogramItem& item = run[i];
    item.color_weight =
        std::sqrt((item.adjusted_weight + 2.0f) * std::sqrt(color_diff(median, item.color)));
    sum += double(item.color_weight);
  }
  size_t k = find_split_index(run, n, sum * 0.5);
  k = std::clamp<size_t>(k, 1, n - 1);

  ColorBox first = make_box(items, box.begin, box.begin + uint32_t(k));
  ColorBox second;
  second.begin = box.begin + uint32_t(k);
  second.end = box.end;
  second.weight_sum = box.weight_sum - first.weight_sum;
  analyse(second, items);
  boxes.push_back(first);
  boxes.push_back(second);
}

// True when the boxes' total error already fits the target (computing errors lazily).
bool fits_target(std::vector<ColorBox>& boxes, const std::vector<HistogramItem>& items,
                 double limit) {
  double known = 0;
  for (const ColorBox& box : boxes)
    if (box.total_error) known += *box.total_error;
  if (known > limit) return false;
  for (ColorBox& box : boxes) {
    if (box.total_error) continue;
    box.total_error = total_error(box, items);
    known += *box.total_error;
    if (known > limit) return false;
  }
  return true;
}

}  // namespace

Result<FloatPalette> median_cut(HistogramItems& hist, uint16_t max_colors, double target,
                                double per_color_limit) {
  std::vector<HistogramItem>& items = hist.items;
  std::vector<ColorBox> boxes;
  try {
    boxes.reserve(std::max<size_t>(max_colors, 4) + 1);
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  }

  uint32_t non_empty = 0;
  for (const auto& [begin, end] : hist.clusters) non_empty += end > begin;
  if (non_empty <= max_colors / 3u) {
    for (const auto& [begin, end] : hist.clusters)
      if (end > begin) boxes.push_back(make_box(items, begin, end));
  } else {
    boxes.push_back(make_box(items, 0, uint32_t(items.size())));
  }

  const double bound = std::max(per_color_limit, quality_to_mse(20));
  const double target_total = target * hist.total_perceptual_weight;
  while (boxes.size() < max_colors) {
    const double t = std::fma(double(boxes.size()) / double(max_colors) * 16.0, bound, bound);
    std::optional<size_t> chosen;
    double best_score = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const ColorBox& box = boxes[i];
      if (box.size() < 2) continue;
      double score = (double(box.variance[0]) + double(box.variance[1]) + double(box.variance[2]) +
                      double(box.variance[3])) *
                     box.weight_sum;
      if (double(box.max_error) > t) score *= double(box.max_error) / t;
      if (!chosen || score >= best_score) {
        chosen = i;
        best_score = score;
      }
    }
    if (!chosen) break;
    const ColorBox box = boxes[*chosen];
    boxes[*chosen] = boxes.back();
    boxes.pop_back();
    split_box(box, items, boxes);
    if (fits_target(boxes, items, target_total)) break;
  }

  FloatPalette palette;
  try {
    palette.colors.reserve(boxes.size());
    palette.popularity.reserve(boxes.size());
  } catch (const std::bad_alloc&) {
    return QuantError::OutOfMemory;
  }
  for (size_t index = 0; index < boxes.size(); ++index) {
    const ColorBox& box = boxes[index];
    double popularity = 0;
    FloatPixel color = box.average;
    float nearest = std::numeric_limits<float>::infinity();
    for (uint32_t i = box.begin; i < box.end; ++i) {
      HistogramItem& item = items[i];
      item.tmp = uint32_t(index);
      popularity += double(item.perceptual_weight);
      if (box.size() >= 3) {
        const float diff = color_diff(box.average, item.color);
        if (diff < nearest) {
          nearest = diff;
          color = item.color;
        }
      }
    }
    palette.push_back(color, float(popularity));
  }
  return palette;
}

}  // namespace mosslight
