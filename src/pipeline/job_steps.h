// The per-step model of a job: what each step of a render or compress job holds (the
// trim, the resize, the method, the encoder, its AVIF encoder's process) and the
// threads it starts, as known before its first step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <brimvale/brimvale.h>

#include "pipeline/job_limits.h"
#include "pipeline/settings.h"
#include "pipeline/transform.h"

namespace lumenfold {

// What an image_info job sets aside beside its file and pixels for its colour count:
// the count's tables and its fewest keys; the keys take what the job leaves.
inline constexpr uint64_t kColorCountSetAsideBytes = 2 * kMiB;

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

// What a job holds at once: its bytes beside what the process holds (those of its
// AVIF encoder's process among them, `elsewhere`, which only the machine and a
// cgroup count with this process's), and what its threads take of each limit set on
// the process (indexed by ProcessLimit).
struct JobCharge {
  uint64_t bytes = 0;
  std::array<uint64_t, 3> threads{};
  uint64_t elsewhere = 0;
};
JobCharge& operator+=(JobCharge& sum, const JobCharge& charge);
JobCharge& operator-=(JobCharge& sum, const JobCharge& charge);

// Whether every pixel of these RGBA pixels is opaque: what a job's shape states for the
// encoders of a picture without transparency.
bool all_opaque(std::span<const uint8_t> rgba);

// The most a job of this shape holds at once beyond `held`, step by step.
uint64_t job_peak_bytes(const JobShape& shape, const Settings& settings);

// The keys a colour count of `pixel_bytes` of pixels may hold when its job has
// `room` bytes left: the more keys, the fewer runs over the pixels; one per pixel at
// most, and at least a MiB's worth, however full the job (within the
// kColorCountSetAsideBytes a job sets aside).
uint64_t color_count_keys(uint64_t pixel_bytes, uint64_t room);

namespace job_model {

// The widest and tallest picture WebP holds.
inline constexpr uint32_t kWebpMaxSide = 16383;

// What the threads a job starts take of the address-space and data limits beyond
// their stacks (bench/README.md, "The threads of one job"): a malloc arena that a
// thread makes reserves 64 MiB of address space, whatever it holds, and its writable
// part, which counts as data, never shrinks; the pool's workers map the task
// library's allocator beside. A cgroup counts resident pages, which the jobs' peaks
// hold.
constexpr uint64_t kMallocArenaBytes = 64 * kMiB;
constexpr uint64_t kMallocArenasUnderAddressLimit = 7;  // beyond the first
constexpr uint64_t kPoolWorkerMappedBytes = 8 * kMiB;   // the task library's allocator
// A strong compressor of the optimizer's while it is made: its tables and the huge
// page its mapping is aligned in.
constexpr uint64_t kCompressorMappedBytes = brimvale::kStrongCompressorBytes + 2 * kMiB;

// The encoder a job of these settings ends in, with the compressions that cost alike.
enum class Encoder : uint8_t { Png, Avif, WebpLossless, WebpBestLossless, WebpLossy, WebpSlowLossy };

Encoder encoder_of(const Settings& settings);
uint64_t encoder_bytes_per_pixel(Encoder encoder, bool opaque);

// What the AVIF encoder's process maps for a picture: its YUV planes (the memory
// file's, mapped) and aom's own buffers.
uint64_t avif_encoder_process_bytes(uint64_t pixels, bool opaque);
// What this process holds of an AVIF encode of `pixels` made from `taken` bytes, on
// `threads` threads.
uint64_t avif_this_process_bytes(uint64_t pixels, uint64_t taken, uint64_t threads);

// Who holds what a job's step takes: the job's processes together (the machine and
// a cgroup count them all), or this process alone (its address-space and data
// limits count only its own; the AVIF encoder's process counts against its own).
enum class Holder : uint8_t { Job, ThisProcess };

// The most a job of this shape holds at once beyond `held`, in its processes
// together or in this one alone.
uint64_t peak_bytes(const JobShape& shape, const Settings& settings, Holder holder);

// The bytes of a job's peak that its AVIF encoder's process holds, not this one.
uint64_t held_elsewhere(uint64_t job_bytes, uint64_t this_process_bytes);
uint64_t job_elsewhere_bytes(const JobShape& shape, const Settings& settings);

// The threads a job starts beside the process's, and the pixels of its largest
// picture, with which their arenas grow.
struct JobThreads {
  uint64_t pool = 0;
  uint64_t webp = 0;
  uint64_t aom = 0;
  uint64_t pixels = 0;
  uint64_t compressors = 0;  // the optimizer's strong compressors its threads may make
};

// The encoders' threads in this process: libwebp's. aom's run in the AVIF encoder's
// own process (avif_encoder_threads).
JobThreads encoder_threads(Encoder encoder, bool opaque);
// The threads a job of this shape starts beside the process's.
JobThreads job_threads(const JobShape& shape, const Settings& settings, const JobThreadFacts& facts);
// aom's threads, in the AVIF encoder's process.
JobThreads avif_encoder_threads(bool opaque, uint64_t pixels, const JobThreadFacts& facts);

// What a job's threads take of a limit set on the process, and of each.
uint64_t threads_take(ProcessLimit limit, const JobThreads& threads, const JobThreadFacts& facts);
LimitTakes takes_of(const JobThreads& threads, const JobThreadFacts& facts);

// Whether a job of these settings runs loops on the pool.
bool uses_pool(const Settings& settings);

}  // namespace job_model

}  // namespace lumenfold
