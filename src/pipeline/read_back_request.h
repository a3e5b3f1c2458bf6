// What a reader's process (the AVIF encoder's program, src/avif_encoder/, or the
// WebP reader, src/webp_reader/) is handed and hands back to read an encoded file
// back, in one memory file: this request at its start, the file's `file_bytes` from
// `file_offset`, and from `reply_offset` a ReadBackReply. Header only: the reader
// programs link nothing of the application.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "common/child_side.h"

namespace lumenfold {

inline constexpr uint64_t kReadBackPage = 4096;
inline constexpr char kAvifReadBackMagic[8] = {'L', 'F', 'A', 'V', 'R', 'B', '1', '\0'};
inline constexpr char kWebpReadBackMagic[8] = {'L', 'F', 'W', 'P', 'R', 'B', '1', '\0'};

struct ReadBackRequest {
  char magic[8];
  uint64_t file_offset, file_bytes, reply_offset;
};

// What the reader's library made of the file: `status` its own code (0: read).
struct ReadBackReply {
  int32_t status;
  uint32_t width, height, depth, has_alpha;
};

// How the reader's process ended, as its exit status: after `kReadBackWritten` the
// reply is there. Away from 1, which a runtime's own end gives.
enum ReadBackStatus : int {
  kReadBackWritten = 0,
  kReadBackNotHandedBack = 11,  // no room for the reply
  kReadBackBadRequest = 12,     // the request did not describe its memory file
  kReadBackParentGone = 13,     // started for a process that is gone, or that gave the work up
};

inline uint64_t read_back_round_to_page(uint64_t bytes) {
  return (bytes + kReadBackPage - 1) / kReadBackPage * kReadBackPage;
}

// The request describes its memory file `fd`: the file where it says, the reply after it.
inline bool read_back_describes_its_file(const ReadBackRequest& request, const char (&magic)[8], int fd) {
  return std::memcmp(request.magic, magic, sizeof magic) == 0 && request.file_offset == kReadBackPage &&
         request.file_bytes > 0 && request.reply_offset >= read_back_round_to_page(request.file_offset + request.file_bytes) &&
         file_holds(fd, request.file_offset + request.file_bytes);
}

// The reader's side: its request read from its memory file and checked against it.
// False: the request is not one (the reader ends with kReadBackBadRequest).
inline bool read_back_reads_request(ReadBackRequest& request, const char (&magic)[8]) {
  return child_reads_request(&request, sizeof request) && read_back_describes_its_file(request, magic, kChildSharedFd);
}

// The reader's side: the file mapped, or null.
inline const uint8_t* read_back_mapped_file(const ReadBackRequest& request, int fd) {
  void* file = ::mmap(nullptr, request.file_bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, off_t(request.file_offset));
  return file == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(file);
}

// Then the reply sent: the reader's exit status.
inline int read_back_answer(const ReadBackRequest& request, const ReadBackReply& reply) {
  return child_writes_reply(request.reply_offset, &reply, sizeof reply) == 0 ? kReadBackWritten : kReadBackNotHandedBack;
}

}  // namespace lumenfold
