// JPEG through libjpeg-turbo; CMYK and YCCK converted here, no EXIF orientation or ICC.
#include "pipeline/decode/decode.h"
#include "pipeline/decode/jpeg_scans.h"

#include <jpeglib.h>
// jerror.h after jpeglib.h: the message codes
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

namespace lumenfold::decode {

namespace {

// A scan that goes over coefficient bits the file already gave (a refinement scan
// repeated, say) is what no encoder writes and what a scan bomb is made of: libjpeg
// only warns and decodes the scan again, at the cost of its data each time.
const std::string kRepeatedScanDetail = "a scan repeats coefficients that an earlier scan already gave";

struct JpegErrors {
  jpeg_error_mgr manager;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  JpegFrame frame;            // read once libjpeg has the header
  ScanWork scan_work;         // the scans counted so far
  std::string scan_refusal;   // why the scans were refused, if they were
  bool repeated_scan = false;
  void (*emit_message)(j_common_ptr, int) = nullptr;  // libjpeg's own
};

void jpeg_record_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  cinfo->err->format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

JpegFrame frame_of(const jpeg_decompress_struct& cinfo) {
  JpegFrame frame{cinfo.image_width, cinfo.image_height, cinfo.progressive_mode != FALSE, {}};
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& info = cinfo.comp_info[c];
    frame.components.push_back({uint8_t(info.component_id), uint8_t(info.h_samp_factor), uint8_t(info.v_samp_factor)});
  }
  return frame;
}

JpegScan current_scan(const jpeg_decompress_struct& cinfo) {
  JpegScan scan{{}, cinfo.Ss, cinfo.Se, cinfo.Ah};
  for (int i = 0; i < cinfo.comps_in_scan; ++i) scan.components.push_back(cinfo.cur_comp_info[i]->component_index);
  return scan;
}

// Counts the scans libjpeg has read up to now; false, with the reason kept, once
// they are refused.
bool count_new_scans(const jpeg_decompress_struct& cinfo, JpegErrors& errors) {
  if (errors.scan_work.scans == 0) errors.frame = frame_of(cinfo);
  while (errors.scan_work.scans < cinfo.input_scan_number) {
    auto counted = count_scan(errors.scan_work, errors.frame, current_scan(cinfo));
    if (counted.ok()) continue;
    errors.scan_refusal = counted.error();
    return false;
  }
  return true;
}

// libjpeg reports progress before each row and each scan it reads, right after the
// scan's header: each new scan is counted there, and one past the scan limit or
// the work allowance ends the decode before its data is read.
void jpeg_count_scans(j_common_ptr common) {
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (cinfo->input_scan_number > errors->scan_work.scans && !count_new_scans(*cinfo, *errors))
    std::longjmp(errors->jump, 1);
}

void jpeg_ignore_message(j_common_ptr) {}

// Warnings are ignored (libjpeg decodes on), but for a progression that goes back
// over coefficients it has: that ends the decode before the scan's data is read.
void jpeg_refuse_repeated_scans(j_common_ptr cinfo, int msg_level) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (msg_level != -1 || cinfo->err->msg_code != JWRN_BOGUS_PROGRESSION) return errors->emit_message(cinfo, msg_level);
  errors->repeated_scan = true;
  std::longjmp(errors->jump, 1);
}

// What a failed step reports: the scan limit or allowance, a repeated scan, the decode limit
// (libjpeg refuses the coefficient buffers beyond it as "backing store"), or
// libjpeg's own message.
// `limit_detail`: what running out of the allowance reads (the decode limit's
// detail, or the job's when its room is what binds).
std::string failure_detail(const JpegErrors& errors, const std::string& limit_detail = kLimitDetail) {
  if (!errors.scan_refusal.empty()) return errors.scan_refusal;
  if (errors.repeated_scan) return kRepeatedScanDetail;
  if (errors.manager.msg_code == JERR_NO_BACKING_STORE) return limit_detail;
  return errors.message;
}

bool jpeg_read_header_from(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::span<const uint8_t> file) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);  // clears every field but the error manager
  errors->progress.progress_monitor = jpeg_count_scans;
  cinfo->progress = &errors->progress;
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

Decoded decode_jpeg(std::span<const uint8_t> file, DecodeBudget& budget) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_record_error;
  errors.manager.output_message = jpeg_ignore_message;
  errors.emit_message = errors.manager.emit_message;
  errors.manager.emit_message = jpeg_refuse_repeated_scans;
  struct Guard {
    jpeg_decompress_struct* cinfo;
    ~Guard() { jpeg_destroy_decompress(cinfo); }
  } guard{&cinfo};

  if (!jpeg_read_header_from(&cinfo, &errors, file)) return fail(failure_detail(errors));
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (auto taken = budget.take_image(cinfo.image_width, cinfo.image_height, uint64_t(std::max(cinfo.num_components, 1)));
      !taken.ok())
    return fail(taken.error());

  // The whole-image coefficient buffers of progressive and multi-scan files come out
  // of what the pixels leave (libjpeg refuses them as "backing store" beyond that);
  // its row buffers are bounded by the format's 65500-pixel width to a few MB.
  cinfo.mem->max_memory_to_use = long(std::max<uint64_t>(budget.left(), 1));  // 0 would mean no limit
  if (!jpeg_start(&cinfo, &errors)) return fail(failure_detail(errors, budget.limit_detail()));

  Pixels out;
  out.width = cinfo.image_width;
  out.height = cinfo.image_height;
  out.rgba.resize(size_t(out.width) * out.height * 4);
  if (!jpeg_read_rows(&cinfo, &errors, out.rgba.data(), size_t(out.width) * 4)) return fail(failure_detail(errors));
  if (cmyk) cmyk_to_rgba(out.rgba, cinfo.saw_Adobe_marker);
  return out;
}

}  // namespace lumenfold::decode
