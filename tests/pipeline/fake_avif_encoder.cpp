// Stand-ins for the AVIF encoder's process that answer what no encoder should: a
// reply grown to 1 GiB (a sparse file: nothing is written), a reply that is no AVIF,
// a failure longer than any libavif tells, and an AVIF's file-type box followed by
// bytes that are no AVIF's boxes. Each ends as if it had encoded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/child_side.h"
#include "pipeline/avif_request.h"

using namespace lumenfold;

namespace {

bool read_request(AvifRequest& request) {
  return ::pread(kChildSharedFd, &request, sizeof request, 0) == ssize_t(sizeof request);
}

// The reply of `size` bytes, `bytes` at its start.
bool reply(const AvifRequest& request, uint64_t size, const void* bytes, size_t count) {
  return ::ftruncate(kChildSharedFd, off_t(request.reply_offset + size)) == 0 &&
         ::pwrite(kChildSharedFd, bytes, count, off_t(request.reply_offset)) == ssize_t(count);
}

}  // namespace

int main(int argc, char** argv) {
  if (!child_watches_its_parent(argc, argv) || !child_waits_for_go()) return kAvifParentGone;
  AvifRequest request{};
  if (!read_request(request)) return kAvifBadRequest;
#if defined(FAKE_AVIF_GROWS)
  static const char ftyp[] = "\0\0\0\x18" "ftypavif\0\0\0\0mif1avif";
  return reply(request, uint64_t(1) << 30, ftyp, sizeof ftyp - 1) ? kAvifWritten : kAvifNotHandedBack;
#elif defined(FAKE_AVIF_UNREADABLE)
  static const char file[] = "\0\0\0\x18" "ftypavif\0\0\0\0mif1avif" "\0\0\0\x30meta garbage past the file-type box";
  return reply(request, sizeof file - 1, file, sizeof file - 1) ? kAvifWritten : kAvifNotHandedBack;
#elif defined(FAKE_AVIF_NOT_AVIF)
  static const char text[] = "GIF89a: no AVIF at all, but short enough";
  return reply(request, sizeof text, text, sizeof text) ? kAvifWritten : kAvifNotHandedBack;
#else
  static const char failure[] = "\x01\0\0\0";  // AVIF_RESULT_UNKNOWN_ERROR, then a MiB of details
  return reply(request, uint64_t(1) << 20, failure, 4) ? kAvifFailed : kAvifNotHandedBack;
#endif
}
