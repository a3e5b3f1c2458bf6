// Counting a JPEG's scans and the work they ask for, from their headers: one scan
// at a time as libjpeg reads it, or a whole stream's markers walked ahead of a decoder.
#include "pipeline/decode/jpeg_scans.h"

#include <algorithm>

namespace lumenfold::decode {

namespace {

// The cost of a scan in each block it visits: the visit itself, and each
// coefficient of its band, which a first scan decodes whole and a refinement scan
// only one bit of (a worst-case stream makes either cost that much). The units are
// a refinement's coefficient; their weights were measured with lumenfold-bench
// jpeg-scans, arithmetic coding the costlier.
constexpr uint64_t kBlockVisitCost = 8;
constexpr uint64_t kFirstCoefficientCost = 3;
constexpr uint64_t kRefinedCoefficientCost = 1;
// In passes of a sequential decode: libjpeg's own progressions ask for 1.6 to 1.9,
// scripts of some 50 scans with successive approximation about 2.6.
constexpr uint64_t kMaxPasses = 3;

// Blocks of a component as libjpeg lays them out: its share of the picture by its
// sampling factors, in whole 8 x 8 blocks.
uint64_t component_blocks(const JpegFrame& frame, const JpegComponent& component) {
  uint32_t h_max = 1, v_max = 1;
  for (const JpegComponent& c : frame.components) h_max = std::max<uint32_t>(h_max, c.h), v_max = std::max<uint32_t>(v_max, c.v);
  const uint64_t across = (uint64_t(frame.width) * component.h + h_max * 8 - 1) / (h_max * 8);
  const uint64_t down = (uint64_t(frame.height) * component.v + v_max * 8 - 1) / (v_max * 8);
  return across * down;
}

// What a scan costs in each block: a progressive scan's band, decoded whole when
// it is the band's first scan (Ah 0); a sequential scan decodes all 64 (its
// header's band and bits mean nothing).
uint64_t block_cost(const JpegFrame& frame, const JpegScan& scan) {
  if (!frame.progressive || scan.ss < 0 || scan.se < scan.ss || scan.se > 63)
    return kBlockVisitCost + 64 * kFirstCoefficientCost;
  const uint64_t per_coefficient = scan.ah == 0 ? kFirstCoefficientCost : kRefinedCoefficientCost;
  return kBlockVisitCost + uint64_t(scan.se - scan.ss + 1) * per_coefficient;
}

uint64_t allowed_work(const JpegFrame& frame) {
  uint64_t pass = 0;
  for (const JpegComponent& c : frame.components) pass += component_blocks(frame, c) * (kBlockVisitCost + 64 * kFirstCoefficientCost);
  return kMaxPasses * pass;
}

uint16_t read_be16(std::span<const uint8_t> bytes, size_t at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); }

bool is_frame_marker(uint8_t marker) {
  // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC)
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_progressive_frame(uint8_t marker) { return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE; }

JpegFrame read_frame(uint8_t marker, std::span<const uint8_t> payload) {
  JpegFrame frame;
  if (payload.size() < 6) return frame;
  frame.height = read_be16(payload, 1);
  frame.width = read_be16(payload, 3);
  frame.progressive = is_progressive_frame(marker);
  for (size_t at = 6; at + 3 <= payload.size() && frame.components.size() < payload[5]; at += 3)
    frame.components.push_back({payload[at], uint8_t(payload[at + 1] >> 4), uint8_t(payload[at + 1] & 15)});
  return frame;
}

// The scan's components as indices into the frame's; one the frame lacks is left
// out (libjpeg refuses the scan).
JpegScan read_scan(const JpegFrame& frame, std::span<const uint8_t> payload) {
  JpegScan scan;
  if (payload.empty() || payload.size() < 1 + 2 * size_t(payload[0]) + 3) return scan;
  const size_t count = payload[0];
  for (size_t i = 0; i < count; ++i)
    for (size_t c = 0; c < frame.components.size(); ++c)
      if (frame.components[c].id == payload[1 + 2 * i]) scan.components.push_back(int(c));
  scan.ss = payload[1 + 2 * count];
  scan.se = payload[2 + 2 * count];
  scan.ah = payload[3 + 2 * count] >> 4;
  return scan;
}

// Past a scan's entropy-coded data: to the next FF that is neither stuffing (FF 00)
// nor a restart marker, where libjpeg's entropy decoders stop too.
size_t skip_entropy_data(std::span<const uint8_t> stream, size_t at) {
  while (at + 1 < stream.size() && !(stream[at] == 0xFF && stream[at + 1] != 0 && (stream[at + 1] & 0xF8) != 0xD0)) ++at;
  return at;
}

}  // namespace

const std::string kTooManyScansDetail =
    "the file has more than " + std::to_string(kMaxJpegScans) + " scans, more than any encoder writes";
const std::string kTooMuchScanWorkDetail = "the file's scans ask for more than " + std::to_string(kMaxPasses) +
                                           " passes over the picture, more than any encoder writes";

Result<void> count_scan(ScanWork& work, const JpegFrame& frame, const JpegScan& scan) {
  if (++work.scans > kMaxJpegScans) return fail(kTooManyScansDetail);
  const uint64_t per_block = block_cost(frame, scan);
  for (int c : scan.components) work.asked += component_blocks(frame, frame.components[size_t(c)]) * per_block;
  if (work.asked > allowed_work(frame)) return fail(kTooMuchScanWorkDetail);
  return {};
}

// Markers whose segments libjpeg skips by their length, stepping over just the
// length when it is below 2: APPn, COM and DNL.
bool is_skipped_marker(uint8_t marker) { return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDC; }

// libjpeg's reading of markers: bytes up to an FF are skipped, as are FF fill
// bytes; SOI, the restart markers and TEM stand alone, EOI ends the stream, and
// every other marker has a length that counts itself.
Result<size_t> check_jpeg_scans(std::span<const uint8_t> stream) {
  JpegFrame frame;
  bool have_frame = false;
  ScanWork work;
  size_t at = 0;
  while (true) {
    while (at < stream.size() && stream[at] != 0xFF) ++at;
    while (at < stream.size() && stream[at] == 0xFF) ++at;
    if (at >= stream.size()) return stream.size();
    const uint8_t marker = stream[at++];
    if (marker == 0xD9) return at;
    if (marker == 0 || marker == 0x01 || marker == 0xD8 || (marker & 0xF8) == 0xD0) continue;
    if (at + 2 > stream.size()) return stream.size();
    const size_t length = read_be16(stream, at);
    if (length < 2 && is_skipped_marker(marker)) {
      at += 2;
      continue;
    }
    if (length < 2) return at;  // libjpeg refuses the segment
    if (at + length > stream.size()) return stream.size();
    const std::span<const uint8_t> payload = stream.subspan(at + 2, length - 2);
    at += length;
    if (is_frame_marker(marker)) {
      frame = read_frame(marker, payload);
      have_frame = true;
    } else if (marker == 0xDA) {
      if (!have_frame || frame.width == 0 || frame.height == 0) return at;  // libjpeg refuses these
      if (auto counted = count_scan(work, frame, read_scan(frame, payload)); !counted.ok()) return fail(counted.error());
      at = skip_entropy_data(stream, at);
    }
  }
}

}  // namespace lumenfold::decode
