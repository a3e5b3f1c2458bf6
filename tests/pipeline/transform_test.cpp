/*
 * Checks trimming and resizing of RGBA images held as rows of four bytes per pixel. Small helpers
 * build images and settings; transform_image is then checked for its order of work, trim first and
 * resize second, and for handing back the caller's buffer when nothing changes. The resampler,
 * resize_lanczos3, is called directly for its treatment of transparency and threads, and its
 * output is compared byte for byte with reference_resize, a slow version of the same filter
 * written here.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>

#include "pipeline/transform.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;

struct Rgba {
  uint8_t r, g, b, a;
};

// The width is widened to size_t first so that the byte count isn't computed in 32 bits. A zero
// side gives an empty buffer.
Pixels filled(uint32_t width, uint32_t height, Rgba colour) {
  Pixels out(size_t(width) * height * 4);
  for (size_t p = 0; p < out.size(); p += 4) {
    out[p] = colour.r;
    out[p + 1] = colour.g;
    out[p + 2] = colour.b;
    out[p + 3] = colour.a;
  }
  return out;
}

// The caller must keep x and y inside the image. In an image 6 wide, pixel (2, 1) starts at byte
// (1 * 6 + 2) * 4 = 32.
void put(Pixels& image, uint32_t width, uint32_t x, uint32_t y, Rgba colour) {
  uint8_t* px = &image[(size_t(y) * width + x) * 4];
  px[0] = colour.r;
  px[1] = colour.g;
  px[2] = colour.b;
  px[3] = colour.a;
}

// The standard fixes the sequence of mt19937, so a seed gives the same image on any platform.
// Alpha is random as well.
Pixels random_image(uint32_t width, uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Pixels out(size_t(width) * height * 4);
  for (auto& byte : out) byte = uint8_t(random());
  return out;
}

// The pixels are moved into a shared, constant buffer, whose identity
// UnchangedImageIsTheCallersBuffer relies on.
PixelBuffer share(Pixels pixels) { return std::make_shared<const Pixels>(std::move(pixels)); }

Settings with_resize(uint32_t width, uint32_t height, bool trim = false) {
  Settings s;
  s.trim = trim;
  s.resize = std::pair{width, height};
  return s;
}

// A box is left, top, width, height. For the corners case, columns 1 to 7 and rows 2 to 4 give {1,
// 2, 7, 3}.
TEST(TrimBounds, FindsTheBoxOfVisiblePixels) {
  struct Case {
    const char* name;
    uint32_t width, height;
    std::vector<std::pair<uint32_t, uint32_t>> visible;
    TrimRect expected;
  };
  const Case cases[] = {
      {"nothing visible keeps the whole image", 20, 10, {}, {0, 0, 20, 10}},
      {"one pixel", 20, 20, {{5, 7}}, {5, 7, 1, 1}},
      {"corners", 9, 6, {{1, 4}, {7, 2}}, {1, 2, 7, 3}},
      {"every pixel of a row", 4, 3, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}, {0, 2, 4, 1}},
      {"empty image", 0, 0, {}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Pixels image = filled(c.width, c.height, {9, 9, 9, 0});  // colour without alpha is invisible
    // Black with alpha 1 is the faintest visible pixel: any alpha above 0 counts, whatever the
    // colour.
    for (auto [x, y] : c.visible) put(image, c.width, x, y, {0, 0, 0, 1});
    EXPECT_EQ(trim_bounds(image, c.width, c.height), c.expected) << c.name;
  }
}

// The visible pixels (2, 1) and (4, 3) span a 3 by 3 box. Invisible pixels inside it keep their
// hidden colour, because trimming copies bytes and doesn't resample.
TEST(TransformImage, TrimCopiesTheVisibleBox) {
  Pixels image = filled(6, 5, {50, 60, 70, 0});
  put(image, 6, 2, 1, {1, 2, 3, 255});
  put(image, 6, 4, 3, {4, 5, 6, 7});
  Settings s;
  s.trim = true;
  const TransformedImage out = transform_image(share(image), 6, 5, s);
  ASSERT_EQ(out.width, 3u);
  ASSERT_EQ(out.height, 3u);
  const Pixels expected = [] {
    Pixels e = filled(3, 3, {50, 60, 70, 0});
    put(e, 3, 0, 0, {1, 2, 3, 255});
    put(e, 3, 2, 2, {4, 5, 6, 7});
    return e;
  }();
  EXPECT_EQ(*out.pixels, expected);
}

// An opaque image trims to itself, and a resize to its own size changes nothing, so the result
// must share the buffer and not be an equal copy.
TEST(TransformImage, UnchangedImageIsTheCallersBuffer) {
  const PixelBuffer pixels = share(filled(4, 3, {1, 2, 3, 255}));
  Settings trim_only;
  trim_only.trim = true;
  EXPECT_EQ(transform_image(pixels, 4, 3, trim_only).pixels, pixels);
  EXPECT_EQ(transform_image(pixels, 4, 3, with_resize(4, 3, true)).pixels, pixels);
  EXPECT_EQ(transform_image(pixels, 4, 3, Settings{}).pixels, pixels);
}

// A side of 0 becomes 1 and isn't worked out from the proportions; a side above 16384 is cut to
// that, leaving the other as asked.
TEST(TransformImage, TargetSidesAreLimited) {
  const PixelBuffer pixels = share(filled(3, 2, {10, 20, 30, 255}));
  struct Case {
    uint32_t asked_width, asked_height, width, height;
  };
  for (const Case c : {Case{0, 0, 1, 1}, Case{20000, 100, 16384, 100}, Case{5, 0, 5, 1}}) {
    const TransformedImage out = transform_image(pixels, 3, 2, with_resize(c.asked_width, c.asked_height));
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(out.pixels->size(), size_t(c.width) * c.height * 4);
    // A uniform opaque colour survives any resampling exactly.
    EXPECT_EQ(*out.pixels, filled(c.width, c.height, {10, 20, 30, 255}));
  }
}

// The asked size is compared with the trimmed one: the four visible pixels make a 2 by 2 box,
// which already fits, so their bytes come through unchanged.
TEST(TransformImage, ResizeToTheTrimmedSizeDoesNotResample) {
  Pixels image = filled(8, 8, {0, 0, 0, 0});
  put(image, 8, 2, 3, {255, 0, 0, 128});
  put(image, 8, 3, 3, {0, 0, 255, 255});
  put(image, 8, 2, 4, {0, 255, 0, 3});
  put(image, 8, 3, 4, {10, 20, 30, 200});
  const TransformedImage out = transform_image(share(image), 8, 8, with_resize(2, 2, true));
  ASSERT_EQ(out.width, 2u);
  const Pixels expected{255, 0, 0, 128, 0, 0, 255, 255, 0, 255, 0, 3, 10, 20, 30, 200};
  EXPECT_EQ(*out.pixels, expected);
}

TEST(Resize, UniformTranslucentColourIsKept) {
  // Source and target sizes: both sides shrunk, both enlarged, then width shrunk while a single
  // row grows to three.
  for (auto [w, h, tw, th] : {std::array<uint32_t, 4>{8, 8, 3, 5}, {3, 3, 7, 7}, {40, 1, 13, 3}}) {
    const Pixels out = resize_lanczos3(filled(w, h, {255, 0, 0, 128}), w, h, tw, th);
    EXPECT_EQ(out, filled(tw, th, {255, 0, 0, 128})) << w << "x" << h << " -> " << tw << "x" << th;
  }
}

TEST(Resize, TransparentAreasBecomeZeroWithoutColourLeaking) {
  // Left half: invisible but coloured; right half: opaque green.
  Pixels image(16 * 4 * 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      put(image, 16, x, y, x < 8 ? Rgba{200, 100, 50, 0} : Rgba{0, 255, 0, 255});
  const Pixels out = resize_lanczos3(image, 16, 4, 8, 2);
  for (uint32_t y = 0; y < 2; ++y) {
    // Halving 16 columns makes a tap reach 6 source pixels each way. Output column 0 is centred at
    // 1 and draws on columns 0 to 6, all invisible; column 7 is centred at 15 and draws on 9 to
    // 15, all green. Both must therefore be exact.
    const uint8_t* left = &out[(y * 8 + 0) * 4];
    EXPECT_EQ(Pixels(left, left + 4), (Pixels{0, 0, 0, 0}));
    const uint8_t* right = &out[(y * 8 + 7) * 4];
    EXPECT_EQ(Pixels(right, right + 4), (Pixels{0, 255, 0, 255}));
    // Near the edge the colour stays green: no red or blue comes from the invisible side.
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t* px = &out[(y * 8 + x) * 4];
      if (px[3] == 0) continue;
      EXPECT_EQ(px[0], 0) << x;
      EXPECT_EQ(px[2], 0) << x;
    }
  }
}

// Float sums depend on the order of addition, so exact equality requires that splitting the work
// leaves each pixel's sum alone. The one-thread arena supplies the serial run.
TEST(Resize, SameResultWhateverTheThreadCount) {
  const Pixels image = random_image(301, 203, 7);
  for (auto [tw, th] : {std::pair<uint32_t, uint32_t>{123, 77}, {450, 410}, {301, 19}}) {
    const Pixels parallel = resize_lanczos3(image, 301, 203, tw, th);
    Pixels serial;
    tbb::task_arena(1).execute([&] { serial = resize_lanczos3(image, 301, 203, tw, th); });
    EXPECT_EQ(parallel, serial) << tw << "x" << th;
  }
}

// A plain, slow reading of the resampling rules: premultiplied floats, Lanczos3 taps
// around each output centre normalised to sum 1, vertical pass first.
Pixels reference_resize(const Pixels& rgba, uint32_t width, uint32_t height, uint32_t tw, uint32_t th) {
  // The Lanczos window: 1 at the centre and 0 from a distance of 3 on. The test for 0 avoids
  // dividing zero by zero.
  auto kernel = [](float x) {
    auto sinc = [](float v) { return v == 0.0f ? 1.0f : std::sin(3.14159265358979f * v) / (3.14159265358979f * v); };
    return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
  };
  // Lists the source pixels and weights for one output position. When shrinking, the kernel widens
  // by the ratio; when enlarging, it keeps its width. From 64 to 32, output 4 is centred at 9 and
  // takes pixels 3 to 14.
  auto taps = [&](uint32_t source, uint32_t target, uint32_t i) {
    const float ratio = float(source) / float(target), scale = std::max(1.0f, ratio);
    const float centre = (float(i) + 0.5f) * ratio;
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(centre - 3.0f * scale)));
    const int64_t hi = std::min<int64_t>(source, int64_t(std::ceil(centre + 3.0f * scale)));
    std::vector<std::pair<uint32_t, float>> out;
    float sum = 0.0f;
    for (int64_t j = lo; j < hi; ++j) {
      out.emplace_back(uint32_t(j), kernel((float(j) + 0.5f - centre) / scale));
      sum += out.back().second;
    }
    // Taps cut off at the image's edge no longer add up to the full weight; dividing by the sum
    // keeps a uniform colour uniform there.
    for (auto& tap : out) tap.second /= sum;
    return out;
  };
  // Colour is multiplied by alpha before filtering, so an invisible pixel contributes nothing.
  std::vector<float> f(rgba.size());
  for (size_t p = 0; p < rgba.size(); p += 4) {
    const float a = float(rgba[p + 3]) / 255.0f;
    for (int c = 0; c < 3; ++c) f[p + c] = float(rgba[p + c]) / 255.0f * a;
    f[p + 3] = a;
  }
  // The vertical pass keeps the source width and already has the target height; the horizontal
  // pass below reads from it.
  std::vector<float> v(size_t(width) * th * 4, 0.0f);
  for (uint32_t y = 0; y < th; ++y)
    for (auto [j, w] : taps(height, th, y))
      for (size_t x = 0; x < size_t(width) * 4; ++x) v[y * size_t(width) * 4 + x] += w * f[j * size_t(width) * 4 + x];
  Pixels out(size_t(tw) * th * 4);
  for (uint32_t y = 0; y < th; ++y)
    for (uint32_t x = 0; x < tw; ++x) {
      float px[4] = {0, 0, 0, 0};
      for (auto [j, w] : taps(width, tw, x))
        for (int c = 0; c < 4; ++c) px[c] += w * v[(size_t(y) * width + j) * 4 + c];
      uint8_t* o = &out[(size_t(y) * tw + x) * 4];
      // Lanczos has negative lobes, so sums can overshoot and need clamping. Alpha of at most half
      // a step leaves the pixel at its initial zeros, which also avoids dividing by almost
      // nothing.
      const float a = std::clamp(px[3], 0.0f, 1.0f);
      if (a <= 0.5f / 255.0f) continue;
      for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::round(std::clamp(px[c] / a, 0.0f, 1.0f) * 255.0f));
      o[3] = uint8_t(std::round(a * 255.0f));
    }
  return out;
}

TEST(Resize, MatchesAPlainReadingOfTheFilter) {
  Pixels image = random_image(37, 29, 9);
  // Clears the alpha of one pixel in four but leaves its random colour, so a leak would show in
  // the comparison.
  for (size_t p = 3; p < image.size(); p += 16) image[p] = 0;  // some invisible pixels
  for (auto [tw, th] : {std::pair<uint32_t, uint32_t>{17, 11}, {80, 61}, {37, 5}, {3, 29}, {1, 1}}) {
    EXPECT_EQ(resize_lanczos3(image, 37, 29, tw, th), reference_resize(image, 37, 29, tw, th)) << tw << "x" << th;
  }
}

TEST(Resize, DownscaleAveragesNeighbours) {
  // Alternating black and white columns halve to mid grey.
  Pixels image(64 * 8 * 4);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 64; ++x) put(image, 64, x, y, x % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255});
  const Pixels out = resize_lanczos3(image, 64, 8, 32, 8);
  // Taps lie symmetrically around the centre, pairing a black column with a white one of equal
  // weight, hence about 127.5. The outer columns are skipped because their taps are cut off at the
  // edge.
  for (uint32_t x = 4; x < 28; ++x) EXPECT_NEAR(out[(3 * 32 + x) * 4], 128, 2) << x;
}

}  // namespace
}  // namespace lumenfold
