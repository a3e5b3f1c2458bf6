// A stand-in for the Zopfli compressor's process that speaks its protocol and
// answers garbage: 17 bytes that are no slice's DEFLATE stream, within the bounds
// any slice's reply has, and the status of a slice written.
#include <unistd.h>

#include "common/child_side.h"
#include "pipeline/zopfli_request.h"

using namespace lumenfold;

int main(int argc, char** argv) {
  if (!child_watches_its_parent(argc, argv) || !child_waits_for_go()) return kZopfliParentGone;
  ZopfliRequest request{};
  if (!child_reads_request(&request, sizeof request)) return kZopfliBadRequest;
  // The last byte's bits, then 16 bytes: a fixed-Huffman block's header and noise.
  static const unsigned char reply[17] = {3, 0x0B, 0xE7, 0x3D, 0x91, 0x5A, 0xC2, 0x07, 0xFF,
                                          0x10, 0x84, 0x6E, 0x2B, 0xD9, 0x33, 0xA0, 0x5C};
  if (::ftruncate(kChildSharedFd, off_t(request.reply_offset + sizeof reply)) != 0 ||
      ::pwrite(kChildSharedFd, reply, sizeof reply, off_t(request.reply_offset)) != ssize_t(sizeof reply))
    return kZopfliNotHandedBack;
  return kZopfliWritten;
}
