// Zopfli's slices, each compressed in a process of its own.
#include "pipeline/zopfli_apart.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/carried_file.h"
#include "common/child_memory_file.h"
#include "common/job_failure.h"

LUMENFOLD_CARRIED_FILE(lumenfold_zopfli_compressor_program)

namespace lumenfold {

namespace {

// Set by tests while no compression runs; never freed.
std::string* named_compressor = nullptr;
std::atomic<ZopfliCompressorAction> compressor_action{ZopfliCompressorAction::Compress};

// This process's compressors being started and running now, and how many have
// ended: a slice the system starts no process for waits for the next end.
std::atomic<uint32_t> compressors_starting{0};
std::atomic<uint32_t> compressors_running{0};
std::atomic<uint32_t> compressors_ended{0};

// A compressor started (and counted running) until its slice is done.
struct Running {
  Running() = default;
  ~Running() {
    compressors_running.fetch_sub(1);
    compressors_ended.fetch_add(1);
    compressors_ended.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// A failure of the compressor's process, or of its reply, in the words of every
// job's refusal: the pipeline shows it as it stands.
brimvale::PngOptimizeError failure(std::string_view text) {
  return brimvale::PngOptimizeError::other(couldnt_text(kCompressing, text));
}

brimvale::PngOptimizeError out_of_memory() {
  brimvale::PngOptimizeError error;
  error.kind = brimvale::PngOptimizeError::Kind::OutOfMemory;
  return error;
}

brimvale::PngOptimizeError child_failure(const ChildFailure& failed) {
  if (failed.kind == ChildFailureKind::NotStarted && failed.code == ENOMEM) return out_of_memory();
  return failure(zopfli_child_failure_text(failed));
}

// The words of a write into the compressor's memory file that failed with `error`.
brimvale::PngOptimizeError write_failure(int error) {
  const std::optional<uint64_t> limit = file_size_limit();
  if (error == EFBIG && limit)
    return failure(fmt::format("the Zopfli compressor is handed this picture in files past this process's "
                               "file-size limit of {} bytes; choose another compression",
                               *limit));
  if (error == ENOMEM || error == ENOSPC) return out_of_memory();
  return child_failure({ChildFailureKind::NotStarted, error});
}

Result<int, int> carried_compressor() {
  static std::atomic<int> kept{-1};
  return kept_carried_file({kZopfliCompressorProgram, lumenfold_zopfli_compressor_program,
                            lumenfold_zopfli_compressor_program_end, true},
                           kept);
}

// Out of processes, or of descriptors for this process: a compressor that ends gives
// back its process and the descriptors its start takes (its memory file, its go).
bool out_of_room_to_start(const ChildFailure& failure) {
  return failure.kind == ChildFailureKind::NotStarted && (failure.code == EAGAIN || failure.code == EMFILE);
}

// The program started on a new memory file, `file`. A start that fails gives the
// file up: a slice that waits for another's end holds no descriptor meanwhile.
Result<StartedChild, ChildFailure> start_on_file(std::optional<ChildMemoryFile>& file, ChildProgram& program) {
  file.emplace();
  if (const int error = file->make(kZopfliCompressorProgram)) {
    file.reset();
    return fail(ChildFailure{ChildFailureKind::NotStarted, error});
  }
  program.shared_fd = file->fd();
  auto started = start_child_program(program);
  if (!started.ok()) file.reset();
  return started;
}

// The compressor's process on `file`, made here; where the system starts no more
// processes, or this process may open no more files, after the next of this
// process's compressors that run has ended.
Result<StartedChild, ChildFailure> start_compressor(std::optional<ChildMemoryFile>& file) {
  // glibc's allocator asks for huge pages: Zopfli's tables, new in each process,
  // then cost 512 times fewer page faults (where transparent huge pages are
  // "always" or "madvise"; elsewhere it changes nothing).
  // A test's crash (pipeline/helper_action.h) is one entry more.
  static const char* const kEnvironment[] = {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1", nullptr};
  static const char* const kCrashing[] = {
      kEnvironment[0], kZopfliCompressorActionEntries[size_t(ZopfliCompressorAction::Crash)], nullptr};
  const bool crashes = compressor_action.load() == ZopfliCompressorAction::Crash;
  ChildProgram program{kZopfliCompressorProgram, -1, crashes ? kCrashing : kEnvironment, nullptr};
  if (named_compressor && !named_compressor->empty()) {
    program.path = *named_compressor;
  } else {
    auto carried = carried_compressor();
    if (!carried.ok()) return fail(ChildFailure{ChildFailureKind::NotStarted, carried.error()});
    program.program_fd = carried.value();
  }
  // With none running, another slice's start that is under way holds a process it
  // may soon count as running or give back, and a process just ended is released a
  // moment after: the start is tried again a little while (a fifth of a second).
  constexpr int kMostWaitsForStarts = 200;
  for (int waits = 0;;) {
    const uint32_t ended = compressors_ended.load();
    compressors_starting.fetch_add(1);
    auto started = start_on_file(file, program);
    if (started.ok()) compressors_running.fetch_add(1);
    compressors_starting.fetch_sub(1);
    if (started.ok() || !out_of_room_to_start(started.error())) return started;
    if (compressors_running.load() > 0) {
      compressors_ended.wait(ended);
    } else if (waits++ < kMostWaitsForStarts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return started;
    }
  }
}

// The reply once the compressor has written it: checked against what a slice of
// its size can take, and read.
brimvale::Result<brimvale::ZopfliSliceStream> read_reply(const ChildMemoryFile& file, const ZopfliRequest& request) {
  auto size = file.reply_size(request.reply_offset);
  if (!size.ok()) return child_failure({ChildFailureKind::Lost, size.error()});
  const uint64_t most = zopfli_reply_bound(request.size);
  if (size.value() < 1 || size.value() > most)
    return failure(fmt::format("the Zopfli compressor's reply of {} bytes is not one a slice of {} bytes can have "
                               "(1 to {} bytes); it was not read",
                               size.value(), request.size, most));
  auto reply = file.read_reply(request.reply_offset, size.value());
  if (!reply.ok()) return child_failure({ChildFailureKind::Lost, reply.error()});
  const uint8_t last_bits = reply.value()[0];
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
  request.reply_offset = zopfli_round_to_page(request.input_offset + slice.window + slice.size);
  const uint64_t file_bytes = request.reply_offset + zopfli_reply_bound(slice.size);
  if (const std::optional<uint64_t> limit = file_size_limit(); limit && *limit < file_bytes)
    return write_failure(EFBIG);

  // The job's wanted state, where it gave one (encode_png): a slice of a job no longer
  // wanted doesn't start, and its compressor is killed at once.
  const auto* wanted = static_cast<const std::function<bool()>*>(slice.context);
  const std::function<bool()> still_wanted = wanted ? *wanted : std::function<bool()>();
  if (still_wanted && !still_wanted()) return child_failure({ChildFailureKind::Unwanted, 0});
  std::optional<ChildMemoryFile> made;
  auto started = start_compressor(made);
  if (!started.ok()) return child_failure(started.error());
  const ChildMemoryFile& file = *made;
  const Running running;
  if (const int error = file.write(&request, sizeof request, 0)) return write_failure(error);
  if (const int error = file.write(slice.data, slice.window + slice.size, request.input_offset))
    return write_failure(error);
  auto ended = finish_child_program(started.value(), still_wanted);
  if (!ended.ok()) return child_failure(ended.error());
  switch (ended.value()) {
    case kZopfliWritten: return read_reply(file, request);
    case kZopfliReplyPastFileLimit: return write_failure(EFBIG);
    case kZopfliNotHandedBack: return failure("the Zopfli compressor's process found no room to hand the slice back");
    default: return failure(fmt::format("the Zopfli compressor's process ended with status {}", ended.value()));
  }
}

void set_zopfli_compressor_program(std::string path) {
  if (!named_compressor) named_compressor = new std::string;
  *named_compressor = std::move(path);
}

void set_zopfli_compressor_action(ZopfliCompressorAction action) { compressor_action = action; }

}  // namespace lumenfold
