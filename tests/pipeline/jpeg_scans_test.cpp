// The work a JPEG's scans may ask for: the scripts encoders write open, legal
// scripts that ask for many passes over the picture are refused before the passes
// are made, in JPEG files and in TIFF strips alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "helpers/image_writers.h"
#include "pipeline/formats.h"

namespace lumenfold {
namespace {

using namespace test_images;

const std::string kTooMuchWork =
    "Couldn't decode image: the file's scans ask for more than 3 passes over the picture, more than any encoder writes";

std::string outcome(const Bytes& file) {
  auto image = load_image_bytes(file);
  return image.ok() ? "decoded" : image.error();
}

Bytes grey_samples(uint32_t width, uint32_t height) {
  Bytes grey(size_t(width) * height);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 7 % 251);
  return grey;
}

Bytes rgb_samples(uint32_t width, uint32_t height) {
  Bytes rgb;
  for (uint8_t v : grey_samples(width, height)) rgb.insert(rgb.end(), {v, uint8_t(255 - v), uint8_t(v / 2)});
  return rgb;
}

// DC first, then each component's band in a first scan from bit 1 and its last bit.
std::vector<JpegScript> refinable_script(int components) {
  std::vector<JpegScript> script{{{}, 0, 0, 0, 0}};
  for (int c = 0; c < components; ++c) {
    script[0].components.push_back(c);
    script.push_back({{c}, 1, 63, 0, 1});
    script.push_back({{c}, 1, 63, 1, 0});
  }
  return script;
}

// The refinable script's scans used again: each component's band from bit 13 down,
// one full-band refinement a bit.
std::vector<ScanReuse> refinements_from_13(int components) {
  std::vector<ScanReuse> order{{0}};
  for (int c = 0; c < components; ++c) {
    order.push_back({size_t(1 + 2 * c), 0, 13});
    for (int bit = 13; bit >= 1; --bit) order.push_back({size_t(2 + 2 * c), bit, bit - 1});
  }
  return order;
}

// A colour script of 55 scans with successive approximation, as an encoder that
// searches for the smallest file writes: DC from bit 1, Y in 9 bands and each
// chroma component in 4, each band sent from bit 2 and refined twice.
std::vector<JpegScript> script_of_55_scans() {
  std::vector<JpegScript> script{{{0, 1, 2}, 0, 0, 0, 1}};
  const std::vector<std::pair<int, int>> luma = {{1, 2}, {3, 5}, {6, 9}, {10, 14}, {15, 20}, {21, 27}, {28, 35}, {36, 49}, {50, 63}};
  const std::vector<std::pair<int, int>> chroma = {{1, 3}, {4, 10}, {11, 27}, {28, 63}};
  for (int bit = 2; bit >= 0; --bit)
    for (int c = 0; c < 3; ++c)
      for (auto [ss, se] : c == 0 ? luma : chroma) script.push_back({{c}, ss, se, bit == 2 ? 0 : bit + 1, bit});
  for (int c = 0; c < 3; ++c) script.push_back({{c}, 0, 0, 1, 0});
  return script;
}

TEST(JpegScanWorkTest, ScriptsThatEncodersWriteOpen) {
  const Bytes grey = grey_samples(64, 48), rgb = rgb_samples(64, 48);
  struct Case {
    const char* what;
    int components;
    std::vector<JpegScript> script;
    JpegCoding coding;
  };
  const std::vector<Case> cases = {
      {"grey, libjpeg's progression", 1, {}, {}},
      {"grey, libjpeg's progression, arithmetic", 1, {}, {true}},
      {"colour 4:2:0, libjpeg's progression", 3, {}, {}},
      {"colour 4:4:4, libjpeg's progression, arithmetic", 3, {}, {true, false}},
      {"colour 4:2:0, 55 scans with successive approximation", 3, script_of_55_scans(), {}},
      {"colour 4:2:0, 55 scans, arithmetic", 3, script_of_55_scans(), {true}},
      {"colour 4:4:4, 55 scans", 3, script_of_55_scans(), {false, false}},
  };
  for (const Case& c : cases) {
    const Bytes file = make_jpeg_of_script(64, 48, c.components, c.components == 1 ? grey : rgb, c.script, c.coding);
    if (!c.script.empty()) {
      ASSERT_EQ(jpeg_scan_starts(file).size(), c.script.size()) << c.what;
    }
    EXPECT_EQ(outcome(file), "decoded") << c.what;
  }
}

// Legal scripts, each scan bringing bits no earlier scan gave or a sequential scan
// coded again, that ask for many passes: refused once their work passes the
// allowance, counted from the scan headers.
TEST(JpegScanWorkTest, ScriptsAskingForManyPassesAreRefused) {
  const Bytes grey = grey_samples(64, 48), rgb = rgb_samples(64, 48);
  const Bytes grey_refinable = make_jpeg_of_script(64, 48, 1, grey, refinable_script(1));
  const Bytes colour_refinable = make_jpeg_of_script(64, 48, 3, rgb, refinable_script(3), {false, false});
  // The DC scan at full precision again and again, then libjpeg's AC scans.
  const Bytes dc_first = make_jpeg_of_script(64, 48, 1, grey,
                                             {{{0}, 0, 0, 0, 0}, {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2}, {{0}, 1, 63, 2, 1}, {{0}, 1, 63, 1, 0}});
  std::vector<ScanReuse> dc_repeated(60, ScanReuse{0});
  for (size_t i = 1; i < 5; ++i) dc_repeated.push_back({i});
  // Three sequential scans, one a component, with the first coded again.
  const Bytes sequential = make_jpeg_of_script(64, 48, 3, rgb, {{{0}}, {{1}}, {{2}}}, {false, false});
  const std::vector<ScanReuse> luma_again = {{0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {1}, {2}};
  ASSERT_EQ(outcome(sequential), "decoded");
  ASSERT_EQ(outcome(with_scans(sequential, {{0}, {0}, {1}, {2}})), "decoded");  // a second pass is no harm

  struct Case {
    const char* what;
    Bytes file;
  };
  const std::vector<Case> cases = {
      {"grey, 13 full-band refinements", with_scans(grey_refinable, refinements_from_13(1))},
      {"colour 4:4:4, 13 full-band refinements a component", with_scans(colour_refinable, refinements_from_13(3))},
      {"grey, the DC scan 61 times", with_scans(dc_first, dc_repeated)},
      {"colour, a sequential scan 13 times", with_scans(sequential, luma_again)},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.file), kTooMuchWork) << c.what;
}

// An arithmetic-coded grey file of about a kilobyte that declares a picture of
// 10800 x 8100 and asks for 13 full-band refinements: its data runs out at once and
// libjpeg decodes on from zeros, so that only the count stops it.
TEST(JpegScanWorkTest, KilobyteArithmeticBombIsRefused) {
  const Bytes plain = make_jpeg_of_script(64, 48, 1, Bytes(64 * 48, 128), refinable_script(1), {true});
  ASSERT_EQ(outcome(plain), "decoded");
  Bytes bomb = with_scans(plain, refinements_from_13(1));
  const Bytes sof = {0xFF, 0xCA};  // progressive, arithmetic-coded
  const size_t frame = size_t(std::search(bomb.begin(), bomb.end(), sof.begin(), sof.end()) - bomb.begin());
  ASSERT_LT(frame, bomb.size());
  const Bytes size = {8100 >> 8, 8100 & 255, 10800 >> 8, 10800 & 255};  // height, width after the precision
  std::copy(size.begin(), size.end(), bomb.begin() + frame + 5);
  ASSERT_LT(bomb.size(), 1500u);
  EXPECT_EQ(outcome(bomb), kTooMuchWork);
}

// --- TIFF with JPEG strips, decoded by libtiff's own use of libjpeg ---

// Where a strip lies in the TIFF's data block, and its byte count.
struct StripAt {
  uint32_t offset, size;
};

// A little-endian grey TIFF of one strip of `rows` rows a StripAt, whose data is `block`.
Bytes tiff_of_strips_in(uint32_t width, uint32_t rows, const Bytes& block, const std::vector<StripAt>& strips) {
  constexpr uint32_t kTailAt = 8 + 2 + 9 * 12 + 4;  // header, one directory of 9 entries
  std::vector<uint32_t> offsets, sizes;
  for (const StripAt& strip : strips) {
    offsets.push_back(kTailAt + strip.offset);
    sizes.push_back(strip.size);
  }
  Bytes tail = block;
  const uint32_t count = uint32_t(strips.size());
  const uint32_t arrays = kTailAt + uint32_t(tail.size());
  for (const std::vector<uint32_t>* list : {&offsets, &sizes})
    for (uint32_t v : *list) append_le32(tail, v);
  auto list_or_value = [&](const std::vector<uint32_t>& list, uint32_t at) { return count == 1 ? list[0] : at; };
  const std::vector<TiffEntry> entries = {
      {256, 4, 1, width}, {257, 4, 1, rows * count}, {258, 3, 1, 8}, {259, 3, 1, 7}, {262, 3, 1, 1},
      {273, 4, count, list_or_value(offsets, arrays)}, {277, 3, 1, 1}, {278, 4, 1, rows},
      {279, 4, count, list_or_value(sizes, arrays + 4 * count)}};
  return make_tiff_structure(true, entries, tail, kTailAt);
}

// The same with the given JPEG streams one after the other, a strip each.
Bytes tiff_of_jpeg_strips(uint32_t width, uint32_t rows, const std::vector<Bytes>& strips) {
  Bytes block;
  std::vector<StripAt> at;
  for (const Bytes& strip : strips) {
    at.push_back({uint32_t(block.size()), uint32_t(strip.size())});
    block.insert(block.end(), strip.begin(), strip.end());
  }
  return tiff_of_strips_in(width, rows, block, at);
}

TEST(JpegScanWorkTest, TiffJpegStripsCountTheirScansToo) {
  const uint32_t width = 64, rows = 16;
  const Bytes grey = grey_samples(width, rows);
  const Bytes plain = make_jpeg_of_script(width, rows, 1, grey, refinable_script(1), {true});
  std::vector<ScanReuse> refinement_repeated{{0}, {1}};
  refinement_repeated.resize(101, ScanReuse{2});

  const Bytes plain_tiff = tiff_of_jpeg_strips(width, rows, {plain, plain, plain});
  EXPECT_EQ(outcome(plain_tiff), "decoded");
  // The second strip asks for too much; libtiff would decode it.
  EXPECT_EQ(outcome(tiff_of_jpeg_strips(width, rows, {plain, with_scans(plain, refinements_from_13(1)), plain})),
            kTooMuchWork);
  // 101 scans: past libtiff's own limit of 100, whose refusal gives advice about
  // libtiff's environment.
  EXPECT_EQ(outcome(tiff_of_jpeg_strips(width, rows, {with_scans(plain, refinement_repeated)})), kTooMuchWork);
  // Behind an APP segment of length 0, which libjpeg steps over and reads on.
  Bytes behind_empty_segment = with_scans(plain, refinements_from_13(1));
  const Bytes empty_segment = {0xFF, 0xE1, 0x00, 0x00};
  behind_empty_segment.insert(behind_empty_segment.begin() + 2, empty_segment.begin(), empty_segment.end());
  EXPECT_EQ(outcome(tiff_of_jpeg_strips(width, rows, {behind_empty_segment})), kTooMuchWork);
}

// --- TIFF strips that share their data ---

const std::string kSharedStrips =
    "Couldn't decode image: the TIFF's strips or tiles read the same bytes over and over, more than any encoder writes";

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// As writers store strips that share their data: identical strips once, byte counts
// that run on past their stream (libtiff limits one past 1 MiB to what its strip can
// hold). They open as the same strips stored one after the other.
TEST(JpegScanWorkTest, TiffStripsSharingTheirDataOpen) {
  const uint32_t width = 64, rows = 16;
  const Bytes blank = make_jpeg_of_script(width, rows, 1, Bytes(width * rows, 200), {});
  const Bytes stripes = make_jpeg_of_script(width, rows, 1, grey_samples(width, rows), {});
  auto expected = load_image_bytes(tiff_of_jpeg_strips(width, rows, {blank, stripes, blank, blank, stripes}));
  ASSERT_TRUE(expected.ok()) << expected.error();

  const Bytes block = blank + stripes, padded = block + Bytes((1 << 20) + 4096, 0);
  const uint32_t b = uint32_t(blank.size()), s = uint32_t(stripes.size()), data = uint32_t(block.size());
  const uint32_t past_mib = uint32_t(padded.size());
  struct Case {
    const char* what;
    Bytes block;
    std::vector<StripAt> strips;
  };
  const std::vector<Case> cases = {
      {"identical strips stored once", block, {{0, b}, {b, s}, {0, b}, {0, b}, {b, s}}},
      {"byte counts to the end of the data", block, {{0, data}, {b, s}, {0, data}, {0, data}, {b, data - b}}},
      {"byte counts past 1 MiB", padded, {{0, past_mib}, {b, past_mib - b}, {0, past_mib}, {0, past_mib}, {b, s}}},
  };
  for (const Case& c : cases) {
    auto image = load_image_bytes(tiff_of_strips_in(width, rows, c.block, c.strips));
    ASSERT_TRUE(image.ok()) << c.what << ": " << image.error();
    EXPECT_EQ(image->pixels, expected->pixels) << c.what;
  }
}

// Strips that point at the same bytes again and again: 16 pixels wide, a row a
// strip, every strip over one block of zeros (or of a row's JPEG without its end,
// then zeros), past 1 MiB or just at it. Refused in the program's words, not with
// libtiff's "Too large strip byte count" nor after libtiff read the block for each;
// so are strips that overlap and would walk the file's bytes more than once.
TEST(JpegScanWorkTest, TiffStripsReadingTheSameBytesOverAndOverAreRefused) {
  const uint32_t narrow = 16, strip_count = 400;
  const Bytes one_row = make_jpeg_of_script(narrow, 1, 1, grey_samples(narrow, 1), {{{0}}});
  ASSERT_EQ(outcome(tiff_of_jpeg_strips(narrow, 1, {one_row})), "decoded");
  const Bytes unended(one_row.begin(), one_row.end() - 2);  // without its EOI
  const Bytes past_mib = Bytes(1100000, 0), mib = unended + Bytes((1 << 20) - unended.size(), 0);
  auto all_at = [&](uint32_t size) { return std::vector<StripAt>(strip_count, StripAt{0, size}); };
  std::vector<StripAt> a_byte_apart;
  for (uint32_t i = 0; i < strip_count; ++i) a_byte_apart.push_back({i, uint32_t(past_mib.size()) - i});
  // Two strips of a wide picture: its pixels would let libtiff decode both, but the
  // walks would go through the file's bytes twice.
  const Bytes zeros(100000, 0);
  const std::vector<StripAt> overlapping = {{0, uint32_t(zeros.size())}, {1, uint32_t(zeros.size()) - 1}};
  struct Case {
    const char* what;
    uint32_t width, rows;
    Bytes block;
    std::vector<StripAt> strips;
  };
  const std::vector<Case> cases = {
      {"zeros past 1 MiB, which libtiff limits and refuses", narrow, 1, past_mib, all_at(uint32_t(past_mib.size()))},
      {"a JPEG and zeros past 1 MiB, which libtiff limits and decodes", narrow, 1, unended + past_mib,
       all_at(uint32_t(unended.size() + past_mib.size()))},
      {"a JPEG and zeros to 1 MiB, which libtiff reads whole", narrow, 1, mib, all_at(uint32_t(mib.size()))},
      {"zeros, the strips a byte apart", narrow, 1, past_mib, a_byte_apart},
      {"zeros, two strips of 1024 x 64 a byte apart", 1024, 64, zeros, overlapping},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(tiff_of_strips_in(c.width, c.rows, c.block, c.strips)), kSharedStrips) << c.what;

  // One such strip is walked once; libtiff's decode of it is what refuses it.
  const std::string alone = outcome(tiff_of_strips_in(narrow, 1, past_mib, {{0, uint32_t(past_mib.size())}}));
  EXPECT_TRUE(alone.starts_with("Couldn't decode image: Not a JPEG file")) << alone;
}

}  // namespace
}  // namespace lumenfold
