// Zopfli's slices, each compressed in a process of its own.
#include "pipeline/zopfli_apart.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/job_failure.h"
#include "pipeline/helper_process.h"

// Runs one Zopfli slice through a helper process and turns whatever comes back into a stream or an
// error. compress_zopfli_slice_apart lays out a memory file, starts the helper, writes the request
// and input, waits for the exit status, and has read_reply check and unpack the result. Failures
// at each stage pass through the small builders below, which separate running out of memory from
// errors that carry text. The helper program and the test action are shared by the whole process,
// so a change to either reaches later slices.
LUMENFOLD_CARRIED_FILE(lumenfold_zopfli_compressor_program)

namespace lumenfold {

namespace {

// Built on the first call and kept as a function-local static, so the start of a slice and
// set_zopfli_compressor_program work on the same object.
HelperProgram& compressor_program() {
  static HelperProgram program{{kZopfliCompressorProgram, lumenfold_zopfli_compressor_program,
                                lumenfold_zopfli_compressor_program_end, true}};
  return program;
}

std::atomic<ZopfliCompressorAction> compressor_action{ZopfliCompressorAction::Compress};

// A failure of the compressor's process, or of its reply, in the words of every
// job's refusal: the pipeline shows it as it stands.
brimvale::PngOptimizeError failure(std::string_view text) {
  return brimvale::PngOptimizeError::other(couldnt_text(kCompressing, text));
}

// Only the kind is set, with no text, unlike the errors failure() makes.
brimvale::PngOptimizeError out_of_memory() {
  brimvale::PngOptimizeError error;
  error.kind = brimvale::PngOptimizeError::Kind::OutOfMemory;
  return error;
}

brimvale::PngOptimizeError child_failure(const ChildFailure& failed) {
  // ENOMEM counts as running out of memory only when the process never started; with another kind
  // of failure the code goes into the text instead.
  if (failed.kind == ChildFailureKind::NotStarted && failed.code == ENOMEM) return out_of_memory();
  return failure(zopfli_child_failure_text(failed));
}

// The words of a write into the compressor's memory file that failed with `error`.
brimvale::PngOptimizeError write_failure(int error) {
  // The limit is looked up again for its number. EFBIG with no limit set falls through to the last
  // line and is worded as a compressor that couldn't be started.
  const std::optional<uint64_t> limit = file_size_limit();
  if (error == EFBIG && limit)
    return failure(fmt::format("the Zopfli compressor is handed this picture in files past this process's "
                               "file-size limit of {} bytes; choose another compression",
                               *limit));
  if (error == ENOMEM || error == ENOSPC) return out_of_memory();
  return child_failure({ChildFailureKind::NotStarted, error});
}

// The reply once the compressor has written it: checked against what a slice of
// its size can take, and read.
brimvale::Result<brimvale::ZopfliSliceStream> read_reply(const ChildMemoryFile& file, const ZopfliRequest& request) {
  const uint64_t most = zopfli_reply_bound(request.size);
  auto reply = read_helper_reply(file, request.reply_offset, 1, most);
  // A nonzero error code means the read itself failed; zero means the reply's size lay outside 1
  // to `most`, which the next branch reports with the numbers.
  if (!reply.ok() && reply.error().error) return child_failure({ChildFailureKind::Lost, reply.error().error});
  if (!reply.ok())
    return failure(fmt::format("the Zopfli compressor's reply of {} bytes is not one a slice of {} bytes can have "
                               "(1 to {} bytes); it was not read",
                               reply.error().size, request.size, most));
  const uint8_t last_bits = reply.value()[0];
  // This byte counts bits within a byte, so 0 to 7 is the whole range. The minimum size of 1 asked
  // for above is what lets it be read, and a reply of exactly one byte gives an empty stream.
  if (last_bits > 7) return failure("the Zopfli compressor's reply is not a slice's stream");
  brimvale::ZopfliSliceStream stream;
  stream.bytes.assign(reply.value().begin() + 1, reply.value().end());
  stream.last_bits = last_bits;
  return stream;
}

}  // namespace

std::string zopfli_child_failure_text(const ChildFailure& failure) {
  switch (failure.kind) {
    case ChildFailureKind::NotStarted:
      if (failure.code == EAGAIN)
        return fmt::format("the Zopfli compressor couldn't be started for this picture ({}): the system would start "
                           "no more processes; choose another compression",
                           os_error_text(failure.code));
      if (failure.code == EMFILE)
        return fmt::format("the Zopfli compressor couldn't be started for this picture ({}): this process may open "
                           "no more files; choose another compression",
                           os_error_text(failure.code));
      return fmt::format("the Zopfli compressor couldn't be started for this picture ({}); choose another compression",
                         os_error_text(failure.code));
    case ChildFailureKind::Signalled:
      // SIGKILL alone doesn't prove a shortage of memory, so without the out_of_memory flag it
      // gets the general wording below.
      if (failure.code == SIGKILL && failure.out_of_memory)
        return fmt::format("the Zopfli compressor was stopped on this picture ({}), most likely for want of memory; "
                           "choose another compression",
                           signal_text(failure.code));
      return fmt::format("the Zopfli compressor stopped on this picture ({}); it may compress if tried again, or "
                         "choose another compression",
                         signal_text(failure.code));
    case ChildFailureKind::Unwanted: return "the Zopfli compression was no longer wanted";
    default: return fmt::format("the Zopfli compressor's result was lost ({})", os_error_text(failure.code));
  }
}

brimvale::Result<brimvale::ZopfliSliceStream> compress_zopfli_slice_apart(const brimvale::ZopfliSlice& slice) {
  ZopfliRequest request{};
  std::memcpy(request.magic, kZopfliRequestMagic, sizeof request.magic);
  request.window = slice.window;
  request.size = slice.size;
  request.final = slice.final ? 1 : 0;
  request.iterations = uint32_t(slice.iterations);
  request.max_block_splits = uint32_t(slice.max_block_splits);
  request.input_offset = kZopfliRequestPage;
  // The reply starts on a page boundary after the input. With a window of 32768 and a size of
  // 100000, the input ends at 4096 + 132768 = 136864, the reply starts at 139264, and its bound of
  // 129097 makes the file 268361 bytes.
  request.reply_offset = zopfli_round_to_page(request.input_offset + slice.window + slice.size);
  const uint64_t file_bytes = request.reply_offset + zopfli_reply_bound(slice.size);
  // Checked for the largest possible reply before a process is started; a limit exactly equal to
  // the file's size passes.
  if (const std::optional<uint64_t> limit = file_size_limit(); limit && *limit < file_bytes)
    return write_failure(EFBIG);

  // The job's wanted state, where it gave one (encode_png): a slice of a job no longer
  // wanted doesn't start, and its compressor is killed at once.
  const auto* wanted = static_cast<const std::function<bool()>*>(slice.context);
  // A null context leaves this function empty, which must be tested before it is called. The
  // context has to point to a std::function<bool()>, since the cast can't check it.
  const std::function<bool()> still_wanted = wanted ? *wanted : std::function<bool()>();
  if (still_wanted && !still_wanted()) return child_failure({ChildFailureKind::Unwanted, 0});
  // Zopfli's tables are what the huge pages spare faults for; a test's crash is one
  // entry more.
  std::optional<ChildMemoryFile> made;
  const HelperStart how{
      .environment = helper_environment<kZopfliCompressorActionEntries>(size_t(compressor_action.load())),
      .waits_for_room = true};
  auto started = start_helper(compressor_program(), how, made);
  if (!started.ok()) return child_failure(started.error());
  // `made` is filled by start_helper, so it is dereferenced only after the start is known to have
  // succeeded.
  const ChildMemoryFile& file = *made;
  if (const int error = file.write(&request, sizeof request, 0)) return write_failure(error);
  // The window and the slice lie back to back from slice.data, so one write covers both.
  if (const int error = file.write(slice.data, slice.window + slice.size, request.input_offset))
    return write_failure(error);
  auto ended = finish_child_program(started.value(), still_wanted);
  if (!ended.ok()) return child_failure(ended.error());
  switch (ended.value()) {
    case kZopfliWritten: return read_reply(file, request);
    case kZopfliReplyPastFileLimit: return write_failure(EFBIG);
    case kZopfliNotHandedBack: return failure("the Zopfli compressor's process found no room to hand the slice back");
    // Statuses for a bad request or a parent that is gone end up here too, reported by number.
    default: return failure(fmt::format("the Zopfli compressor's process ended with status {}", ended.value()));
  }
}

void set_zopfli_compressor_program(std::string path) { name_helper_program(compressor_program(), std::move(path)); }

// Read once per start, so a helper already running keeps the action it was given.
void set_zopfli_compressor_action(ZopfliCompressorAction action) { compressor_action = action; }

}  // namespace lumenfold
