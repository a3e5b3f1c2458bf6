// lumenfold-webp-reader: one encoded WebP read back in a process of its own. The
// program carries it and starts it (common/child_process.h) with a memory file on
// descriptor 3 that holds the request and the file (pipeline/read_back_request.h)
// once its go comes; it decodes the file in full with libwebp's decoder and writes
// what it found after them. libwebp's decoder may free what it never had when an
// allocation of its own is refused: that ends only this process. It links libwebp
// alone.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <webp/decode.h>

#include "common/child_side.h"
#include "pipeline/read_back_request.h"

namespace lumenfold {
namespace {

constexpr int kFd = kChildSharedFd;

// The file decoded: its size and whether it has alpha, or libwebp's status. Nothing
// is freed: the process only ends.
int read_back(const ReadBackRequest& request) {
  const size_t mapped = request.file_bytes;
  const uint8_t* bytes = read_back_mapped_file(request, kFd);
  if (!bytes) return kReadBackBadRequest;
  ReadBackReply reply{};
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    reply.status = VP8_STATUS_INVALID_PARAM;
  } else if ((reply.status = WebPGetFeatures(bytes, mapped, &config.input)) == VP8_STATUS_OK) {
    // Each coding decoded into the samples it makes, with no conversion after: a
    // lossless picture's are BGRA, a lossy one's YUV planes (and alpha).
    config.output.colorspace = config.input.format == 2 ? MODE_BGRA : MODE_YUVA;
    config.options.use_threads = 1;
    reply.status = WebPDecode(bytes, mapped, &config);
  }
  if (reply.status == VP8_STATUS_OK)
    reply = {VP8_STATUS_OK, uint32_t(config.output.width), uint32_t(config.output.height), 8,
             config.input.has_alpha ? 1u : 0u};
  return read_back_answer(request, reply);
}

}  // namespace
}  // namespace lumenfold

int main(int argc, char** argv) {
  using namespace lumenfold;
  if (!child_starts(argc, argv)) ::_exit(kReadBackParentGone);
  ReadBackRequest request{};
  if (!read_back_reads_request(request, kWebpReadBackMagic)) ::_exit(kReadBackBadRequest);
  ::_exit(read_back(request));
}
