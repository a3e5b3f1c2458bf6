// Loading JPEG, GIF, WebP, TIFF and BMP files, recognising formats, and the
// loader's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <cstdlib>

#include "pipeline/formats.h"
#include "helpers/image_writers.h"
#include "pipeline/os_decode.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using namespace test_images;

// Returns the four RGBA bytes at (x, y). Pixels are packed row by row with no padding, so in a
// 4-wide image (1, 2) starts at byte (2 * 4 + 1) * 4 = 36. The cast to size_t keeps the product
// out of 32-bit arithmetic. Nothing checks the range: x and y must lie within the image.
Bytes pixel(const DecodedImage& image, uint32_t x, uint32_t y) {
  auto at = image.pixels.begin() + (size_t(y) * image.width + x) * 4;
  return Bytes(at, at + 4);
}

// Serves the lossy JPEG tests, where a decoded value may differ by a few steps from the one
// encoded. Alpha is held to the same tolerance, and `expected` must have four values.
void expect_near_pixel(const DecodedImage& image, uint32_t x, uint32_t y, Bytes expected, int tolerance) {
  Bytes actual = pixel(image, x, y);
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(actual[c], expected[c], tolerance) << "channel " << c << " at " << x << "," << y;
}

// Builds flat pictures from one pixel: {200, 40, 90} taken 64 times gives the 192 bytes of an 8 x
// 8 RGB image.
Bytes repeat(Bytes unit, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Loads bytes that must decode. It returns a value, so it can't use the ASSERT macros, which need
// a void function: a failure is recorded with its error text and an empty image goes back to the
// test, which runs on. The size check holds each successful load to exactly four bytes per pixel,
// which pixel() relies on.
DecodedImage load_ok(const Bytes& bytes) {
  auto image = load_image_bytes(bytes);
  EXPECT_TRUE(image.ok()) << image.error();
  if (!image.ok()) return {};
  EXPECT_EQ(image->pixels.size(), size_t(image->width) * image->height * 4);
  return std::move(image.value());
}

// --- JPEG ---

TEST(JpegLoadTest, RgbAndGreyDecodeOpaqueWithFormatFacts) {
  // The colour check below allows 3 steps, since the RGB values go through a lossy YCbCr
  // conversion as well as the DCT; the flat grey picture needs only 1.
  DecodedImage rgb = load_ok(make_jpeg(8, 8, 3, repeat({200, 40, 90}, 64), true));
  EXPECT_EQ(rgb.format, "JPEG");
  EXPECT_TRUE(rgb.displayable);
  EXPECT_FALSE(rgb.has_alpha);
  EXPECT_EQ(rgb.width, 8u);
  expect_near_pixel(rgb, 5, 5, {200, 40, 90, 255}, 3);

  DecodedImage grey = load_ok(make_jpeg(16, 8, 1, Bytes(128, 77), false));
  EXPECT_FALSE(grey.has_alpha);
  EXPECT_EQ(grey.width, 16u);
  expect_near_pixel(grey, 15, 7, {77, 77, 77, 255}, 1);
}

TEST(JpegLoadTest, AdobeCmykIsConvertedToRgb) {
  // libjpeg writes CMYK with the Adobe marker, whose channels are stored inverted:
  // stored (200, 100, 255, 255) is R 200, G 100, B 255.
  DecodedImage image = load_ok(make_jpeg(8, 8, 4, repeat({200, 100, 255, 255}, 64), false));
  EXPECT_FALSE(image.has_alpha);
  expect_near_pixel(image, 3, 3, {200, 100, 255, 255}, 3);
  // A darker K scales every channel.
  DecodedImage dark = load_ok(make_jpeg(8, 8, 4, repeat({255, 255, 255, 128}, 64), false));
  // With C, M and Y stored as 255, the result is K alone: 255 * 128 / 255 = 128 in each channel.
  expect_near_pixel(dark, 0, 0, {128, 128, 128, 255}, 3);
}

// Each scan is one more pass over the picture. A valid progression of 64 light scans
// decodes and one of 65 is refused; a scan that goes over coefficients the file has
// already given (the last refinement repeated, once or 2,000 times) is refused at once.
TEST(JpegLoadTest, ScansBeyondTheLimitAndRepeatedScansAreRefused) {
  const std::string too_many = "Couldn't decode image: the file has more than 64 scans, more than any encoder writes";
  const std::string repeated = "Couldn't decode image: a scan repeats coefficients that an earlier scan already gave";
  // The samples run through 251 different values instead of one flat tone, so the blocks have
  // detail for the later scans to carry. The colour version derives three differing channels from
  // the same values.
  Bytes grey(48 * 40), rgb;
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 7 % 251);
  for (uint8_t v : grey) rgb.insert(rgb.end(), {v, uint8_t(255 - v), uint8_t(v / 2)});

  const Bytes at_limit = make_colour_jpeg_of_scans(48, 40, rgb, 64), over = make_colour_jpeg_of_scans(48, 40, rgb, 65);
  // Checks the fixtures before the loader: the two files must really hold 64 and 65 scans, or the
  // pair would not straddle the limit.
  ASSERT_EQ(jpeg_scan_starts(at_limit).size(), 64u);
  ASSERT_EQ(jpeg_scan_starts(over).size(), 65u);
  EXPECT_EQ(load_ok(at_limit).width, 48u);
  auto refused = load_image_bytes(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), too_many);

  for (const Bytes& plain : {make_progressive_jpeg(48, 40, 1, grey), make_progressive_jpeg(48, 40, 3, rgb)}) {
    // The unaltered file has to be a real multi-scan progression that loads, so that the refusals
    // below can only come from the scans appended to it.
    ASSERT_GE(jpeg_scan_starts(plain).size(), 6u);
    EXPECT_EQ(load_ok(plain).width, 48u);
    for (size_t repeats : {size_t(1), size_t(2000)}) {
      // With 2,000 repeats the file is also far beyond 64 scans. Expecting the text about
      // repetition there too shows that the first repeated scan stops the load before the count
      // limit is reached.
      auto bomb = load_image_bytes(with_last_scan_repeated(plain, repeats));
      ASSERT_FALSE(bomb.ok()) << repeats;
      EXPECT_EQ(bomb.error(), repeated) << repeats;
    }
  }
}

// --- GIF ---

TEST(GifLoadTest, FirstFrameSitsOnATransparentCanvas) {
  // Four entries of three bytes. Entry 2 has a visible colour, {70, 80, 90}, although it is the
  // transparent index, so a loader that painted it would be caught.
  Bytes palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};
  // A 2 x 2 frame at (1, 1) of a 4 x 3 screen; index 2 is transparent.
  DecodedImage image = load_ok(make_gif(4, 3, 1, 1, 2, 2, palette, {0, 1, 2, 0}, 2));
  EXPECT_EQ(image.format, "GIF");
  EXPECT_TRUE(image.displayable);
  EXPECT_TRUE(image.has_alpha);
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(pixel(image, 0, 0), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(pixel(image, 1, 1), (Bytes{10, 20, 30, 255}));
  EXPECT_EQ(pixel(image, 2, 1), (Bytes{40, 50, 60, 255}));
  // The third index of the frame, 2, lands here: a transparent pixel leaves the canvas at four
  // zero bytes and doesn't keep its palette colour with alpha 0.
  EXPECT_EQ(pixel(image, 1, 2), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(pixel(image, 2, 2), (Bytes{10, 20, 30, 255}));
  // Column 3 lies right of the frame, which covers columns 1 and 2 only.
  EXPECT_EQ(pixel(image, 3, 2), (Bytes{0, 0, 0, 0}));
}

// GIF interlacing stores rows 0, 8, then 4, then 2, 6, 10, then the odd ones. Eleven rows put
// something in each of the four passes, with two rows in the first. Row y uses palette entry y,
// whose red is y * 10, so a row left in stored order shows at once: the second stored row is row 8
// and would give 80 where 10 is due.
TEST(GifLoadTest, InterlacedRowsLandInPlace) {
  Bytes palette;
  for (int i = 0; i < 16; ++i) palette.insert(palette.end(), {uint8_t(i * 10), 0, 0});
  Bytes indices;
  for (uint8_t row = 0; row < 11; ++row) indices.insert(indices.end(), {row, row});
  DecodedImage image = load_ok(make_gif(2, 11, 0, 0, 2, 11, palette, indices, -1, true));
  for (uint32_t y = 0; y < 11; ++y) EXPECT_EQ(pixel(image, 1, y)[0], y * 10) << "row " << y;
}

// --- WebP ---

TEST(WebpLoadTest, StillImagePixelsAndAlphaFlag) {
  // The WebP fixtures are lossless, so pixels are compared exactly, with no tolerance. The two
  // pictures differ in one alpha byte, 255 against 128, and that alone must turn has_alpha on.
  Bytes opaque = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
  DecodedImage plain = load_ok(make_webp(2, 2, opaque));
  EXPECT_EQ(plain.format, "WEBP");
  EXPECT_TRUE(plain.displayable);
  EXPECT_FALSE(plain.has_alpha);
  EXPECT_EQ(plain.pixels, opaque);

  Bytes translucent = {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 255};
  DecodedImage alpha = load_ok(make_webp(2, 2, translucent));
  EXPECT_TRUE(alpha.has_alpha);
  EXPECT_EQ(alpha.pixels, translucent);
}

// The frames are plain red and plain blue, so taking the second frame, or blending the two, would
// change each pixel.
TEST(WebpLoadTest, AnimationGivesItsFirstFrame) {
  Bytes first = repeat({250, 10, 10, 255}, 9);
  Bytes second = repeat({10, 10, 250, 255}, 9);
  DecodedImage image = load_ok(make_animated_webp(3, 3, first, second));
  EXPECT_EQ(image.format, "WEBP");
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.pixels, first);
}

// --- TIFF ---

TEST(TiffLoadTest, ScanlineLayouts) {
  DecodedImage rgb = load_ok(make_tiff(2, 1, 3, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rgb.format, "TIFF");
  EXPECT_FALSE(rgb.displayable);
  EXPECT_FALSE(rgb.has_alpha);
  EXPECT_EQ(rgb.pixels, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));

  // Unassociated alpha must come through unchanged, not premultiplied.
  DecodedImage rgba = load_ok(make_tiff(1, 1, 4, PHOTOMETRIC_RGB, {200, 100, 50, 128}, 1));
  EXPECT_TRUE(rgba.has_alpha);
  EXPECT_EQ(rgba.pixels, (Bytes{200, 100, 50, 128}));

  // In this layout 0 means white, so samples are inverted: 0 becomes 255 and 200 becomes 255 - 200
  // = 55.
  DecodedImage white_is_zero = load_ok(make_tiff(2, 1, 1, PHOTOMETRIC_MINISWHITE, {0, 200}));
  EXPECT_EQ(white_is_zero.pixels, (Bytes{255, 255, 255, 255, 55, 55, 55, 255}));
}

// One single-row TIFF and what it must decode to. The fields down to `colormap` go into the file
// through write_tiff_row; `has_alpha` and `pixels` are the expected result, four RGBA bytes per
// pixel whatever the stored depth.
struct TiffLayoutCase {
  const char* name;
  uint32_t width;
  uint16_t samples, bits, photometric;
  Bytes scanline;  // one row, as stored
  int extra;       // -1: none, else the EXTRASAMPLES type of the last sample
  std::vector<uint16_t> colormap;  // red, green, blue tables for palette images
  bool has_alpha;
  Bytes pixels;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in messages, where
// it would otherwise dump the struct's raw bytes.
void PrintTo(const TiffLayoutCase& c, std::ostream* os) { *os << c.name; }

// Writes the row with libtiff itself and returns the finished file's bytes. TIFFOpen works on a
// path, hence the temporary directory.
Bytes write_tiff_row(const TiffLayoutCase& c) {
  test_helpers::TempDir dir;
  std::string path = (dir / "layout.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // libtiff takes this tag as a count and a pointer to that many types. Without the tag the file
  // makes no statement about an alpha sample.
  if (c.extra >= 0) {
    uint16_t types[1] = {uint16_t(c.extra)};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, types);
  }
  // The tag takes three pointers, to the red, green and blue tables, which lie one after another
  // here. libtiff reads 2^bits entries from each, so the bit depth must be set before this call
  // and the map must hold 3 * 2^bits values: 48 for 4 bits, 12 for 2 bits.
  if (!c.colormap.empty()) {
    size_t n = c.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, c.colormap.data(), c.colormap.data() + n, c.colormap.data() + 2 * n);
  }
  // TIFFWriteScanline takes a non-const buffer and may change it while encoding, so it gets a copy
  // and the shared test parameter stays as it was.
  Bytes row = c.scanline;
  TIFFWriteScanline(tif, row.data(), 0, 0);
  // Closing writes out the remaining data and the directory; reading the file back before this
  // would give an incomplete TIFF.
  TIFFClose(tif);
  std::string text = test_helpers::read_text(path);
  return Bytes(text.begin(), text.end());
}

class TiffLayoutTest : public testing::TestWithParam<TiffLayoutCase> {};

TEST_P(TiffLayoutTest, DecodesTheRow) {
  const TiffLayoutCase& c = GetParam();
  DecodedImage image = load_ok(write_tiff_row(c));
  EXPECT_EQ(image.has_alpha, c.has_alpha);
  EXPECT_EQ(image.pixels, c.pixels);
}

// A 16-entry map for 4-bit indices: red starts at 0, green at 16, blue at 32. Its values use the
// full 16 bits and are reduced to 8: entry 1 becomes (255, 0, 128) and entry 2, 0x0100, 0x0200,
// 0x0300, becomes (1, 2, 3).
std::vector<uint16_t> palette16() {
  std::vector<uint16_t> map(3 * 16, 0);
  map[1] = 0xFFFF, map[16 + 1] = 0, map[32 + 1] = 0x8080;  // entry 1
  map[2] = 0x0100, map[16 + 2] = 0x0200, map[32 + 2] = 0x0300;
  return map;
}

// A 4-entry map for 2-bit indices with no value above 255. Reducing it like a 16-bit map would
// turn entry 1 into black instead of (200, 100, 50).
std::vector<uint16_t> palette8bit() {
  std::vector<uint16_t> map(3 * 4, 0);
  map[1] = 200, map[4 + 1] = 100, map[8 + 1] = 50;  // values that fit in 8 bits are taken as such
  return map;
}

Bytes row16(std::initializer_list<uint16_t> samples) {
  Bytes out;
  for (uint16_t v : samples) {
    uint8_t bytes[2];
    std::memcpy(bytes, &v, 2);  // libtiff writes native order and records it
    out.insert(out.end(), bytes, bytes + 2);
  }
  return out;
}

// Samples narrower than a byte are packed from the high bit down: 0b10100000 at 1 bit gives 1, 0,
// 1, so white, black, white; 0x12 at 4 bits gives indices 1 and 2; 0b01000000 at 2 bits gives
// index 1. For associated alpha 128, a stored 100 becomes 100 * 255 / 128 = 199 and 50 becomes
// 100, both rounded to the nearest.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffLayoutTest,
    testing::Values(
        TiffLayoutCase{"rgb16", 1, 3, 16, PHOTOMETRIC_RGB, row16({0xFFFF, 0x8080, 0x0000}), -1, {}, false,
                       {255, 128, 0, 255}},
        TiffLayoutCase{"grey1", 3, 1, 1, PHOTOMETRIC_MINISBLACK, {0b10100000}, -1, {}, false,
                       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        TiffLayoutCase{"grey_alpha", 1, 2, 8, PHOTOMETRIC_MINISBLACK, {90, 30}, EXTRASAMPLE_UNASSALPHA, {}, true,
                       {90, 90, 90, 30}},
        TiffLayoutCase{"palette4", 2, 1, 4, PHOTOMETRIC_PALETTE, {0x12}, -1, palette16(), false,
                       {255, 0, 128, 255, 1, 2, 3, 255}},
        TiffLayoutCase{"palette_8bit_map", 1, 1, 2, PHOTOMETRIC_PALETTE, {0b01000000}, -1, palette8bit(), false,
                       {200, 100, 50, 255}},
        // Associated (premultiplied) alpha is divided out.
        TiffLayoutCase{"associated_alpha", 1, 4, 8, PHOTOMETRIC_RGB, {100, 50, 0, 128}, EXTRASAMPLE_ASSOCALPHA, {},
                       true, {199, 100, 0, 128}}),
    [](const testing::TestParamInfo<TiffLayoutCase>& info) { return std::string(info.param.name); });

TEST(TiffLoadTest, CmykGoesThroughTheGeneralReader) {
  // Separated (CMYK) with 4 samples: no ink is white, full black ink is black.
  test_images::Bytes data = {0, 0, 0, 0, 0, 0, 0, 255};
  test_helpers::TempDir dir;
  std::string path = (dir / "cmyk.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFWriteScanline(tif, data.data(), 0, 0);
  TIFFClose(tif);
  // Loaded from its path while `dir` still exists, so this test also takes the file route through
  // the loader.
  auto image = load_image_file(path);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->pixels, (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));
  // Four samples per pixel don't imply alpha: here the fourth is black ink.
  EXPECT_FALSE(image->has_alpha);
}

TEST(TiffLoadTest, ResolutionTagsGiveTheDpi) {
  DecodedImage inch = load_ok(make_tiff(1, 1, 3, PHOTOMETRIC_RGB, {1, 2, 3}, 0, 300, RESUNIT_INCH));
  ASSERT_TRUE(inch.dpi.has_value());
  EXPECT_DOUBLE_EQ(inch.dpi->x, 300);
  EXPECT_DOUBLE_EQ(inch.dpi->y, 300);
  DecodedImage centimetre = load_ok(make_tiff(1, 1, 3, PHOTOMETRIC_RGB, {1, 2, 3}, 0, 100, RESUNIT_CENTIMETER));
  ASSERT_TRUE(centimetre.dpi.has_value());
  // 100 pixels per centimetre are 100 * 2.54 = 254 per inch. The conversion is in floating point,
  // hence the small tolerance.
  EXPECT_NEAR(centimetre.dpi->x, 254, 1e-9);
}

// --- BMP ---

struct BmpCase {
  const char* name;
  // The cases below fill this in the order width, height (negative for top-down), bits per pixel,
  // compression, header size, channel masks, palette, stored pixel bytes. Compression 0 is none, 1
  // is RLE8, 2 is RLE4, 3 is bit fields and 6 is bit fields with alpha.
  BmpSpec spec;
  bool has_alpha;
  std::vector<Bytes> pixels;  // row-major, top row first
};

void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpLoadTest : public testing::TestWithParam<BmpCase> {};

TEST_P(BmpLoadTest, DecodesEveryPixel) {
  const BmpCase& c = GetParam();
  DecodedImage image = load_ok(make_bmp(c.spec));
  EXPECT_EQ(image.format, "BMP");
  EXPECT_TRUE(image.displayable);
  EXPECT_EQ(image.has_alpha, c.has_alpha);
  // Stops the test on a size mismatch, because the loop walks the expected list and turns each
  // index into a position by the image's width: with width 3, entry 4 is (1, 1).
  ASSERT_EQ(size_t(image.width) * image.height, c.pixels.size());
  for (size_t i = 0; i < c.pixels.size(); ++i)
    EXPECT_EQ(pixel(image, uint32_t(i % image.width), uint32_t(i / image.width)), c.pixels[i]) << "pixel " << i;
}

const Bytes kPalette2 = {0, 0, 255, 0, 255, 0, 0, 0};  // BGRA: red, blue
const Bytes kRed = {255, 0, 0, 255}, kBlue = {0, 0, 255, 255};

// Stored rows are padded to four bytes, so one 24-bit pixel takes {3, 2, 1, 0}: blue, green, red
// and a filler. Indices are packed high bits first: 0x10 at 4 bits is entry 1, then 0, so blue,
// red. With masks, {3, 2, 1, 9} is the little-endian value 0x09010203, giving red 1, green 2, blue
// 3, alpha 9. The RLE4 run {3, 0x10} alternates its two nibbles for three pixels: 1, 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Variants, BmpLoadTest,
    testing::Values(
        // Bottom-up: the first stored row is the bottom one.
        BmpCase{"rgb24_bottom_up", {1, 2, 24, 0, 40, {}, {}, {3, 2, 1, 0, 6, 5, 4, 0}},
                false, {{4, 5, 6, 255}, {1, 2, 3, 255}}},
        BmpCase{"rgb24_top_down", {1, -2, 24, 0, 40, {}, {}, {3, 2, 1, 0, 6, 5, 4, 0}},
                false, {{1, 2, 3, 255}, {4, 5, 6, 255}}},
        BmpCase{"mono", {3, 1, 1, 0, 40, {}, kPalette2, {0b01000000, 0, 0, 0}}, false, {kRed, kBlue, kRed}},
        BmpCase{"pal4", {2, 1, 4, 0, 40, {}, kPalette2, {0x10, 0, 0, 0}}, false, {kBlue, kRed}},
        BmpCase{"pal8", {2, 1, 8, 0, 40, {}, kPalette2, {1, 0, 0, 0}}, false, {kBlue, kRed}},
        // 5-5-5 by default: 0x7FFF is white, 0x001F is blue.
        BmpCase{"rgb16", {2, 1, 16, 0, 40, {}, {}, {0xFF, 0x7F, 0x1F, 0x00}}, false,
                {{255, 255, 255, 255}, {0, 0, 255, 255}}},
        BmpCase{"bitfields565", {1, 1, 16, 3, 40, {0xF800, 0x07E0, 0x001F}, {}, {0xE0, 0x07, 0, 0}}, false,
                {{0, 255, 0, 255}}},
        // 32 bits without masks: the fourth byte is padding, not alpha.
        BmpCase{"rgb32", {1, 1, 32, 0, 40, {}, {}, {3, 2, 1, 0}}, false, {{1, 2, 3, 255}}},
        BmpCase{"argb32_v5", {1, 1, 32, 3, 124, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, {3, 2, 1, 9}}, true,
                {{1, 2, 3, 9}}},
        BmpCase{"alphabitfields", {1, 1, 32, 6, 40, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, {3, 2, 1, 9}}, true,
                {{1, 2, 3, 9}}},
        // RLE8: bottom row "run of 3 x index 1, end of line", top row "absolute 1,0,1 (padded), end".
        BmpCase{"rle8", {3, 2, 8, 1, 40, {}, kPalette2, {3, 1, 0, 0, 0, 3, 1, 0, 1, 0, 0, 1}}, false,
                {kBlue, kRed, kBlue, kBlue, kBlue, kBlue}},
        // RLE8 delta: skip one pixel right and one row up; skipped pixels keep entry 0.
        BmpCase{"rle8_delta", {2, 2, 8, 1, 40, {}, kPalette2, {0, 2, 1, 1, 1, 1, 0, 1}}, false,
                {kRed, kBlue, kRed, kRed}},
        BmpCase{"rle4", {3, 1, 4, 2, 40, {}, kPalette2, {3, 0x10, 0, 1}}, false, {kBlue, kRed, kBlue}}),
    [](const testing::TestParamInfo<BmpCase>& info) { return std::string(info.param.name); });

TEST(BmpLoadTest, Os2CoreHeaderWithThreeBytePalette) {
  Bytes bmp = {'B', 'M'};
  append_le32(bmp, 36);
  append_le32(bmp, 0);
  // Offset of the pixels: 14 bytes of file header, 12 of core header and two palette entries of 3
  // bytes.
  append_le32(bmp, 14 + 12 + 6);
  // The header's own size, 12, is what marks the core layout, with 16-bit dimensions and palette
  // entries without a fourth byte.
  append_le32(bmp, 12);
  append_le16(bmp, 2);  // width
  append_le16(bmp, 2);  // height: unsigned, bottom-up
  append_le16(bmp, 1);
  append_le16(bmp, 1);
  bmp.insert(bmp.end(), {0, 0, 255, 255, 0, 0});                  // BGR: red, blue
  bmp.insert(bmp.end(), {0b01000000, 0, 0, 0, 0b10000000, 0, 0, 0});  // bottom row first
  DecodedImage image = load_ok(bmp);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  // The second stored row, bits 1 and 0, comes out on top as blue, red; the first, bits 0 and 1,
  // ends up below as red, blue.
  EXPECT_EQ(image.pixels, (Bytes{0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255}));
}

TEST(BmpLoadTest, BrokenFilesFailAsDecodeErrors) {
  // A 4 x 4 picture at 24 bits needs 4 rows of 12 bytes, 48 in all; cutting 10 leaves the last
  // stored row incomplete.
  Bytes truncated = make_bmp({4, 4, 24, 0, 40, {}, {}, Bytes(48, 1)});
  truncated.resize(truncated.size() - 10);
  Bytes bad_depth = make_bmp({1, 1, 7, 0, 40, {}, {}, Bytes(4, 0)});
  Bytes zero_width = make_bmp({0, 1, 24, 0, 40, {}, {}, Bytes(4, 0)});
  // One run of two pixels for a picture of sixteen, with neither an end-of-line nor an
  // end-of-bitmap code after it.
  Bytes rle_runs_out = make_bmp({4, 4, 8, 1, 40, {}, kPalette2, {2, 1}});
  for (const Bytes& file : {truncated, bad_depth, zero_width, rle_runs_out, Bytes{'B', 'M', 1, 2}}) {
    auto image = load_image_bytes(file);
    ASSERT_FALSE(image.ok());
    // rfind with position 0 tests for a prefix. Only the common opening is fixed here; the detail
    // after it may differ from case to case.
    EXPECT_EQ(image.error().rfind("Couldn't decode image: ", 0), 0u) << image.error();
  }
}

// --- Recognition and failures ---

HeifRoad absent_libheif() { return heif_road_for(nullptr); }

// Builds the start of an ISO media file: big-endian box size, "ftyp", major brand at 8, a zero
// minor version at 12, and each further brand at the offset given. `box_size` is only what the box
// claims and needn't agree with `length`, the file's real size, which is how the cases below set
// the two against each other.
Bytes ftyp(uint32_t box_size, const std::string& major, const std::vector<std::pair<size_t, std::string>>& brands,
           size_t length) {
  // At least 512 bytes while building, so that a brand at offset 256, or one across the end of a
  // short file, can be copied whole before the resize below cuts it.
  Bytes out(std::max<size_t>(length, 512), 0);
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(box_size >> (24 - 8 * i));
  std::memcpy(out.data() + 4, "ftyp", 4);
  std::memcpy(out.data() + 8, major.data(), 4);
  for (auto& [offset, brand] : brands) std::memcpy(out.data() + offset, brand.data(), 4);
  out.resize(length);  // a brand may be cut by the end of the file
  return out;
}

const std::string kHeicHint =
    "Opening HEIC needs libheif with its HEVC plugin (for example: libheif1 and libheif-plugin-libde265).";
const std::string kAvifHint =
    "Opening AVIF needs libheif with an AV1 plugin (for example: libheif1 and libheif-plugin-dav1d).";
const std::string kUnsupported = "Not a supported image format.";

// With libheif absent, both roads to it end in a hint that names the format, so the error text
// alone tells which road the brands chose.
struct SniffCase {
  const char* name;
  Bytes file;
  std::string error;
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, FtypBrandsChooseTheRoad) {
  auto image = load_image_bytes(GetParam().file, absent_libheif());
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), GetParam().error);
}

// An AVIF brand wins over a HEIC one, wherever it stands in the list. Brands count only inside the
// claimed box, the real file and the first 256 bytes: at 252 one still fits, at 256 it doesn't.
// The major brand is read even if the box claims 8 bytes, while offset 12 is the minor version and
// never a brand. Files under 16 bytes aren't sniffed for libheif; the 12-byte one is still
// recognised as AVIF, but as a format without a decoder.
INSTANTIATE_TEST_SUITE_P(
    Brands, SniffTest,
    testing::Values(
        SniffCase{"short_file_not_sniffed", ftyp(24, "heic", {}, 15), kUnsupported},
        SniffCase{"heic_major", ftyp(24, "heic", {}, 24), kHeicHint},
        SniffCase{"mif1_major_only", ftyp(16, "mif1", {}, 16), kHeicHint},
        SniffCase{"mif1_then_avif", ftyp(24, "mif1", {{16, "avif"}}, 32), kAvifHint},
        SniffCase{"heic_then_avis", ftyp(24, "heic", {{20, "avis"}}, 32), kAvifHint},
        SniffCase{"size_8_still_reads_major", ftyp(8, "heix", {{16, "avif"}}, 40), kHeicHint},
        SniffCase{"brand_beyond_box_ignored", ftyp(20, "isom", {{20, "avif"}}, 40), kUnsupported},
        SniffCase{"size_1000_brand_at_252", ftyp(1000, "isom", {{252, "avif"}}, 300), kAvifHint},
        SniffCase{"size_1000_brand_at_256_ignored", ftyp(1000, "isom", {{256, "avif"}}, 300), kUnsupported},
        SniffCase{"brand_cut_by_file_end", ftyp(1000, "isom", {{28, "heic"}}, 30), kUnsupported},
        SniffCase{"minor_version_skipped", ftyp(16, "isom", {{12, "heic"}}, 16), kUnsupported},
        SniffCase{"avif_without_ftyp_brand_area", Bytes{0, 0, 0, 0, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'},
                  "Couldn't decode image: the AVIF format is not supported"}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

TEST(RecogniseTest, KnownFormatsWithoutADecoderAndUnknownBytes) {
  // Entries with NUL bytes give their length explicitly, since a string built from a plain literal
  // would stop at the first NUL.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"P6\n1 1\n255\nabc", "Couldn't decode image: the PNM format is not supported"},
      {std::string("qoif\0\0\0\1", 8), "Couldn't decode image: the QOI format is not supported"},
      {"DDS |", "Couldn't decode image: the DDS format is not supported"},
      {std::string("\0\0\1\0\1\0", 6), "Couldn't decode image: the ICO format is not supported"},
      {"#?RADIANCE\n", "Couldn't decode image: the HDR format is not supported"},
      {"farbfeld", "Couldn't decode image: the FARBFELD format is not supported"},
      {std::string("\x0a\x05\x01\x08", 4), "Couldn't decode image: the PCX format is not supported"},
      {"hello, world", kUnsupported},
      {"", kUnsupported},
  };
  for (const Case& c : cases) {
    auto image = load_image_bytes(Bytes(c.bytes.begin(), c.bytes.end()));
    ASSERT_FALSE(image.ok()) << c.error;
    EXPECT_EQ(image.error(), c.error);
  }
}

TEST(LoadFileTest, UnreadablePathsNameThePathAndTheSystemError) {
  test_helpers::TempDir dir;
  auto missing = load_image_file(dir / "none.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Couldn't read " + (dir / "none.png").string() + ": No such file or directory (os error 2)");
  // A folder keeps the system's own error and doesn't get the "not a regular file" text used for
  // pipes and devices below.
  auto folder = load_image_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Couldn't read " + dir.path().string() + ": Is a directory (os error 21)");
}

TEST(LoadFileTest, OnlyRegularFilesOfABoundedSizeAreRead) {
  test_helpers::TempDir dir;
  const std::string not_regular = ": not a regular file but a device, a pipe or a socket";
  // A pipe without a writer, or a device without an end, must not hold the loader.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  EXPECT_EQ(load_image_file(dir / "pipe.png").error(), "Couldn't read " + (dir / "pipe.png").string() + not_regular);
  EXPECT_EQ(load_image_file("/dev/zero").error(), "Couldn't read /dev/zero" + not_regular);

  // One byte beyond twice the decode limit, as a sparse file: refused without reading it.
  const auto huge = dir / "huge.png";
  // truncate needs an existing file, so this creates it; the extension that follows is a hole that
  // takes no disk space.
  test_helpers::write_text(huge, "\x89PNG");
  ASSERT_EQ(::truncate(huge.c_str(), off_t(kMaxImageFileBytes + 1)), 0);
  EXPECT_EQ(load_image_file(huge).error(), "Couldn't read " + huge.string() +
                                               ": the file is larger than 1024 MiB, more than any image within the "
                                               "decoding limit takes");

  // A NUL byte ends the name for the system: refused instead of opening rose.png.
  Bytes rose = make_png({1, 1, 8, 6, {1, 2, 3, 255}});
  // A valid picture under the shortened name: if the path were cut at its NUL, the load would
  // succeed and the test would notice.
  std::ofstream(dir / "rose.png", std::ios::binary).write(reinterpret_cast<const char*>(rose.data()), rose.size());
  // The length 5 counts the NUL and ".txt"; without it the literal would add nothing to the path.
  const std::string with_nul = (dir / "rose.png").string() + std::string("\0.txt", 5);
  EXPECT_EQ(load_image_file(with_nul).error(),
            "Couldn't read " + with_nul + ": file name contained an unexpected NUL byte");
}

// Headers that promise more than 512 MiB of decoded pixels are refused before decoding.
TEST(DecodeLimitTest, OversizedHeadersAreRefused) {
  // The image data of a PNG's IHDR starts at byte 16, after the 8-byte signature, the chunk length
  // and its type: width at 16, height at 20, both big-endian, and the CRC at 29. 0x3000 is 12288.
  Bytes png = make_png({1, 1, 8, 6, {0, 0, 0, 0}});
  png[16] = 0, png[17] = 0, png[18] = 0x30, png[19] = 0x00;  // width 12288
  png[20] = 0, png[21] = 0, png[22] = 0x30, png[23] = 0x00;  // height 12288: 576 MiB as RGBA
  // Re-stamp the IHDR CRC so only the size is in question.
  Bytes ihdr_crc = png_chunk("IHDR", Bytes(png.begin() + 16, png.begin() + 29));
  // The last four bytes of the rebuilt chunk are its CRC. With the old one left in place, the file
  // could be refused as corrupt instead of as too large.
  std::copy(ihdr_crc.end() - 4, ihdr_crc.end(), png.begin() + 29);

  Bytes jpeg = make_jpeg(8, 8, 3, Bytes(192, 9), true);
  // Starts after the two-byte SOI marker; the bound keeps the bytes up to i + 8 inside the file.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: height, width at +5, +7
      jpeg[i + 5] = jpeg[i + 7] = 0xEA, jpeg[i + 6] = jpeg[i + 8] = 0x60;  // 60000 x 60000
      break;
    }

  Bytes gif = make_gif(2, 2, 0, 0, 2, 2, {0, 0, 0, 255, 255, 255}, {0, 1, 1, 0}, -1);
  // Only the screen grows; the frame stays 2 x 2. The refusal must therefore come from the canvas
  // that the frame is placed on.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;  // logical screen 65535 x 65535

  Bytes webp = make_webp(2, 2, Bytes(16, 255));
  // After the signature byte at 20, a lossless WebP packs width - 1 and height - 1 in 14 bits
  // each. Setting these three bytes and the low four bits of the next one fills all 28, and the OR
  // leaves the alpha and version bits above them alone.
  webp[21] = webp[22] = webp[23] = 0xFF;  // VP8L: 16384 x 16384
  webp[24] |= 0x0F;

  // 14000 * 14000 * 4 is 784,000,000 bytes, about 748 MiB. The file holds just 16 bytes of pixels.
  Bytes bmp = make_bmp({14000, 14000, 24, 0, 40, {}, {}, Bytes(16, 0)});

  // Each entry is tag, type (3 for 16-bit, 4 for 32-bit), count and value: 20000 x 20000, three
  // 8-bit samples, uncompressed, in a single strip.
  Bytes tiff = make_tiff_structure(true,
                                   {{256, 4, 1, 20000}, {257, 4, 1, 20000}, {258, 3, 1, 8}, {259, 3, 1, 1},
                                    {262, 3, 1, 2}, {273, 4, 1, 8}, {277, 3, 1, 3}, {278, 4, 1, 20000},
                                    {279, 4, 1, 400000000}},
                                   {}, 0);

  // None of these files has the pixels its header promises. A reader that began decoding would run
  // into missing data, so the shared limit text shows that the size was judged first.
  for (const Bytes* file : {&png, &jpeg, &gif, &webp, &bmp, &tiff}) {
    auto image = load_image_bytes(*file);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), kDecodeLimitText);
  }
}

// The limit counts the RGBA every image becomes, whatever its own layout: a 1-bit
// grey PNG of 20000 x 20000 is 50 MB as stored and 1.6 GB as RGBA.
TEST(DecodeLimitTest, SmallSamplesCountAsTheRgbaTheyBecome) {
  // Makes a valid 1 x 1 PNG and rewrites its header to claim a square of `side` pixels. The loop's
  // first turn writes the width at 16, its second the height at 20, high byte first; then the CRC
  // is renewed to match.
  const auto resized_png = [](uint8_t depth, uint8_t colour, uint32_t side) {
    Bytes png = make_png({1, 1, depth, colour, {0}});
    for (int i = 0; i < 2; ++i) {
      png[16 + 4 * i] = uint8_t(side >> 24), png[17 + 4 * i] = uint8_t(side >> 16);
      png[18 + 4 * i] = uint8_t(side >> 8), png[19 + 4 * i] = uint8_t(side);
    }
    Bytes ihdr_crc = png_chunk("IHDR", Bytes(png.begin() + 16, png.begin() + 29));
    std::copy(ihdr_crc.end() - 4, ihdr_crc.end(), png.begin() + 29);
    return png;
  };
  Bytes jpeg = make_jpeg(8, 8, 1, Bytes(64, 9), true);
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = 0x30, jpeg[i + 6] = jpeg[i + 8] = 0x00;  // 12288 x 12288 grey: 144 MiB
      break;
    }
  Bytes bmp = make_bmp({12288, 12288, 24, 0, 40, {}, {}, Bytes(16, 0)});  // 432 MiB as BGR
  Bytes tiff = make_tiff_structure(true,
                                   {{256, 4, 1, 20000}, {257, 4, 1, 20000}, {258, 3, 1, 8}, {259, 3, 1, 1},
                                    {262, 3, 1, 1}, {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 4, 1, 20000},
                                    {279, 4, 1, 400000000}},
                                   {}, 0);  // 20000 x 20000 grey: 381 MiB
  // As stored, each of these stays below 512 MiB. As RGBA, 12288 x 12288 takes 576 MiB and 20000 x
  // 20000 about 1526 MiB, so a check that used the file's own sample layout would let them
  // through.
  const Bytes files[] = {resized_png(1, 0, 20000), resized_png(8, 0, 12288), jpeg, bmp, tiff};
  for (const Bytes& file : files) {
    auto image = load_image_bytes(file);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), kDecodeLimitText);
  }
}

}  // namespace
}  // namespace lumenfold
