// Loading PNG files: pixels, alpha flag, DPI and the shared loader behaviour.
#include <gtest/gtest.h>

#include "pipeline/formats.h"
#include "helpers/image_writers.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using namespace test_images;

struct AlphaCase {
  const char* name;
  // The braces in the cases below fill width, height, bit depth, PNG colour type and packed
  // samples, then the palette and its alpha values where there are any.
  PngSpec spec;
  bool has_alpha;
  Bytes first_pixel;
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name; otherwise
// it would dump the struct's raw bytes.
void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class PngAlphaTest : public testing::TestWithParam<AlphaCase> {};

TEST_P(PngAlphaTest, DecodesToRgbaWithLayoutAlphaFlag) {
  const AlphaCase& c = GetParam();
  auto image = load_image_bytes(make_png(c.spec));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->format, "PNG");
  EXPECT_TRUE(image->displayable);
  EXPECT_EQ(image->width, c.spec.width);
  EXPECT_EQ(image->height, c.spec.height);
  ASSERT_EQ(image->pixels.size(), size_t(c.spec.width) * c.spec.height * 4);
  // The flag follows the file's layout, an alpha channel or a palette with alpha values, and not
  // what the pixels hold.
  EXPECT_EQ(image->has_alpha, c.has_alpha);
  EXPECT_EQ(Bytes(image->pixels.begin(), image->pixels.begin() + 4), c.first_pixel);
}

// In palette_trns the first index is 1, which picks the second colour (4, 5, 6) and the second
// alpha, 9. In rgb16 the green 0x0080 is 128: 128 * 255 + 32895 = 65535, one short of 65536, so it
// gives 0. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngAlphaTest,
    testing::Values(
        // 16-bit grey 0x8080 scales to 128 (v * 255 + 32895) >> 16; no alpha channel.
        AlphaCase{"grey16", {2, 1, 16, 0, {0x80, 0x80, 0xFF, 0xFF}}, false, {128, 128, 128, 255}},
        AlphaCase{"grey16_rounds", {1, 1, 16, 0, {0x01, 0x00}}, false, {1, 1, 1, 255}},
        // An RGBA image whose pixels are all opaque still has an alpha channel.
        AlphaCase{"opaque_rgba", {1, 1, 8, 6, {10, 20, 30, 255}}, true, {10, 20, 30, 255}},
        AlphaCase{"rgb", {1, 1, 8, 2, {10, 20, 30}}, false, {10, 20, 30, 255}},
        AlphaCase{"grey_alpha", {1, 1, 8, 4, {77, 5}}, true, {77, 77, 77, 5}},
        AlphaCase{"grey2bit", {4, 1, 2, 0, {0b00011011}}, false, {0, 0, 0, 255}},
        AlphaCase{"palette_trns", {2, 1, 8, 3, {1, 0}, {1, 2, 3, 4, 5, 6}, {255, 9}}, true, {4, 5, 6, 9}},
        AlphaCase{"palette_plain", {2, 1, 8, 3, {1, 0}, {1, 2, 3, 4, 5, 6}}, false, {4, 5, 6, 255}},
        AlphaCase{"rgb16", {1, 1, 16, 2, {0xFF, 0xFF, 0x00, 0x80, 0x12, 0x34}}, false, {255, 0, 18, 255}}),
    [](const testing::TestParamInfo<AlphaCase>& info) { return std::string(info.param.name); });

TEST(PngLoadTest, TwoBitGreyExpandsAcrossTheRange) {
  // The byte packs four pixels, high bits first: 0, 1, 2 and 3. Each is multiplied by 85, so that
  // 3 reaches 255.
  auto image = load_image_bytes(make_png({4, 1, 2, 0, {0b00011011}}));
  ASSERT_TRUE(image.ok()) << image.error();
  Bytes grey;
  for (size_t i = 0; i < 16; i += 4) grey.push_back(image->pixels[i]);
  EXPECT_EQ(grey, (Bytes{0, 85, 170, 255}));
}

TEST(PngLoadTest, InterlacedImageMatchesTheSameImageStoredPlainly) {
  Bytes samples;
  for (uint32_t i = 0; i < 11 * 9; ++i) samples.insert(samples.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
  // Neither 11 nor 9 is a multiple of 8, so the 8 x 8 pattern of the interlacing is cut off at the
  // right and bottom edges.
  PngSpec plain{11, 9, 8, 2, samples};
  PngSpec interlaced = plain;
  interlaced.interlace = true;
  auto a = load_image_bytes(make_png(plain));
  auto b = load_image_bytes(make_png(interlaced));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(b->pixels, a->pixels);
  // Guards against both loads being wrong in the same way. The last pixel has i = 98: 98 * 3 = 294
  // wraps to 38, and 255 - 98 = 157.
  EXPECT_EQ(Bytes(b->pixels.end() - 4, b->pixels.end()), (Bytes{98, 38, 157, 255}));
}

TEST(PngLoadTest, LoadsFromAFileAndKeepsTheBytes) {
  test_helpers::TempDir dir;
  Bytes png = make_png({1, 1, 8, 6, {1, 2, 3, 4}});
  test_helpers::write_text(dir / "a.png", std::string(png.begin(), png.end()));
  auto image = load_image_file(dir / "a.png");
  ASSERT_TRUE(image.ok()) << image.error();
  // The file's bytes are kept exactly as read, beside the decoded pixels.
  EXPECT_EQ(image->original_bytes, png);
  EXPECT_EQ(image->pixels, (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(image->dpi.has_value());
}

TEST(PngLoadTest, TruncatedDataIsADecodeError) {
  Bytes png = make_png({64, 64, 8, 6, Bytes(64 * 64 * 4, 7)});
  // The start of the file stays intact while its end is cut off, so a missing tail must give an
  // error and not a partly filled image.
  png.resize(png.size() / 2);
  auto image = load_image_bytes(png);
  ASSERT_FALSE(image.ok());
  // Only the prefix is fixed here; the rest may be the decoder's own text.
  EXPECT_EQ(image.error().rfind("Couldn't decode image: ", 0), 0u) << image.error();
}

}  // namespace
}  // namespace lumenfold
