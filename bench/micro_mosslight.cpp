// Micro-benchmarks of the quantizer's hot loops on a synthetic photo-like image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "internal.h"

namespace {

using namespace mosslight;

// Measures the stages of palette quantization separately, from contrast maps and histogram
// insertion to the palette search and remapping. They share one picture with a fixed seed, and the
// later stages also share one histogram and result built from it, each created on first use and
// kept until exit. Benchmarks that need their own image, histogram or result make or copy it in
// each pass, inside or outside the timed part.
struct Picture {
  uint32_t width = 1024, height = 768;
  std::vector<uint8_t> rgba;
  Picture() : rgba(size_t(width) * height * 4) {
    std::mt19937 rng(1);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const double fx = double(x) / width, fy = double(y) / height;
        uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
        p[0] = uint8_t(std::clamp(128 + 100 * std::sin(6.1 * fx + 2.0 * fy) + int(rng() % 9) - 4, 0.0, 255.0));
        p[1] = uint8_t(std::clamp(120 + 90 * std::cos(4.3 * fy - 3.1 * fx * fy) + int(rng() % 9) - 4, 0.0, 255.0));
        p[2] = uint8_t(std::clamp(100 + 80 * std::sin(9.0 * fx * fy + 1.0) + int(rng() % 9) - 4, 0.0, 255.0));
        // Opaque around the centre and fading towards the corners: at a distance of 0.2 the value
        // is 295.8, clamped to 255, and at a corner, 0.707 away, about 11.
        p[3] = uint8_t(std::clamp(255.0 * (1.6 - 2.2 * std::hypot(fx - 0.5, fy - 0.5)), 0.0, 255.0));
      }
  }
  QuantImage image() const {
    return create_image(rgba.data(), rgba.size() / 4, width, height).value();
  }
};

const Picture& picture() {
  static const Picture p;
  return p;
}

// A histogram and a result of the picture at speed 4, built once.
struct Prepared {
  QuantizerSettings settings = make_quantizer_settings(256, 4, 0, 0);
  HistogramPtr histogram;
  QuantResult result;
  Prepared() {
    QuantImage image = picture().image();
    histogram = create_histogram(settings);
    (void)add_image_to_histogram(*histogram, settings, image);
    result = quantize_histogram(*histogram, settings).value();
  }
};
const Prepared& prepared() {
  static const Prepared p;
  return p;
}

void BM_ContrastMaps(benchmark::State& state) {
  for (auto _ : state) {
    QuantImage image = picture().image();
    benchmark::DoNotOptimize(compute_contrast_maps(image).ok());
  }
  // rgba has four bytes a pixel, so an item is a pixel: 1024 * 768 = 786432 in each pass.
  state.SetItemsProcessed(state.iterations() * picture().rgba.size() / 4);
}
BENCHMARK(BM_ContrastMaps)->Unit(benchmark::kMillisecond);

void BM_HistogramInsertion(benchmark::State& state) {
  const QuantizerSettings settings = make_quantizer_settings(256, 8, 0, 0);  // no maps
  for (auto _ : state) {
    // The histogram is new in each pass, since one carried over would already hold this picture's
    // colours. Making it and the image counts towards the time.
    QuantImage image = picture().image();
    HistogramPtr histogram = create_histogram(settings);
    benchmark::DoNotOptimize(add_image_to_histogram(*histogram, settings, image).ok());
  }
  state.SetItemsProcessed(state.iterations() * picture().rgba.size() / 4);
}
BENCHMARK(BM_HistogramInsertion)->Unit(benchmark::kMillisecond);

void BM_NearestSearch(benchmark::State& state) {
  const FloatPalette& palette = prepared().result.palette;
  const NearestColorIndex index = build_nearest_index(palette).value();
  std::mt19937 rng(2);
  std::vector<FloatPixel> pixels(4096);
  const GammaTable lut = make_gamma_table(kDefaultGamma);
  for (FloatPixel& p : pixels) {
    // The random number is reduced to a pixel index before the factor of 4, so src points at a
    // pixel's first byte. The picks are scattered over the picture, not taken in row order.
    const uint8_t* src = picture().rgba.data() + size_t(rng() % (picture().rgba.size() / 4)) * 4;
    p = to_float_pixel(lut, src[0], src[1], src[2], src[3]);
  }
  const bool guessed = state.range(0) != 0;
  uint8_t guess = 0;
  for (auto _ : state) {
    for (const FloatPixel& p : pixels) {
      // With argument 1 the guess is the entry found for the pixel before, carried over from one
      // pass to the next; with argument 0 it is 255 for each pixel.
      const Nearest n = nearest_search(index, p, guessed ? guess : 255);
      guess = n.index;
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * pixels.size());
}
BENCHMARK(BM_NearestSearch)->Arg(0)->Arg(1);

void BM_QuantizeHistogram(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(quantize_histogram(*prepared().histogram, prepared().settings).ok());
}
BENCHMARK(BM_QuantizeHistogram)->Unit(benchmark::kMillisecond);

void BM_MedianCut(benchmark::State& state) {
  const HistogramItems items = finalize_histogram(*prepared().histogram, kDefaultGamma).value();
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass cuts a fresh copy, so changes made to the items cannot reach the next one. The
    // pause keeps the copying out of the time.
    HistogramItems copy = items;
    state.ResumeTiming();
    benchmark::DoNotOptimize(median_cut(copy, 256, 1e-6, 0.0103).ok());
  }
}
BENCHMARK(BM_MedianCut)->Unit(benchmark::kMillisecond);

void BM_Remap(benchmark::State& state) {
  // The argument is a percentage: 0 gives a level of 0.0 and 100 gives 1.0.
  const float level = float(state.range(0)) / 100.0f;
  for (auto _ : state) {
    state.PauseTiming();
    // The dither level is set on a copy, which leaves the shared result as it was for the other
    // benchmarks. The contrast maps are also computed during the pause, so the time covers the
    // remapping alone.
    QuantResult result = prepared().result;
    QuantImage image = picture().image();
    (void)compute_contrast_maps(image);
    (void)set_dither_level(result, level);
    state.ResumeTiming();
    benchmark::DoNotOptimize(remapped_output(result, image).ok());
  }
  state.SetItemsProcessed(state.iterations() * picture().rgba.size() / 4);
}
BENCHMARK(BM_Remap)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
