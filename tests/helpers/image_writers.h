// Small image files built by the tests themselves: hand-assembled PNG, BMP, TIFF
// and EXIF bytes, and JPEG, GIF and WebP through their libraries' encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumenfold::test_images {

using Bytes = std::vector<uint8_t>;

void append_be32(Bytes& out, uint32_t v);
void append_le16(Bytes& out, uint16_t v);
void append_le32(Bytes& out, uint32_t v);
void append_text(Bytes& out, const std::string& text);

// One PNG chunk: length, type, data, CRC.
Bytes png_chunk(const std::string& type, const Bytes& data);
Bytes phys_data(uint32_t x, uint32_t y, uint8_t unit);

struct PngSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t bit_depth = 8;
  uint8_t color_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  Bytes samples;           // rows of packed samples, without filter bytes
  Bytes palette;           // PLTE data (RGB triples)
  Bytes trns;              // tRNS data
  std::vector<Bytes> before_idat;  // whole chunks
  std::vector<Bytes> after_idat;
  bool interlace = false;  // Adam7; bit depths 8 and 16 only
};
Bytes make_png(const PngSpec& spec);

// JPEG through libjpeg: components 1 (grey), 3 (RGB) or 4 (CMYK, with Adobe marker).
// `app_segments` are whole marker segments (FF xx len ...) put right after SOI.
Bytes make_jpeg(uint32_t width, uint32_t height, int components, const Bytes& samples, bool write_jfif,
                const std::vector<Bytes>& app_segments = {});
// The same with libjpeg's own progressive scan script (6 scans grey, 10 colour).
Bytes make_progressive_jpeg(uint32_t width, uint32_t height, int components, const Bytes& samples);
// A colour (4:2:0) JPEG of a valid progression of exactly `scans` scans (4 to 66),
// each coefficient sent once, the extra scans in small bands of one chroma
// component: a file no scan limit below `scans` should take, and little work.
Bytes make_colour_jpeg_of_scans(uint32_t width, uint32_t height, const Bytes& rgb, int scans);
// One scan of a progression: components (indices into the frame), band and bits.
struct JpegScript {
  std::vector<int> components;
  int ss = 0, se = 63, ah = 0, al = 0;
};
struct JpegCoding {
  bool arithmetic = false;
  bool subsampled = true;  // colour at 4:2:0, else 4:4:4
};
// A JPEG of `components` (1 grey, 3 RGB) with the given script (empty: libjpeg's own
// progression).
Bytes make_jpeg_of_script(uint32_t width, uint32_t height, int components, const Bytes& samples,
                          const std::vector<JpegScript>& script, JpegCoding coding = {});
// A file's scan used again, optionally with other bit positions (its data then
// decodes to other coefficients, at the same cost): how legal but costly scan
// scripts are made from a plain file.
struct ScanReuse {
  size_t scan;
  int ah = -1, al = -1;  // -1: as in the file
};
Bytes with_scans(const Bytes& jpeg, const std::vector<ScanReuse>& order);
// Where each scan (its SOS segment and entropy-coded data) begins, in file order.
std::vector<size_t> jpeg_scan_starts(const Bytes& jpeg);
// A scan bomb: the file with its last scan repeated `repeats` more times before EOI.
Bytes with_last_scan_repeated(const Bytes& jpeg, size_t repeats);
Bytes jpeg_segment(uint8_t marker, const Bytes& payload);
Bytes jfif_payload(uint8_t units, uint16_t x, uint16_t y);
Bytes exif_payload(const Bytes& tiff);

// A little- or big-endian TIFF structure with one directory; entries (tag, type,
// count, value) are written in the given order, plus `tail` bytes after it.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
Bytes make_tiff_structure(bool little_endian, const std::vector<TiffEntry>& entries, const Bytes& tail,
                          uint32_t tail_offset);

// A TIFF image through libtiff: 8-bit contiguous samples.
Bytes make_tiff(uint32_t width, uint32_t height, int samples, int photometric, const Bytes& data,
                int extra_samples = 0, double x_resolution = 0, int resolution_unit = 2);

// GIF through giflib: indices into `palette` (RGB triples), optional transparent index.
Bytes make_gif(uint32_t screen_w, uint32_t screen_h, uint32_t left, uint32_t top, uint32_t w, uint32_t h,
               const Bytes& palette, const Bytes& indices, int transparent, bool interlace = false);

// WebP through libwebp (lossless); animated: two frames through the animation encoder.
Bytes make_webp(uint32_t width, uint32_t height, const Bytes& rgba);
Bytes make_animated_webp(uint32_t width, uint32_t height, const Bytes& first_rgba, const Bytes& second_rgba);

// BMP assembled by hand: header size 40 or 108/124, given bpp and compression.
struct BmpSpec {
  int32_t width = 1, height = 1;  // negative height: top-down
  uint16_t bpp = 24;
  uint32_t compression = 0;
  uint32_t header_size = 40;
  std::vector<uint32_t> masks;  // R, G, B[, A]
  Bytes palette;                // BGRA quads
  Bytes pixel_data;             // already padded rows (or RLE stream)
  int32_t x_ppm = 0, y_ppm = 0;
};
Bytes make_bmp(const BmpSpec& spec);

}  // namespace lumenfold::test_images
