// Resolution from PNG, JPEG, EXIF/TIFF and BMP headers, and the pHYs chunk writer.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "helpers/image_writers.h"

namespace lumenfold {
namespace {

using namespace test_images;

// 192 bytes of mid-grey, exactly the width, height and channel count handed to make_jpeg below.
// Only the headers matter to these tests, so the content is arbitrary.
Bytes tiny_rgb() { return Bytes(8 * 8 * 3, 128); }

// A little-endian EXIF/TIFF structure with X and Y rationals stored at offset 64 and 72.
Bytes exif_resolution(uint32_t x_num, uint32_t x_den, uint32_t y_num, uint32_t y_den, int unit, bool little = true,
                      bool with_y = true) {
  // A rational takes 8 bytes and can't sit in an entry's 4-byte value field, so the entry holds an
  // offset instead. With all three entries the directory ends at 8 + 2 + 3 * 12 + 4 = 50, which
  // leaves offset 64 free.
  std::vector<TiffEntry> entries = {{282, 5, 1, 64}};
  if (with_y) entries.push_back({283, 5, 1, 72});
  // A negative unit leaves the ResolutionUnit entry out altogether, which is a different case from
  // unit 1. The value is a single SHORT, so it is stored in the entry itself.
  if (unit >= 0) entries.push_back({296, 3, 1, uint32_t(unit)});
  Bytes tail;
  // The order fixes the offsets: the X pair fills 64 to 71 and the Y pair 72 to 79. Without a Y
  // entry its numbers are still written, but nothing points at them.
  for (uint32_t v : {x_num, x_den, y_num, y_den}) little ? append_le32(tail, v) : append_be32(tail, v);
  return make_tiff_structure(little, entries, tail, 64);
}

TEST(PngDpiTest, PhysChunkCases) {
  Bytes pixels = {1, 2, 3};
  // Unit 1 means per metre, so the expected value is 2835 * 0.0254 = 72.009 dpi.
  Bytes metre_72 = png_chunk("pHYs", phys_data(2835, 2835, 1));
  struct Case {
    const char* name;
    // The last two lists of the spec hold the extra chunks before and after IDAT. A pHYs counts
    // only in the first.
    PngSpec spec;
    std::optional<Dpi> dpi;
  } cases[] = {
      {"2835 per metre", {1, 1, 8, 2, pixels, {}, {}, {metre_72}}, Dpi{72.009, 72.009}},
      {"unit 0 (aspect only)", {1, 1, 8, 2, pixels, {}, {}, {png_chunk("pHYs", phys_data(2835, 2835, 0))}}, {}},
      {"after IDAT", {1, 1, 8, 2, pixels, {}, {}, {}, {metre_72}}, {}},
      {"wrong length skipped, next decides",
       {1, 1, 8, 2, pixels, {}, {}, {png_chunk("pHYs", Bytes(8, 1)), png_chunk("pHYs", phys_data(11811, 3937, 1))}},
       Dpi{299.9994, 99.9998}},
      {"first of two decides",
       {1, 1, 8, 2, pixels, {}, {}, {metre_72, png_chunk("pHYs", phys_data(11811, 11811, 1))}}, Dpi{72.009, 72.009}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = make_png(c.spec);
    auto dpi = png_dpi(png);
    // This has to be an ASSERT: the lines below dereference both optionals, and they may do so
    // only once both are known to be filled or empty together.
    ASSERT_EQ(dpi.has_value(), c.dpi.has_value());
    if (dpi) {
      EXPECT_NEAR(dpi->x, c.dpi->x, 1e-3);
      EXPECT_NEAR(dpi->y, c.dpi->y, 1e-3);
    }
  }
}

TEST(PngDpiTest, TruncatedChunksGiveNone) {
  Bytes png = make_png({1, 1, 8, 2, {1, 2, 3}, {}, {}, {png_chunk("tEXt", Bytes(40, 'a')),
                                                          png_chunk("pHYs", phys_data(2835, 2835, 1))}});
  // Proves the intact file gives a resolution, so the failures below come from the damage alone.
  EXPECT_TRUE(png_dpi(png).has_value());
  // The pHYs data cut short, or a chunk length that runs past the end.
  size_t phys_at = 8 + 25 + 52;
  // Of these 12 bytes, 8 are the chunk's length and type, which leaves 4 of the 9 data bytes: X is
  // complete, but Y and the unit are missing.
  EXPECT_FALSE(png_dpi(std::span(png).first(phys_at + 12)).has_value());
  Bytes huge = png;
  // Offset 33 is the 8-byte signature plus the 25-byte IHDR, hence the top byte of the big-endian
  // length: 40 becomes 0xFF000028.
  huge[33] = 0xFF;  // tEXt claims about 4 GiB
  EXPECT_FALSE(png_dpi(huge).has_value());
  // 19 bytes end inside the width field of IHDR, before any chunk is complete.
  EXPECT_FALSE(png_dpi(std::span(png).first(19)).has_value());
}

// EXIF outranks JFIF in either order, so a reader can't stop at the first resolution it meets.
// Among JFIF segments the last one decides, even when it carries only an aspect ratio.
TEST(JpegDpiTest, JfifAndExifCases) {
  // Unit 2 is per centimetre: 118 * 2.54 = 299.72 dpi.
  Bytes jfif_cm = jpeg_segment(0xE0, jfif_payload(2, 118, 118));
  Bytes jfif_aspect = jpeg_segment(0xE0, jfif_payload(0, 1, 1));
  Bytes jfif_inch = jpeg_segment(0xE0, jfif_payload(1, 96, 72));
  Bytes exif_300 = jpeg_segment(0xE1, exif_payload(exif_resolution(300, 1, 300, 1, 2)));
  Bytes exif_no_unit = jpeg_segment(0xE1, exif_payload(exif_resolution(300, 1, 300, 1, 1)));
  struct Case {
    const char* name;
    std::vector<Bytes> segments;
    std::optional<Dpi> dpi;
  } cases[] = {
      {"JFIF per centimetre", {jfif_cm}, Dpi{299.72, 299.72}},
      {"JFIF per inch", {jfif_inch}, Dpi{96, 72}},
      {"JFIF aspect only", {jfif_aspect}, {}},
      {"EXIF after JFIF wins", {jfif_cm, exif_300}, Dpi{300, 300}},
      {"EXIF before JFIF wins", {exif_300, jfif_cm}, Dpi{300, 300}},
      {"EXIF without usable unit falls back to JFIF", {exif_no_unit, jfif_inch}, Dpi{96, 72}},
      {"later JFIF without units clears an earlier one", {jfif_cm, jfif_aspect}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes jpeg = make_jpeg(8, 8, 3, tiny_rgb(), false, c.segments);
    auto dpi = jpeg_dpi(jpeg);
    ASSERT_EQ(dpi.has_value(), c.dpi.has_value());
    if (dpi) {
      EXPECT_NEAR(dpi->x, c.dpi->x, 1e-9);
      EXPECT_NEAR(dpi->y, c.dpi->y, 1e-9);
    }
  }
}

TEST(JpegDpiTest, BrokenSegmentsDiscardEverything) {
  Bytes jpeg = make_jpeg(8, 8, 3, tiny_rgb(), false, {jpeg_segment(0xE0, jfif_payload(1, 300, 300))});
  ASSERT_TRUE(jpeg_dpi(jpeg).has_value());
  // A following segment whose length runs past the end discards the JFIF value.
  Bytes cut(jpeg.begin(), jpeg.begin() + 2 + 18 + 10);
  EXPECT_FALSE(jpeg_dpi(cut).has_value());
  // A length below 2 does too.
  Bytes short_length = jpeg;
  // The next segment starts at 20, after the 2-byte SOI and the 18-byte JFIF segment, and its
  // length is at 22 and 23. A length counts its own two bytes, so 1 is impossible.
  short_length[2 + 18 + 2] = 0, short_length[2 + 18 + 3] = 1;
  EXPECT_FALSE(jpeg_dpi(short_length).has_value());
  // A missing 0xFF only ends the walk: the JFIF value stays.
  Bytes no_marker = jpeg;
  // Offset 20 should hold the 0xFF that opens the next marker.
  no_marker[2 + 18] = 0x00;
  EXPECT_TRUE(jpeg_dpi(no_marker).has_value());
}

TEST(ExifDpiTest, DirectoryCases) {
  // Rationals are divided out, so 600/2 reads as 300, and centimetres are scaled by 2.54: 100 and
  // 50 become 254 and 127. X is required: a bad X gives none even beside a good Y. The directory
  // offset 0xFFFFFFF0 lies so near the 32-bit limit that adding 16 to it in 32 bits would wrap to
  // 0.
  struct Case {
    const char* name;
    Bytes tiff;
    std::optional<Dpi> dpi;
  } cases[] = {
      {"inch, little-endian", exif_resolution(300, 1, 150, 1, 2), Dpi{300, 150}},
      {"inch, big-endian", exif_resolution(600, 2, 300, 1, 2, false), Dpi{300, 300}},
      {"no unit entry means inch", exif_resolution(72, 1, 72, 1, -1), Dpi{72, 72}},
      {"centimetre", exif_resolution(100, 1, 50, 1, 3), Dpi{254, 127}},
      {"X only: Y follows X", exif_resolution(200, 1, 0, 0, 2, true, false), Dpi{200, 200}},
      {"unit 1 gives none", exif_resolution(300, 1, 300, 1, 1), {}},
      {"zero denominator in X", exif_resolution(300, 0, 300, 1, 2), {}},
      {"rational outside the range", make_tiff_structure(true, {{282, 5, 1, 4000}}, {}, 0), {}},
      {"no entries", make_tiff_structure(true, {}, {}, 0), {}},
      {"wrong byte order mark", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, {}},
      {"directory outside", Bytes{'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dpi = exif_dpi(c.tiff);
    ASSERT_EQ(dpi.has_value(), c.dpi.has_value());
    if (dpi) {
      EXPECT_NEAR(dpi->x, c.dpi->x, 1e-9);
      EXPECT_NEAR(dpi->y, c.dpi->y, 1e-9);
    }
  }
}

TEST(ExifDpiTest, EntriesCutByTheEndOfTheRangeGiveNone) {
  Bytes full = exif_resolution(300, 1, 300, 1, 2);
  ASSERT_TRUE(exif_dpi(full).has_value());
  // The entry count says three, but the buffer ends inside the first entry's tag.
  EXPECT_FALSE(exif_dpi(std::span(full).first(11)).has_value());
  // The ResolutionUnit entry needs 10 bytes in range. (XResolution points at the
  // header itself, which reads as 2771273 / 8, so only the unit is in question.)
  Bytes unit_last = make_tiff_structure(true, {{282, 5, 1, 0}, {296, 3, 1, 2}}, {}, 0);
  ASSERT_TRUE(exif_dpi(unit_last).has_value());
  // The second entry starts at 8 + 2 + 12 = 22. One byte short, it must not pass for a missing
  // unit entry, which would mean inches and still give a value.
  EXPECT_FALSE(exif_dpi(std::span(unit_last).first(22 + 9)).has_value());
  // Tag, type, count and the 2-byte SHORT make 10 bytes; the entry's last two are padding and may
  // be cut off.
  EXPECT_TRUE(exif_dpi(std::span(unit_last).first(22 + 10)).has_value());
  // A later XResolution that cannot be read clears the earlier value.
  Bytes twice = make_tiff_structure(true, {{282, 5, 1, 64}, {282, 5, 1, 9999}}, {44, 1, 0, 0, 1, 0, 0, 0}, 64);
  // The first entry reads 300/1 from the tail, while the second points at 9999, past the end.
  // Keeping the first value would make this return 300.
  EXPECT_FALSE(exif_dpi(twice).has_value());
}

TEST(BmpDpiTest, PixelsPerMetreFields) {
  // X and Y differ so that swapped fields would show: 2835 * 0.0254 = 72.009 and 3780 * 0.0254 =
  // 96.012. The 4 pixel bytes are one 3-byte pixel padded to a full row.
  Bytes bmp = make_bmp({1, 1, 24, 0, 40, {}, {}, Bytes(4, 0), 2835, 3780});
  auto dpi = bmp_dpi(bmp);
  ASSERT_TRUE(dpi.has_value());
  EXPECT_NEAR(dpi->x, 72.009, 1e-9);
  EXPECT_NEAR(dpi->y, 96.012, 1e-9);
  // Negative resolutions are read as such and then refused by the range check.
  auto negative = bmp_dpi(make_bmp({1, 1, 24, 0, 40, {}, {}, Bytes(4, 0), -2835, -2835}));
  // bmp_dpi itself applies no range, so a caller has to pass its result through usable_dpi.
  ASSERT_TRUE(negative.has_value());
  EXPECT_FALSE(usable_dpi(negative).has_value());
}

TEST(UsableDpiTest, RangeIsTenToTenThousandInclusive) {
  struct Case {
    double x, y;
    bool kept;
  } cases[] = {
      {10, 10, true},       {10000, 10000, true}, {9, 300, false},           {300, 9.999, false},
      {10001, 300, false},  {300, 5, false},      {300, 10000.001, false},   {72, 72, true},
      {NAN, 72, false},     {72, NAN, false},     {INFINITY, 72, false},     {-72, 72, false},
  };
  // Both axes must be in range, or the pair is dropped. NaN compares false with everything, so a
  // check written as "below 10 or above 10000" would let it through.
  for (const Case& c : cases)
    EXPECT_EQ(usable_dpi(Dpi{c.x, c.y}).has_value(), c.kept) << c.x << " x " << c.y;
  EXPECT_FALSE(usable_dpi(std::nullopt).has_value());
}

TEST(LoadDpiTest, LoadedImagesCarryOnlyUsableDpi) {
  Bytes png_72 = make_png({1, 1, 8, 2, {1, 2, 3}, {}, {}, {png_chunk("pHYs", phys_data(2835, 2835, 1))}});
  // 354 * 0.0254 = 8.99 dpi, just under the lower bound of 10. The image must still load, only
  // without a resolution.
  Bytes png_9 = make_png({1, 1, 8, 2, {1, 2, 3}, {}, {}, {png_chunk("pHYs", phys_data(354, 354, 1))}});
  Bytes jpeg = make_jpeg(8, 8, 3, tiny_rgb(), false, {jpeg_segment(0xE0, jfif_payload(2, 118, 118))});
  auto a = load_image_bytes(png_72);
  auto b = load_image_bytes(png_9);
  auto c = load_image_bytes(jpeg);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(a->dpi.has_value());
  EXPECT_NEAR(a->dpi->x, 72.009, 1e-9);
  EXPECT_FALSE(b->dpi.has_value());
  ASSERT_TRUE(c->dpi.has_value());
  EXPECT_NEAR(c->dpi->y, 299.72, 1e-9);
}

// --- pHYs writer ---

std::vector<std::string> chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  // Starts past the 8-byte signature. A chunk takes at least 12 bytes for length, type and CRC, so
  // a shorter remainder ends the walk and isn't listed.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t length = uint32_t(png[pos]) << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3];
    types.emplace_back(png.begin() + pos + 4, png.begin() + pos + 8);
    pos += length + 12;
  }
  return types;
}

TEST(InsertPhysTest, ChunkBytesForSeventyTwoDpi) {
  Bytes png = make_png({1, 1, 8, 2, {1, 2, 3}});
  Bytes out = insert_phys(png, 72, 72);
  // The new chunk goes straight after IHDR, at 8 + 25 = 33, and takes 4 + 4 + 9 + 4 = 21 bytes.
  Bytes chunk(out.begin() + 33, out.begin() + 54);
  // 72 / 0.0254 = 2834.6 rounds to 2835, which is 0x0B13. The last four bytes are the CRC over
  // type and data, so they change with any value before them.
  EXPECT_EQ(chunk, (Bytes{0, 0, 0, 9, 'p', 'H', 'Y', 's', 0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1, 0, 0x9A, 0x9C, 0x18}));
  EXPECT_EQ(out.size(), png.size() + 21);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), Bytes(png.begin(), png.begin() + 33));
  EXPECT_EQ(Bytes(out.begin() + 54, out.end()), Bytes(png.begin() + 33, png.end()));
  auto decoded = load_image_bytes(out);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_NEAR(decoded->dpi->x, 72.009, 1e-9);
}

TEST(InsertPhysTest, ReplacesEveryOldPhysAndKeepsOtherChunks) {
  Bytes old_phys = png_chunk("pHYs", phys_data(1, 1, 1));
  Bytes text = png_chunk("tEXt", {'a', 0, 'b'});
  Bytes png = make_png({1, 1, 8, 2, {1, 2, 3}, {}, {}, {old_phys, text}, {old_phys}});
  png.insert(png.end(), {0xAB, 0xCD});  // stray bytes after IEND
  Bytes out = insert_phys(png, 72, 300);
  // The old chunks stood on both sides of IDAT, so the writer has to go through the whole file and
  // not stop at the image data.
  EXPECT_EQ(chunk_types(out), (std::vector<std::string>{"IHDR", "pHYs", "tEXt", "IDAT", "IEND"}));
  // Two old chunks of 21 bytes go, one new one comes, and the 2 stray bytes are dropped.
  // chunk_types can't see such a short tail, so only the size proves that.
  EXPECT_EQ(out.size(), png.size() - 2 * 21 + 21 - 2);
  auto dpi = png_dpi(out);
  ASSERT_TRUE(dpi.has_value());
  // The data starts at 41, after the chunk's length and type at 33. Different X and Y values pin
  // their order.
  EXPECT_EQ(Bytes(out.begin() + 41, out.begin() + 49), (Bytes{0, 0, 0x0B, 0x13, 0, 0, 0x2E, 0x23}));  // 2835, 11811
}

TEST(InsertPhysTest, NonPngInputPassesThroughUnchanged) {
  Bytes webp = make_webp(2, 2, Bytes(16, 200));
  Bytes short_png = make_png({1, 1, 8, 2, {1, 2, 3}});
  // One byte short of the signature and IHDR together, so there is no complete IHDR to insert
  // after.
  short_png.resize(32);
  for (const Bytes& input : {webp, short_png, Bytes{}}) EXPECT_EQ(insert_phys(input, 72, 72), input);
}

TEST(InsertPhysTest, ChunkRunningPastTheEndIsCopiedToTheEnd) {
  Bytes png = make_png({1, 1, 8, 2, {1, 2, 3}});
  png.resize(png.size() - 12);  // drop IEND
  // The length claims 256 data bytes, but only 5 follow, which makes a tail of 13 bytes.
  png.insert(png.end(), {0, 0, 1, 0, 't', 'E', 'X', 't', 1, 2, 3, 4, 5});
  Bytes out = insert_phys(png, 96, 96);
  EXPECT_EQ(out.size(), png.size() + 21);
  // The broken tail must come out byte for byte, neither dropped nor completed.
  EXPECT_EQ(Bytes(out.end() - 13, out.end()), Bytes(png.end() - 13, png.end()));
}

TEST(InsertPhysTest, PixelsPerMetreRounding) {
  struct Case {
    double dpi;
    uint32_t ppm;
  } cases[] = {{72, 2835}, {96, 3780}, {150, 5906}, {300, 11811}, {-5, 0}, {NAN, 0}, {1e12, 4294967295u}, {0.0127, 1}};
  // Rounds to nearest: 150 / 0.0254 = 5905.5 gives 5906, and 0.0127 is half a pixel per metre and
  // gives 1. Negative and NaN inputs become 0 and huge ones stop at the largest uint32_t, because
  // converting an out-of-range double to an integer is undefined.
  for (const Case& c : cases) EXPECT_EQ(dpi_to_pixels_per_metre(c.dpi), c.ppm) << c.dpi;
}

}  // namespace
}  // namespace lumenfold
