// PNG through libpng's classic interface: palette, tRNS and grey expanded, 16-bit
// samples scaled, no gamma or ICC.
#include "pipeline/decode/decode.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace lumenfold::decode {

namespace {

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

}  // namespace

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

}  // namespace lumenfold::decode
