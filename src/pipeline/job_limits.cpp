// The process's limits and facts: what each limit leaves a job, the bounds they set,
// the encoders' pixel limits, and this process's facts as read at its first job.
#include "pipeline/job_limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "common/machine_memory.h"
#include "pipeline/job_steps.h"
#include "pipeline/parallel_pool.h"

namespace lumenfold {

namespace job_model {

// What a process holds besides its jobs beyond its footprint when its bound is set,
// under a cgroup's limit: the program's other processes in the group (the desktop's
// web views) and the kernel's cache of the files its jobs read and write.
constexpr uint64_t kResidentBesideJobs = 256 * kMiB;

bool per_process(ProcessLimit limit) { return limit != ProcessLimit::Cgroup; }

uint64_t room_less(uint64_t left, uint64_t taken, ProcessLimit limit) {
  left = left > taken ? left - taken : 0;
  return per_process(limit) ? left / 10 * 9 : left;
}

std::optional<Bound> least_room(const JobLimits& limits, const LimitTakes& takes, uint64_t elsewhere) {
  std::optional<Bound> least;
  for (const LimitRoom& room : limits.rooms) {
    uint64_t left = room_less(room.left, takes[size_t(room.limit)], room.limit);
    if (per_process(room.limit)) left = left > UINT64_MAX - elsewhere ? UINT64_MAX : left + elsewhere;
    if (!least || left < least->bytes) least = Bound{left, &room};
  }
  return least;
}

// The render bound of a job whose threads are these: a quarter of the machine, or of
// the least that a limit of the process leaves, never less than the floor; and the
// limit that sets it, when one leaves less than the floor.
Bound bound_of(const JobLimits& limits, const LimitTakes& takes, uint64_t elsewhere) {
  const std::optional<Bound> room = least_room(limits, takes, elsewhere);
  // The machine's share is of what the limits leave this process: the encoder's
  // process shares the machine with it.
  const std::optional<Bound> here = least_room(limits, takes);
  uint64_t memory = limits.machine_memory;
  if (here) memory = memory > 0 ? std::min(memory, here->bytes) : here->bytes;
  const uint64_t share = kRenderJobMemoryShare > 0 ? memory / kRenderJobMemoryShare / kMiB * kMiB : 0;
  const uint64_t bound = std::max(kRenderJobFloorBytes, share);
  // The floor stands for a machine's memory, which swap and the page cache stretch;
  // a process's own limit ends the job (the kernel kills it, or an allocation fails
  // inside an encoder), so no bound reaches past it.
  if (room && room->bytes / kMiB * kMiB < bound) return {room->bytes / kMiB * kMiB, room->limit};
  return {bound, nullptr};
}

std::optional<Bound> avif_encoder_room(const JobLimits& limits, uint64_t pixels, bool opaque) {
  JobThreadFacts facts = limits.threads;
  facts.malloc_arenas = 0;
  const JobThreads threads = avif_encoder_threads(opaque, pixels, facts);
  std::optional<Bound> least;
  for (const LimitRoom& room : limits.encoder_rooms) {
    const uint64_t left = room_less(room.left, threads_take(room.limit, threads, facts), room.limit);
    if (!least || left < least->bytes) least = Bound{left, &room};
  }
  return least;
}

}  // namespace job_model

namespace {

using namespace job_model;

bool avif_encoder_fits(const JobLimits& limits, uint64_t pixels, bool opaque) {
  const std::optional<Bound> room = avif_encoder_room(limits, pixels, opaque);
  return !room || avif_encoder_process_bytes(pixels, opaque) <= room->bytes;
}

// The most pixels, in whole megapixels, that a job taking `bytes_per_pixel` keeps
// within `bound`.
uint64_t whole_megapixels(uint64_t bound, uint64_t bytes_per_pixel) {
  return bound / bytes_per_pixel / 1'000'000 * 1'000'000;
}

// The most whole megapixels of AVIF whose plain job keeps within its bound, this
// process's part within this process's limits, and the encoder's within its own.
uint64_t avif_pixel_limit_within(const JobLimits& limits, bool opaque) {
  auto fits = [&](uint64_t megapixels) {
    const uint64_t pixels = megapixels * 1'000'000;
    const uint64_t job = avif_encoder_process_bytes(pixels, opaque);
    const uint64_t elsewhere = held_elsewhere(job, avif_this_process_bytes(pixels, 4 * pixels, 1));
    return job <= bound_of(limits, {}, elsewhere).bytes && avif_encoder_fits(limits, pixels, opaque);
  };
  if (!fits(1)) return 0;
  uint64_t most = 1, past = uint64_t(1) << 16;  // past every picture a job may make
  while (past - most > 1) {
    const uint64_t middle = most + (past - most) / 2;
    (fits(middle) ? most : past) = middle;
  }
  return most * 1'000'000;
}

// The most whole megapixels whose plain job (the encoder's threads, the picture as it
// comes) keeps within its own bound: a larger picture's threads may take more.
uint64_t pixel_limit_within(const JobLimits& limits, Encoder encoder, bool opaque) {
  if (encoder == Encoder::Avif) return avif_pixel_limit_within(limits, opaque);
  const uint64_t per_pixel = 4 + encoder_bytes_per_pixel(encoder, opaque);
  JobThreads threads = encoder_threads(encoder, opaque);
  threads.pixels = 1'000'000;
  uint64_t megapixels = whole_megapixels(bound_of(limits, takes_of(threads, limits.threads)).bytes, per_pixel) / 1'000'000;
  for (; megapixels > 1; --megapixels) {
    threads.pixels = megapixels * 1'000'000;
    if (threads.pixels * per_pixel <= bound_of(limits, takes_of(threads, limits.threads)).bytes) break;
  }
  return megapixels * 1'000'000;
}

PixelLimits pixel_limits(const JobLimits& limits, bool opaque) {
  auto limit = [&](Encoder encoder) { return pixel_limit_within(limits, encoder, opaque); };
  return {limit(Encoder::Avif), limit(Encoder::WebpLossless), limit(Encoder::WebpBestLossless),
          limit(Encoder::WebpLossy), limit(Encoder::WebpSlowLossy)};
}

}  // namespace

ProcessFootprint process_footprint_from_status(std::string_view status, const JobThreadFacts& threads) {
  ProcessFootprint footprint;
  footprint.threads = threads;
  footprint.resident = proc_kib_field(status, "VmRSS").value_or(0);
  footprint.virtual_size = proc_kib_field(status, "VmSize").value_or(0);
  footprint.data = proc_kib_field(status, "VmData").value_or(0);
  return footprint;
}

uint64_t malloc_arenas_within(uint64_t left) {
  return std::min(kMallocArenasUnderAddressLimit, left / 4 / kMallocArenaBytes);
}

JobLimits job_limits(uint64_t machine_memory, const ProcessMemoryLimits& limits,
                         const ProcessFootprint& footprint, const ProcessFootprint& encoder) {
  JobLimits out;
  out.machine_memory = machine_memory;
  out.threads = footprint.threads;
  // What each limit of the process leaves beside what the process holds.
  auto leave = [&](ProcessLimit which, std::optional<uint64_t> limit, uint64_t held) {
    if (limit) out.rooms.push_back({which, *limit, *limit > held ? *limit - held : 0});
  };
  leave(ProcessLimit::Cgroup, limits.cgroup, footprint.resident + kResidentBesideJobs);
  leave(ProcessLimit::AddressSpace, limits.address_space, footprint.virtual_size);
  leave(ProcessLimit::Data, limits.data, footprint.data);
  // The AVIF encoder's process starts under the same limits, holding only itself.
  if (limits.address_space)
    out.encoder_rooms.push_back({ProcessLimit::AddressSpace, *limits.address_space,
                                 *limits.address_space > encoder.virtual_size ? *limits.address_space - encoder.virtual_size : 0});
  if (limits.data)
    out.encoder_rooms.push_back({ProcessLimit::Data, *limits.data, *limits.data > encoder.data ? *limits.data - encoder.data : 0});
  out.render_bytes = bound_of(out, {}).bytes;
  out.info_bytes = kInfoJobLimitBytes;
  if (const auto room = least_room(out, {})) out.info_bytes = std::min(out.info_bytes, room->bytes / kMiB * kMiB);
  out.opaque = pixel_limits(out, true);
  out.alpha = pixel_limits(out, false);
  return out;
}

namespace {

// This process's threads as its jobs would start them.
JobThreadFacts this_process_threads() {
  JobThreadFacts facts;
  facts.pool_most = uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())) - 1;
  // The AVIF encoder asks aom for at most as many threads as processors, the caller
  // among them (avif_thread_count).
  facts.aom_workers = uint64_t(std::max(1u, std::thread::hardware_concurrency())) - 1;
  facts.pool_stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  // Other threads take glibc's stack: the stack limit, or 2 MiB without one.
  rlimit stack{};
  facts.thread_stack =
      ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? uint64_t(stack.rlim_cur) : 2 * kMiB;
  return facts;
}

}  // namespace

namespace {

// Blocks of this size and more never come from an arena's heap under a limit.
constexpr uint64_t kMmapThresholdBytes = 256 * 1024;

// What stays of this process while it runs: its limits, its machine, its threads,
// read at the first job.
struct ProcessFacts {
  ProcessMemoryLimits limits;
  uint64_t machine_memory = 0;
  JobThreadFacts threads;
};

const ProcessFacts& process_facts() {
  static const ProcessFacts facts = [] {
    ProcessFacts out{process_memory_limits(), total_memory(), this_process_threads()};
    // Under an address-space or a data limit, threads share glibc's arenas beyond
    // the few the limit leaves room for instead of each reserving 64 MiB of address
    // space, and keeping what it freed as data, which no later job may use.
    if (out.limits.address_space || out.limits.data) {
      const ProcessFootprint now = process_footprint_from_status(read_proc_text("/proc/self/status"));
      uint64_t left = UINT64_MAX;
      if (const auto size = out.limits.address_space) left = *size > now.virtual_size ? *size - now.virtual_size : 0;
      if (const auto size = out.limits.data) left = std::min(left, *size > now.data ? *size - now.data : 0);
      out.threads.malloc_arenas = malloc_arenas_within(left);
      mallopt(M_ARENA_MAX, int(1 + out.threads.malloc_arenas));
      // Large blocks are mapped of their own and unmapped when freed, whatever was
      // freed before: a job's buffers leave no data behind for the next job's room.
      mallopt(M_MMAP_THRESHOLD, int(kMmapThresholdBytes));
    }
    return out;
  }();
  return facts;
}

}  // namespace

JobLimits process_job_limits(uint64_t counted) {
  const ProcessFacts& facts = process_facts();
  ProcessFootprint footprint = process_footprint_from_status(read_proc_text("/proc/self/status"), facts.threads);
  // The workers the program started with; a pool that starts workers later (where the
  // program found no memory for them at its start) has them charged again, on the
  // safe side.
  footprint.threads.pool_started = parallel_pool_started();
  footprint.threads.compressors_kept = brimvale::strong_compressors_kept();
  // The pool's workers made arenas of their own as they started, up to the cap, and
  // the footprint holds them; later threads share them.
  if (footprint.threads.malloc_arenas != UINT64_MAX)
    footprint.threads.malloc_arenas -= std::min(footprint.threads.malloc_arenas, footprint.threads.pool_started);
  footprint.resident -= std::min(footprint.resident, counted);
  footprint.virtual_size -= std::min(footprint.virtual_size, counted);
  footprint.data -= std::min(footprint.data, counted);
  return job_limits(facts.machine_memory, facts.limits, footprint);
}

uint64_t job_bound(JobKind kind, const JobLimits& limits) {
  return kind == JobKind::Info ? limits.info_bytes : limits.render_bytes;
}

}  // namespace lumenfold
