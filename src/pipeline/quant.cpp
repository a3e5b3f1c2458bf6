#include "pipeline/quant.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <avif/avif.h>
#include <brimvale/brimvale.h>
#include <fmt/format.h>
#include <mosslight/mosslight.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <webp/encode.h>

#include "common/record.h"

namespace lumenfold {
namespace {

constexpr std::array kMethods{Method::Quantize, Method::Posterize, Method::Blurize, Method::Lossy,
                              Method::Original};
constexpr std::array kCompressions{Compression::Fast, Compression::Better, Compression::Best};
constexpr std::array kFormats{Format::Png, Format::Webp, Format::Avif};

}  // namespace

const char* json_name(Method method) {
  static constexpr const char* names[] = {"quantize", "posterize", "blurize", "lossy", "original"};
  return names[size_t(method)];
}
const char* json_name(Compression compression) {
  static constexpr const char* names[] = {"fast", "better", "best"};
  return names[size_t(compression)];
}
const char* json_name(Format format) {
  static constexpr const char* names[] = {"png", "webp", "avif"};
  return names[size_t(format)];
}
const char* debug_name(Method method) {
  static constexpr const char* names[] = {"Quantize", "Posterize", "Blurize", "Lossy", "Original"};
  return names[size_t(method)];
}
const char* debug_name(Compression compression) {
  static constexpr const char* names[] = {"Fast", "Better", "Best"};
  return names[size_t(compression)];
}
const char* debug_name(Format format) {
  static constexpr const char* names[] = {"Png", "Webp", "Avif"};
  return names[size_t(format)];
}

// ---- Reading Settings from JSON ---------------------------------------------------------

namespace {

Result<float> read_f32(const Json& value) {
  if (value.is_number_unsigned()) return float(value.get<uint64_t>());
  if (value.is_number_integer()) return float(value.get<int64_t>());
  if (value.is_number_float()) return float(value.get<double>());
  return invalid_type(value, "f32");
}

template <typename E, size_t N>
Result<E> read_enum(const Json& value, const std::array<E, N>& variants) {
  auto by_name = [&](const std::string& name) -> Result<E> {
    for (E v : variants)
      if (name == json_name(v)) return v;
    std::string expected;
    for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", json_name(variants[i]));
    return fail(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    // The general form of a unit variant: {"quantize": null}.
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    auto entry = value.begin();
    auto variant = by_name(entry.key());
    if (!variant.ok()) return variant;
    if (!entry.value().is_null()) return invalid_type(entry.value(), "unit variant");
    return variant;
  }
  return invalid_type(value, "string or map");
}

Result<std::optional<std::pair<uint32_t, uint32_t>>> read_resize(const Json& value) {
  using Resize = std::optional<std::pair<uint32_t, uint32_t>>;
  if (value.is_null()) return Resize{};
  if (!value.is_array()) return invalid_type(value, "an array of length 2");
  uint32_t sides[2] = {0, 0};
  for (size_t i = 0; i < std::min<size_t>(value.size(), 2); ++i) {
    auto side = read_integer<uint32_t>(value[i], "u32");
    if (!side.ok()) return fail(side.error());
    sides[i] = side.value();
  }
  if (value.size() < 2) return invalid_length(value.size(), "an array of length 2");
  if (value.size() > 2) return invalid_length(value.size(), "fewer elements in array");
  return Resize{std::pair{sides[0], sides[1]}};
}

// The sixteen fields in the order of the array form.
constexpr std::array<const char*, 16> kFieldNames{
    "method", "colors", "dither",    "ditherLevel", "speed",   "compression", "minQuality", "posterizeBits",
    "keepDpi", "levels", "tolerance", "format",      "lossy",   "quality",     "trim",       "resize"};
constexpr size_t kRequiredFields = 6;

template <typename T>
Result<void> store_optional(const Json& value, std::optional<T>& target, std::string_view type_name) {
  if (value.is_null()) {
    target.reset();
    return {};
  }
  return store_field(target, read_integer<T>(value, type_name));
}

Result<void> read_field(Settings& s, size_t index, const Json& value) {
  switch (index) {
    case 0: return store_field(s.method, read_enum(value, kMethods));
    case 1: return store_field(s.colors, read_integer<uint32_t>(value, "u32"));
    case 2: return store_field(s.dither, read_bool(value));
    case 3: return store_field(s.dither_level, read_f32(value));
    case 4: return store_field(s.speed, read_integer<int32_t>(value, "i32"));
    case 5: return store_field(s.compression, read_enum(value, kCompressions));
    case 6: return store_field(s.min_quality, read_integer<uint8_t>(value, "u8"));
    case 7: return store_field(s.posterize_bits, read_integer<uint8_t>(value, "u8"));
    case 8: return store_field(s.keep_dpi, read_bool(value));
    case 9: return store_optional(value, s.levels, "u32");
    case 10: return store_optional(value, s.tolerance, "u8");
    case 11: return store_field(s.format, read_enum(value, kFormats));
    case 12: return store_field(s.lossy, read_bool(value));
    case 13: return store_field(s.quality, read_integer<uint8_t>(value, "u8"));
    case 14: return store_field(s.trim, read_bool(value));
    default: return store_field(s.resize, read_resize(value));
  }
}

// Fields absent from the input take these values.
Settings default_settings() {
  Settings s;
  s.min_quality = 0;
  s.posterize_bits = 0;
  s.keep_dpi = true;
  s.levels.reset();
  s.tolerance.reset();
  s.format = Format::Png;
  s.lossy = false;
  s.quality = 80;
  s.trim = false;
  s.resize.reset();
  return s;
}

}  // namespace

Result<Method> read_method(const Json& value) { return read_enum(value, kMethods); }
Result<Compression> read_compression(const Json& value) { return read_enum(value, kCompressions); }
Result<Format> read_format(const Json& value) { return read_enum(value, kFormats); }

Result<Settings> read_settings(const Json& value) {
  Settings settings = default_settings();
  const RecordShape shape{"Settings", kFieldNames, kRequiredFields, /*refuse_repeated_fields=*/true};
  auto read = read_record(value, shape, [&](size_t field, const Json& member) {
    return read_field(settings, field, member);
  });
  if (!read.ok()) return fail(read.error());
  return settings;
}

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

void dither_serpentine(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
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
      const uint8_t alpha = rgba[at + 3];
      if (alpha == 0 || alpha == 255) out[at + 3] = channels[3].table[alpha];
    }
    std::fill(current.begin(), current.end(), 0.0f);
    std::swap(current, next);
  }
}

}  // namespace

std::vector<uint8_t> posterize_pixels(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                      uint32_t levels, float dither_level, bool dither) {
  const size_t pixels = size_t(width) * height;
  std::vector<uint8_t> out(rgba.begin(), rgba.begin() + pixels * 4);
  if (levels > 255) return out;
  const auto channels = channel_levels(rgba, pixels, levels);
  if (!dither || !(dither_level > 0.0f)) {
    for (size_t i = 0; i < pixels * 4; ++i) out[i] = channels[i % 4].table[out[i]];
    return out;
  }
  dither_serpentine(rgba, width, height, channels, std::min(dither_level, 1.0f), out.data());
  return out;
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
  const size_t pixels = size_t(width) * height;
  std::vector<uint8_t> out(rgba.begin(), rgba.begin() + pixels * 4);
  for (size_t p = 0; p < pixels; ++p)
    if (out[p * 4 + 3] == 0) std::memset(&out[p * 4], 0, 4);
  if (tolerance == 0) return out;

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
  return out;
}

// ---- Statistics, errors, cancellation --------------------------------------------------------

std::string render_stats_json(const RenderStats& stats) {
  auto optional_text = [](const auto& value) {
    return value ? fmt::format("{}", uint64_t(*value)) : std::string("null");
  };
  return fmt::format(R"({{"bytes":{},"colors":{},"quality":{},"millis":{},"width":{},"height":{}}})",
                     stats.bytes, optional_text(stats.colors), optional_text(stats.quality), stats.millis,
                     stats.width, stats.height);
}

std::string pipeline_error_text(const PipelineError& error) {
  switch (error.kind) {
    case PipelineErrorKind::Superseded: return "superseded";
    case PipelineErrorKind::QualityTooLow: return "quality-too-low";
    default: return error.message;
  }
}

std::function<bool(float)> job_is_current(RenderCounter counter, uint64_t ticket) {
  return [counter = std::move(counter), ticket](float) { return counter->load() == ticket; };
}

std::mutex& avif_encoder_lock() {
  // Never destroyed: an encode may still hold it while the process winds down.
  static auto* lock = new std::mutex;
  return *lock;
}

// ---- Encoders --------------------------------------------------------------------------------

namespace {

// The encoders' own copy, in which every fully transparent pixel is 0, 0, 0, 0.
std::vector<uint8_t> zero_transparent(std::span<const uint8_t> rgba, size_t pixels) {
  std::vector<uint8_t> copy(rgba.begin(), rgba.begin() + pixels * 4);
  for (size_t p = 0; p < pixels; ++p)
    if (copy[p * 4 + 3] == 0) std::memset(&copy[p * 4], 0, 4);
  return copy;
}

const char* webp_status_name(WebPEncodingError status) {
  static constexpr const char* names[] = {
      "VP8_ENC_OK",
      "VP8_ENC_ERROR_OUT_OF_MEMORY",
      "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY",
      "VP8_ENC_ERROR_NULL_PARAMETER",
      "VP8_ENC_ERROR_INVALID_CONFIGURATION",
      "VP8_ENC_ERROR_BAD_DIMENSION",
      "VP8_ENC_ERROR_PARTITION0_OVERFLOW",
      "VP8_ENC_ERROR_PARTITION_OVERFLOW",
      "VP8_ENC_ERROR_BAD_WRITE",
      "VP8_ENC_ERROR_FILE_TOO_BIG",
      "VP8_ENC_ERROR_USER_ABORT",
      "VP8_ENC_ERROR_LAST",
  };
  const auto index = size_t(status);
  return index < std::size(names) ? names[index] : "VP8_ENC_ERROR_LAST";
}

// AVIF encoder speed per compression: slower search for smaller files.
int avif_speed(Compression compression) {
  switch (compression) {
    case Compression::Fast: return 10;
    case Compression::Better: return 8;
    default: return 5;
  }
}

// libavif 0.11 takes quantizers (0 best .. 63 worst), not a quality. A quality q in
// 1..100 maps linearly onto that range, min = max = round((100 - q) * 63 / 100):
// 100 gives quantizer 0, 80 gives 13, 50 gives 32 and 1 gives 62.
int avif_quantizer(float quality) { return int(std::lround((100.0f - quality) * 63.0f / 100.0f)); }

std::string avif_error(avifResult result, const avifEncoder* encoder) {
  std::string text = avifResultToString(result);
  if (encoder && encoder->diag.error[0] != '\0') text += fmt::format(" ({})", encoder->diag.error);
  return "avif: " + text;
}

}  // namespace

Result<std::vector<uint8_t>> encode_webp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression) {
  std::vector<uint8_t> copy = zero_transparent(rgba, size_t(width) * height);

  WebPConfig config;
  if (!WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.0f, WEBP_ENCODER_ABI_VERSION))
    return fail("webp: config");
  config.method = 2 + 2 * int(compression);
  config.thread_level = 1;
  if (lossless) {
    static constexpr float effort[] = {25.0f, 75.0f, 100.0f};
    config.lossless = 1;
    config.quality = effort[size_t(compression)];
    config.exact = 0;
  } else {
    config.lossless = 0;
    config.quality = float(std::min<uint8_t>(quality, 100));
    config.alpha_quality = 100;
    config.use_sharp_yuv = 1;
  }

  WebPPicture picture;
  if (!WebPPictureInitInternal(&picture, WEBP_ENCODER_ABI_VERSION)) return fail("webp: config");
  picture.use_argb = 1;
  picture.width = int(width);
  picture.height = int(height);
  if (!WebPPictureImportRGBA(&picture, copy.data(), int(width) * 4)) {
    const WebPEncodingError status = picture.error_code == VP8_ENC_OK ? VP8_ENC_ERROR_BAD_DIMENSION
                                                                      : picture.error_code;
    WebPPictureFree(&picture);
    return fail(fmt::format("webp: {}", webp_status_name(status)));
  }
  copy = {};  // the picture holds its own ARGB copy now
  if (!WebPValidateConfig(&config)) {
    WebPPictureFree(&picture);
    return fail(fmt::format("webp: {}", webp_status_name(VP8_ENC_ERROR_INVALID_CONFIGURATION)));
  }

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &picture) != 0;
  const WebPEncodingError status = picture.error_code;
  std::vector<uint8_t> bytes;
  if (ok) bytes.assign(writer.mem, writer.mem + writer.size);
  WebPFree(writer.mem);
  WebPPictureFree(&picture);
  if (!ok) return fail(fmt::format("webp: {}", webp_status_name(status)));
  return bytes;
}

Result<std::vector<uint8_t>> encode_avif(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression) {
  const size_t pixels = size_t(width) * height;
  std::vector<uint8_t> copy = zero_transparent(rgba, pixels);
  bool opaque = true;
  for (size_t p = 0; p < pixels && opaque; ++p) opaque = copy[p * 4 + 3] == 255;

  const float q = float(std::clamp<uint8_t>(quality, 1, 100));
  const float alpha_q = std::min(q + 10.0f, 100.0f);

  // 8-bit 4:4:4 keeps the colour resolution of the input; an alpha plane only when needed.
  std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(
      avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV444), avifImageDestroy);
  if (!image) return fail(avif_error(AVIF_RESULT_OUT_OF_MEMORY, nullptr));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = opaque ? AVIF_TRUE : AVIF_FALSE;
  rgb.pixels = copy.data();
  rgb.rowBytes = width * 4;
  if (avifResult r = avifImageRGBToYUV(image.get(), &rgb); r != AVIF_RESULT_OK) return fail(avif_error(r, nullptr));

  std::unique_ptr<avifEncoder, decltype(&avifEncoderDestroy)> encoder(avifEncoderCreate(), avifEncoderDestroy);
  if (!encoder) return fail(avif_error(AVIF_RESULT_OUT_OF_MEMORY, nullptr));
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  // One AVIF encode runs at a time, so it may use every processor.
  encoder->maxThreads = int(std::max(1u, std::thread::hardware_concurrency()));
  encoder->speed = avif_speed(compression);
  encoder->minQuantizer = encoder->maxQuantizer = avif_quantizer(q);
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = avif_quantizer(alpha_q);

  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult r = avifEncoderWrite(encoder.get(), image.get(), &output);
  if (r != AVIF_RESULT_OK) {
    avifRWDataFree(&output);
    return fail(avif_error(r, encoder.get()));
  }
  std::vector<uint8_t> bytes(output.data, output.data + output.size);
  avifRWDataFree(&output);
  return bytes;
}

brimvale::PngOptimizeOptions png_options(Compression compression) {
  static constexpr int preset[] = {1, 3, 5};
  brimvale::PngOptimizeOptions options = brimvale::optimizer_options_for_level(preset[size_t(compression)]);
  if (compression == Compression::Best)
    options.deflate_method = brimvale::DeflateMethod::zopfli(8, std::numeric_limits<uint64_t>::max(), 15);
  options.strip_mode.kind = brimvale::ChunkStripMode::Kind::KeepSafe;
  options.alpha_cleanup = true;
  return options;
}

namespace {

Result<std::vector<uint8_t>> optimize_png(uint32_t width, uint32_t height, brimvale::PngColorType color_type,
                                          std::vector<uint8_t> samples, Compression compression) {
  auto raw = brimvale::new_raw_png_image(width, height, std::move(color_type), std::move(samples));
  if (!raw.ok()) return fail("png: " + brimvale::png_error_text(raw.error()));
  auto png = brimvale::optimize_to_png(raw.value(), png_options(compression));
  if (!png.ok()) return fail("png: " + brimvale::png_error_text(png.error()));
  return std::move(png.value());
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                        Compression compression) {
  return optimize_png(width, height, brimvale::PngColorType::rgba(),
                      zero_transparent(rgba, size_t(width) * height), compression);
}

// ---- Quantize and encode -----------------------------------------------------------------------

namespace {

bool is_current(const RenderCounter& counter, uint64_t ticket) { return counter->load() == ticket; }

uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Result<std::vector<uint8_t>, PipelineError> avif_road(std::span<const uint8_t> rgba, uint32_t width,
                                                      uint32_t height, const Settings& settings,
                                                      const RenderCounter& counter, uint64_t ticket) {
  std::lock_guard lock(avif_encoder_lock());
  // A render that went stale while it waited for the lock never encodes.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto bytes = encode_avif(rgba, width, height, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return std::move(bytes).value();
}

// The outcome of the quantizer: the palette in the engine's order and one index per pixel.
struct Quantized {
  std::vector<std::array<uint8_t, 4>> palette;
  std::vector<uint8_t> indices;
  std::optional<uint8_t> quality;
};

PipelineError engine_message(mosslight::QuantError error) {
  return PipelineError::text(fmt::format("mosslight: {}", mosslight::quant_error_name(error)));
}

Result<Quantized, PipelineError> run_quantizer(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                               const Settings& settings, const RenderCounter& counter,
                                               uint64_t ticket) {
  // Failures of the cancellable stages are first looked at through the ticket: an
  // engine stopped by a newer render reports ABORTED, which means superseded.
  auto stage_failure = [&](mosslight::QuantError error) {
    if (!is_current(counter, ticket)) return PipelineError::superseded();
    if (error == mosslight::QuantError::QualityTooLow) return PipelineError::quality_too_low();
    return engine_message(error);
  };

  const mosslight::QuantizerSettings engine_settings =
      mosslight::make_quantizer_settings(settings.colors, settings.speed, settings.min_quality,
                                         settings.posterize_bits, job_is_current(counter, ticket));
  auto image = mosslight::create_image(rgba.data(), rgba.size() / 4, width, height);
  if (!image.ok()) return fail(stage_failure(image.error()));

  mosslight::HistogramPtr histogram = mosslight::create_histogram(engine_settings);
  if (auto added = mosslight::add_image_to_histogram(*histogram, engine_settings, image.value()); !added.ok())
    return fail(stage_failure(added.error()));
  auto result = mosslight::quantize_histogram(*histogram, engine_settings);
  mosslight::free_color_histogram(histogram);
  if (!result.ok()) return fail(stage_failure(result.error()));

  const float level = settings.dither ? std::clamp(settings.dither_level, 0.0f, 1.0f) : 0.0f;
  if (auto set = mosslight::set_dither_level(result.value(), level); !set.ok())
    return fail(engine_message(set.error()));
  // Remapping cannot be interrupted: the last chance to give way to a newer render.
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto remapped = mosslight::remapped_output(result.value(), image.value());
  if (!remapped.ok()) return fail(engine_message(remapped.error()));
  return Quantized{std::move(remapped.value().palette), std::move(remapped.value().indices),
                   mosslight::mse_to_quality(result.value().palette_error)};
}

std::vector<uint8_t> expand_palette(const Quantized& quantized) {
  std::vector<uint8_t> rgba(quantized.indices.size() * 4);
  for (size_t p = 0; p < quantized.indices.size(); ++p)
    std::memcpy(&rgba[p * 4], quantized.palette[quantized.indices[p]].data(), 4);
  return rgba;
}

Result<std::vector<uint8_t>> encode_indexed_png(uint32_t width, uint32_t height, const Quantized& quantized,
                                                Compression compression) {
  std::vector<brimvale::RGBA8> palette;
  palette.reserve(quantized.palette.size());
  for (const auto& entry : quantized.palette) palette.push_back({entry[0], entry[1], entry[2], entry[3]});
  return optimize_png(width, height, brimvale::PngColorType::indexed(std::move(palette)), quantized.indices,
                      compression);
}

// The bytes of one road with the statistics that depend on it.
struct RoadOutput {
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> colors;
  std::optional<uint8_t> quality;
};

Result<RoadOutput, PipelineError> quantize_road(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                                const Settings& settings, const RenderCounter& counter,
                                                uint64_t ticket) {
  auto quantized = run_quantizer(rgba, width, height, settings, counter, ticket);
  if (!quantized.ok()) return fail(quantized.error());
  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  const Quantized& q = quantized.value();
  auto bytes = settings.format == Format::Png
                   ? encode_indexed_png(width, height, q, settings.compression)
                   : encode_webp(expand_palette(q), width, height, true, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), uint32_t(q.palette.size()), q.quality};
}

// "posterize", "blurize", "lossy" and "original", then lossless PNG or WebP.
Result<RoadOutput, PipelineError> pixel_method_road(std::span<const uint8_t> rgba, uint32_t width,
                                                    uint32_t height, const Settings& settings,
                                                    const RenderCounter& counter, uint64_t ticket) {
  std::vector<uint8_t> method_pixels;
  std::optional<uint32_t> colors;
  switch (settings.method) {
    case Method::Posterize:
      colors = posterize_levels(settings);
      method_pixels = posterize_pixels(rgba, width, height, *colors, settings.dither_level, settings.dither);
      break;
    case Method::Blurize: {
      colors = posterize_levels(settings);
      const std::vector<uint8_t> smoothed = blur_flat_areas(rgba, width, height, blurize_threshold(settings));
      if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
      method_pixels = posterize_pixels(smoothed, width, height, *colors, settings.dither_level, settings.dither);
      break;
    }
    case Method::Lossy: {
      const uint8_t tolerance = lossy_tolerance(settings);
      colors = tolerance;
      method_pixels = lossy_filter(rgba, width, height, tolerance);
      break;
    }
    default: break;  // "original" hands the caller's pixels on uncopied
  }
  const std::span<const uint8_t> pixels = settings.method == Method::Original ? rgba : method_pixels;

  if (!is_current(counter, ticket)) return fail(PipelineError::superseded());
  auto bytes = settings.format == Format::Png
                   ? encode_png(width, height, pixels, settings.compression)
                   : encode_webp(pixels, width, height, true, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), colors, std::nullopt};
}

Result<RoadOutput, PipelineError> lossy_webp_road(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                                  const Settings& settings) {
  auto bytes = encode_webp(rgba, width, height, false, settings.quality, settings.compression);
  if (!bytes.ok()) return fail(PipelineError::text(bytes.error()));
  return RoadOutput{std::move(bytes).value(), std::nullopt, std::nullopt};
}

}  // namespace

Result<EncodedImage, PipelineError> quantize_and_encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, const Settings& settings,
                                                        const RenderCounter& counter, uint64_t ticket) {
  const auto start = std::chrono::steady_clock::now();
  // Lossy WebP and AVIF encode the trimmed and resized pixels without a method.
  auto road = [&]() -> Result<RoadOutput, PipelineError> {
    if (settings.format == Format::Webp && settings.lossy) return lossy_webp_road(rgba, width, height, settings);
    if (settings.format == Format::Avif) {
      auto bytes = avif_road(rgba, width, height, settings, counter, ticket);
      if (!bytes.ok()) return fail(bytes.error());
      return RoadOutput{std::move(bytes).value(), std::nullopt, std::nullopt};
    }
    if (settings.method == Method::Quantize) return quantize_road(rgba, width, height, settings, counter, ticket);
    return pixel_method_road(rgba, width, height, settings, counter, ticket);
  }();
  if (!road.ok()) return fail(road.error());

  RoadOutput& output = road.value();
  RenderStats stats;
  stats.bytes = output.bytes.size();
  stats.colors = output.colors;
  stats.quality = output.quality;
  stats.millis = elapsed_millis(start);
  stats.width = width;
  stats.height = height;
  return EncodedImage{std::move(output.bytes), stats};
}

}  // namespace lumenfold
