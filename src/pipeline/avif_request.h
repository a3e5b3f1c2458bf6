// What the AVIF encoder's process (src/avif_encoder/) is handed and hands back, in
// one memory file: the request at its start, the picture's 8-bit 4:4:4 planes from
// `planes_offset` (Y, U, V, then alpha when it has one, each width x height bytes),
// and the reply from `reply_offset` to the file's end. Header only: the encoder
// program links nothing of the application.
#pragma once

#include <cstdint>
#include <cstring>

#include <avif/avif.h>

namespace lumenfold {

inline constexpr char kAvifRequestMagic[8] = {'L', 'F', 'A', 'V', 'I', 'F', '1', '\0'};
inline constexpr uint64_t kAvifRequestPage = 4096;

struct AvifRequest {
  char magic[8];
  uint32_t width, height;
  uint32_t has_alpha;
  // The image's description, as this process's conversion to YUV left it.
  uint32_t yuv_range, chroma_sample_position, color_primaries, transfer_characteristics, matrix_coefficients;
  uint32_t alpha_premultiplied;
  // The encoder's settings.
  int32_t max_threads, speed, min_quantizer, max_quantizer, min_quantizer_alpha, max_quantizer_alpha;
  uint64_t planes_offset, planes_bytes, reply_offset;
};
static_assert(sizeof(AvifRequest) <= kAvifRequestPage);

// How the encoder's process ended, as its exit status; after `kAvifWritten` the
// reply holds the file's bytes, after `kAvifFailed` libavif's avifResult (an int32_t)
// and the encoder's details (its diagnostics' text). Away from 1,
// which a runtime's own end (a sanitizer's report) gives.
enum AvifEncoderStatus : int {
  kAvifWritten = 0,
  kAvifFailed = 10,
  kAvifNotHandedBack = 11,  // no room for the reply: nothing is to be read
  kAvifBadRequest = 12,     // the request did not describe its memory file
  kAvifParentGone = 13,     // started for a process that is gone, or that gave the encode up
  kAvifReplyPastFileLimit = 14,  // the reply would pass the file-size limit: nothing is to be read
};

// The threads the encoder asks aom for, the caller among them: about one for each
// row of 64-pixel blocks of a square picture of this size, which is as many as aom
// works on at once, and at most the processors. At least two where there are two:
// aom codes alone with other choices, while from two threads on the file is the same
// whatever their count.
inline uint32_t avif_thread_count(uint64_t pixels, uint32_t processors) {
  if (processors < 2) return 1;
  uint32_t rows = 2;
  while (rows < processors && uint64_t(rows) * 64 * rows * 64 < pixels) ++rows;
  return rows;
}

inline uint64_t avif_round_to_page(uint64_t bytes) { return (bytes + kAvifRequestPage - 1) / kAvifRequestPage * kAvifRequestPage; }

inline uint64_t avif_planes_bytes(uint32_t width, uint32_t height, bool has_alpha) {
  return uint64_t(width) * height * (has_alpha ? 4 : 3);
}

}  // namespace lumenfold
