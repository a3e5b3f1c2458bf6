// First palette by median cut: split the box that matters most until there are
// enough boxes or the boxes fit the target error.
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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
// weight_sum (summed in 64-bit floats in the same pass). The four channels of an item
// are handled side by side; each channel's sum still adds the items in order.
void analyse(ColorBox& box, const ItemArray& items, bool sum_weights = false) {
#if defined(__SSE2__)
  __m128 sums = _mm_setzero_ps();
  float sw = 0;
  double weight_sum = 0;
  for (uint32_t i = box.begin; i < box.end; ++i) {
    const HistogramItem& item = items[i];
    const float w = item.adjusted_weight;
    sums = _mm_add_ps(sums, _mm_mul_ps(_mm_loadu_ps(&item.color.a), _mm_set1_ps(w)));
    sw += w;
    weight_sum += double(w);
  }
  if (sum_weights) box.weight_sum = weight_sum;
  if (sw != 0) sums = _mm_div_ps(sums, _mm_set1_ps(sw));
  alignas(16) float average[4];
  _mm_store_ps(average, sums);
  box.average = FloatPixel{average[0], average[1], average[2], average[3]};
  // The variance adds the items in order, channel by channel; the largest difference
  // from the average is taken four items at a time (a maximum does not depend on
  // the order).
  __m128 var = _mm_setzero_ps();
  __m128 max_diff = _mm_setzero_ps();
  const __m128 ma = _mm_set1_ps(average[0]), mr = _mm_set1_ps(average[1]);
  const __m128 mg = _mm_set1_ps(average[2]), mb = _mm_set1_ps(average[3]);
  uint32_t i = box.begin;
  for (; i + 4 <= box.end; i += 4) {
    const HistogramItem* it = items.data() + i;
    __m128 c[4] = {_mm_loadu_ps(&it[0].color.a), _mm_loadu_ps(&it[1].color.a),
                   _mm_loadu_ps(&it[2].color.a), _mm_loadu_ps(&it[3].color.a)};
    for (int k = 0; k < 4; ++k) {
      const __m128 d = _mm_sub_ps(sums, c[k]);  // average - colour
      var = _mm_add_ps(var, _mm_mul_ps(_mm_set1_ps(it[k].adjusted_weight), _mm_mul_ps(d, d)));
    }
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);  // a, r, g, b of the four items
    const __m128 alpha = _mm_sub_ps(ma, c[0]);
    const auto term = [&](__m128 m, __m128 ch) {
      const __m128 d = _mm_sub_ps(m, ch);
      const __m128 e = _mm_sub_ps(d, alpha);
      return _mm_max_ps(_mm_mul_ps(d, d), _mm_mul_ps(e, e));
    };
    const __m128 diff = _mm_add_ps(_mm_add_ps(term(mr, c[1]), term(mg, c[2])), term(mb, c[3]));
    max_diff = _mm_max_ps(max_diff, diff);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, max_diff);
  float max_error = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < box.end; ++i) {
    const HistogramItem& item = items[i];
    const __m128 d = _mm_sub_ps(sums, _mm_loadu_ps(&item.color.a));
    var = _mm_add_ps(var, _mm_mul_ps(_mm_set1_ps(item.adjusted_weight), _mm_mul_ps(d, d)));
    max_error = std::max(max_error, color_diff(box.average, item.color));
  }
  alignas(16) float variance[4];
  _mm_store_ps(variance, var);
  box.variance = {variance[0], variance[1], variance[2], variance[3]};
  box.max_error = max_error;
  box.total_error.reset();
#else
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
#endif
}

ColorBox make_box(const ItemArray& items, uint32_t begin, uint32_t end) {
  ColorBox box;
  box.begin = begin;
  box.end = end;
  analyse(box, items, true);
  return box;
}

double total_error(const ColorBox& box, const ItemArray& items) {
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

void set_sort_values(const ColorBox& box, ItemArray& items) {
  std::array<int, 4> order{0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return box.variance[x] > box.variance[y]; });
  uint32_t i = box.begin;
#if defined(__SSE2__)
  // Four items at a time, with the same operations and clamping as below.
  const __m128 scale = _mm_set1_ps(65535.0f), half = _mm_set1_ps(0.5f);
  const __m128 quarter = _mm_set1_ps(0.25f), zero = _mm_setzero_ps();
  const auto to_u16 = [&](__m128 v) {
    // max(v, 0) turns NaN into 0, as the scalar clamp does.
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, zero), scale));
  };
  for (; i + 4 <= box.end; i += 4) {
    HistogramItem* it = items.data() + i;
    __m128 ch[4] = {_mm_loadu_ps(&it[0].color.a), _mm_loadu_ps(&it[1].color.a),
                    _mm_loadu_ps(&it[2].color.a), _mm_loadu_ps(&it[3].color.a)};
    _MM_TRANSPOSE4_PS(ch[0], ch[1], ch[2], ch[3]);  // a, r, g, b of the four items
    const __m128i high = to_u16(_mm_mul_ps(ch[order[0]], scale));
    const __m128 mix = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ch[order[1]], half), ch[order[2]]),
                                  _mm_mul_ps(ch[order[3]], quarter));
    const __m128i low = to_u16(_mm_mul_ps(mix, scale));
    alignas(16) uint32_t out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_slli_epi32(high, 16), low));
    for (int k = 0; k < 4; ++k) it[k].tmp = out[k];
  }
#endif
  for (; i < box.end; ++i) {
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

// Orders run[base, base + length) by descending sort value only as far as needed to
// find the first item at which the running sum of colour weights, starting from
// `before` (the weight of run[0, base), all of larger or equal value), reaches
// `target`; answers the number of items before it (the whole run when it is never
// reached).
size_t find_split_index(HistogramItem* run, size_t base, size_t length, double before,
                        double target) {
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

// color_weight = sqrt((adjusted_weight + 2) × sqrt(color_diff(median, colour))) for
// every item; four items at a time where the processor allows (same operations, so
// the same results). Answers the sum of all weights and the sum of those before
// item m, both added in item order in 64-bit floats.
struct WeightSums {
  double total = 0, before_median = 0;
};
WeightSums set_color_weights(HistogramItem* run, uint32_t n, uint32_t m, const FloatPixel& median) {
  WeightSums sums;
  const auto add = [&](uint32_t i, float weight) {
    if (i == m) sums.before_median = sums.total;
    sums.total += double(weight);
  };
  uint32_t i = 0;
#if defined(__SSE2__)
  static_assert(sizeof(FloatPixel) == 4 * sizeof(float));
  const __m128 ma = _mm_set1_ps(median.a), mr = _mm_set1_ps(median.r);
  const __m128 mg = _mm_set1_ps(median.g), mb = _mm_set1_ps(median.b);
  const __m128 two = _mm_set1_ps(2.0f);
  for (; i + 4 <= n; i += 4) {
    HistogramItem* it = run + i;
    __m128 a = _mm_loadu_ps(&it[0].color.a), r = _mm_loadu_ps(&it[1].color.a);
    __m128 g = _mm_loadu_ps(&it[2].color.a), b = _mm_loadu_ps(&it[3].color.a);
    _MM_TRANSPOSE4_PS(a, r, g, b);  // now one channel of the four items each
    const __m128 alpha = _mm_sub_ps(ma, a);
    const auto term = [&](__m128 m, __m128 c) {
      const __m128 d = _mm_sub_ps(m, c);
      const __m128 e = _mm_sub_ps(d, alpha);
      return _mm_max_ps(_mm_mul_ps(d, d), _mm_mul_ps(e, e));
    };
    const __m128 diff = _mm_add_ps(_mm_add_ps(term(mr, r), term(mg, g)), term(mb, b));
    const __m128 weight = _mm_setr_ps(it[0].adjusted_weight, it[1].adjusted_weight,
                                      it[2].adjusted_weight, it[3].adjusted_weight);
    alignas(16) float out[4];
    _mm_store_ps(out, _mm_sqrt_ps(_mm_mul_ps(_mm_add_ps(weight, two), _mm_sqrt_ps(diff))));
    for (int k = 0; k < 4; ++k) {
      it[k].color_weight = out[k];
      add(i + k, out[k]);
    }
  }
#endif
  for (; i < n; ++i) {
    HistogramItem& item = run[i];
    item.color_weight =
        std::sqrt((item.adjusted_weight + 2.0f) * std::sqrt(color_diff(median, item.color)));
    add(i, item.color_weight);
  }
  return sums;
}

// Splits `box` (already taken out of the array) into two boxes appended to `boxes`.
void split_box(const ColorBox& box, ItemArray& items, std::vector<ColorBox>& boxes) {
  set_sort_values(box, items);
  const uint32_t n = box.size();
  HistogramItem* run = items.data() + box.begin;
  // The median (rank n/2 ascending) selected in descending order, which also leaves
  // the larger values in front of it for the split search.
  const uint32_t m = n - 1 - n / 2;
  std::nth_element(run, run + m, run + n,
                   [](const HistogramItem& x, const HistogramItem& y) { return x.tmp > y.tmp; });
  const FloatPixel median = run[m].color;

  const WeightSums sums = set_color_weights(run, n, m, median);
  const double front = sums.before_median;
  const double target = sums.total * 0.5;
  size_t k;
  if (front >= target && m > 0) {
    k = find_split_index(run, 0, m, 0.0, target);
  } else if (front + double(run[m].color_weight) >= target) {
    k = m;
  } else {
    k = find_split_index(run, m + 1, n - m - 1, front + double(run[m].color_weight), target);
  }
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
bool fits_target(std::vector<ColorBox>& boxes, const ItemArray& items,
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
  ItemArray& items = hist.items;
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
