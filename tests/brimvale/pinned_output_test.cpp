// Pins the exact bytes the optimizer writes for a few fixed synthetic images, so
// that speed work on the filters, trials and compression cannot change the output
// unnoticed. A changed pin must come with a deliberate change of behaviour.
//
// The compressed bytes are libdeflate's: the pins hold for the version they were
// taken with, and another version skips the comparison rather than fail on output
// the optimizer did not decide.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "png_check.h"

using namespace brimvale;

namespace {

// 64-bit FNV-1a.
uint64_t fingerprint(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Deterministic noise without <random>, whose distributions vary between libraries.
uint32_t noise(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t v = x * 0x9E3779B1u ^ (y + seed) * 0x85EBCA77u;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  return v ^ (v >> 13);
}

RawPngImage rgba(uint32_t w, uint32_t h, uint32_t seed, bool holes) {
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // A photo-like mix: smooth gradients with a little sensor noise.
      uint32_t n = noise(x, y, seed);
      uint8_t r = uint8_t((x * 255) / w + (n & 7));
      uint8_t g = uint8_t((y * 255) / h + (n >> 3 & 7));
      uint8_t b = uint8_t(((x + y) * 3) + (n >> 6 & 3));
      uint8_t a = holes && (x / 9 + y / 7) % 5 == 0 ? 0 : 255;
      data.insert(data.end(), {r, g, b, a});
    }
  return new_raw_png_image(w, h, PngColorType::rgba(), std::move(data)).value();
}

RawPngImage indexed(uint32_t w, uint32_t h, size_t colours) {
  std::vector<RGBA8> palette;
  for (size_t i = 0; i < colours; ++i)
    palette.push_back({uint8_t(i * 37), uint8_t(i * 11 + 5), uint8_t(255 - i), uint8_t(i % 17 == 3 ? 0 : 255)});
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      data.push_back(uint8_t(((x / 4 + y / 3) + (noise(x, y, 3) & 3)) % colours));
  return new_raw_png_image(w, h, PngColorType::indexed(std::move(palette)), std::move(data)).value();
}

struct Pin {
  const char* name;
  int level;
  bool pipeline;  // pipeline options (alpha clean-up, Zopfli at 5) or the bare preset
  size_t size;
  uint64_t hash;
};

RawPngImage image_named(const std::string& name) {
  if (name == "photo") return rgba(192, 144, 1, false);
  if (name == "holes") return rgba(120, 90, 2, true);
  if (name == "wide") return rgba(1400, 24, 4, true);  // rows long enough to split row trials
  if (name == "wide_opaque") return rgba(1400, 24, 5, false);
  if (name == "indexed256") return indexed(160, 120, 256);
  if (name == "indexed40") return indexed(96, 64, 40);
  return indexed(64, 48, 5);  // "indexed5"
}

// The libdeflate the pins were taken with.
constexpr std::string_view kPinnedLibdeflateVersion = "1.14";

// Set PRINT_PINS=1 to print the current values in this table's form.
const Pin kPins[] = {
#include "pinned_output_table.inc"
};

}  // namespace

TEST(PinnedOutput, SameBytesAsBefore) {
  const bool print = std::getenv("PRINT_PINS") != nullptr;
  const bool pinned_libdeflate = std::string_view(LIBDEFLATE_VERSION_STRING) == kPinnedLibdeflateVersion;
  if (!pinned_libdeflate && !print)
    GTEST_SKIP() << "The pins were taken with libdeflate " << kPinnedLibdeflateVersion << "; this build has "
                 << LIBDEFLATE_VERSION_STRING << ", whose DEFLATE output may differ. Print new pins with "
                 << "PRINT_PINS=1 and update the table and kPinnedLibdeflateVersion together.";
  for (const Pin& pin : kPins) {
    SCOPED_TRACE(std::string(pin.name) + " level " + std::to_string(pin.level) + (pin.pipeline ? " pipeline" : ""));
    RawPngImage raw = image_named(pin.name);
    PngOptimizeOptions options =
        pin.pipeline ? brimvale_test::pipeline_options(pin.level) : optimizer_options_for_level(pin.level);
    std::vector<uint8_t> png = brimvale_test::optimize_or_die(raw, options);
    if (print)
      std::printf("    {\"%s\", %d, %s, %zu, 0x%016llxull},\n", pin.name, pin.level, pin.pipeline ? "true" : "false",
                  png.size(), static_cast<unsigned long long>(fingerprint(png)));
    if (!pinned_libdeflate) continue;
    EXPECT_EQ(png.size(), pin.size);
    EXPECT_EQ(fingerprint(png), pin.hash);
  }
}
