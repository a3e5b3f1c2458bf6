// The helper programs' start and reply, shared by every helper the pipeline runs.
#include "pipeline/helper_process.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace lumenfold {

namespace {

// This process's helpers running now (started, not yet collected), and how many
// have ended: a start the system refuses for want of room waits for the next end.
std::atomic<uint32_t> helpers_running{0};
std::atomic<uint32_t> helpers_ended{0};
std::atomic<uint32_t> starts_waiting{0};

void helper_ended() {
  helpers_running.fetch_sub(1);
  helpers_ended.fetch_add(1);
  helpers_ended.notify_all();
}

// Out of processes, or of descriptors for this process: a helper that ends gives
// back its process and the descriptors its start takes (its memory file, its go).
bool out_of_room_to_start(const ChildFailure& failure) {
  return failure.kind == ChildFailureKind::NotStarted && (failure.code == EAGAIN || failure.code == EMFILE);
}

// The program started on a new memory file, `file`; a start that fails gives it up.
Result<StartedChild, ChildFailure> start_on_file(const char* file_name, ChildProgram& program,
                                                 std::optional<ChildMemoryFile>& file) {
  file.emplace();
  if (const int error = file->make(file_name)) {
    file.reset();
    return fail(ChildFailure{ChildFailureKind::NotStarted, error});
  }
  program.shared_fd = file->fd();
  auto started = start_child_program(program);
  if (started.ok()) {
    helpers_running.fetch_add(1);
  } else {
    file.reset();
  }
  return started;
}

}  // namespace

void name_helper_program(HelperProgram& program, std::string path) {
  if (!program.named) program.named = new std::string;
  *program.named = std::move(path);
}

Result<StartedChild, ChildFailure> start_helper(HelperProgram& program, const HelperStart& how,
                                                std::optional<ChildMemoryFile>& file) {
  const char* file_name = how.file_name ? how.file_name : program.carried.name;
  ChildProgram child{program.carried.name, -1, how.environment, how.on_started, -1, helper_ended};
  if (how.takes_named && program.named && !program.named->empty()) {
    child.path = *program.named;
  } else {
    auto carried = kept_carried_file(program.carried, program.kept);
    if (!carried.ok()) return fail(ChildFailure{ChildFailureKind::NotStarted, carried.error()});
    child.program_fd = carried.value();
  }
  if (!how.waits_for_room) return start_on_file(file_name, child, file);
  // With none running, another start under way holds a process it may soon count
  // as running or give back, and a process just ended is released a moment after:
  // the start is tried again a little while (a fifth of a second).
  constexpr int kMostWaitsForStarts = 200;
  for (int waits = 0;;) {
    const uint32_t ended = helpers_ended.load();
    auto started = start_on_file(file_name, child, file);
    if (started.ok() || !out_of_room_to_start(started.error())) return started;
    if (helpers_running.load() > 0) {
      starts_waiting.fetch_add(1);
      helpers_ended.wait(ended);
      starts_waiting.fetch_sub(1);
    } else if (waits++ < kMostWaitsForStarts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return started;
    }
  }
}

uint32_t helper_starts_waiting() { return starts_waiting.load(); }

Result<std::vector<uint8_t>, UnreadReply> read_helper_reply(const ChildMemoryFile& file, uint64_t offset,
                                                            uint64_t least, uint64_t most) {
  auto size = file.reply_size(offset);
  if (!size.ok()) return fail(UnreadReply{size.error(), 0});
  if (size.value() < least || size.value() > most) return fail(UnreadReply{0, size.value()});
  auto reply = file.read_reply(offset, size.value());
  if (!reply.ok()) return fail(UnreadReply{reply.error(), size.value()});
  return std::move(reply).value();
}

}  // namespace lumenfold
