// The run-time libheif binding: loading, decoding through the reported stride,
// error texts, the probe, and the loader's HEIC/AVIF road.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pipeline/formats.h"
#include "pipeline/os_decode.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using Bytes = std::vector<uint8_t>;

// The first name can't load, so every test that uses this binding also passes through the fallback
// to the second.
const LibheifBinding* fake_binding() {
  const char* const names[] = {"/nonexistent/libheif.so.1", FAKE_LIBHEIF};
  return open_libheif_binding(names);
}

// For a library that is already loaded, dlopen returns the same copy, so the pointer leads to the
// very variable that the decoding calls change. The handle is never closed, which keeps the
// pointer valid for the rest of the run.
int* fake_counter(const char* name) {
  void* library = dlopen(FAKE_LIBHEIF, RTLD_LAZY | RTLD_LOCAL);
  return static_cast<int*>(dlsym(library, name));
}

Bytes command(char mode) { return Bytes{uint8_t(mode), 0, 0, 0}; }

TEST(LibheifBindingTest, MissingLibrariesOrFunctionsLeaveItAbsent) {
  const char* const missing[] = {"libheif-does-not-exist.so.1", "libheif-does-not-exist.so"};
  EXPECT_EQ(open_libheif_binding(missing), nullptr);
  // This library loads but lacks functions. The binding must be refused as a whole, since a partly
  // filled one would fail only later, at a call.
  const char* const incomplete[] = {FAKE_LIBHEIF_INCOMPLETE};
  EXPECT_EQ(open_libheif_binding(incomplete), nullptr);
  // The second name is tried when the first does not load.
  EXPECT_NE(fake_binding(), nullptr);

  // A null binding is a permitted argument: decoding then reports that the library is absent.
  auto decoded = heif_decode(nullptr, command('P'));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "libheif isn't installed.");
}

TEST(LibheifBindingTest, PaddedRowsArePackedByTheStride) {
  auto decoded = heif_decode(fake_binding(), command('P'));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  // A row of 3 pixels takes 12 bytes, but the second row begins with the value 20: the stride is
  // 20 and the values 12 to 19 are padding, which must not appear in the result.
  Bytes expected;
  for (uint8_t i = 0; i < 12; ++i) expected.push_back(i);
  for (uint8_t i = 20; i < 32; ++i) expected.push_back(i);
  EXPECT_EQ(decoded->pixels, expected);
}

TEST(LibheifBindingTest, FailuresAndTheirTexts) {
  struct Case {
    char mode;
    // In the X row the bytes EF BF BD are the UTF-8 replacement character, put in place of a byte
    // that isn't valid UTF-8. In the N row the detail is empty and the prefix stands alone, with
    // its trailing space.
    std::string text;
  } cases[] = {
      {'E', "libheif couldn't decode the image: Invalid input: truncated box"},
      {'N', "libheif couldn't decode the image: "},
      {'X', "libheif couldn't decode the image: bad \xEF\xBF\xBD byte"},
      {'D', "libheif couldn't decode the image: Unsupported feature: no decoder"},
      {'Z', "libheif returned no pixels."},
      {'S', "libheif returned no pixels."},
      {'B', kDecodeLimitText},
  };
  int* live = fake_counter("fake_live_objects");
  ASSERT_NE(live, nullptr);
  for (const Case& c : cases) {
    auto decoded = heif_decode(fake_binding(), command(c.mode));
    ASSERT_FALSE(decoded.ok()) << c.mode;
    EXPECT_EQ(decoded.error(), c.text);
    // Checked after each mode, so that a leak is reported beside the failure that caused it.
    EXPECT_EQ(*live, 0) << "context, handle and image are released after '" << c.mode << "'";
  }

  int* fail_alloc = fake_counter("fake_fail_alloc");
  *fail_alloc = 1;
  // The switch is on for this one call and goes off before the assertions: the library stays
  // loaded, and a failed ASSERT leaves the test at once, which would make later tests fail too.
  auto decoded = heif_decode(fake_binding(), command('P'));
  *fail_alloc = 0;
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "libheif couldn't start.");
}

TEST(HeifProbeTest, ProbeAnswersPerFormat) {
  // Without the library nothing can be opened.
  EXPECT_EQ(probe_heif_decoders(nullptr), (HeifCapabilities{false, false}));
  // The stand-in decodes the HEIC sample as 8 x 8 and fails on the AVIF one.
  EXPECT_EQ(probe_heif_decoders(fake_binding()), (HeifCapabilities{true, false}));
}

TEST(HeifProbeTest, SystemLibheifDecodesBothSamples) {
  // The build machines carry libheif1 with its HEVC and AV1 decoders.
  EXPECT_EQ(heif_capabilities(), (HeifCapabilities{true, true}));
  EXPECT_EQ(heif_capabilities(), heif_capabilities());
}

Bytes heic_file() {
  Bytes file(16, 0);
  file[3] = 16;
  std::memcpy(file.data() + 4, "ftypheic", 8);
  return file;
}

TEST(HeifLoadTest, HeicThroughTheRoad) {
  HeifRoad road = heif_road_for(fake_binding());
  auto image = load_image_bytes(heic_file(), road);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->format, "HEIC");
  EXPECT_FALSE(image->displayable);
  EXPECT_FALSE(image->has_alpha);  // every pixel of the stand-in is opaque
  EXPECT_FALSE(image->dpi.has_value());
  EXPECT_EQ(image->width, 8u);
  EXPECT_EQ(image->original_bytes, heic_file());
}

TEST(HeifLoadTest, AlphaIsFoundByScanningThePixels) {
  // A road whose decoder gives fixed pixels: one fully opaque image, one with a single 254.
  for (uint8_t last_alpha : {uint8_t(255), uint8_t(254)}) {
    // A road is a pair of functions, one telling which formats can be opened and one decoding, so
    // a test can supply both without a library.
    HeifRoad road{[] { return HeifCapabilities{true, true}; },
                  [last_alpha](std::span<const uint8_t>, const DecodeRoom&) -> Result<HeifImage> {
                    // The alpha under test is the very last byte, so a scan that stopped early
                    // would miss it, and 254 is the value closest to opaque.
                    return HeifImage{{1, 2, 3, 255, 4, 5, 6, last_alpha}, 2, 1};
                  }};
    auto image = load_image_bytes(heic_file(), road);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->has_alpha, last_alpha != 255);
    EXPECT_EQ(image->pixels, (Bytes{1, 2, 3, 255, 4, 5, 6, last_alpha}));
  }
}

TEST(HeifLoadTest, LibheifErrorsReachTheCaller) {
  HeifRoad road{[] { return HeifCapabilities{true, true}; },
                [](std::span<const uint8_t> file, const DecodeRoom&) { return heif_decode(fake_binding(), file); }};
  Bytes file = heic_file();
  // Replaces the major brand. mif1 stands for HEIF images in general and doesn't name HEVC, yet
  // such a file must reach the decoder as well.
  std::memcpy(file.data() + 8, "mif1", 4);
  file[0] = 'E';  // the stand-in reads the first byte; the box size stays above 16
  auto image = load_image_bytes(file, road);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "libheif couldn't decode the image: Invalid input: truncated box");
}

TEST(HeifLoadTest, RealFilesThroughTheSystemLibrary) {
  // 8 x 8 gradients: red rises to the right, green downwards, blue 128, opaque.
  struct Case {
    const char* file;
    const char* format;
  } cases[] = {{"gradient-8x8.heic", "HEIC"}, {"gradient-8x8.avif", "AVIF"}};
  for (const Case& c : cases) {
    auto image = load_image_file(std::string(LUMENFOLD_FIXTURES_DIR) + "/loader/" + c.file);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->format, c.format);
    EXPECT_EQ(image->width, 8u);
    EXPECT_EQ(image->height, 8u);
    EXPECT_FALSE(image->has_alpha);
    EXPECT_FALSE(image->displayable);
    EXPECT_FALSE(image->dpi.has_value());
    // An ASSERT, because the lines below read through a raw pointer at byte 252, the start of the
    // last of 64 pixels.
    ASSERT_EQ(image->pixels.size(), 8u * 8 * 4);
    const uint8_t* bottom_right = image->pixels.data() + (7 * 8 + 7) * 4;
    // The bounds are loose because both samples are lossy: the red and green that rise towards
    // this corner need only be clearly high, and red at the top left clearly low.
    EXPECT_GT(bottom_right[0], 150) << c.file;
    EXPECT_GT(bottom_right[1], 150) << c.file;
    EXPECT_LT(image->pixels[0], 60) << c.file;
  }
}

TEST(HeifLoadTest, WithoutTheLibraryTheFormatsGiveInstallHints) {
  const char* const missing[] = {"libheif-not-here.so.1", "libheif-not-here.so"};
  HeifRoad road = heif_road_for(open_libheif_binding(missing));
  // Building a road from a null binding is allowed; it just reports that neither format can be
  // opened.
  EXPECT_EQ(road.capabilities(), (HeifCapabilities{false, false}));
  struct Case {
    const char* file;
    std::string hint;
  } cases[] = {
      {"gradient-8x8.heic",
       "Opening HEIC needs libheif with its HEVC plugin (for example: libheif1 and libheif-plugin-libde265)."},
      {"gradient-8x8.avif",
       "Opening AVIF needs libheif with an AV1 plugin (for example: libheif1 and libheif-plugin-dav1d)."},
  };
  for (const Case& c : cases) {
    std::string text = test_helpers::read_text(std::string(LUMENFOLD_FIXTURES_DIR) + "/loader/" + c.file);
    auto image = load_image_bytes(Bytes(text.begin(), text.end()), road);
    ASSERT_FALSE(image.ok());
    // The hint must fit the file's format, which has to be told from the bytes alone since no
    // library is there to ask.
    EXPECT_EQ(image.error(), c.hint);
  }
}

TEST(HeifLoadTest, TruncatedHeicGivesLibheifsOwnMessage) {
  // Without HEIC support the loader would answer with the install hint instead, and the checks on
  // the message below would mislead.
  ASSERT_TRUE(heif_capabilities().heic);
  Bytes file = heic_file();
  // The box grows to 24 bytes, with its size field to match, to hold two compatible brands, mif1
  // and heic. The ftyp box is then complete, but no image follows it.
  file.resize(24);
  file[3] = 24;
  std::memcpy(file.data() + 16, "mif1heic", 8);
  auto image = load_image_bytes(file);
  ASSERT_FALSE(image.ok());
  const std::string prefix = "libheif couldn't decode the image: ";
  // rfind with position 0 looks only at the start, so this tests for a prefix. What follows is
  // libheif's own wording, which may vary between its versions, so it need only be there.
  EXPECT_EQ(image.error().rfind(prefix, 0), 0u) << image.error();
  EXPECT_GT(image.error().size(), prefix.size()) << image.error();
}

}  // namespace
}  // namespace lumenfold
