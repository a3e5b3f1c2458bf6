// The process's limits and facts: the bound of one job beyond what the idle process
// holds, what each limit set on the process (a cgroup's, the address-space and data
// limits) leaves its jobs, the threads its jobs may start, and the encoders' pixel
// limits these make.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/machine_memory.h"

namespace lumenfold {

inline constexpr uint64_t kMiB = uint64_t(1) << 20;

// The bound of one job, beyond the idle process. An image_info call holds its file,
// the decode (at most the 512 MiB decode limit) and the colour count; a compress
// or render job holds the file while decoding, then the pixels and the steps that
// trim, resize, apply the method and encode them (the desktop's open document
// keeps its file and pixels, and its renders count them). A render job may take a
// quarter of the machine's physical memory, never less than 1400 MiB: the encoders
// alone need about 1.3 to 1.5 GiB for a 48-megapixel photograph. A process limited
// to less (its cgroup's memory limit, its address-space or data limit) counts as a
// machine of what the limit leaves beside the process, and no job may take more than
// that. Fuzzing builds shrink the decode limit and with it these bounds, whatever the
// machine.
enum class JobKind : uint8_t { Info, Render };
#ifndef LUMENFOLD_DECODE_LIMIT_BYTES
inline constexpr uint64_t kInfoJobLimitBytes = 600 * kMiB;
inline constexpr uint64_t kRenderJobFloorBytes = 1400 * kMiB;
inline constexpr uint64_t kRenderJobMemoryShare = 4;  // one part in this many
#else
inline constexpr uint64_t kInfoJobLimitBytes = LUMENFOLD_DECODE_LIMIT_BYTES * 600 / 512;
inline constexpr uint64_t kRenderJobFloorBytes = LUMENFOLD_DECODE_LIMIT_BYTES * 1400 / 512;
inline constexpr uint64_t kRenderJobMemoryShare = 0;  // none: the floor alone
#endif

// The most pixels, in whole megapixels, that the encoders whose own memory grows
// with the picture (libwebp, aom) may take, each at the compressions that cost alike:
// the most whose plain job keeps within the render bound.
struct PixelLimits {
  uint64_t avif = 0;
  uint64_t webp_lossless = 0;       // at the fast and better compression
  uint64_t webp_best_lossless = 0;  // at the best compression
  uint64_t webp_lossy = 0;          // at the fast compression
  uint64_t webp_slow_lossy = 0;     // at the better and best compression
};

// The threads a process's jobs may start beside its own, as this machine and process
// make them (measured with bench/job_threads.py): the task pool's workers, one fewer
// than its concurrency (the job's own thread is one), which the first job that
// quantizes, blurs, resizes or writes a PNG starts whatever its size, and which stay;
// libwebp's one (and one more for a lossy picture's transparency); and in the AVIF
// encoder's own process, aom's, one fewer than the processors for each plane it
// codes (the colour, and the alpha of a picture with transparency). A PNG job's
// threads each map a strong compressor of the optimizer's at their first compression
// and keep it. Each takes a stack (the pool's of its own
// size, the others glibc's: the stack limit, or 2 MiB without one) and may make a
// malloc arena while the process may make more.
struct JobThreadFacts {
  uint64_t pool_most = 0;     // the most workers the pool may have (its concurrency, less the job's own thread)
  uint64_t pool_started = 0;  // the workers already started, which the process's footprint holds
  uint64_t compressors_kept = 0;  // the PNG optimizer's strong compressors its threads keep, in the footprint
  uint64_t aom_workers = 0;  // the most for each plane, in the AVIF encoder's process
  uint64_t pool_stack = 4 * kMiB;
  uint64_t thread_stack = 8 * kMiB;
  uint64_t malloc_arenas = UINT64_MAX;  // the most arenas the jobs' threads may still make
};

// A limit set on the process: which, its size, and what it leaves the jobs beside
// what the process holds, before their threads.
enum class ProcessLimit : uint8_t { Cgroup, AddressSpace, Data };
struct LimitRoom {
  ProcessLimit limit = ProcessLimit::Cgroup;
  uint64_t size = 0;
  uint64_t left = 0;
};

// The bounds of a process's jobs and the encoders' pixel limits, for pictures whose
// every pixel is opaque and for the others (whose transparency costs libwebp more).
// `render_bytes` is the bound of a job that starts no thread (what a decode may
// take); a job's own bound sets aside, under each limit, what its threads take.
// The AVIF encoder runs in a process of its own, which starts under the same
// address-space and data limits and counts against them alone (a cgroup's limit it
// shares with this process): `encoder_rooms` is what each leaves beside a fresh
// encoder process, for its planes, aom's memory and aom's threads.
struct JobLimits {
  uint64_t render_bytes = 0;
  uint64_t info_bytes = 0;
  PixelLimits opaque;
  PixelLimits alpha;
  uint64_t machine_memory = 0;  // 0: unknown
  std::vector<LimitRoom> rooms;
  std::vector<LimitRoom> encoder_rooms;
  JobThreadFacts threads;
};

// What a process holds besides its jobs when its bound is set: its resident, virtual
// and data sizes (VmRSS, VmSize and VmData of /proc/self/status), and the threads its
// jobs may start.
struct ProcessFootprint {
  uint64_t resident = 0;
  uint64_t virtual_size = 0;
  uint64_t data = 0;
  JobThreadFacts threads;
};

// What a fresh AVIF encoder process maps before its picture (libavif, its codecs and
// libc; bench/README.md, "The memory of one job"), rounded up.
inline constexpr ProcessFootprint kAvifEncoderFootprint{8 * kMiB, 32 * kMiB, 8 * kMiB, {}};

// The footprint of /proc/self/status's text (0 for what it does not state) with
// these threads to come.
ProcessFootprint process_footprint_from_status(std::string_view status, const JobThreadFacts& threads = {});

// The malloc arenas beyond the first that a process under an address-space limit
// may make when the limit leaves `left` bytes beside it: each reserves 64 MiB, and
// together they take at most a quarter of `left`, 7 at most.
uint64_t malloc_arenas_within(uint64_t left);

// The limits of a process on a machine of `machine_memory` bytes of physical memory
// (0: unknown) under `limits`, holding `footprint` besides its jobs. What each limit
// leaves beside the footprint counts as a machine of that size, and the render bound
// is a quarter of the least of these, never less than 1400 MiB unless a limit of the
// process leaves less: no bound promises more than the process may take.
JobLimits job_limits(uint64_t machine_memory, const ProcessMemoryLimits& limits = {},
                     const ProcessFootprint& footprint = {},
                     const ProcessFootprint& encoder = kAvifEncoderFootprint);
// This process's, measured now, with `counted` bytes of what it maps counted apart
// (in its memory account); its limits and threads are read at the first call
// (under an address-space or a data limit, glibc's malloc arenas are then capped at
// those the bound leaves room for).
JobLimits process_job_limits(uint64_t counted = 0);

// The bound of a job of this kind under these limits.
uint64_t job_bound(JobKind kind, const JobLimits& limits = process_job_limits());

// What loading may take of a job's bound under `limits` (measured when the bound is
// made): the file and the decode together, after `set_aside` bytes kept for the
// job's later steps.
struct LoadBound {
  JobKind kind = JobKind::Render;
  uint64_t set_aside = 0;
  JobLimits limits = process_job_limits();
};

namespace job_model {

// What a job's threads take of each limit set on the process, indexed by ProcessLimit.
using LimitTakes = std::array<uint64_t, 3>;

// What the least room the process's limits leave a job whose threads take their
// part, and the limit that leaves it. The jobs' own allocations count whole against
// the address-space and data limits, though not every page of them is touched (up to
// a tenth more than the job's peak, bench/README.md), which their room leaves. What
// the job's AVIF encoder holds (`elsewhere`, of the job's bytes) counts against its
// own process's address-space and data limits, not this one's: their room is
// stated for the job's bytes, so it counts that part beside it.
struct Bound {
  uint64_t bytes = 0;
  const LimitRoom* limit = nullptr;
};

// Whether a limit counts this process alone (the address-space and data limits), not
// the processes of a cgroup together.
bool per_process(ProcessLimit limit);

// What a limit's room leaves once `taken` is set aside (and, for a limit that counts
// this process alone, a tenth for pages never touched).
uint64_t room_less(uint64_t left, uint64_t taken, ProcessLimit limit);

std::optional<Bound> least_room(const JobLimits& limits, const LimitTakes& takes, uint64_t elsewhere = 0);

// The render bound of a job whose threads are these: a quarter of the machine, or of
// the least that a limit of the process leaves, never less than the floor; and the
// limit that sets it, when one leaves less than the floor.
Bound bound_of(const JobLimits& limits, const LimitTakes& takes, uint64_t elsewhere = 0);

// The least room the AVIF encoder's process has for a picture under the limits that
// count each process alone; none without such a limit.
std::optional<Bound> avif_encoder_room(const JobLimits& limits, uint64_t pixels, bool opaque);

}  // namespace job_model

}  // namespace lumenfold
