// lumenfold-zopfli-compressor: one Zopfli slice compressed in a process of its own.
// The program carries it and starts it (common/child_process.h) with a memory file
// on descriptor 3, which holds the request and the slice's input
// (pipeline/zopfli_request.h) once its go comes; it writes the slice's stream after
// them and ends with a status of ZopfliCompressorStatus. Zopfli does not check its
// allocations: refused one, it crashes, and only this process ends.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <brimvale/brimvale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/child_side.h"
#include "pipeline/zopfli_request.h"
#ifdef LUMENFOLD_HELPER_TEST_ACTIONS
#include "pipeline/helper_action.h"
#endif

namespace lumenfold {
namespace {

constexpr int kFd = kChildSharedFd;

// The request describes its own file: the input where it says, the reply after it.
bool describes_its_file(const ZopfliRequest& request) {
  const uint64_t input_end = request.input_offset + request.window + request.size;
  return std::memcmp(request.magic, kZopfliRequestMagic, sizeof request.magic) == 0 &&
         request.window <= kZopfliMostWindow && request.size <= (uint64_t(1) << 40) &&
         request.input_offset == kZopfliRequestPage && request.iterations > 0 &&
         request.reply_offset >= zopfli_round_to_page(input_end) && file_holds(kFd, input_end);
}

#ifdef LUMENFOLD_HELPER_TEST_ACTIONS
// The test variant only: the crash a test's environment entry asks for, right
// before Zopfli's work (pipeline/helper_action.h). The shipped compressor holds none
// of it.
void act() {
  const char* value = std::getenv(kHelperActionVariable);
  if (helper_action<ZopfliCompressorAction>(value, kZopfliCompressorActionEntries) != ZopfliCompressorAction::Crash)
    return;
  ::signal(SIGSEGV, SIG_DFL);  // a crash's plain end, even where a sanitizer would catch it
  ::raise(SIGSEGV);
}
#endif

// The slice compressed. Nothing is freed: the process only ends.
int compress(const ZopfliRequest& request) {
  const size_t input = size_t(request.window + request.size);
  const uint8_t* data = nullptr;
  if (input > 0) {
    void* mapped = ::mmap(nullptr, input, PROT_READ, MAP_SHARED | MAP_POPULATE, kFd, off_t(request.input_offset));
    if (mapped == MAP_FAILED) return kZopfliBadRequest;
    data = static_cast<const uint8_t*>(mapped);
  }
#ifdef LUMENFOLD_HELPER_TEST_ACTIONS
  act();
#endif
  const brimvale::ZopfliSlice slice{data, size_t(request.window), size_t(request.size), request.final != 0,
                                    int(request.iterations), int(request.max_block_splits)};
  auto stream = brimvale::compress_zopfli_slice(slice);
  if (!stream.ok()) return kZopfliNotHandedBack;
  const std::vector<uint8_t>& bytes = stream.value().bytes;
  const int sent = child_writes_reply(request.reply_offset, &stream.value().last_bits, 1, bytes.data(), bytes.size());
  if (sent == 0) return kZopfliWritten;
  return sent == EFBIG ? kZopfliReplyPastFileLimit : kZopfliNotHandedBack;
}

}  // namespace
}  // namespace lumenfold

int main(int argc, char** argv) {
  using namespace lumenfold;
  if (!child_starts(argc, argv)) ::_exit(kZopfliParentGone);
  ZopfliRequest request{};
  if (!child_reads_request(&request, sizeof request) || !describes_its_file(request)) ::_exit(kZopfliBadRequest);
  ::_exit(compress(request));
}
