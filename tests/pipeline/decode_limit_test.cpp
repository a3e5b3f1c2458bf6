// Files whose headers claim more than the 512 MiB decode limit, hand-made and a few
// dozen bytes long: each decoder refuses them from the header, and counts the
// buffers it decodes through (rows, coefficients, strips, tiles, canvases) with
// the pixels. Valid files around those limits still decode.
#include <gtest/gtest.h>

#include <string>

#include "helpers/image_writers.h"
#include "pipeline/formats.h"
#include "pipeline/os_decode.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using namespace test_images;

void append_be16(Bytes& out, uint16_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }

// Decodes `file` and returns the error, or "decoded" when it decodes.
std::string outcome(const Bytes& file) {
  auto image = load_image_bytes(file);
  return image.ok() ? "decoded" : image.error();
}

struct Claim {
  const char* what;
  Bytes file;
  std::string expected;  // the loader's whole error text, or "decoded"
};

void expect_outcomes(const std::vector<Claim>& claims) {
  for (const Claim& c : claims) EXPECT_EQ(outcome(c.file), c.expected) << c.what;
}

const std::string kRefused = kDecodeLimitText;

// --- PNG: signature, IHDR, a token IDAT, IEND ---

Bytes png_claiming(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, const std::vector<Bytes>& before_idat = {}) {
  Bytes ihdr;
  append_be32(ihdr, width);
  append_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr)}) out.insert(out.end(), chunk.begin(), chunk.end());
  for (const Bytes& chunk : before_idat) out.insert(out.end(), chunk.begin(), chunk.end());
  for (const Bytes& chunk : {png_chunk("IDAT", {0x78, 0x9C, 0x63, 0, 0, 0, 1, 0, 1}), png_chunk("IEND", {})})
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

TEST(DecodeLimitTest, PngHeadersAreRefusedBeforeLibpngAllocates) {
  const Bytes rgb16_trns = png_chunk("tRNS", {0, 1, 0, 2, 0, 3});
  expect_outcomes({
      {"2147483647 x 1 RGBA", png_claiming(2147483647, 1, 8, 6), kRefused},
      {"2^30 x 1 RGB", png_claiming(1u << 30, 1, 8, 2), kRefused},
      {"2^29 x 1 RGBA", png_claiming(1u << 29, 1, 8, 6), kRefused},
      {"10^8 x 1 RGBA at 16 bits", png_claiming(100000000, 1, 16, 6), kRefused},
      {"1 x 2147483647 RGBA", png_claiming(1, 2147483647, 8, 6), kRefused},
      {"2147483647 x 1 grey at 1 bit", png_claiming(2147483647, 1, 1, 0), kRefused},
      // 6 bytes a pixel as the IHDR says, 8 once the tRNS chunk gives it alpha.
      {"8 * 10^7 x 1 RGB at 16 bits with tRNS", png_claiming(80000000, 1, 16, 2, {rgb16_trns}), kRefused},
      // The pixels fit (400 MB), libpng's two rows of the same width do not.
      {"10^8 x 1 RGBA: the rows beside the pixels", png_claiming(100000000, 1, 8, 6), kRefused},
      // Within the limit, rows included: it reaches the image data, which is short.
      {"10^7 x 1 RGBA", png_claiming(10000000, 1, 8, 6), "Couldn't decode image: Not enough image data"},
  });
}

TEST(DecodeLimitTest, PngAncillaryChunksBeyondLibpngsLimitsStillDecode) {
  // A text too large to keep and more texts than libpng caches: both are skipped.
  Bytes large_text = {'k', 0};
  large_text.resize(12 << 20, 'x');
  std::vector<Bytes> many_texts;
  for (int i = 0; i < 200; ++i) many_texts.push_back(png_chunk("tEXt", {'k', 0, uint8_t('0' + i % 10)}));
  for (const std::vector<Bytes>& extra : {std::vector<Bytes>{png_chunk("tEXt", large_text)}, many_texts}) {
    PngSpec spec{2, 1, 8, 6, {1, 2, 3, 4, 5, 6, 7, 8}};
    spec.before_idat = extra;
    auto image = load_image_bytes(make_png(spec));
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// --- TIFF: one directory, one strip of a few bytes ---

Bytes tiff_claiming(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples, bool alpha,
                    std::vector<TiffEntry> more = {}) {
  constexpr uint32_t kBitsAt = 200, kDataAt = 216;
  Bytes tail;
  for (uint16_t i = 0; i < samples; ++i) append_le16(tail, bits);
  tail.resize(kDataAt - kBitsAt + 16, 0);
  const uint32_t bits_field = samples == 1 ? bits : samples == 2 ? bits | uint32_t(bits) << 16 : kBitsAt;
  std::vector<TiffEntry> entries = {
      {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, samples, bits_field}, {259, 3, 1, 1},
      {262, 3, 1, samples - alpha >= 3 ? 2u : 1u}, {273, 4, 1, kDataAt}, {277, 3, 1, samples},
      {278, 4, 1, height}, {279, 4, 1, 16}};
  if (alpha) entries.push_back({338, 3, 1, 2});
  for (const TiffEntry& e : more) {
    std::erase_if(entries, [&](const TiffEntry& old) { return old.tag == e.tag; });
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  return make_tiff_structure(true, entries, tail, kBitsAt);
}

TEST(DecodeLimitTest, TiffHeadersAreRefusedWithTheirStripsAndTiles) {
  // Tiles of 16384 x 16384 (one holds 768 MiB of RGB) on a 1 x 1 image.
  const std::vector<TiffEntry> huge_tiles = {{322, 3, 1, 16384}, {323, 3, 1, 16384}, {324, 4, 1, 216}, {325, 4, 1, 16}};
  const std::vector<TiffEntry> deflated_cmyk = {{259, 3, 1, 8}, {262, 3, 1, 5}};
  expect_outcomes({
      {"2147483647 x 1 RGBA", tiff_claiming(2147483647, 1, 8, 4, true), kRefused},
      {"2^30 x 1 RGB", tiff_claiming(1u << 30, 1, 8, 3, false), kRefused},
      {"2^29 x 1 RGBA", tiff_claiming(1u << 29, 1, 8, 4, true), kRefused},
      {"10^8 x 1 RGBA at 16 bits", tiff_claiming(100000000, 1, 16, 4, true), kRefused},
      {"1 x 2147483647 RGBA", tiff_claiming(1, 2147483647, 8, 4, true), kRefused},
      {"1 x 1 in tiles of 16384 x 16384", tiff_claiming(1, 1, 8, 3, false, huge_tiles), kRefused},
      // 484 MB of RGBA fit; the RGBA reader's one strip of CMYK, as large again, does not.
      {"11000 x 11000 CMYK in one strip", tiff_claiming(11000, 11000, 8, 4, false, deflated_cmyk), kRefused},
  });
}

// --- BMP: a 40- or 108-byte header over 16 bytes of pixels ---

TEST(DecodeLimitTest, BmpHeadersAreRefused) {
  const std::vector<uint32_t> rgba_masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const Bytes pixels(16, 0);
  expect_outcomes({
      {"2147483647 x 1 RGBA", make_bmp({2147483647, 1, 32, 3, 108, rgba_masks, {}, pixels}), kRefused},
      {"2^30 x 1 RGB", make_bmp({1 << 30, 1, 24, 0, 40, {}, {}, pixels}), kRefused},
      {"2^29 x 1 RGBA", make_bmp({1 << 29, 1, 32, 3, 108, rgba_masks, {}, pixels}), kRefused},
      {"1 x 2147483647 RGBA, top-down", make_bmp({1, -2147483647, 32, 3, 108, rgba_masks, {}, pixels}), kRefused},
  });
}

// --- GIF: a screen and a frame, at most 65535 wide ---

TEST(DecodeLimitTest, GifScreensAndFramesAreRefused) {
  const Bytes small = make_gif(2, 2, 0, 0, 2, 2, {0, 0, 0, 255, 255, 255}, {0, 1, 1, 0}, -1);
  ASSERT_EQ(small[19], ',');  // header 6, screen 7, two colours 6: the image descriptor
  Bytes screen = small;
  screen[6] = screen[7] = screen[8] = screen[9] = 0xFF;
  Bytes frame = small;
  frame[24] = frame[25] = frame[26] = frame[27] = 0xFF;
  expect_outcomes({
      {"screen 65535 x 65535", screen, kRefused},
      {"frame 65535 x 65535 on a 2 x 2 screen", frame, kRefused},
  });
}

// --- JPEG: quantisation table, frame, scan header, a few bytes of data ---

Bytes jpeg_claiming(uint8_t frame_marker, uint16_t width, uint16_t height, uint8_t components) {
  Bytes table = {0};
  table.resize(65, 1);
  Bytes frame = {8};
  append_be16(frame, height);
  append_be16(frame, width);
  frame.push_back(components);
  Bytes scan = {components};
  for (uint8_t c = 1; c <= components; ++c) {
    frame.insert(frame.end(), {c, 0x11, 0});
    scan.insert(scan.end(), {c, 0});
  }
  scan.insert(scan.end(), {0, uint8_t(frame_marker == 0xC2 ? 0 : 63), 0});
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& s : {jpeg_segment(0xDB, table), jpeg_segment(frame_marker, frame), jpeg_segment(0xDA, scan)})
    out.insert(out.end(), s.begin(), s.end());
  out.resize(out.size() + 8, 0);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(DecodeLimitTest, JpegHeadersAndCoefficientBuffersAreRefused) {
  expect_outcomes({
      {"65500 x 65500 RGB", jpeg_claiming(0xC0, 65500, 65500, 3), kRefused},
      {"65500 x 65500 grey", jpeg_claiming(0xC0, 65500, 65500, 1), kRefused},
      {"65500 x 65500 CMYK", jpeg_claiming(0xC0, 65500, 65500, 4), kRefused},
      {"65500 x 65500 progressive", jpeg_claiming(0xC2, 65500, 65500, 3), kRefused},
      // 512 MiB of RGBA leaves nothing for the 768 MiB of coefficients a progressive
      // file is read into.
      {"11585 x 11585 progressive", jpeg_claiming(0xC2, 11585, 11585, 3), kRefused},
      // 64 MB of RGBA and 96 MB of coefficients fit: it reaches the missing tables.
      {"4000 x 4000 progressive", jpeg_claiming(0xC2, 4000, 4000, 3),
       "Couldn't decode image: Huffman table 0x00 was not defined"},
  });
}

// --- WebP: a lossless header, or an animation's canvas with one 1 x 1 frame ---

Bytes riff_webp(const Bytes& chunks) {
  Bytes out;
  append_text(out, "RIFF");
  append_le32(out, uint32_t(chunks.size() + 4));
  append_text(out, "WEBP");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

Bytes webp_chunk(const std::string& type, const Bytes& payload) {
  Bytes out;
  append_text(out, type);
  append_le32(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() % 2) out.push_back(0);
  return out;
}

Bytes lossless_header(uint32_t width, uint32_t height) {
  Bytes payload = {0x2F};
  append_le32(payload, (width - 1) | (height - 1) << 14 | 1u << 28);
  payload.resize(payload.size() + 8, 0);
  return webp_chunk("VP8L", payload);
}

Bytes lossless_claiming(uint32_t width, uint32_t height) { return riff_webp(lossless_header(width, height)); }

Bytes animation_claiming(uint32_t width, uint32_t height) {
  Bytes canvas = {0x12, 0, 0, 0};  // animation, alpha
  for (uint32_t side : {width - 1, height - 1}) canvas.insert(canvas.end(), {uint8_t(side), uint8_t(side >> 8), uint8_t(side >> 16)});
  Bytes frame(16, 0);  // at 0, 0; 1 x 1; no duration
  const Bytes image = lossless_header(1, 1);
  frame.insert(frame.end(), image.begin(), image.end());
  Bytes chunks = webp_chunk("VP8X", canvas);
  for (const Bytes& c : {webp_chunk("ANIM", Bytes(6, 0)), webp_chunk("ANMF", frame)}) chunks.insert(chunks.end(), c.begin(), c.end());
  return riff_webp(chunks);
}

TEST(DecodeLimitTest, WebpHeadersAndWorkingBuffersAreRefused) {
  expect_outcomes({
      {"lossless 16384 x 16384", lossless_claiming(16384, 16384), kRefused},
      // 268 MB of RGBA fit; a lossless image is decoded whole as ARGB first, as large again.
      {"lossless 8192 x 8193", lossless_claiming(8192, 8193), kRefused},
      {"animation 16777216 x 8", animation_claiming(16777216, 8), kRefused},
      // 134 MB of RGBA fit; the canvas and the previous canvas and a frame's own buffers do not.
      {"animation 5793 x 5793", animation_claiming(5793, 5793), kRefused},
  });
}

// --- HEIC and AVIF through the system's libheif: the 8 x 8 fixture with another ispe ---

TEST(DecodeLimitTest, HeifSizesAreRefusedBeforeDecoding) {
  const std::string text = test_helpers::read_text(std::string(LUMENFOLD_FIXTURES_DIR) + "/loader/gradient-8x8.avif");
  const Bytes avif(text.begin(), text.end());
  const size_t ispe = text.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  auto claiming = [&](uint32_t width, uint32_t height) {
    Bytes file = avif;
    Bytes size;
    append_be32(size, width);
    append_be32(size, height);
    std::copy(size.begin(), size.end(), file.begin() + ispe + 8);
    return file;
  };
  // libheif refuses a side above 32768 itself; within that, the budget refuses before
  // libheif decodes: its RGBA and the copy made of it, 8 bytes a pixel.
  EXPECT_EQ(outcome(claiming(32768, 32768)), kRefused);
  EXPECT_EQ(outcome(claiming(8200, 8200)), kRefused);
  for (uint32_t side : {2147483647u, 1u << 30, 1u << 29}) {
    const std::string error = outcome(claiming(side, 1));
    EXPECT_EQ(error.rfind("libheif couldn't decode the image: ", 0), 0u) << error;
    EXPECT_NE(error.find("Security limit exceeded"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lumenfold
