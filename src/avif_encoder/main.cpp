// lumenfold-avif-encoder: one AVIF encode in a process of its own. The program
// carries it and starts it (common/child_process.h) with a memory file on
// descriptor 3, which holds the request and the picture's planes
// (pipeline/avif_request.h) once its go comes; it writes the file or libavif's error
// after them and ends with a status of AvifEncoderStatus. Handed an encoded file in
// place of planes, it parses it and tells what it holds (the read-back). It links libavif alone: an abort, a crash or a kill in aom ends
// only this process, and it holds nothing of the program that started it.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/child_side.h"
#include "common/spare_threads.h"
#include "pipeline/avif_request.h"
#include "pipeline/read_back_request.h"
#ifdef LUMENFOLD_HELPER_TEST_ACTIONS
#include "pipeline/helper_action.h"
#endif

namespace lumenfold {
namespace {

constexpr int kFd = kChildSharedFd;

// The request describes its own file: planes of the picture's size where it says,
// and the reply after them.
bool describes_its_file(const AvifRequest& request) {
  return std::memcmp(request.magic, kAvifRequestMagic, sizeof request.magic) == 0 && request.width > 0 &&
         request.height > 0 && request.planes_offset == kAvifRequestPage &&
         request.planes_bytes == avif_planes_bytes(request.width, request.height, request.has_alpha != 0) &&
         request.reply_offset >= avif_round_to_page(request.planes_offset + request.planes_bytes) &&
         file_holds(kFd, request.planes_offset + request.planes_bytes);
}

// The status of a reply sent (`sent` 0) or not.
int reply_status(int sent, int written) {
  if (sent == 0) return written;
  return sent == EFBIG ? kAvifReplyPastFileLimit : kAvifNotHandedBack;
}

// libavif's result and its diagnostics' text (null: none), for the program to word.
int send_failure(const AvifRequest& request, avifResult result, const char* diagnostics) {
  char reply[sizeof(int32_t) + AVIF_DIAGNOSTICS_ERROR_BUFFER_SIZE] = {};
  const int32_t code = result;
  std::memcpy(reply, &code, sizeof code);
  size_t size = sizeof code;
  if (diagnostics) {
    const size_t details = strnlen(diagnostics, AVIF_DIAGNOSTICS_ERROR_BUFFER_SIZE);
    std::memcpy(reply + size, diagnostics, details);
    size += details;
  }
  return reply_status(child_writes_reply(request.reply_offset, reply, size), kAvifFailed);
}

#ifdef LUMENFOLD_HELPER_TEST_ACTIONS
// The test variant only: what a test's environment entry asks for, right before
// aom's encode (pipeline/helper_action.h). The shipped encoder holds none of it.
void act(avifEncoder* encoder) {
  switch (helper_action<AvifEncoderAction>(std::getenv(kHelperActionVariable), kAvifEncoderActionEntries)) {
    case AvifEncoderAction::Encode: return;
    case AvifEncoderAction::Abort: std::abort();
    case AvifEncoderAction::Crash:  // a crash's plain end, even where a sanitizer would catch it
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
      return;
    case AvifEncoderAction::Kill: ::raise(SIGKILL); return;
    case AvifEncoderAction::Stop: ::raise(SIGSTOP); return;
    case AvifEncoderAction::UnknownOption: avifEncoderSetCodecSpecificOption(encoder, "no-such-option", "1"); return;
  }
}
#endif

// The threads aom is given: those asked for, as many as the system starts for each
// plane beside this one's thread.
int encoder_threads(const AvifRequest& request) {
  const int planes = request.has_alpha ? 2 : 1;
  const int workers = std::max(0, request.max_threads - 1);
  if (workers == 0) return std::max(1, request.max_threads);
  return 1 + spare_threads(workers * planes) / planes;
}

// The encode. Nothing is freed: the process only ends.
int encode(const AvifRequest& request) {
  const size_t mapped = request.planes_bytes;
  void* planes = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED | MAP_POPULATE, kFd, off_t(request.planes_offset));
  if (planes == MAP_FAILED) return kAvifBadRequest;
  auto* base = static_cast<uint8_t*>(planes);

  avifImage* image = avifImageCreate(request.width, request.height, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifEncoder* encoder = avifEncoderCreate();
  if (!image || !encoder) return send_failure(request, AVIF_RESULT_OUT_OF_MEMORY, nullptr);
  image->yuvRange = avifRange(request.yuv_range);
  image->yuvChromaSamplePosition = avifChromaSamplePosition(request.chroma_sample_position);
  image->colorPrimaries = avifColorPrimaries(request.color_primaries);
  image->transferCharacteristics = avifTransferCharacteristics(request.transfer_characteristics);
  image->matrixCoefficients = avifMatrixCoefficients(request.matrix_coefficients);
  const size_t plane = size_t(request.width) * request.height;
  for (int channel = 0; channel < AVIF_PLANE_COUNT_YUV; ++channel) {
    image->yuvPlanes[channel] = base + plane * size_t(channel);
    image->yuvRowBytes[channel] = request.width;
  }
  image->imageOwnsYUVPlanes = AVIF_FALSE;
  if (request.has_alpha) {
    image->alphaPlane = base + plane * AVIF_PLANE_COUNT_YUV;
    image->alphaRowBytes = request.width;
    image->imageOwnsAlphaPlane = AVIF_FALSE;
    image->alphaPremultiplied = request.alpha_premultiplied ? AVIF_TRUE : AVIF_FALSE;
  }

  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = encoder_threads(request);
  encoder->speed = request.speed;
  encoder->minQuantizer = request.min_quantizer;
  encoder->maxQuantizer = request.max_quantizer;
  encoder->minQuantizerAlpha = request.min_quantizer_alpha;
  encoder->maxQuantizerAlpha = request.max_quantizer_alpha;
#ifdef LUMENFOLD_HELPER_TEST_ACTIONS
  act(encoder);
#endif

  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult result = avifEncoderWrite(encoder, image, &output);
  if (result != AVIF_RESULT_OK) return send_failure(request, result, encoder->diag.error);
  return reply_status(child_writes_reply(request.reply_offset, output.data, output.size), kAvifWritten);
}

// The file read back: parsed by libavif as a container (its boxes, the image's
// size, depth and alpha), its pictures not decoded. Nothing is freed.
int read_back(const ReadBackRequest& request) {
  const size_t mapped = request.file_bytes;
  const uint8_t* file = read_back_mapped_file(request, kFd);
  if (!file) return kReadBackBadRequest;
  ReadBackReply reply{};
  avifDecoder* decoder = avifDecoderCreate();
  reply.status = decoder ? avifDecoderSetIOMemory(decoder, file, mapped)
                         : AVIF_RESULT_OUT_OF_MEMORY;
  if (reply.status == AVIF_RESULT_OK) {
    decoder->ignoreExif = decoder->ignoreXMP = AVIF_TRUE;
    reply.status = avifDecoderParse(decoder);
  }
  if (reply.status == AVIF_RESULT_OK)
    reply = {AVIF_RESULT_OK, decoder->image->width, decoder->image->height, decoder->image->depth,
             decoder->alphaPresent ? 1u : 0u};
  return read_back_answer(request, reply);
}

}  // namespace
}  // namespace lumenfold

int main(int argc, char** argv) {
  using namespace lumenfold;
  // Under an address-space or data limit aom's threads share one malloc arena
  // instead of each reserving 64 MiB of the room its buffers need (the program's
  // memory model counts none).
  rlimit as{}, data{};
  if ((::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
      (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY))
    mallopt(M_ARENA_MAX, 1);
  if (!child_starts(argc, argv)) ::_exit(kAvifParentGone);
  char magic[sizeof kAvifRequestMagic] = {};
  if (!child_reads_request(magic, sizeof magic)) ::_exit(kAvifBadRequest);
  if (std::memcmp(magic, kAvifReadBackMagic, sizeof magic) == 0) {
    ReadBackRequest request{};
    if (!read_back_reads_request(request, kAvifReadBackMagic)) ::_exit(kReadBackBadRequest);
    ::_exit(read_back(request));
  }
  AvifRequest request{};
  if (!child_reads_request(&request, sizeof request) || !describes_its_file(request)) ::_exit(kAvifBadRequest);
  ::_exit(encode(request));
}
