// The work a JPEG's scans ask of a decoder, counted from their headers before their
// data is read. Each scan is a pass over the blocks of its components that decodes
// the coefficients of its band; a file may ask for a few passes of a sequential
// decode over the whole picture and no more. Shared by the JPEG decoder, which counts the scans libjpeg
// reads, and by the TIFF decoder, which walks its JPEG strips before libtiff does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace lumenfold::decode {

// The most scans a file may have. libjpeg's own progressions write 6 (grey) and 10
// (colour) and encoders that search for the smallest script about two dozen.
inline constexpr int kMaxJpegScans = 64;
extern const std::string kTooManyScansDetail;
// Scans that ask for more than a few passes over the picture, in all.
extern const std::string kTooMuchScanWorkDetail;

struct JpegComponent {
  uint8_t id = 0;
  uint8_t h = 1, v = 1;  // sampling factors
};

// What a frame header (SOF) says that the count needs.
struct JpegFrame {
  uint32_t width = 0, height = 0;
  bool progressive = false;
  std::vector<JpegComponent> components;
};

// What a scan header (SOS) says: the frame's components it codes (indices into
// JpegFrame::components), its band of coefficients, and the bit position it refines
// (0 for a band's first scan).
struct JpegScan {
  std::vector<int> components;
  int ss = 0, se = 63, ah = 0;
};

// The scans read so far and the work they asked for.
struct ScanWork {
  int scans = 0;
  uint64_t asked = 0;
};

// Counts one more scan of `frame`, before its data is read: a refusal's detail
// when it is past kMaxJpegScans or takes the work past the allowance.
Result<void> count_scan(ScanWork& work, const JpegFrame& frame, const JpegScan& scan);

// Walks a whole JPEG stream's markers, counting each scan as above, and gives the
// bytes it went through: up to EOI or a segment libjpeg refuses, all of them when
// the stream runs out first (libjpeg reads as far). Streams the walk cannot follow
// are left to the decoder, which refuses them on its own.
Result<size_t> check_jpeg_scans(std::span<const uint8_t> stream);

}  // namespace lumenfold::decode
