// The memory bound of one job, stated once: what an image_info call, a
// compress_image call, or the desktop's open document with its renders may hold at
// once beyond what the idle process holds, how much each step of a job takes, and
// the refusals of a job that would pass its bound, before anything is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine_memory.h"
#include "pipeline/settings.h"
#include "pipeline/transform.h"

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
// codes (the colour, and the alpha of a picture with transparency). Each takes a stack (the pool's of its own
// size, the others glibc's: the stack limit, or 2 MiB without one) and may make a
// malloc arena while the process may make more.
struct JobThreadFacts {
  uint64_t pool_workers = 0;
  uint64_t pool_started = 0;  // the workers already started, which the process's footprint holds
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

// What an image_info job sets aside beside its file and pixels for its colour count:
// the count's tables and its fewest keys; the keys take what the job leaves.
inline constexpr uint64_t kColorCountSetAsideBytes = 2 * kMiB;

// "the file and its decoded pixels would need more than the {limit} MiB of memory
// one job may use": the decode's detail when the job's room, not the decode limit,
// is what the image passes; "the process's {limit} of {size} MiB leaves no memory
// for a job beside what the process holds" where that room is not a MiB.
std::string job_decode_detail(JobKind kind, const JobLimits& limits = process_job_limits());

// The shape of a render or compress job, as known before its first step.
struct JobShape {
  uint64_t held = 0;         // bytes the job keeps all along (an open document's file and pixels)
  uint32_t width = 0;        // the decoded image
  uint32_t height = 0;
  bool owned = false;        // the job's own pixels (else a view of pixels counted in `held`)
  TrimRect trim_box{};       // the box trimming keeps (used when the settings trim)
  bool opaque = false;       // every pixel is opaque (else the encoders' figures for transparency)
  std::optional<uint64_t> colors;  // the picture's distinct colors, when counted
  uint64_t pool_workers = UINT64_MAX;  // the pool's workers the job runs with (job_pool_workers)
};

// The pool's workers a job of this shape runs with: all of them (the shape's) where
// it fits with them, else the most with which it fits (none: the job's own thread
// alone), as a tight limit leaves room for, and none where it does not fit at all
// (its refusal tells that bound); 0 for a job that uses no pool. The outputs are
// the same whatever the workers.
uint64_t job_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits);

// Runs `job` on the pool with at most `workers` of its workers beside the calling
// thread.
void run_in_pool(uint64_t workers, const std::function<void()>& job);

// What a job holds at once: its bytes beside what the process holds (those of its
// AVIF encoder's process among them, `elsewhere`, which only the machine and a
// cgroup count with this process's), and what its threads take of each limit set on
// the process (indexed by ProcessLimit).
struct JobCharge {
  uint64_t bytes = 0;
  std::array<uint64_t, 3> threads{};
  uint64_t elsewhere = 0;
};
JobCharge job_charge(const JobShape& shape, const Settings& settings, const JobLimits& limits);
JobCharge& operator+=(JobCharge& sum, const JobCharge& charge);
JobCharge& operator-=(JobCharge& sum, const JobCharge& charge);
// Whether jobs that together hold `charge` keep within the limits: the machine's
// share and, under each limit of the process, its room less what their threads take.
bool charge_fits(const JobCharge& charge, const JobLimits& limits);

// Whether every pixel of these RGBA pixels is opaque: what a job's shape states for the
// encoders of a picture without transparency.
bool all_opaque(std::span<const uint8_t> rgba);

// Whether the picture's distinct colors, not yet counted, would change what a job
// of these settings does: whether it fits (it quantizes, and would fit only with
// fewer colors than pixels), or, when it is refused, which choices its refusal names.
bool colors_would_tell(const JobShape& shape, const Settings& settings, const JobLimits& limits = process_job_limits());

// States in the shape what the job's pixels (`rgba`, the decoded picture) tell its
// encoders and quantizer beyond their size: whether they are all opaque, and, where
// colors_would_tell, how many colors they have (counted within the job's room).
void describe_pixels(JobShape& shape, std::span<const uint8_t> rgba, const Settings& settings,
                     const JobLimits& limits = process_job_limits());

// The most a job of this shape holds at once beyond `held`, step by step.
uint64_t job_peak_bytes(const JobShape& shape, const Settings& settings);

// The bound of a job of this shape: the render bound of a machine of what each limit
// set on the process leaves beside the threads this job starts (and, under the
// limits that count each process alone, beside what its AVIF encoder's process
// holds, whose own need is checked against what the limit leaves that process).
uint64_t job_bound(const JobShape& shape, const Settings& settings, const JobLimits& limits = process_job_limits());

// The refusal of a job that would pass the render bound (or an encoder's pixel
// limit, or WebP's 16383 pixels a side), or none:
// "Couldn't resize to {w} x {h}: the job would need about {n} MiB of memory, more
//  than the {bound} MiB one job may use" (its own bound) when it resizes, else
//  "Couldn't compress the image: …", and where a limit leaves it not a MiB, "…: the
//  process's {limit} of {size} MiB leaves no memory for this job beside what the
//  process and the job's threads hold"; "Couldn't encode as AVIF: AVIF is limited to
//  {l} megapixels (this image has {n}, with the decimals that tell it from {l});
//  resize it or choose PNG or WebP." (lossless WebP, lossy WebP and
//  either at a slower compression alike, with their own limits, "… with
//  transparency" where a picture's transparency lowers the limit); "Couldn't encode
//  as WebP: WebP is limited to 16383 pixels a side (this image is {w} x {h}); resize
//  it or choose …", naming only the choices whose job would keep within the limits.
std::optional<std::string> job_refusal(const JobShape& shape, const Settings& settings,
                                       const JobLimits& limits = process_job_limits());


// The keys a colour count of `pixel_bytes` of pixels may hold when its job has
// `room` bytes left: the more keys, the fewer runs over the pixels; one per pixel at
// most, and at least a MiB's worth, however full the job (within the
// kColorCountSetAsideBytes a job sets aside).
uint64_t color_count_keys(uint64_t pixel_bytes, uint64_t room);

}  // namespace lumenfold
