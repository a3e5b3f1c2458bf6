// Noise and edge maps: where the image is flat a colour error shows more, so flat
// areas weigh more in the histogram and get less dithering near edges.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "internal.h"

namespace mosslight {

namespace {

[[gnu::always_inline]] inline float largest_curvature(const FloatPixel& prev, const FloatPixel& centre, const FloatPixel& next) {
#if defined(__SSE2__)
  // The four channels side by side: the same operations, so the same values.
  const __m128 c = _mm_loadu_ps(&centre.a);
  const __m128 sum = _mm_add_ps(_mm_loadu_ps(&prev.a), _mm_loadu_ps(&next.a));
  const __m128 curve = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(sum, _mm_add_ps(c, c)));
  const __m128 pairs = _mm_max_ps(curve, _mm_movehl_ps(curve, curve));  // max(a, g), max(r, b)
  return _mm_cvtss_f32(_mm_max_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
#else
  const float a = std::fabs(prev.a + next.a - 2.0f * centre.a);
  const float r = std::fabs(prev.r + next.r - 2.0f * centre.r);
  const float g = std::fabs(prev.g + next.g - 2.0f * centre.g);
  const float b = std::fabs(prev.b + next.b - 2.0f * centre.b);
  return std::max(std::max(a, r), std::max(g, b));
#endif
}

// Fused multiply-adds are exact whatever executes them; the fma clone only saves
// the library calls on processors that have the instruction.
[[gnu::target_clones("fma", "default")]] void measure_rows(const QuantImage& image, uint32_t first, uint32_t end,
                                                          uint8_t* noise, uint8_t* edges) {
  const uint32_t w = image.width, h = image.height;
  const FloatPixel* px = image.float_pixels->data();
  for (uint32_t y = first; y < end; ++y) {
    const FloatPixel* row = px + size_t(y) * w;
    const FloatPixel* above = y > 0 ? row - w : row;
    const FloatPixel* below = y + 1 < h ? row + w : row;
    for (uint32_t x = 0; x < w; ++x) {
      const FloatPixel& left = row[x > 0 ? x - 1 : x];
      const FloatPixel& right = row[x + 1 < w ? x + 1 : x];
      const float hz = largest_curvature(left, row[x], right);
      const float vt = largest_curvature(above[x], row[x], below[x]);
      const float edge = std::max(hz, vt);
      const float inner = std::fma(std::fabs(hz - vt), -0.5f, edge);
      const float z = 1.0f - std::max(inner, std::min(hz, vt));
      const float z4 = (z * z) * (z * z);
      const size_t i = size_t(y) * w + x;
      noise[i] = clamp_to_byte(std::fma(176.0f, z4, 80.0f));
      edges[i] = clamp_to_byte((1.0f - edge) * 256.0f);
    }
  }
}

// Every pixel's values come from its own neighbourhood alone, so rows are shared out.
void measure(const QuantImage& image, uint8_t* noise, uint8_t* edges) {
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, image.height, 16), [&](const tbb::blocked_range<uint32_t>& rows) {
    measure_rows(image, rows.begin(), rows.end(), noise, edges);
  });
}

}  // namespace

Status compute_contrast_maps(QuantImage& image) {
  const uint32_t w = image.width, h = image.height;
  const uint64_t count = image.pixel_count();
  if (w < 4 || h < 4 || 3 * count > 67108864) return Done{};

  if (!image.importance_map) {
    LargeVector<uint8_t> map;
    if (!try_resize(map, count)) return QuantError::OutOfMemory;
    image.importance_map = std::move(map);
  }
  if (!image.edges) {
    LargeVector<uint8_t> map;
    if (!try_resize(map, count)) return QuantError::OutOfMemory;
    image.edges = std::move(map);
  }
  if (Status cached = cache_float_pixels(image, false); !cached) return cached;
  LargeVector<uint8_t> scratch;
  if (!try_resize(scratch, count)) return QuantError::OutOfMemory;

  uint8_t* noise = image.importance_map->data();
  uint8_t* edges = image.edges->data();
  uint8_t* tmp = scratch.data();
  measure(image, noise, edges);

  max3(noise, tmp, w, h);
  max3(tmp, noise, w, h);
  if (Status blurred = box_blur(noise, tmp, w, h); !blurred) return blurred;
  max3(noise, tmp, w, h);
  min3(tmp, noise, w, h);
  min3(noise, tmp, w, h);
  min3(tmp, noise, w, h);

  min3(edges, tmp, w, h);
  max3(tmp, edges, w, h);

  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, 65536), [&](const tbb::blocked_range<uint64_t>& part) {
    for (uint64_t i = part.begin(); i != part.end(); ++i) edges[i] = std::min(edges[i], noise[i]);
  });
  return Done{};
}

}  // namespace mosslight
