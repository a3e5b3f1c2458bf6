// Remapping: every pixel to a palette index, plainly or with serpentine
// Floyd–Steinberg error diffusion scaled by a dither map.
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <new>

#include "internal.h"

namespace mosslight {

// Works on a copy of the result's palette, and the dither level picks the path. At level zero the
// palette is first rounded to bytes and remap_plain then assigns the indices. Otherwise a plain
// pass may run first, leaving provisional indices in the output, a measured error and a dither
// map; the palette is rounded after it and remap_floyd_steinberg writes the final indices. Both
// paths split the rows over the pool and report failure through a status, and the byte palette is
// stored in the result only on success.
static Status remap_image_unguarded(QuantResult& result, QuantImage& image, OutputRows output);

namespace {

// Lower bound of the error limit used in diffusion, and the whole limit when no palette error is
// known.
constexpr double kQuality35Mse = 0.0009947964110308682;

// Sums and buffers private to one group of rows, so tasks need no locking. A task cannot return a
// status, so it sets failed, which is checked after the loop.
struct PlainGroup {
  KmeansAccumulator accumulator;
  std::vector<FloatPixel> row;
  bool failed = false;
};

// Read-only state shared by all bands. It refers to locals of remap_floyd_steinberg, so every task
// must finish before that function returns.
struct DitherContext {
  const QuantImage& image;
  const GammaTable& lut;
  const NearestColorIndex& index;
  const FloatPalette& palette;
  const LargeVector<uint8_t>* map;
  // With a map this already includes the division by 255, so it is multiplied by the raw map byte.
  float level;
  // A squared distance, compared with squared_length without taking a root.
  float max_dither_error;
  std::optional<uint8_t> transparent;  // the first entry of alpha 0, if any
};

[[gnu::always_inline]] inline float squared_length(const FloatPixel& e) {
  return std::fma(e.b, e.b, e.a * e.a) + std::fma(e.r, e.r, e.g * e.g);
}

[[gnu::always_inline]] inline FloatPixel scaled(const FloatPixel& e, float k) {
  return FloatPixel{e.a * k, e.r * k, e.g * k, e.b * k};
}

[[gnu::always_inline]] inline void add_to(FloatPixel& slot, const FloatPixel& e, float k) {
  slot.a += e.a * k;
  slot.r += e.r * k;
  slot.g += e.g * k;
  slot.b += e.b * k;
}

// Quotient that keeps p + e·ratio within -0.1..1.1 for one channel, if it leaves it.
[[gnu::always_inline]] inline std::optional<float> overflow_ratio(float p, float e) {
  // With p = 1.0 and e = 0.3 the sum 1.3 is too high, and (1.1 - 1.0) / 0.3 gives about 0.33.
  const float sum = p + e;
  if (sum > 1.1f) return (1.1f - p) / e;
  if (sum < -0.1f) return (-0.1f - p) / e;
  return std::nullopt;
}

// Adds the carried error to a pixel. The three colour channels share the smallest ratio any of
// them needs, which keeps the error's direction in colour; alpha is simply clamped to 0..1.
[[gnu::always_inline]] inline FloatPixel dithered_pixel(const FloatPixel& p, const FloatPixel& e, float max_dither_error) {
  const float s = squared_length(e);
  // An error this small is dropped, and the pixel is matched as it is.
  if (s < 3.0517578125e-05f) return p;
  float ratio = 1.0f;
  if (std::optional<float> q = overflow_ratio(p.r, e.r))
    ratio = std::isnan(*q) ? 1.0f : std::min(*q, 1.0f);
  if (std::optional<float> q = overflow_ratio(p.g, e.g); q && !std::isnan(*q) && *q < ratio)
    ratio = *q;
  if (std::optional<float> q = overflow_ratio(p.b, e.b); q && !std::isnan(*q) && *q < ratio)
    ratio = *q;
  if (max_dither_error < s) ratio *= 0.8f;
  return FloatPixel{std::clamp(p.a + e.a, 0.0f, 1.0f), std::fma(e.r, ratio, p.r),
                    std::fma(e.g, ratio, p.g), std::fma(e.b, ratio, p.b)};
}

// Fused multiply-adds are exact whatever executes them; the fma clone only saves
// the library calls on processors that have the instruction.
[[gnu::target_clones("fma", "default")]] void dither_row(const DitherContext& ctx, const FloatPixel* input, uint8_t* output,
                bool output_is_remapped, FloatPixel* error_rows, uint32_t y) {
  const uint32_t w = ctx.image.width;
  const uint8_t* map_row = nullptr;
  if (ctx.map && ctx.map->size() >= (uint64_t(y) + 1) * w) map_row = ctx.map->data() + uint64_t(y) * w;
  // Parity comes from the row number in the image, not in the band, so the scan direction is the
  // same wherever a band starts.
  const bool forward = y % 2 == 0;
  FloatPixel* this_row = error_rows + (forward ? 0 : w + 2);
  FloatPixel* next_row = error_rows + (forward ? w + 2 : 0);
  // Only the next row is cleared: this row still holds what the previous call pushed down.
  std::fill(next_row, next_row + w + 2, FloatPixel{});
  uint8_t last = 0;
  for (uint32_t step = 0; step < w; ++step) {
    const uint32_t x = forward ? step : w - 1 - step;
    const float lvl = map_row ? ctx.level * float(map_row[x]) : ctx.level;
    const FloatPixel e = scaled(this_row[x + 1], lvl);
    const FloatPixel p = dithered_pixel(input[x], e, ctx.max_dither_error);
    // The guess is a starting point for the search: the plain pass's index for this pixel if there
    // is one, else the index just chosen.
    const uint8_t guess = output_is_remapped ? output[x] : last;
    Nearest nearest = nearest_search(ctx.index, p, guess);
    // Error carried into a fully transparent pixel must not make it visible.
    if (input[x].a == 0.0f && ctx.transparent && ctx.palette.colors[nearest.index].a != 0.0f)
      nearest.index = *ctx.transparent;
    output[x] = nearest.index;
    last = nearest.index;
    const FloatPixel& chosen = ctx.palette.colors[nearest.index];
    // Measured from the pixel with its carried error, and after any switch to the transparent
    // entry, so what is passed on matches the index written.
    FloatPixel err{p.a - chosen.a, p.r - chosen.r, p.g - chosen.g, p.b - chosen.b};
    if (squared_length(err) > ctx.max_dither_error) err = scaled(err, 0.75f);
    // The shares are 7/16 ahead, 3/16 below and behind, 5/16 below and 1/16 below and ahead, which
    // add up to one. The other branch mirrors them for the right-to-left scan.
    if (forward) {
      add_to(this_row[x + 2], err, 0.4375f);
      add_to(next_row[x], err, 0.1875f);
      add_to(next_row[x + 1], err, 0.3125f);
      add_to(next_row[x + 2], err, 0.0625f);
    } else {
      add_to(this_row[x], err, 0.4375f);
      add_to(next_row[x], err, 0.0625f);
      add_to(next_row[x + 1], err, 0.3125f);
      add_to(next_row[x + 2], err, 0.1875f);
    }
  }
}

// Rows first_row up to but excluding end_row, with buffers that no other band touches.
struct Band {
  uint32_t first_row = 0, end_row = 0;
  std::vector<FloatPixel> error_rows;
  std::vector<FloatPixel> row;  // conversion buffer when there is no float cache
};

}  // namespace

uint32_t available_processors() {
  const int count = tbb::info::default_concurrency();
  return count > 0 ? uint32_t(count) : 1u;
}

// Aims at bands of at least 524288 pixels and 128 rows, but asks for two once the height passes
// 128. For 4000 x 3000 the size gives 22 and the rows 23, so 22 are wanted and 8 processors cut
// that to 8. Error is not carried from band to band, so the count can affect the indices.
uint32_t dither_band_count(uint32_t width, uint32_t height, bool single_threaded,
                           uint32_t processors) {
  if (single_threaded) return 1;
  const uint64_t by_size = std::min<uint64_t>(uint64_t(width) * height / 524288, height / 128);
  const uint64_t wanted = std::max<uint64_t>(by_size, height < 129 ? 1 : 2);
  return uint32_t(std::min<uint64_t>(wanted, std::max(processors, 1u)));
}

namespace {

// Scales one map row by how uniform the plain remap is there: long runs of one index, matched
// above and below, keep more dithering than isolated pixels.
void dither_map_row(uint8_t* map, const uint8_t* row, const uint8_t* above, const uint8_t* below,
                    uint32_t w) {
  uint8_t last = row[0];
  uint32_t start = 0;
  for (uint32_t x = 1; x < w; ++x) {
    // The last column closes the run even when its index matches, or the tail of the row would
    // stay unscaled.
    if (row[x] == last && x != w - 1) continue;
    uint64_t score = 10 * uint64_t(x - start);
    for (uint32_t i = start; i < x; ++i) {
      if (above && above[i] == last) score += 15;
      if (below && below[i] == last) score += 15;
    }
    // The factor equals score / (score + 20). Four pixels with no matching neighbours score 40 and
    // give 0.67; with all eight matching they score 160 and give 0.89.
    const float factor = 1.0f - 20.0f / (float(score) + 20.0f);
    // Before the factor, an edge value of 0 becomes about 85 and 255 stays about 255, so an edge
    // weakens dithering without stopping it by itself.
    for (uint32_t i = start; i <= x; ++i)
      map[i] = clamp_to_byte((float(map[i]) + 128.0f) * 0.66579634f * factor);
    start = x + 1;
    last = row[x];
  }
}

}  // namespace

// Turns the edge map into the dither map in place. The indices must be those of a complete plain
// remap.
void build_dither_map(std::span<uint8_t> edges, const uint8_t* indices, uint32_t width,
                      uint32_t height) {
  const uint32_t w = width;
  // A row reads the indices around it and writes only its own map row, so the rows
  // are shared out over the pool.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height, 16),
                    [&](const tbb::blocked_range<uint32_t>& rows) {
                      for (uint32_t y = rows.begin(); y != rows.end(); ++y) {
                        const uint8_t* row = indices + uint64_t(y) * w;
                        dither_map_row(edges.data() + uint64_t(y) * w, row,
                                       y > 0 ? row - w : nullptr,
                                       y + 1 < height ? row + w : nullptr, w);
                      }
                    });
}

// Assigns each pixel its nearest entry without dithering, then hands the weighted sums to
// kmeans_finalize together with the palette, which may move. Answers the mean error per pixel.
Result<double> remap_plain(QuantImage& image, OutputRows output, FloatPalette& palette) {
  Result<NearestColorIndex> built = build_nearest_index(palette);
  if (!built) return built.error();
  const NearestColorIndex& index = built.value();
  if (Status cached = cache_float_pixels(image, true); !cached) return cached.error();

  const uint32_t w = image.width, h = image.height;
  const GammaTable lut = make_gamma_table(image.gamma);
  const uint8_t* weights = image.importance_map ? image.importance_map->data() : nullptr;
  const uint32_t groups = group_count(h, 8);
  std::vector<PlainGroup> sums;
  if (!try_resize(sums, groups)) return QuantError::OutOfMemory;

  // Rows are grouped by a fixed partition and the groups merged in order, so the
  // sums do not depend on the pool's scheduling.
  tbb::parallel_for(uint32_t(0), groups, [&](uint32_t g) {
    PlainGroup& group = sums[g];
    if (!try_resize(group.accumulator.entries, palette.size()) ||
        (!image.float_pixels && !try_resize(group.row, w))) {
      group.failed = true;
      return;
    }
    // The 64-bit product avoids overflow, and neighbouring groups meet exactly: 10 rows in 4
    // groups start at 0, 2, 5 and 7.
    const uint32_t first = uint32_t(uint64_t(h) * g / groups);
    const uint32_t last = uint32_t(uint64_t(h) * (g + 1) / groups);
    for (uint32_t y = first; y < last; ++y) {
      const FloatPixel* row = float_row(image, lut, y, group.row.data());
      uint8_t* out = output.data() + uint64_t(y) * w;
      const uint8_t* row_weights = weights ? weights + uint64_t(y) * w : nullptr;
      // Restarted for each row, so a row's search does not depend on which row came before.
      uint8_t guess = 0;
      double row_error = 0;
      for (uint32_t x = 0; x < w; ++x) {
        const Nearest nearest = nearest_search(index, row[x], guess);
        out[x] = nearest.index;
        guess = nearest.index;
        // Importance weighs the colour sums only; the error below counts every pixel alike.
        const float weight = row_weights ? float(row_weights[x]) : 1.0f;
        std::array<double, 5>& entry = group.accumulator.entries[nearest.index];
        entry[0] += double(row[x].a * weight);
        entry[1] += double(row[x].r * weight);
        entry[2] += double(row[x].g * weight);
        entry[3] += double(row[x].b * weight);
        entry[4] += double(weight);
        row_error += double(nearest.difference);
      }
      group.accumulator.error += row_error;
    }
  });

  // Must come before merging, since a failed group has no usable sums.
  for (const PlainGroup& group : sums)
    if (group.failed) return QuantError::OutOfMemory;
  KmeansAccumulator& total = sums[0].accumulator;
  for (uint32_t g = 1; g < groups; ++g) total.add(sums[g].accumulator);
  const double error = kmeans_finalize(total, palette);
  return error / double(image.pixel_count());
}

Status remap_floyd_steinberg(QuantImage& image, OutputRows output, const FloatPalette& palette,
                             const QuantResult& result, bool output_is_remapped,
                             float max_dither_error) {
  // A finished dither map is preferred, then the bare edge map; with neither, the level is the
  // same everywhere.
  const LargeVector<uint8_t>* map = nullptr;
  if (result.dither_map_mode != 0)
    map = image.dither_map ? &*image.dither_map : (image.edges ? &*image.edges : nullptr);

  Result<NearestColorIndex> built = build_nearest_index(palette);
  if (!built) return built.error();

  const float d = result.dither_level;
  // This is 1 - (1 - d)², times 15/16: a dither level of 0.5 gives 0.70 and 1 gives 0.9375.
  float level = std::fma(1.0f - d, -(1.0f - d), 1.0f) * 0.9375f;
  if (map) level *= 0.003921568859368563f;
  if (Status cached = cache_float_pixels(image, true); !cached) return cached;

  const uint32_t w = image.width, h = image.height;
  const uint32_t bands =
      dither_band_count(w, h, result.single_threaded_dithering, available_processors());
  // Rounded up so that the bands cover every row: 1000 rows in 3 bands make 334, 334 and 332.
  const uint32_t rows_per_band = (h + bands - 1) / bands;

  const GammaTable lut = make_gamma_table(image.gamma);
  std::optional<uint8_t> transparent;
  for (size_t i = 0; i < palette.size() && !transparent; ++i)
    if (palette.colors[i].a == 0.0f) transparent = uint8_t(i);
  const DitherContext ctx{image, lut,   built.value(),    palette,
                          map,   level, max_dither_error, transparent};
  std::vector<Band> jobs(bands);
  // One buffer serves all bands because the warm-up rows run on the calling thread, one band after
  // another.
  std::vector<uint8_t> scratch;
  Status status = Done{};
  tbb::task_group group;
  for (uint32_t b = 0; b < bands; ++b) {
    Band& band = jobs[b];
    band.first_row = std::min(h, b * rows_per_band);
    band.end_row = std::min(h, band.first_row + rows_per_band);
    if (band.first_row >= band.end_row) break;
    // The error rows must start at zero, as dither_row clears only the row below the one it works
    // on.
    if (!try_resize(band.error_rows, 2 * (size_t(w) + 2)) ||
        (!image.float_pixels && !try_resize(band.row, w)) ||
        (band.first_row >= 3 && scratch.size() < w && !try_resize(scratch, w))) {
      status = QuantError::OutOfMemory;
      break;
    }
    if (band.first_row >= 3) {
      // Warm up the carried error with the two rows above; their indices are discarded.
      for (uint32_t y = band.first_row - 2; y < band.first_row; ++y)
        dither_row(ctx, float_row(image, lut, y, band.row.data()), scratch.data(), false,
                   band.error_rows.data(), y);
    }
    // A band the pool has no room for fails the remap here: the bands started are
    // waited for below, never by the group's destructor on the exception's way out.
    try {
      // The references stay valid because jobs is never resized and the wait below precedes the
      // end of these locals.
      group.run([&ctx, &band, &image, &lut, output, output_is_remapped] {
        for (uint32_t y = band.first_row; y < band.end_row; ++y)
          dither_row(ctx, float_row(image, lut, y, band.row.data()),
                     output.data() + uint64_t(y) * image.width, output_is_remapped,
                     band.error_rows.data(), y);
      });
    } catch (const std::bad_alloc&) {
      status = QuantError::OutOfMemory;
      break;
    }
  }
  // Reached on failure too, since bands already started still use the locals and write to the
  // output.
  group.wait();
  return status;
}

static Status remap_image_unguarded(QuantResult& result, QuantImage& image, OutputRows output) {
  if (image.float_pixels) image.pixels = nullptr;
  // Rounding and k-means change this copy only, so a later remap starts from the same palette.
  FloatPalette local = result.palette;
  CachedRemap remap;

  if (result.dither_level == 0.0f) {
    palette_to_rgba(local, remap, result.min_posterization_output, result.gamma);
    if (Result<double> plain = remap_plain(image, output, local); !plain) return plain.error();
  } else {
    // Mode 2 builds the map at any size, mode 1 up to four million pixels; a map kept from an
    // earlier call is reused.
    const bool build_map =
        !image.dither_map &&
        (result.dither_map_mode == 2 ||
         (result.dither_map_mode == 1 && image.pixel_count() <= 4000000));
    std::optional<double> plain_error;
    if (build_map) {
      Result<double> plain = remap_plain(image, output, local);
      if (!plain) return plain.error();
      plain_error = plain.value();
      // Very small or very large images get no edge map and still succeed, hence the second check
      // below.
      if (!image.edges) {
        if (Status maps = compute_contrast_maps(image); !maps) return maps;
      }
      if (image.edges) {
        // The buffer is moved and the edge map reset, because its values are about to be
        // overwritten as a dither map.
        LargeVector<uint8_t> edges = std::move(*image.edges);
        image.edges.reset();
        build_dither_map(edges, output.data(), image.width, image.height);
        image.dither_map = std::move(edges);
      }
    }
    // Comes after the plain pass, so that the entries as k-means left them are the ones rounded,
    // matched and stored.
    palette_to_rgba(local, remap, result.min_posterization_output, result.gamma);
    // The error measured on this image takes precedence over the one from the palette search.
    const std::optional<double> known = plain_error ? plain_error : result.palette_error;
    // An error of 0.001 allows 0.0024, while 0.0002 would allow 0.00048 and is lifted to the floor
    // of about 0.00099.
    const float max_dither_error =
        float(known ? std::max(*known * 2.4, kQuality35Mse) : kQuality35Mse);
    if (Status dithered =
            remap_floyd_steinberg(image, output, local, result, plain_error.has_value(), max_dither_error);
        !dithered)
      return dithered;
  }
  result.cached_remap = remap;
  return Done{};
}

// The guard is needed because some allocations inside, such as the palette copy and the list of
// bands, throw instead of returning a status.
Status remap_image(QuantResult& result, QuantImage& image, OutputRows output) {
  return with_memory_guard([&] { return remap_image_unguarded(result, image, output); });
}

}  // namespace mosslight
