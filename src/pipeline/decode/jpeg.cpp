// JPEG through libjpeg-turbo; CMYK and YCCK converted here, no EXIF orientation or ICC.
#include "pipeline/decode/decode.h"

#include <jpeglib.h>
// jerror.h after jpeglib.h: the message codes
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

namespace lumenfold::decode {

namespace {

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

// Progressive and multi-scan files are read whole into coefficient buffers here.
bool jpeg_start(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4 || cinfo->output_width != cinfo->image_width ||
      cinfo->output_height != cinfo->image_height) {
    std::snprintf(errors->message, sizeof errors->message, "unexpected JPEG output layout");
    return false;
  }
  return true;
}

bool jpeg_read_rows(jpeg_decompress_struct* cinfo, JpegErrors* errors, uint8_t* out, size_t row_bytes) {
  if (setjmp(errors->jump)) return false;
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

}  // namespace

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
  DecodeBudget budget;
  if (auto taken = budget.take_image(cinfo.image_width, cinfo.image_height, uint64_t(std::max(cinfo.num_components, 1)));
      !taken.ok())
    return fail(taken.error());

  // The whole-image coefficient buffers of progressive and multi-scan files come out
  // of what the pixels leave (libjpeg refuses them as "backing store" beyond that);
  // its row buffers are bounded by the format's 65500-pixel width to a few MB.
  cinfo.mem->max_memory_to_use = long(std::max<uint64_t>(budget.left(), 1));  // 0 would mean no limit
  if (!jpeg_start(&cinfo, &errors))
    return fail(errors.manager.msg_code == JERR_NO_BACKING_STORE ? kLimitDetail : std::string(errors.message));

  Pixels out;
  out.width = cinfo.image_width;
  out.height = cinfo.image_height;
  out.rgba.resize(size_t(out.width) * out.height * 4);
  if (!jpeg_read_rows(&cinfo, &errors, out.rgba.data(), size_t(out.width) * 4))
    return fail(std::string(errors.message));
  if (cmyk) cmyk_to_rgba(out.rgba, cinfo.saw_Adobe_marker);
  return out;
}

}  // namespace lumenfold::decode
