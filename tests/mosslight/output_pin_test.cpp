// Pins the exact output bytes for fixed synthetic images, so that work on the hot
// loops (nearest search, histogram, k-means, dithering) cannot change a single index
// or palette entry unnoticed. Every image here is dithered as one band (at most 128
// rows, or speed 1), so the bytes do not depend on the number of processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "helpers.h"

namespace mosslight {
namespace {

using test::photo_like;
using test::quantize_all;

uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

// A checksum of the palette, the indices and the palette error's bits.
uint64_t output_checksum(const test::Run& run) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const auto& entry : run.out.palette) hash = fnv1a(hash, entry.data(), entry.size());
  hash = fnv1a(hash, run.out.indices.data(), run.out.indices.size());
  const double error = run.palette_error.value_or(-1.0);
  uint64_t bits;
  std::memcpy(&bits, &error, sizeof bits);
  return fnv1a(hash, &bits, sizeof bits);
}

struct PinCase {
  const char* name;
  uint32_t width, height;
  bool alpha;
  uint32_t seed;
  uint32_t colors;
  int speed;
  float dither;
  uint8_t posterize;
  uint64_t checksum;
};

TEST(OutputPin, FixedImagesGiveTheSameBytesAsBefore) {
  const PinCase cases[] = {
      {"defaults", 300, 128, true, 1, 256, 4, 1.0f, 0, 0x4aaf8030909157c9ull},
      {"defaults, no dither", 300, 128, true, 2, 256, 4, 0.0f, 0, 0x60057cd6f941e98full},
      {"opaque, half dither", 256, 120, false, 3, 256, 3, 0.5f, 0, 0x165881f9c26573e8ull},
      {"slowest, 200 rows", 160, 200, true, 4, 256, 1, 1.0f, 0, 0xb9a9cdd70cae47b2ull},
      {"fastest", 300, 128, true, 5, 256, 10, 1.0f, 0, 0xcf12260b113f9f6bull},
      {"speed 7, 64 colours", 300, 128, true, 6, 64, 7, 1.0f, 0, 0x9bb9654e8a8d307aull},
      {"16 colours, posterized", 200, 100, true, 7, 16, 5, 1.0f, 2, 0xed74d79d65458da0ull},
      {"2 colours", 120, 90, true, 8, 2, 4, 1.0f, 0, 0x89fc4e586340fef1ull},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Rgba img = photo_like(c.width, c.height, c.alpha, c.seed);
    const test::Run run = quantize_all(img, c.colors, c.speed, c.dither, 0, c.posterize);
    ASSERT_TRUE(run.ok) << quant_error_name(run.error);
    EXPECT_EQ(output_checksum(run), c.checksum) << std::hex << "0x" << output_checksum(run);
  }
}

// Icons on a fully transparent background whose palette already holds an entry of
// alpha 0: the engine keeps such a palette as it found it.
TEST(OutputPin, TransparentBackgroundsThatReachAlphaZeroKeepTheirBytes) {
  struct IconCase {
    const char* name;
    uint32_t colors;
    int speed;
    float dither;
    uint64_t checksum;
  };
  const IconCase cases[] = {
      {"16 colours", 16, 4, 1.0f, 0xbd3e9cea1298f3d2ull},
      {"8 colours, fastest, no dither", 8, 10, 0.0f, 0x6b4126dc5c879cabull},
      {"16 colours, slowest, no dither", 16, 1, 0.0f, 0xcc41548b86d0dbceull},
  };
  const test::Rgba img = test::icon_like(96, 96);
  for (const IconCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Run run = quantize_all(img, c.colors, c.speed, c.dither);
    ASSERT_TRUE(run.ok) << quant_error_name(run.error);
    EXPECT_TRUE(std::any_of(run.out.palette.begin(), run.out.palette.end(),
                            [](const auto& entry) { return entry[3] == 0; }));
    EXPECT_EQ(output_checksum(run), c.checksum) << std::hex << "0x" << output_checksum(run);
  }
}

}  // namespace
}  // namespace mosslight
