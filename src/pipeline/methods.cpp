// The pixel methods besides quantizing: the amounts derived from the settings,
// posterize, blurize's smoothing of flat areas and the lossy filter.
#include "pipeline/methods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace lumenfold {

// ---- Amounts ----------------------------------------------------------------------------

namespace {

// 32-bit rounding, halves away from zero, clamped before it becomes an integer.
int64_t round_clamped(float value, float low, float high) {
  return int64_t(std::round(std::clamp(value, low, high)));
}

float clamped_colors(uint32_t colors) { return float(std::clamp<uint32_t>(colors, 2, 256)); }

uint32_t levels_from_colors(float c) { return uint32_t(round_clamped(c * 240.0f / 256.0f + 15.0f, 2, 256)); }

uint8_t threshold_from_colors(float c) {
  return uint8_t(round_clamped((8.0f - std::log2(c)) * 3.2f + 2.0f, 0, 255));
}

}  // namespace

uint32_t posterize_levels(const Settings& settings) {
  if (settings.levels) return std::clamp<uint32_t>(*settings.levels, 2, 256);
  return levels_from_colors(clamped_colors(settings.colors));
}

uint8_t blurize_threshold(const Settings& settings) {
  if (settings.levels) {
    const float levels = float(std::clamp<uint32_t>(*settings.levels, 2, 256));
    const float colors = float(round_clamped((levels - 15.0f) * 256.0f / 240.0f, 2, 256));
    return threshold_from_colors(colors);
  }
  return threshold_from_colors(clamped_colors(settings.colors));
}

uint8_t lossy_tolerance(const Settings& settings) {
  if (settings.tolerance) return std::min<uint8_t>(*settings.tolerance, 32);
  const float c = clamped_colors(settings.colors);
  return uint8_t(round_clamped((8.0f - std::log2(c)) * 2.0f, 0, 255));
}

// ---- Posterize ----------------------------------------------------------------------------

namespace {

struct Histogram {
  std::array<double, 256> weight{};
};

// The levels one channel keeps: greedy splits of the value range that lower the
// weighted squared error most, then one level per interval at its mean.
class LevelSearch {
 public:
  LevelSearch(const Histogram& h) {
    for (int v = 0; v < 256; ++v) {
      w_[v + 1] = w_[v] + h.weight[v];
      s1_[v + 1] = s1_[v] + v * h.weight[v];
      s2_[v + 1] = s2_[v] + double(v) * v * h.weight[v];
    }
  }

  std::vector<uint8_t> levels(uint32_t count, bool alpha) const {
    std::vector<std::pair<int, int>> intervals;
    if (alpha) intervals = {{0, 1}, {1, 255}, {255, 256}};
    else intervals = {{0, 256}};
    while (intervals.size() < count && split_best(intervals)) {
    }
    std::vector<uint8_t> out;
    for (auto [j, e] : intervals) {
      const double w = w_[e] - w_[j];
      if (w > 0) out.push_back(uint8_t(std::min(255.0, std::round((s1_[e] - s1_[j]) / w))));
      else if (alpha && (j == 0 || e == 256)) out.push_back(uint8_t((j + e - 1) / 2));
    }
    if (out.empty()) out.push_back(0);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  std::array<double, 257> w_{}, s1_{}, s2_{};

  double error(int j, int e) const {
    const double w = w_[e] - w_[j];
    if (!(w > 0)) return 0.0;
    const double s1 = s1_[e] - s1_[j];
    return (s2_[e] - s2_[j]) - s1 * s1 / w;
  }

  bool split_best(std::vector<std::pair<int, int>>& intervals) const {
    bool found = false;
    double best_gain = 0.0;
    size_t best_interval = 0;
    int best_split = 0;
    for (size_t n = 0; n < intervals.size(); ++n) {
      const auto [j, e] = intervals[n];
      if (e - j <= 1 || !(w_[e] - w_[j] > 0)) continue;
      const double whole = error(j, e);
      if (!(whole > 0)) continue;
      for (int k = j + 1; k < e; ++k) {
        const double gain = whole - error(j, k) - error(k, e);
        if (!found || gain > best_gain) {
          found = true;
          best_gain = gain;
          best_interval = n;
          best_split = k;
        }
      }
    }
    if (!found || !(best_gain > 0)) return false;
    const int end = intervals[best_interval].second;
    intervals[best_interval].second = best_split;
    intervals.insert(intervals.begin() + ptrdiff_t(best_interval) + 1, {best_split, end});
    return true;
  }
};

// The levels of one channel and the ways to find the nearest of them; of two equally
// near levels the lower wins.
struct ChannelLevels {
  std::vector<uint8_t> levels;  // ascending, distinct, at least one
  std::array<uint8_t, 256> table{};
  // How many levels lie below k, and at or below k: the position of any value among
  // the levels without a search.
  std::array<uint16_t, 256> count_below{}, count_up_to{};

  void set_levels(std::vector<uint8_t> sorted) {
    levels = std::move(sorted);
    size_t n = 0;
    for (int k = 0; k < 256; ++k) {
      count_below[k] = uint16_t(n);
      while (n < levels.size() && levels[n] <= k) ++n;
      count_up_to[k] = uint16_t(n);
    }
    for (int v = 0; v < 256; ++v) table[v] = pick(count_below[v], float(v));
  }

  // v in 0..255.
  uint8_t nearest(float v) const {
    const int whole = int(v);
    return pick(float(whole) == v ? count_below[whole] : count_up_to[whole], v);
  }

 private:
  uint8_t pick(size_t below, float v) const {
    const uint8_t upper = levels[std::min(below, levels.size() - 1)];
    if (below == 0) return upper;
    const uint8_t lower = levels[below - 1];
    return std::fabs(v - float(lower)) <= std::fabs(float(upper) - v) ? lower : upper;
  }
};

std::array<ChannelLevels, 4> channel_levels(std::span<const uint8_t> rgba, size_t pixels, uint32_t count) {
  // Sums of alpha per colour value are kept as integers, so the weights come out
  // exactly whatever the order of the additions.
  std::array<std::array<uint64_t, 256>, 4> sums{};
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* px = rgba.data() + p * 4;
    sums[0][px[0]] += px[3];
    sums[1][px[1]] += px[3];
    sums[2][px[2]] += px[3];
    sums[3][px[3]] += 1;
  }
  std::array<ChannelLevels, 4> channels;
  for (int c = 0; c < 4; ++c) {
    Histogram h;
    for (int v = 0; v < 256; ++v) h.weight[v] = c == 3 ? double(sums[c][v]) : double(sums[c][v]) / 255.0;
    channels[c].set_levels(LevelSearch(h).levels(count, c == 3));
  }
  return channels;
}

// `rgba` and `out` may be the same buffer: each pixel is read before it is written.
void dither_serpentine(const uint8_t* rgba, uint32_t width, uint32_t height,
                       const std::array<ChannelLevels, 4>& channels, float strength, uint8_t* out) {
  // Two rows of error, four channels per pixel, one spare pixel at each end.
  std::vector<float> current(size_t(width + 2) * 4, 0.0f), next(size_t(width + 2) * 4, 0.0f);
  for (uint32_t y = 0; y < height; ++y) {
    const bool forward = y % 2 == 0;
    const int dir = forward ? 1 : -1;
    for (uint32_t step = 0; step < width; ++step) {
      const uint32_t x = forward ? step : width - 1 - step;
      const size_t at = (size_t(y) * width + x) * 4;
      const size_t slot = size_t(x + 1) * 4;
      const uint8_t alpha = rgba[at + 3];
      for (int c = 0; c < 4; ++c) {
        const float v = std::clamp(float(rgba[at + c]) + current[slot + c], 0.0f, 255.0f);
        const uint8_t q = channels[c].nearest(v);
        out[at + c] = q;
        const float e = (v - float(q)) * strength * 0.9f;
        current[slot + dir * 4 + c] += e * 7.0f / 16.0f;
        next[slot - dir * 4 + c] += e * 3.0f / 16.0f;
        next[slot + c] += e * 5.0f / 16.0f;
        next[slot + dir * 4 + c] += e * 1.0f / 16.0f;
      }
      // Fully transparent and fully opaque pixels keep their exact alpha.
      if (alpha == 0 || alpha == 255) out[at + 3] = channels[3].table[alpha];
    }
    std::fill(current.begin(), current.end(), 0.0f);
    std::swap(current, next);
  }
}

}  // namespace

std::vector<uint8_t> posterize_pixels(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                      uint32_t levels, float dither_level, bool dither) {
  std::vector<uint8_t> out(rgba.begin(), rgba.begin() + size_t(width) * height * 4);
  posterize_in_place(out, width, height, levels, dither_level, dither);
  return out;
}

void posterize_in_place(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint32_t levels,
                        float dither_level, bool dither) {
  const size_t pixels = size_t(width) * height;
  if (levels > 255) return;
  const auto channels = channel_levels(rgba, pixels, levels);
  if (!dither || !(dither_level > 0.0f)) {
    for (size_t i = 0; i < pixels * 4; ++i) rgba[i] = channels[i % 4].table[rgba[i]];
    return;
  }
  dither_serpentine(rgba.data(), width, height, channels, std::min(dither_level, 1.0f), rgba.data());
}

// ---- Blurize and lossy ---------------------------------------------------------------------

namespace {

// round(n / d), halves away from zero, in integers: the same as the 32-bit float
// division for these small sums, whose quotients never lie near a half.
uint8_t round_ratio(uint32_t numerator, uint32_t denominator) {
  return uint8_t(std::min<uint32_t>(255, (2 * numerator + denominator) / (2 * denominator)));
}

void blur_pixel(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                int threshold, uint8_t* out) {
  const size_t stride = size_t(width) * 4;
  const uint8_t* centre = rgba.data() + y * stride + size_t(x) * 4;
  if (centre[3] == 0) {
    std::memset(out, 0, 4);
    return;
  }
  const int x0 = x > 0 ? -1 : 0, x1 = x + 1 < width ? 1 : 0;
  const int y0 = y > 0 ? -1 : 0, y1 = y + 1 < height ? 1 : 0;
  uint32_t weight_sum = 0, alpha_weight_sum = 0;
  uint32_t channel_sum[3] = {0, 0, 0};
  for (int dy = y0; dy <= y1; ++dy) {
    for (int dx = x0; dx <= x1; ++dx) {
      const uint8_t* n = centre + ptrdiff_t(dy) * ptrdiff_t(stride) + dx * 4;
      if (std::abs(int(n[0]) - int(centre[0])) > threshold || std::abs(int(n[1]) - int(centre[1])) > threshold ||
          std::abs(int(n[2]) - int(centre[2])) > threshold || std::abs(int(n[3]) - int(centre[3])) > threshold)
        continue;
      const uint32_t w = (dx == 0 && dy == 0) ? 2 : 1;
      const uint32_t alpha_weight = w * n[3];
      weight_sum += w;
      alpha_weight_sum += alpha_weight;
      for (int c = 0; c < 3; ++c) channel_sum[c] += alpha_weight * n[c];
    }
  }
  for (int c = 0; c < 3; ++c) out[c] = round_ratio(channel_sum[c], alpha_weight_sum);
  out[3] = centre[3] == 255 ? 255 : round_ratio(alpha_weight_sum, weight_sum);
}

// round(x / step) for an odd step, halves away from zero. An odd step never leaves
// an integer x exactly half way, so this equals the 32-bit float rounding.
int rounded_quotient(int x, int step) {
  return x >= 0 ? (2 * x + step) / (2 * step) : -((-2 * x + step) / (2 * step));
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  if (pb <= pc) return uint8_t(b);
  return uint8_t(c);
}

}  // namespace

std::vector<uint8_t> blur_flat_areas(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint8_t threshold) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height), [&](const auto& rows) {
    for (uint32_t y = rows.begin(); y < rows.end(); ++y)
      for (uint32_t x = 0; x < width; ++x)
        blur_pixel(rgba, width, height, x, y, threshold, out.data() + (size_t(y) * width + x) * 4);
  });
  return out;
}

std::vector<uint8_t> lossy_filter(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                  uint8_t tolerance) {
  std::vector<uint8_t> out(rgba.begin(), rgba.begin() + size_t(width) * height * 4);
  lossy_filter_in_place(out, width, height, tolerance);
  return out;
}

// Each sample is read before it is written, and the predictions come from samples
// already written: the filter needs no second buffer.
void lossy_filter_in_place(std::vector<uint8_t>& out, uint32_t width, uint32_t height, uint8_t tolerance) {
  const size_t pixels = size_t(width) * height;
  const std::vector<uint8_t>& rgba = out;
  for (size_t p = 0; p < pixels; ++p)
    if (out[p * 4 + 3] == 0) std::memset(&out[p * 4], 0, 4);
  if (tolerance == 0) return;

  const int t = tolerance;
  const int step = 2 * t + 1;
  const size_t stride = size_t(width) * 4;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = size_t(y) * stride + size_t(x) * 4;
      if (rgba[at + 3] == 0) continue;  // already 0, 0, 0, 0
      const int channels = (rgba[at + 3] == 255) ? 3 : 4;
      for (int c = 0; c < channels; ++c) {
        const int a = x > 0 ? out[at - 4 + c] : 0;
        const int b = y > 0 ? out[at - stride + c] : 0;
        const int d = (x > 0 && y > 0) ? out[at - stride - 4 + c] : 0;
        const int prediction = paeth(a, b, d);
        const int v = rgba[at + c];
        const int n = rounded_quotient(v - prediction, step);
        const int value = std::clamp(n * step + prediction, 0, 255);
        out[at + c] = uint8_t(std::clamp(value, v - t, v + t));
      }
    }
  }
}

}  // namespace lumenfold
