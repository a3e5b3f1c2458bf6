#include "pipeline/formats.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/files.h"
#include "common/utf8.h"
#include "pipeline/os_decode.h"

namespace lumenfold {
namespace {

// ---------------------------------------------------------------------------
// Recognition

enum class Kind { Png, Jpeg, Gif, WebP, Bmp, Tiff, Pnm, Dds, Ico, Hdr, OpenExr, Farbfeld, Qoi, Pcx, Avif, Unknown };

struct Signature {
  std::string_view prefix;
  Kind kind;
};

using namespace std::string_view_literals;

// Leading bytes of every format the loader knows, decodable or not.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, Kind::Png},
    {"\xff\xd8\xff"sv, Kind::Jpeg},
    {"GIF87a"sv, Kind::Gif},
    {"GIF89a"sv, Kind::Gif},
    {"BM"sv, Kind::Bmp},
    {"II*\0"sv, Kind::Tiff},
    {"MM\0*"sv, Kind::Tiff},
    {"II+\0"sv, Kind::Tiff},  // BigTIFF
    {"MM\0+"sv, Kind::Tiff},
    {"P1"sv, Kind::Pnm},
    {"P2"sv, Kind::Pnm},
    {"P3"sv, Kind::Pnm},
    {"P4"sv, Kind::Pnm},
    {"P5"sv, Kind::Pnm},
    {"P6"sv, Kind::Pnm},
    {"P7"sv, Kind::Pnm},
    {"DDS "sv, Kind::Dds},
    {"\0\0\1\0"sv, Kind::Ico},
    {"#?RADIANCE"sv, Kind::Hdr},
    {"\x76\x2f\x31\x01"sv, Kind::OpenExr},
    {"farbfeld"sv, Kind::Farbfeld},
    {"qoif"sv, Kind::Qoi},
};

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

Kind recognise(std::span<const uint8_t> bytes) {
  for (const Signature& s : kSignatures)
    if (starts_with(bytes, s.prefix)) return s.kind;
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return Kind::WebP;
  if (bytes.size() >= 12 && std::memcmp(bytes.data() + 4, "ftypavif", 8) == 0) return Kind::Avif;
  // PCX: manufacturer 10, a known version, RLE or no encoding.
  if (bytes.size() >= 3 && bytes[0] == 0x0A && (bytes[1] == 0 || (bytes[1] >= 2 && bytes[1] <= 5)) && bytes[2] <= 1)
    return Kind::Pcx;
  return Kind::Unknown;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Png: return "PNG";
    case Kind::Jpeg: return "JPEG";
    case Kind::Gif: return "GIF";
    case Kind::WebP: return "WEBP";
    case Kind::Bmp: return "BMP";
    case Kind::Tiff: return "TIFF";
    case Kind::Pnm: return "PNM";
    case Kind::Dds: return "DDS";
    case Kind::Ico: return "ICO";
    case Kind::Hdr: return "HDR";
    case Kind::OpenExr: return "OPENEXR";
    case Kind::Farbfeld: return "FARBFELD";
    case Kind::Qoi: return "QOI";
    case Kind::Pcx: return "PCX";
    case Kind::Avif: return "AVIF";
    case Kind::Unknown: break;
  }
  return "";
}

enum class IsoKind { None, Heic, Avif };

// Looks at the brands of a leading ISO base-media "ftyp" box.
IsoKind sniff_ftyp(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return IsoKind::None;
  uint64_t box_size = uint64_t(bytes[0]) << 24 | uint64_t(bytes[1]) << 16 | uint64_t(bytes[2]) << 8 | bytes[3];
  uint64_t end = box_size < 16 ? 16 : std::min<uint64_t>({bytes.size(), box_size, 256});

  std::vector<std::string_view> brands;
  auto brand_at = [&](uint64_t offset) { return std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, 4); };
  brands.push_back(brand_at(8));
  for (uint64_t offset = 16; offset + 4 <= end; offset += 4) brands.push_back(brand_at(offset));

  auto any_of = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(brands.begin(), brands.end(),
                       [&](std::string_view b) { return std::find(wanted.begin(), wanted.end(), b) != wanted.end(); });
  };
  if (any_of({"avif", "avis"})) return IsoKind::Avif;
  if (any_of({"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})) return IsoKind::Heic;
  return IsoKind::None;
}

// ---------------------------------------------------------------------------
// Decoders: each gives packed RGBA8 or a message for "Couldn't decode image: {}".

struct Pixels {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
};

using Decoded = Result<Pixels>;

const std::string kLimitDetail = std::string(kDecodeLimitText).substr(std::strlen("Couldn't decode image: "));

bool exceeds_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  return static_cast<unsigned __int128>(width) * height * bytes_per_pixel > kDecodeLimitBytes;
}

uint8_t scale_16_to_8(uint32_t v) { return uint8_t((v * 255 + 32895) >> 16); }

// --- PNG (libpng classic interface) ---

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  char message[200];
};

void png_read_from_memory(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

void png_record_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

struct PngHeader {
  uint32_t width;
  uint32_t height;
  bool has_alpha;
  uint32_t native_bytes_per_pixel;
  size_t row_bytes;
};

// The libpng calls live in functions without C++ locals, so a longjmp skips no destructor.
bool png_read_header(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  int color_type = png_get_color_type(png, info);
  int bit_depth = png_get_bit_depth(png, info);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  bool grey = (color_type & PNG_COLOR_MASK_COLOR) == 0;

  header->has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  uint32_t channels = (grey ? 1 : 3) + (header->has_alpha ? 1 : 0);
  header->native_bytes_per_pixel = channels * (bit_depth == 16 ? 2 : 1);

  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool png_read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

Decoded decode_png(std::span<const uint8_t> file) {
  PngSource src{file.data(), file.size(), 0, "broken PNG"};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_record_error, png_ignore_warning);
  if (!png) return fail("libpng couldn't start");
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_read_struct(png, info, nullptr); }
  } guard{&png, &info};
  if (!info) return fail("libpng couldn't start");

  png_set_read_fn(png, &src, png_read_from_memory);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);

  PngHeader header{};
  if (!png_read_header(png, info, &header)) return fail(std::string(src.message));
  if (exceeds_limit(header.width, header.height, header.native_bytes_per_pixel)) return fail(kLimitDetail);
  if (header.row_bytes != size_t(header.width) * 4) return fail("unexpected PNG row layout");

  Pixels out;
  out.width = header.width;
  out.height = header.height;
  out.has_alpha = header.has_alpha;
  out.rgba.resize(size_t(header.width) * header.height * 4);
  std::vector<png_bytep> rows(header.height);
  for (uint32_t y = 0; y < header.height; ++y) rows[y] = out.rgba.data() + size_t(y) * header.row_bytes;
  if (!png_read_rows(png, rows.data())) return fail(std::string(src.message));
  return out;
}

// --- JPEG (libjpeg-turbo) ---

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_record_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  cinfo->err->format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_ignore_message(j_common_ptr) {}

bool jpeg_read_header_from(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::span<const uint8_t> file) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = long(kDecodeLimitBytes);
  jpeg_mem_src(cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool jpeg_read_rows(jpeg_decompress_struct* cinfo, JpegErrors* errors, uint8_t* out, size_t row_bytes) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4 || size_t(cinfo->output_width) * 4 != row_bytes) {
    std::snprintf(errors->message, sizeof errors->message, "unexpected JPEG output layout");
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out + size_t(cinfo->output_scanline) * row_bytes;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  return true;
}

// CMYK (YCCK is turned into CMYK by libjpeg) to RGB in place. Adobe writes the
// channels inverted, so with its marker the stored values already mean 255 - ink.
void cmyk_to_rgba(std::vector<uint8_t>& pixels, bool inverted) {
  for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    uint32_t c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    pixels[i] = uint8_t((c * k + 127) / 255);
    pixels[i + 1] = uint8_t((m * k + 127) / 255);
    pixels[i + 2] = uint8_t((y * k + 127) / 255);
    pixels[i + 3] = 255;
  }
}

Decoded decode_jpeg(std::span<const uint8_t> file) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_record_error;
  errors.manager.output_message = jpeg_ignore_message;
  struct Guard {
    jpeg_decompress_struct* cinfo;
    ~Guard() { jpeg_destroy_decompress(cinfo); }
  } guard{&cinfo};

  if (!jpeg_read_header_from(&cinfo, &errors, file)) return fail(std::string(errors.message));
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (exceeds_limit(cinfo.image_width, cinfo.image_height, uint64_t(std::max(cinfo.num_components, 1))))
    return fail(kLimitDetail);

  Pixels out;
  out.width = cinfo.image_width;
  out.height = cinfo.image_height;
  out.rgba.resize(size_t(out.width) * out.height * 4);
  if (!jpeg_read_rows(&cinfo, &errors, out.rgba.data(), size_t(out.width) * 4))
    return fail(std::string(errors.message));
  if (cmyk) cmyk_to_rgba(out.rgba, cinfo.saw_Adobe_marker);
  return out;
}

// --- GIF (giflib): the first frame on the logical screen ---

struct GifSource {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

int gif_read_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t n = std::min<size_t>(size_t(std::max(length, 0)), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
  return int(n);
}

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "broken GIF";
}

// The transparent colour index a Graphic Control Extension names, or -1.
int gif_transparent_index(const GifByteType* block) {
  return block && block[0] >= 4 && (block[1] & 1) ? block[4] : -1;
}

// Reads past the remaining sub-blocks of an extension.
bool gif_skip_sub_blocks(GifFileType* gif, GifByteType* block) {
  while (block)
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  return true;
}

Decoded decode_gif(std::span<const uint8_t> file) {
  GifSource src{file};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read_from_memory, &error);
  if (!gif) return fail(gif_error(error));
  struct Guard {
    GifFileType* gif;
    ~Guard() { DGifCloseFile(gif, nullptr); }
  } guard{gif};

  int transparent = -1;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("the GIF holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE) transparent = gif_transparent_index(block);
      if (!gif_skip_sub_blocks(gif, block)) return fail(gif_error(gif->Error));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error(gif->Error));
    break;
  }

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map) return fail("the GIF has no colour table");
  uint32_t frame_w = uint32_t(std::max(frame.Width, 0));
  uint32_t frame_h = uint32_t(std::max(frame.Height, 0));
  uint32_t width = gif->SWidth > 0 ? uint32_t(gif->SWidth) : frame_w;
  uint32_t height = gif->SHeight > 0 ? uint32_t(gif->SHeight) : frame_h;
  int left = gif->SWidth > 0 ? frame.Left : 0;
  int top = gif->SHeight > 0 ? frame.Top : 0;
  if (width == 0 || height == 0) return fail("the GIF image is empty");
  if (exceeds_limit(width, height, 4) || exceeds_limit(frame_w, frame_h, 1)) return fail(kLimitDetail);

  Pixels out;
  out.width = width;
  out.height = height;
  out.has_alpha = true;  // GIF frames decode to RGBA: the canvas outside the frame is transparent
  out.rgba.assign(size_t(width) * height * 4, 0);

  std::vector<GifPixelType> line(frame_w);
  auto put_row = [&](uint32_t frame_row) {
    int64_t y = int64_t(top) + frame_row;
    if (y < 0 || y >= int64_t(height)) return;
    uint8_t* row = out.rgba.data() + size_t(y) * width * 4;
    for (uint32_t i = 0; i < frame_w; ++i) {
      int64_t x = int64_t(left) + i;
      if (x < 0 || x >= int64_t(width)) continue;
      uint8_t* px = row + size_t(x) * 4;
      int index = line[i];
      if (index == transparent) continue;
      if (index < map->ColorCount) {
        px[0] = map->Colors[index].Red;
        px[1] = map->Colors[index].Green;
        px[2] = map->Colors[index].Blue;
      } else {
        px[0] = px[1] = px[2] = 0;
      }
      px[3] = 255;
    }
  };
  auto read_row = [&](uint32_t frame_row) {
    if (DGifGetLine(gif, line.data(), int(frame_w)) == GIF_ERROR) return false;
    put_row(frame_row);
    return true;
  };

  if (frame.Interlace) {
    constexpr uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (uint32_t r = kStart[pass]; r < frame_h; r += kStep[pass])
        if (!read_row(r)) return fail(gif_error(gif->Error));
  } else {
    for (uint32_t r = 0; r < frame_h; ++r)
      if (!read_row(r)) return fail(gif_error(gif->Error));
  }
  return out;
}

// --- WebP (libwebp; libwebpdemux for the first frame of an animation) ---

Decoded decode_webp(std::span<const uint8_t> file) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features);
  if (status != VP8_STATUS_OK) return fail("WebP header is invalid (status " + std::to_string(int(status)) + ")");
  if (features.width <= 0 || features.height <= 0) return fail("WebP image is empty");

  Pixels out;
  out.width = uint32_t(features.width);
  out.height = uint32_t(features.height);
  out.has_alpha = features.has_alpha != 0;
  if (exceeds_limit(out.width, out.height, features.has_animation || out.has_alpha ? 4 : 3)) return fail(kLimitDetail);

  if (!features.has_animation) {
    out.rgba.resize(size_t(out.width) * out.height * 4);
    if (!WebPDecodeRGBAInto(file.data(), file.size(), out.rgba.data(), out.rgba.size(), int(out.width) * 4))
      return fail("WebP image data is invalid");
    return out;
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("libwebp couldn't start");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data{file.data(), file.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) return fail("WebP animation is invalid");
  struct Guard {
    WebPAnimDecoder* decoder;
    ~Guard() { WebPAnimDecoderDelete(decoder); }
  } guard{decoder};

  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder, &info) || info.canvas_width != out.width || info.canvas_height != out.height)
    return fail("WebP animation is invalid");
  if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) return fail("WebP animation frame is invalid");
  out.rgba.assign(frame, frame + size_t(out.width) * out.height * 4);
  return out;
}

// --- TIFF (libtiff) ---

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
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_record_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  auto* src = static_cast<TiffSource*>(user);
  if (src->message == "broken TIFF") src->message = text;  // the first error explains best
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

// Everything else (YCbCr, CMYK, tiles, separate planes, ...) through libtiff's RGBA reader.
Result<void> read_tiff_rgba(TIFF* tif, const TiffLayout& l, Pixels& out, TiffSource& src) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return fail(std::string(message));
  static_assert(sizeof(uint32_t) == 4);
  std::vector<uint32_t> raster(size_t(l.width) * l.height);
  if (!TIFFReadRGBAImageOriented(tif, l.width, l.height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return fail(src.message);
  for (size_t i = 0; i < raster.size(); ++i) {
    uint32_t v = raster[i];
    uint8_t* px = out.rgba.data() + i * 4;
    px[0] = uint8_t(TIFFGetR(v)), px[1] = uint8_t(TIFFGetG(v)), px[2] = uint8_t(TIFFGetB(v)), px[3] = uint8_t(TIFFGetA(v));
  }
  return {};
}

Decoded decode_tiff(std::span<const uint8_t> file) {
  TiffSource src{file};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return fail("libtiff couldn't start");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kDecodeLimitBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_record_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_ignore_warning, nullptr);
  TIFF* tif = TIFFClientOpenExt("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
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
  if (exceeds_limit(layout.width, layout.height, decoded)) return fail(kLimitDetail);

  Pixels out;
  out.width = layout.width;
  out.height = layout.height;
  out.has_alpha = layout.extra_count > 0;
  out.rgba.resize(size_t(layout.width) * layout.height * 4);
  Result<void> read = plain ? read_tiff_scanlines(tif, layout, out, src) : read_tiff_rgba(tif, layout, out, src);
  if (!read.ok()) return fail(read.error());
  return out;
}

// --- BMP (our own) ---

struct BmpReader {
  std::span<const uint8_t> data;
  bool fits(uint64_t offset, uint64_t length) const { return offset + length <= data.size(); }
  uint16_t u16(uint64_t at) const { return uint16_t(data[at] | data[at + 1] << 8); }
  uint32_t u32(uint64_t at) const {
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
  }
};

// One channel of a BITFIELDS mask: where it sits and how many bits it has.
struct MaskChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit MaskChannel(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
  }
  uint8_t extract(uint32_t value) const {
    if (!bits) return 0;
    uint64_t v = (value & mask) >> shift;
    uint64_t max = (uint64_t(1) << bits) - 1;
    return uint8_t((std::min(v, max) * 255 + max / 2) / max);
  }
};

constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

struct BmpHeader {
  uint32_t width = 0, height = 0;
  bool top_down = false;
  uint16_t bpp = 0;
  uint32_t compression = kBiRgb;
  uint64_t pixel_offset = 0;
  MaskChannel red, green, blue, alpha;
  std::vector<std::array<uint8_t, 3>> palette;
};

Result<BmpHeader> read_bmp_header(const BmpReader& r) {
  if (!r.fits(0, 18)) return fail("the BMP header is truncated");
  BmpHeader h;
  h.pixel_offset = r.u32(10);
  uint64_t info_size = r.u32(14);
  int64_t width, height;
  bool core = info_size == 12;
  if (core) {
    if (!r.fits(14, 12)) return fail("the BMP header is truncated");
    width = r.u16(18);
    height = r.u16(20);  // the OS/2 core header has unsigned sizes: always bottom-up
    h.bpp = r.u16(24);
  } else if (info_size >= 40) {
    if (!r.fits(14, 40)) return fail("the BMP header is truncated");
    width = int32_t(r.u32(18));
    height = int32_t(r.u32(22));
    h.bpp = r.u16(28);
    h.compression = r.u32(30);
  } else {
    return fail("the BMP header size " + std::to_string(info_size) + " is not supported");
  }
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail("the BMP image size is invalid");
  h.width = uint32_t(width);
  h.top_down = height < 0;
  h.height = uint32_t(height < 0 ? -height : height);

  bool bitfields = h.compression == kBiBitfields || h.compression == kBiAlphaBitfields;
  switch (h.compression) {
    case kBiRgb: break;
    case kBiRle8: if (h.bpp != 8) return fail("RLE8 needs 8 bits per pixel"); break;
    case kBiRle4: if (h.bpp != 4) return fail("RLE4 needs 4 bits per pixel"); break;
    case kBiBitfields:
    case kBiAlphaBitfields: if (h.bpp != 16 && h.bpp != 32) return fail("BITFIELDS needs 16 or 32 bits per pixel"); break;
    default: return fail("the BMP compression " + std::to_string(h.compression) + " is not supported");
  }
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32)
    return fail("BMP with " + std::to_string(h.bpp) + " bits per pixel is not supported");

  // Masks live inside V2+ headers, or follow a 40-byte header.
  uint64_t after_info = 14 + info_size;
  if (bitfields) {
    uint64_t masks = 14 + 40;
    int count = h.compression == kBiAlphaBitfields ? 4 : 3;
    if (info_size >= 56) count = 4;
    if (!r.fits(masks, uint64_t(count) * 4)) return fail("the BMP colour masks are truncated");
    h.red = MaskChannel(r.u32(masks));
    h.green = MaskChannel(r.u32(masks + 4));
    h.blue = MaskChannel(r.u32(masks + 8));
    if (count == 4) h.alpha = MaskChannel(r.u32(masks + 12));
    if (info_size == 40) after_info += uint64_t(h.compression == kBiAlphaBitfields ? 16 : 12);
  } else if (h.bpp == 16) {
    h.red = MaskChannel(0x7C00), h.green = MaskChannel(0x03E0), h.blue = MaskChannel(0x001F);
  } else if (h.bpp == 32) {
    h.red = MaskChannel(0x00FF0000), h.green = MaskChannel(0x0000FF00), h.blue = MaskChannel(0x000000FF);
  }

  if (h.bpp <= 8) {
    uint64_t colours = core ? 0 : r.u32(46);
    uint64_t max = uint64_t(1) << h.bpp;
    if (colours == 0 || colours > max) colours = max;
    uint64_t entry = core ? 3 : 4;
    // A palette cut short by the pixel data keeps the entries that fit.
    uint64_t limit = h.pixel_offset > after_info ? (h.pixel_offset - after_info) / entry : colours;
    colours = std::min(colours, limit);
    for (uint64_t i = 0; i < colours; ++i) {
      uint64_t at = after_info + i * entry;
      if (!r.fits(at, entry)) break;
      h.palette.push_back({r.data[at + 2], r.data[at + 1], r.data[at]});
    }
    if (h.palette.empty()) return fail("the BMP palette is missing");
  }
  return h;
}

std::array<uint8_t, 3> bmp_palette_colour(const BmpHeader& h, uint32_t index) {
  return index < h.palette.size() ? h.palette[index] : std::array<uint8_t, 3>{0, 0, 0};
}

bool bmp_plain_data_fits(const BmpReader& r, const BmpHeader& h) {
  uint64_t stride = (uint64_t(h.width) * h.bpp + 31) / 32 * 4;
  return r.fits(h.pixel_offset, stride * (h.height - 1) + (uint64_t(h.width) * h.bpp + 7) / 8);
}

Result<void> read_bmp_plain(const BmpReader& r, const BmpHeader& h, Pixels& out) {
  uint64_t stride = (uint64_t(h.width) * h.bpp + 31) / 32 * 4;
  for (uint32_t row = 0; row < h.height; ++row) {
    const uint8_t* src = r.data.data() + h.pixel_offset + stride * row;
    uint32_t y = h.top_down ? row : h.height - 1 - row;
    uint8_t* px = out.rgba.data() + size_t(y) * h.width * 4;
    for (uint32_t x = 0; x < h.width; ++x, px += 4) {
      px[3] = 255;
      if (h.bpp <= 8) {
        uint64_t bit = uint64_t(x) * h.bpp;
        uint32_t index = (src[bit / 8] >> (8 - h.bpp - bit % 8)) & ((1u << h.bpp) - 1);
        auto c = bmp_palette_colour(h, index);
        px[0] = c[0], px[1] = c[1], px[2] = c[2];
      } else if (h.bpp == 24) {
        px[0] = src[x * 3 + 2], px[1] = src[x * 3 + 1], px[2] = src[x * 3];
      } else {
        uint32_t v = h.bpp == 16 ? uint32_t(src[x * 2] | src[x * 2 + 1] << 8)
                                 : uint32_t(src[x * 4]) | uint32_t(src[x * 4 + 1]) << 8 |
                                       uint32_t(src[x * 4 + 2]) << 16 | uint32_t(src[x * 4 + 3]) << 24;
        px[0] = h.red.extract(v), px[1] = h.green.extract(v), px[2] = h.blue.extract(v);
        if (h.alpha.bits) px[3] = h.alpha.extract(v);
      }
    }
  }
  return {};
}

// RLE8/RLE4; pixels the stream skips keep palette entry 0.
Result<void> read_bmp_rle(const BmpReader& r, const BmpHeader& h, Pixels& out) {
  auto c0 = bmp_palette_colour(h, 0);
  uint8_t* fill = out.rgba.data();
  const size_t total = out.rgba.size();
  fill[0] = c0[0], fill[1] = c0[1], fill[2] = c0[2], fill[3] = 255;
  for (size_t done = 4; done < total; done *= 2) std::memcpy(fill + done, fill, std::min(done, total - done));

  bool rle4 = h.compression == kBiRle4;
  uint64_t x = 0, row = 0, pos = h.pixel_offset;
  auto put = [&](uint32_t index) {
    if (x < h.width && row < h.height) {
      uint64_t y = h.top_down ? row : h.height - 1 - row;
      uint8_t* px = out.rgba.data() + (y * h.width + x) * 4;
      auto c = bmp_palette_colour(h, index);
      px[0] = c[0], px[1] = c[1], px[2] = c[2];
    }
    ++x;
  };
  while (row < h.height) {
    if (!r.fits(pos, 2)) return fail("the BMP pixel data is truncated");
    uint8_t count = r.data[pos], value = r.data[pos + 1];
    pos += 2;
    if (count > 0) {
      for (uint32_t i = 0; i < count; ++i) put(rle4 ? (i % 2 ? value & 0x0F : value >> 4) : value);
    } else if (value == 0) {
      x = 0, ++row;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (!r.fits(pos, 2)) return fail("the BMP pixel data is truncated");
      x += r.data[pos], row += r.data[pos + 1];
      pos += 2;
    } else {
      uint64_t bytes = rle4 ? (value + 1) / 2 : value;
      if (!r.fits(pos, bytes)) return fail("the BMP pixel data is truncated");
      for (uint32_t i = 0; i < value; ++i) {
        uint8_t b = r.data[pos + (rle4 ? i / 2 : i)];
        put(rle4 ? (i % 2 ? b & 0x0F : b >> 4) : b);
      }
      pos += (bytes + 1) / 2 * 2;  // runs are padded to 16 bits
    }
  }
  return {};
}

Decoded decode_bmp(std::span<const uint8_t> file) {
  BmpReader r{file};
  auto header = read_bmp_header(r);
  if (!header.ok()) return fail(header.error());
  const BmpHeader& h = header.value();
  bool alpha = h.alpha.bits > 0;
  if (exceeds_limit(h.width, h.height, alpha ? 4 : 3)) return fail(kLimitDetail);
  bool rle = h.compression == kBiRle8 || h.compression == kBiRle4;
  if (!rle && !bmp_plain_data_fits(r, h)) return fail("the BMP pixel data is truncated");

  Pixels out;
  out.width = h.width;
  out.height = h.height;
  out.has_alpha = alpha;
  out.rgba.resize(size_t(h.width) * h.height * 4);
  Result<void> read = rle ? read_bmp_rle(r, h, out) : read_bmp_plain(r, h, out);
  if (!read.ok()) return fail(read.error());
  return out;
}

// ---------------------------------------------------------------------------

Decoded decode_known(Kind kind, std::span<const uint8_t> bytes) {
  switch (kind) {
    case Kind::Png: return decode_png(bytes);
    case Kind::Jpeg: return decode_jpeg(bytes);
    case Kind::Gif: return decode_gif(bytes);
    case Kind::WebP: return decode_webp(bytes);
    case Kind::Bmp: return decode_bmp(bytes);
    case Kind::Tiff: return decode_tiff(bytes);
    default: return fail(std::string("the ") + kind_name(kind) + " format is not supported");
  }
}

std::optional<Dpi> detect_dpi(Kind kind, std::span<const uint8_t> bytes) {
  switch (kind) {
    case Kind::Png: return png_dpi(bytes);
    case Kind::Jpeg: return jpeg_dpi(bytes);
    case Kind::Tiff: return exif_dpi(bytes);
    case Kind::Bmp: return bmp_dpi(bytes);
    default: return std::nullopt;
  }
}

bool is_displayable(Kind kind) {
  return kind == Kind::Png || kind == Kind::Jpeg || kind == Kind::Gif || kind == Kind::WebP || kind == Kind::Bmp;
}

Result<DecodedImage> load_heif(std::vector<uint8_t> bytes, IsoKind iso, const HeifRoad& heif) {
  HeifCapabilities caps = heif.capabilities();
  if (iso == IsoKind::Heic && !caps.heic)
    return fail("Opening HEIC needs libheif with its HEVC plugin (for example: libheif1 and libheif-plugin-libde265).");
  if (iso == IsoKind::Avif && !caps.avif)
    return fail("Opening AVIF needs libheif with an AV1 plugin (for example: libheif1 and libheif-plugin-dav1d).");
  auto decoded = heif.decode(bytes);
  if (!decoded.ok()) return fail(decoded.error());

  DecodedImage image;
  image.original_bytes = std::move(bytes);
  image.pixels = std::move(decoded->pixels);
  image.width = decoded->width;
  image.height = decoded->height;
  image.format = iso == IsoKind::Heic ? "HEIC" : "AVIF";
  for (size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] < 255) {
      image.has_alpha = true;
      break;
    }
  return image;
}

}  // namespace

Result<DecodedImage> load_image_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return fail("Couldn't read " + utf8_lossy(path.native()) + ": " + os_error_text(bytes.error()));
  return load_image_bytes(std::move(bytes.value()));
}

Result<DecodedImage> load_image_bytes(std::vector<uint8_t> bytes) { return load_image_bytes(std::move(bytes), system_heif_road()); }

Result<DecodedImage> load_image_bytes(std::vector<uint8_t> bytes, const HeifRoad& heif) {
  IsoKind iso = sniff_ftyp(bytes);
  if (iso != IsoKind::None) return load_heif(std::move(bytes), iso, heif);

  Kind kind = recognise(bytes);
  if (kind == Kind::Unknown) return fail("Not a supported image format.");
  Decoded decoded = decode_known(kind, bytes);
  if (!decoded.ok()) return fail("Couldn't decode image: " + decoded.error());

  DecodedImage image;
  image.dpi = usable_dpi(detect_dpi(kind, bytes));
  image.original_bytes = std::move(bytes);
  image.pixels = std::move(decoded->rgba);
  image.format = kind_name(kind);
  image.width = decoded->width;
  image.height = decoded->height;
  image.has_alpha = decoded->has_alpha;
  image.displayable = is_displayable(kind);
  return image;
}

}  // namespace lumenfold
