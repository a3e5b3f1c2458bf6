// Palette search (median cut + k-means feedback loop), palette order and the
// conversion of the palette to RGBA8.
#include <numeric>

#include "hist.h"
#include "internal.h"

namespace mosslight {

namespace {

struct SearchPlan {
  double max_error;    // M
  double target;       // T
  uint16_t trials;     // F
  uint16_t passes;     // I
  double stop_limit;   // L
};

SearchPlan plan_search(const QuantizerSettings& settings, size_t item_count) {
  SearchPlan plan{};
  plan.max_error = settings.max_mse.value_or(1e20);
  if (settings.max_mse && item_count <= 256) plan.max_error *= 0.33;
  const double q = double(1u << settings.min_posterization_output) / 1024.0;
  plan.target = std::min(plan.max_error, std::max(settings.target_mse, q * q));
  plan.trials = settings.feedback_loop_trials;
  plan.passes = settings.kmeans_iterations;
  for (size_t threshold : {5000, 25000, 50000, 100000}) {
    if (item_count > threshold) {
      plan.trials = uint16_t((3u * plan.trials + 3u) / 4u);
      plan.passes = uint16_t((3u * plan.passes + 3u) / 4u);
    }
  }
  plan.stop_limit = settings.kmeans_iteration_limit * (item_count > 100000 ? 2.0 : 1.0);
  return plan;
}

float feedback_progress(float stage1, float stage2, float x) {
  const float remaining = std::fma(-x, x, 1.0f);
  return std::fma(stage2, remaining, stage1);
}

struct Best {
  FloatPalette palette;
  std::optional<double> error;
};

// The feedback loop of median cuts and k-means passes; answers the best palette.
Result<Best> search_palette(HistogramItems& hist, const QuantizerSettings& settings,
                            const SearchPlan& plan) {
  const float stage1 = settings.progress_stage1, stage2 = settings.progress_stage2;
  const uint16_t F = plan.trials;
  const double T = plan.target;

  Result<FloatPalette> first = median_cut(hist, settings.max_colors, T * (F > 0 ? 1.05 : 1.0),
                                          std::max(quality_to_mse(1), T) * 1.2);
  if (!first) return first.error();
  const float x = float(F) / float(F + 1);
  const float p = feedback_progress(stage1, stage2, x);
  Best best{std::move(first.value()), std::nullopt};
  if (F == 0) return best;

  Result<double> e = kmeans_iteration(hist, best.palette, !(T > 0));
  if (!e) return e.error();
  double overshoot = 1.05;
  if (T > e.value() && e.value() > 0) overshoot = std::min(1.3125, T / e.value());
  best.error = e.value();
  size_t colors_cap = std::min<size_t>(settings.max_colors, best.palette.size() + 1);
  if (!report_progress(settings, p) || F == 1) return best;

  int16_t left = int16_t(F - 1);
  int16_t failed = 0;
  while (left > 0) {
    const double bound = std::max(std::max(T, *best.error), quality_to_mse(51)) * 1.2;
    Result<FloatPalette> trial = median_cut(hist, uint16_t(colors_cap), T * overshoot, bound);
    if (!trial) return trial.error();
    const float progress = feedback_progress(stage1, stage2, float(left) / float(F + 1));
    Result<double> err = kmeans_iteration(hist, trial.value(), true);
    if (!err) return err.error();
    const double te = err.value();
    if (te < *best.error || (te <= T && trial.value().size() < colors_cap)) {
      if (T > te && te > 0) overshoot = std::min(overshoot * 1.25, T / te);
      colors_cap = std::min(colors_cap, trial.value().size() + 1);
      best = Best{std::move(trial.value()), te};
      left = int16_t(left - 1);
      failed = 0;
    } else {
      left = int16_t(left - 6 - failed);
      failed = int16_t(failed + 1);
      overshoot = 1.0;
    }
    if (!report_progress(settings, progress)) break;
  }
  return best;
}

// Fully transparent pixels all share one item, of colour (0, 0, 0, 0).
bool holds_transparent_pixels(const HistogramItems& hist) {
  return std::any_of(hist.items.begin(), hist.items.end(),
                     [](const HistogramItem& item) { return item.color.a == 0.0f; });
}

// Whether some entry is written with alpha 0 (after the posterize rounding).
bool reaches_alpha_zero(const FloatPalette& palette, uint8_t posterize_bits, double gamma) {
  FloatPalette written = palette;
  CachedRemap rgba;
  palette_to_rgba(written, rgba, posterize_bits, gamma);
  for (uint32_t i = 0; i < rgba.count; ++i)
    if (rgba.entries[i][3] == 0) return true;
  return false;
}

// Gives the palette an entry of exactly (0, 0, 0, 0), which k-means and remapping never
// move: added when there is room, else in place of the entry nearest to it (the one the
// transparent pixels were matched to). The palette's error is unknown afterwards.
// The items' adjusted weights go back to their perceptual weights: they were raised for
// the colours that the search's palettes, lacking this entry, served badly, and would
// otherwise pull the remaining entries towards those colours during refinement.
void add_transparent_entry(HistogramItems& hist, Best& best, uint16_t max_colors) {
  const FloatPixel transparent{};
  FloatPalette& palette = best.palette;
  best.error.reset();
  for (HistogramItem& item : hist.items) item.adjusted_weight = item.perceptual_weight;
  if (palette.size() < max_colors) {
    palette.push_back(transparent, 0.0f);
    return;
  }
  size_t nearest = 0;
  for (size_t i = 1; i < palette.size(); ++i)
    if (color_diff(palette.colors[i], transparent) <
        color_diff(palette.colors[nearest], transparent))
      nearest = i;
  palette.colors[nearest] = transparent;
}

// The error of a palette as it is: one k-means pass on a copy.
Result<double> measure_palette(HistogramItems& hist, const FloatPalette& palette) {
  FloatPalette moved = palette;
  return kmeans_iteration(hist, moved, false);
}

// Further k-means passes on the best palette until it settles. A palette whose error
// is unknown gets at least one pass.
Status refine_palette(HistogramItems& hist, const QuantizerSettings& settings,
                      const SearchPlan& plan, Best& best) {
  uint16_t passes = plan.passes;
  if (passes == 0 && settings.max_mse && !best.error) passes = 1;
  if (passes == 0) return Done{};
  const double B = 1.5 * (settings.max_mse ? plan.max_error : 1e20);
  const float stage12 = float(settings.progress_stage1) + float(settings.progress_stage2);
  const float stage3 = settings.progress_stage3;
  if (!report_progress(settings, stage12)) return Done{};

  Result<double> e = kmeans_iteration(hist, best.palette, false);
  if (!e) return e.error();
  if (best.error && std::fabs(*best.error - e.value()) < plan.stop_limit) {
    best.error = e.value();
    return Done{};
  }
  uint32_t n = e.value() > B ? 2 : 1;
  best.error = e.value();
  while (n < passes) {
    const float fraction = float(n) / float(passes);
    if (!report_progress(settings, std::fma(0.89f, fraction * stage3, stage12))) break;
    e = kmeans_iteration(hist, best.palette, false);
    if (!e) return e.error();
    if (std::fabs(*best.error - e.value()) < plan.stop_limit) {
      best.error = e.value();
      break;
    }
    n += e.value() > B ? 2 : 1;
    best.error = e.value();
  }
  return Done{};
}

// The item of the fully transparent pixels weighs at most a tenth of the total like
// any other, so median cut may merge it with dark colours, and k-means only drags such
// an entry towards alpha 0, never onto it: at few colours the whole background could
// come out as a visible veil. So when no entry of the refined palette is written with
// alpha 0, one becomes exactly transparent and the palette is refined again, which
// re-centres the others around it. Its error is then measured as it stands:
// refinement keeps the error of the pass before its last, which after so large a
// change (or a single pass, or a cancelled one) is not this palette's, and the quality
// check and the reported quality must hold for the palette in use.
Status keep_transparency(HistogramItems& hist, const QuantizerSettings& settings,
                         const SearchPlan& plan, double gamma, Best& best) {
  if (!holds_transparent_pixels(hist) ||
      reaches_alpha_zero(best.palette, settings.min_posterization_output, gamma))
    return Done{};
  add_transparent_entry(hist, best, settings.max_colors);
  if (Status refined = refine_palette(hist, settings, plan, best); !refined) return refined;
  Result<double> measured = measure_palette(hist, best.palette);
  if (!measured) return measured.error();
  best.error = measured.value();
  return Done{};
}

}  // namespace

FloatPalette palette_from_histogram(const HistogramItems& hist) {
  FloatPalette palette;
  for (const HistogramItem& item : hist.items) palette.push_back(item.color, item.perceptual_weight);
  return palette;
}

void sort_palette(FloatPalette& palette) {
  std::vector<size_t> order(palette.size());
  std::iota(order.begin(), order.end(), size_t(0));
  const auto opaque = [&](size_t i) { return palette.colors[i].a > 0.62255859375f; };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (opaque(x) != opaque(y)) return !opaque(x);
    return palette.popularity[x] > palette.popularity[y];
  });
  FloatPalette sorted;
  for (size_t i : order) sorted.push_back(palette.colors[i], palette.popularity[i]);
  palette = std::move(sorted);
}

namespace {

Result<QuantResult> quantize_histogram_unguarded(const ColorHistogram& histogram,
                                                 const QuantizerSettings& settings) {
  if (histogram.entries.size() == 0) return QuantError::Unsupported;
  const float stage1 = settings.progress_stage1;
  if (!report_progress(settings, 0.0f)) return QuantError::Aborted;
  if (!report_progress(settings, 0.89f * stage1)) return QuantError::Aborted;

  const double gamma = histogram.gamma.value_or(kDefaultGamma);
  Best best;
  {
    Result<HistogramItems> finalized = finalize_histogram(histogram, gamma);
    if (!finalized) return finalized.error();
    HistogramItems& hist = finalized.value();
    if (!report_progress(settings, stage1)) return QuantError::Aborted;

    const SearchPlan plan = plan_search(settings, hist.items.size());
    if (settings.target_mse == 0 && hist.items.size() <= settings.max_colors) {
      best = Best{palette_from_histogram(hist), 0.0};
    } else {
      Result<Best> found = search_palette(hist, settings, plan);
      if (!found) return found.error();
      best = std::move(found.value());
      if (Status refined = refine_palette(hist, settings, plan, best); !refined)
        return refined.error();
      if (Status kept = keep_transparency(hist, settings, plan, gamma, best); !kept)
        return kept.error();
    }
    if (!report_progress(settings, std::fma(0.95f, float(settings.progress_stage3),
                                            stage1 + float(settings.progress_stage2))))
      return QuantError::Aborted;
    if (settings.max_mse && best.error && *best.error > plan.max_error)
      return QuantError::QualityTooLow;
  }

  sort_palette(best.palette);
  QuantResult result;
  result.palette_error = best.error;
  result.palette = std::move(best.palette);
  result.gamma = gamma;
  result.dither_level = 1.0f;
  result.single_threaded_dithering = settings.single_threaded_dithering;
  result.dither_map_mode = settings.dither_map_mode;
  result.min_posterization_output = settings.min_posterization_output;
  return result;
}

}  // namespace

Result<QuantResult> quantize_histogram(const ColorHistogram& histogram,
                                       const QuantizerSettings& settings) {
  return with_memory_guard([&] { return quantize_histogram_unguarded(histogram, settings); });
}

void palette_to_rgba(FloatPalette& palette, CachedRemap& out, uint8_t posterize_bits,
                     double gamma) {
  const GammaTable lut = make_gamma_table(gamma);
  const float inverse = static_cast<float>(gamma / 0.57);
  const auto posterize = [&](uint8_t c) -> uint8_t {
    if (posterize_bits == 0) return c;
    const uint8_t keep = uint8_t((255u << posterize_bits) & 255u);
    return uint8_t((c & keep) | (c >> (8 - posterize_bits)));
  };
  for (size_t j = 0; j < palette.size(); ++j) {
    FloatPixel& px = palette.colors[j];
    std::array<uint8_t, 4> rgba{0, 0, 0, 0};
    if (!(px.a < 0.00244140625f)) {
      rgba[0] = clamp_to_byte(std::pow(px.r * 1.25f / px.a, inverse) * 256.0f);
      rgba[1] = clamp_to_byte(std::pow(px.g * 0.625f / px.a, inverse) * 256.0f);
      rgba[2] = clamp_to_byte(std::pow(px.b * 1.3888889f / px.a, inverse) * 256.0f);
      rgba[3] = clamp_to_byte(px.a * 409.6f);
    }
    for (uint8_t& c : rgba) c = posterize(c);
    px = to_float_pixel(lut, rgba[0], rgba[1], rgba[2], rgba[3]);
    if (rgba[3] == 0) rgba = {71, 112, 76, 0};
    out.entries[j] = rgba;
  }
  out.count = uint32_t(palette.size());
}

}  // namespace mosslight
