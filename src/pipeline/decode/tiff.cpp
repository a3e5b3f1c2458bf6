// TIFF through libtiff: plain layouts read scanline by scanline, everything else
// through libtiff's RGBA reader. libtiff reads the file in place (as if mapped) and
// loads strip and tile offsets on demand, so that it copies nothing the size of the
// file or of its offset tables.
#include "pipeline/decode/decode.h"
#include "pipeline/decode/jpeg_scans.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lumenfold::decode {

namespace {

struct TiffSource {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
  std::string message = "broken TIFF";
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t length) {
  auto* src = static_cast<TiffSource*>(handle);
  if (length <= 0 || src->pos >= src->data.size()) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(length), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
  return tmsize_t(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* src = static_cast<TiffSource*>(handle);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? src->pos : src->data.size();
  src->pos = base + offset;  // reads past the end give nothing
  return src->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->data.size(); }
// The whole file is in memory already: libtiff reads strips and tiles from it
// without copying them. It only reads through the mapping.
int tiff_map(thandle_t handle, void** base, toff_t* size) {
  auto* src = static_cast<TiffSource*>(handle);
  *base = const_cast<uint8_t*>(src->data.data());
  *size = src->data.size();
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

// libtiff's JPEG reader refuses a strip of too many scans with advice about its
// environment, which is no business of our users: they read the JPEG decoder's words.
std::string without_libtiff_advice(const std::string& text) {
  return text.find("LIBTIFF_JPEG_MAX_ALLOWED_SCAN_NUMBER") == std::string::npos ? text : kTooManyScansDetail;
}

// libtiff reports a strip's byte count that is too large for its strip as an error
// and reads on over what the strip can hold: the decode fails, if it does, for
// another reason, and that one explains.
bool is_carried_on(const std::string& text) { return text.starts_with("Too large strip byte count"); }

int tiff_record_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  auto* src = static_cast<TiffSource*>(user);
  if (src->message == "broken TIFF" && !is_carried_on(text))
    src->message = without_libtiff_advice(text);  // the first error explains best
  return 1;
}
int tiff_ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffLayout {
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  uint16_t extra_count = 0;
  bool associated_alpha = false;
};

TiffLayout read_tiff_layout(TIFF* tif) {
  TiffLayout l;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.sample_format);
  uint16_t* extra_types = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &l.extra_count, &extra_types);
  if (l.extra_count > 0 && extra_types) l.associated_alpha = extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
    l.photometric = l.samples - l.extra_count >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  return l;
}

// Layouts read scanline by scanline without libtiff's RGBA reader.
bool tiff_plain_layout(TIFF* tif, const TiffLayout& l) {
  if (TIFFIsTiled(tif) || l.sample_format != SAMPLEFORMAT_UINT) return false;
  if (l.planar != PLANARCONFIG_CONTIG && l.samples > 1) return false;
  int colour = l.samples - l.extra_count;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      return colour == 1 && (l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8 || l.bits == 16);
    case PHOTOMETRIC_RGB:
      return colour == 3 && (l.bits == 8 || l.bits == 16);
    case PHOTOMETRIC_PALETTE:
      return colour == 1 && (l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8);
    default:
      return false;
  }
}

// Sample i of a scanline, scaled to 8 bits.
uint8_t tiff_sample(const uint8_t* line, uint64_t i, uint16_t bits) {
  if (bits == 8) return line[i];
  if (bits == 16) {
    uint16_t v;
    std::memcpy(&v, line + i * 2, 2);
    return scale_16_to_8(v);
  }
  uint64_t bit = i * bits;
  uint32_t max = (1u << bits) - 1;
  uint32_t v = (line[bit / 8] >> (8 - bits - bit % 8)) & max;
  return uint8_t(v * 255 / max);
}

// The raw index of sample i (palette images, at most 8 bits).
uint32_t tiff_index(const uint8_t* line, uint64_t i, uint16_t bits) {
  if (bits == 8) return line[i];
  uint64_t bit = i * bits;
  return (line[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

Result<void> read_tiff_scanlines(TIFF* tif, const TiffLayout& l, Pixels& out, TiffSource& src) {
  std::array<std::array<uint8_t, 256>, 3> palette{};
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return fail("the TIFF palette is missing");
    size_t entries = size_t(1) << l.bits;
    bool eight_bit = true;  // some writers store 8-bit values in the 16-bit colour map
    for (size_t i = 0; i < entries; ++i) eight_bit = eight_bit && r[i] < 256 && g[i] < 256 && b[i] < 256;
    for (size_t i = 0; i < entries; ++i) {
      palette[0][i] = eight_bit ? uint8_t(r[i]) : scale_16_to_8(r[i]);
      palette[1][i] = eight_bit ? uint8_t(g[i]) : scale_16_to_8(g[i]);
      palette[2][i] = eight_bit ? uint8_t(b[i]) : scale_16_to_8(b[i]);
    }
  }

  tmsize_t line_size = TIFFScanlineSize(tif);
  uint64_t needed = (uint64_t(l.width) * l.samples * l.bits + 7) / 8;
  if (line_size <= 0 || uint64_t(line_size) < needed) return fail("the TIFF scanline size is invalid");
  std::vector<uint8_t> line(static_cast<size_t>(line_size));

  for (uint32_t y = 0; y < l.height; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return fail(src.message);
    uint8_t* px = out.rgba.data() + size_t(y) * l.width * 4;
    for (uint32_t x = 0; x < l.width; ++x, px += 4) {
      uint64_t first = uint64_t(x) * l.samples;
      if (l.photometric == PHOTOMETRIC_PALETTE) {
        uint32_t index = tiff_index(line.data(), first, l.bits);
        px[0] = palette[0][index], px[1] = palette[1][index], px[2] = palette[2][index];
      } else if (l.photometric == PHOTOMETRIC_RGB) {
        for (int c = 0; c < 3; ++c) px[c] = tiff_sample(line.data(), first + c, l.bits);
      } else {
        uint8_t v = tiff_sample(line.data(), first, l.bits);
        if (l.photometric == PHOTOMETRIC_MINISWHITE) v = uint8_t(255 - v);
        px[0] = px[1] = px[2] = v;
      }
      int colour = l.samples - l.extra_count;
      px[3] = l.extra_count > 0 ? tiff_sample(line.data(), first + colour, l.bits) : 255;
      if (l.associated_alpha && px[3] != 0 && px[3] != 255)
        for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::min(255, (px[c] * 255 + px[3] / 2) / px[3]));
    }
  }
  return {};
}

// Everything else (YCbCr, CMYK, tiles, separate planes, ...) through libtiff's RGBA
// reader, straight into the pixels: its ABGR words lie in memory as R, G, B, A on a
// little-endian machine and are put in that order on a big-endian one.
Result<void> read_tiff_rgba(TIFF* tif, const TiffLayout& l, Pixels& out, TiffSource& src) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return fail(std::string(message));
  static_assert(sizeof(uint32_t) == 4);
  auto* raster = reinterpret_cast<uint32_t*>(out.rgba.data());  // operator new aligns for any scalar
  if (!TIFFReadRGBAImageOriented(tif, l.width, l.height, raster, ORIENTATION_TOPLEFT, 0)) return fail(src.message);
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
      uint32_t v;
      std::memcpy(&v, out.rgba.data() + i, 4);
      uint8_t* px = out.rgba.data() + i;
      px[0] = uint8_t(TIFFGetR(v)), px[1] = uint8_t(TIFFGetG(v)), px[2] = uint8_t(TIFFGetB(v)), px[3] = uint8_t(TIFFGetA(v));
    }
  }
  return {};
}

// What libtiff decodes into beside the pixels: one scanline for the plain layouts;
// for the RGBA reader one whole strip or tile in the file's own layout, of every
// plane it reads when the planes are stored apart. 0 when libtiff finds the size
// overflowing.
uint64_t tiff_working_bytes(TIFF* tif, const TiffLayout& l, bool plain) {
  if (plain) return TIFFScanlineSize64(tif);
  const uint64_t one = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  const uint64_t planes = l.planar == PLANARCONFIG_SEPARATE ? std::min<uint64_t>(l.samples, 4) : 1;
  return one * planes;
}

// Strip and tile offsets are loaded on demand, so nothing has read them yet: the
// last one must lie within the file before pixels are allocated for all of them.
Result<void> tiff_check_last_strile(TIFF* tif, const TiffSource& src) {
  const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (count == 0) return fail("the TIFF has no image data");
  int error = 0;
  TIFFGetStrileOffsetWithErr(tif, count - 1, &error);
  if (!error) TIFFGetStrileByteCountWithErr(tif, count - 1, &error);
  if (error) return fail(src.message);
  return {};
}

const std::string kSharedStrilesDetail =
    "the TIFF's strips or tiles read the same bytes over and over, more than any encoder writes";

// A JPEG strip or tile as libtiff reads it: from its offset, its byte count at most
// to the file's end.
struct JpegStrile {
  uint64_t offset = 0, length = 0;
  auto operator<=>(const JpegStrile&) const = default;
};

// The JPEG strips and tiles within the file, in offset order. Those whose entry
// can't be read or that start past the end are left to libtiff, which refuses them
// when it reads them.
std::vector<JpegStrile> jpeg_striles(TIFF* tif, std::span<const uint8_t> file, uint32_t count) {
  std::vector<JpegStrile> striles;
  striles.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    int error = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &error);
    const uint64_t size = error ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &error);
    if (!error && offset < file.size()) striles.push_back({offset, std::min<uint64_t>(size, file.size() - offset)});
  }
  std::sort(striles.begin(), striles.end());
  return striles;
}

// Strips and tiles may share their bytes: writers store identical ones once, and
// byte counts may run on past a stream's end (the walk stops at its EOI, as libjpeg
// does). Each distinct one is walked once, and the walks together go through at
// most as many bytes as the file has. libtiff decodes every strip, a shared one
// each time: the bytes it goes through in all may come to the file's and as many
// again as the image's RGBA pixels (blank tiles at one block take a fraction of
// that), and no more.
Result<void> check_jpeg_striles(const std::vector<JpegStrile>& striles, std::span<const uint8_t> file,
                                uint64_t pixel_bytes) {
  uint64_t walk_left = file.size(), decode_left = file.size() + pixel_bytes;
  for (size_t first = 0, next = 0; first < striles.size(); first = next) {
    while (next < striles.size() && striles[next] == striles[first]) ++next;
    const JpegStrile& strile = striles[first];
    const uint64_t allowed = std::min(strile.length, walk_left);
    auto walked = check_jpeg_scans(file.subspan(strile.offset, allowed));
    if (!walked.ok()) return fail(walked.error());
    if (*walked == allowed && allowed < strile.length) return fail(kSharedStrilesDetail);  // it would walk on
    walk_left -= *walked;
    const uint64_t decoded = *walked * (next - first);
    if (decoded > decode_left) return fail(kSharedStrilesDetail);
    decode_left -= decoded;
  }
  return {};
}

// JPEG strips and tiles are decoded by libtiff's own use of libjpeg, out of reach of
// the JPEG decoder's counting: their scans are counted here first, from the file.
// The list of them is the decoder's own buffer while it is walked.
Result<void> tiff_check_jpeg_scans(TIFF* tif, std::span<const uint8_t> file, uint64_t pixel_bytes,
                                   DecodeBudget& budget) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG) return {};
  const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (auto taken = budget.take(count, sizeof(JpegStrile)); !taken.ok()) return taken;
  Result<void> checked = check_jpeg_striles(jpeg_striles(tif, file, count), file, pixel_bytes);
  budget.give_back(uint64_t(count) * sizeof(JpegStrile));
  return checked;
}

}  // namespace

Decoded decode_tiff(std::span<const uint8_t> file, DecodeBudget& budget) {
  TiffSource src{file};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return fail("libtiff couldn't start");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kDecodeLimitBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_record_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_ignore_warning, nullptr);
  TIFF* tif = TIFFClientOpenExt("image", "rO", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!tif) return fail(src.message);
  struct Guard {
    TIFF* tif;
    ~Guard() { TIFFClose(tif); }
  } guard{tif};

  TiffLayout layout = read_tiff_layout(tif);
  if (layout.width == 0 || layout.height == 0) return fail("the TIFF image is empty");
  if (layout.samples == 0 || layout.extra_count >= layout.samples + (layout.samples == 1 ? 1 : 0))
    return fail("the TIFF sample layout is invalid");
  // Layouts read by scanline decode to their own samples (palette to RGB); the rest
  // come out of libtiff's RGBA reader as 4 bytes per pixel.
  bool plain = tiff_plain_layout(tif, layout);
  uint64_t decoded = 4;
  if (plain && layout.photometric == PHOTOMETRIC_PALETTE) decoded = layout.extra_count > 0 ? 4 : 3;
  else if (plain) decoded = uint64_t(layout.samples) * (layout.bits > 8 ? 2 : 1);
  if (auto taken = budget.take_image(layout.width, layout.height, decoded); !taken.ok()) return fail(taken.error());
  if (auto strips = tiff_check_last_strile(tif, src); !strips.ok()) return fail(strips.error());
  const uint64_t pixel_bytes = uint64_t(layout.width) * layout.height * 4;
  if (auto scans = tiff_check_jpeg_scans(tif, file, pixel_bytes, budget); !scans.ok()) return fail(scans.error());
  const uint64_t working = tiff_working_bytes(tif, layout, plain);
  if (working == 0) return fail(kLimitDetail);
  if (auto taken = budget.take(working); !taken.ok()) return fail(taken.error());

  Pixels out;
  out.width = layout.width;
  out.height = layout.height;
  out.has_alpha = layout.extra_count > 0;
  out.rgba.resize(size_t(layout.width) * layout.height * 4);
  Result<void> read = plain ? read_tiff_scanlines(tif, layout, out, src) : read_tiff_rgba(tif, layout, out, src);
  if (!read.ok()) return fail(read.error());
  return out;
}

}  // namespace lumenfold::decode
