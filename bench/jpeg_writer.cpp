// JPEGs of a chosen scan script and coding, written with libjpeg.
#include "jpeg_writer.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
// jpeglib.h after the headers it needs
#include <jpeglib.h>

#include <algorithm>

namespace lumenfold::bench {

// Compresses rows held in memory into a JPEG in memory and returns a copy of it. The colour space
// is set before jpeg_set_defaults, which derives its choices from it, and the overrides follow
// before compression starts. A scan script takes precedence over the progressive flag; with
// neither, libjpeg writes a sequential file. samples must hold width * height * components bytes.
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height,
                                 const JpegSettings& settings) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = settings.components;
  info.in_color_space = settings.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, settings.quality, TRUE);
  // The defaults give colour a first component of 2 x 2; 1 x 1 matches the chroma factors, hence
  // 4:4:4.
  if (!settings.subsampled) info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;
  info.arith_code = settings.arithmetic ? TRUE : FALSE;
  std::vector<jpeg_scan_info> script;
  for (const Scan& scan : settings.script) {
    jpeg_scan_info one{int(scan.components.size()), {}, scan.ss, scan.se, scan.ah, scan.al};
    std::copy(scan.components.begin(), scan.components.end(), one.component_index);
    script.push_back(one);
  }
  if (!script.empty()) {
    // info keeps only this pointer, so script must outlive the compression and stay unchanged.
    info.scan_info = script.data();
    info.num_scans = int(script.size());
  } else if (settings.progressive) {
    jpeg_simple_progression(&info);
  }
  jpeg_start_compress(&info, TRUE);
  const size_t row_bytes = size_t(width) * settings.components;
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + size_t(info.next_scanline) * row_bytes;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + size);
  free(buffer);
  return out;
}

}  // namespace lumenfold::bench
