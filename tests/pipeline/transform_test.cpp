#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>

#include "transform.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;

struct Rgba {
  uint8_t r, g, b, a;
};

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

void put(Pixels& image, uint32_t width, uint32_t x, uint32_t y, Rgba colour) {
  uint8_t* px = &image[(size_t(y) * width + x) * 4];
  px[0] = colour.r;
  px[1] = colour.g;
  px[2] = colour.b;
  px[3] = colour.a;
}

Pixels random_image(uint32_t width, uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Pixels out(size_t(width) * height * 4);
  for (auto& byte : out) byte = uint8_t(random());
  return out;
}

PixelBuffer share(Pixels pixels) { return std::make_shared<const Pixels>(std::move(pixels)); }

Settings with_resize(uint32_t width, uint32_t height, bool trim = false) {
  Settings s;
  s.trim = trim;
  s.resize = std::pair{width, height};
  return s;
}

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
    for (auto [x, y] : c.visible) put(image, c.width, x, y, {0, 0, 0, 1});
    EXPECT_EQ(trim_bounds(image, c.width, c.height), c.expected) << c.name;
  }
}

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

TEST(TransformImage, UnchangedImageIsTheCallersBuffer) {
  const PixelBuffer pixels = share(filled(4, 3, {1, 2, 3, 255}));
  Settings trim_only;
  trim_only.trim = true;
  EXPECT_EQ(transform_image(pixels, 4, 3, trim_only).pixels, pixels);
  EXPECT_EQ(transform_image(pixels, 4, 3, with_resize(4, 3, true)).pixels, pixels);
  EXPECT_EQ(transform_image(pixels, 4, 3, Settings{}).pixels, pixels);
}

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

TEST(Resize, SameResultWhateverTheThreadCount) {
  const Pixels image = random_image(301, 203, 7);
  for (auto [tw, th] : {std::pair<uint32_t, uint32_t>{123, 77}, {450, 410}, {301, 19}}) {
    const Pixels parallel = resize_lanczos3(image, 301, 203, tw, th);
    Pixels serial;
    tbb::task_arena(1).execute([&] { serial = resize_lanczos3(image, 301, 203, tw, th); });
    EXPECT_EQ(parallel, serial) << tw << "x" << th;
  }
}

TEST(Resize, DownscaleAveragesNeighbours) {
  // Alternating black and white columns halve to mid grey.
  Pixels image(64 * 8 * 4);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 64; ++x) put(image, 64, x, y, x % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255});
  const Pixels out = resize_lanczos3(image, 64, 8, 32, 8);
  for (uint32_t x = 4; x < 28; ++x) EXPECT_NEAR(out[(3 * 32 + x) * 4], 128, 2) << x;
}

}  // namespace
}  // namespace lumenfold
