// What the Zopfli compressor's process (src/zopfli_compressor/) is handed and hands
// back, in one memory file: the request at its start, the slice's input from
// `input_offset` (its window, then the slice; see brimvale::ZopfliSlice), and the
// reply from `reply_offset` to the file's end: one byte of the last byte's bits
// (brimvale::ZopfliSliceStream::last_bits), then the slice's DEFLATE blocks.
// Header only: the compressor program links nothing of the application.
#pragma once

#include <cstdint>

namespace lumenfold {

inline constexpr char kZopfliRequestMagic[8] = {'L', 'F', 'Z', 'O', 'P', 'F', '1', '\0'};
inline constexpr uint64_t kZopfliRequestPage = 4096;
// The most window bytes a slice comes with: DEFLATE's window.
inline constexpr uint64_t kZopfliMostWindow = 32768;

struct ZopfliRequest {
  char magic[8];
  uint64_t window, size;
  uint32_t final, iterations, max_block_splits;
  uint64_t input_offset, reply_offset;
};
static_assert(sizeof(ZopfliRequest) <= kZopfliRequestPage);

// How the compressor's process ended, as its exit status: after `kZopfliWritten` the
// reply holds the slice's stream. Away from 1, which a runtime's own end gives.
enum ZopfliCompressorStatus : int {
  kZopfliWritten = 0,
  kZopfliNotHandedBack = 11,       // no room for the reply: nothing is to be read
  kZopfliBadRequest = 12,          // the request did not describe its memory file
  kZopfliParentGone = 13,          // started for a process that is gone, or that gave the work up
  kZopfliReplyPastFileLimit = 14,  // the reply would pass the file-size limit: nothing is to be read
};

inline uint64_t zopfli_round_to_page(uint64_t bytes) {
  return (bytes + kZopfliRequestPage - 1) / kZopfliRequestPage * kZopfliRequestPage;
}

// The most bytes a slice's reply takes: Zopfli codes each block the cheapest way,
// and storing the bytes as they are costs 5 bytes for each 65,535 and each block;
// a quarter and a page more leave room to spare.
inline uint64_t zopfli_reply_bound(uint64_t size) { return 1 + size + size / 4 + kZopfliRequestPage; }

}  // namespace lumenfold
