// The memory bound of one job, stated once: what an image_info call, a
// compress_image call, or the desktop's open document with its renders may hold at
// once beyond what the idle process holds, how much each step of a job takes, and
// the refusals of a job that would pass its bound, before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pipeline/settings.h"
#include "pipeline/transform.h"

namespace lumenfold {

inline constexpr uint64_t kMiB = uint64_t(1) << 20;

// The bound of one job, beyond the idle process. An image_info call holds its file,
// the decode (at most the 512 MiB decode limit) and the colour count; a compress
// or render job holds the file while decoding, then the pixels and the steps that
// trim, resize, apply the method and encode them (the desktop's open document
// keeps its file and pixels, and its renders count them). Fuzzing builds shrink
// the decode limit and with it these bounds.
enum class JobKind : uint8_t { Info, Render };
#ifndef LUMENFOLD_DECODE_LIMIT_BYTES
inline constexpr uint64_t kInfoJobLimitBytes = 600 * kMiB;
inline constexpr uint64_t kRenderJobLimitBytes = 1400 * kMiB;
#else
inline constexpr uint64_t kInfoJobLimitBytes = LUMENFOLD_DECODE_LIMIT_BYTES * 600 / 512;
inline constexpr uint64_t kRenderJobLimitBytes = LUMENFOLD_DECODE_LIMIT_BYTES * 1400 / 512;
#endif
uint64_t job_limit_bytes(JobKind kind);

// The encoders whose own memory grows with the picture beyond what the job can
// bound take at most this many pixels (each below what keeps their job in bounds):
// libwebp's lossless encoder at its best effort holds about 70 bytes per pixel, at
// the others about 28, its lossy one about 12; aom about 30.
inline constexpr uint64_t kAvifMaxPixels = 40'000'000;
inline constexpr uint64_t kWebpMaxPixels = 40'000'000;
inline constexpr uint64_t kWebpBestLosslessMaxPixels = 16'000'000;
inline constexpr uint64_t kWebpLossyMaxPixels = 100'000'000;

// What loading may take of a job's bound: the file and the decode together, after
// `set_aside` bytes kept for the job's later steps.
struct LoadBound {
  JobKind kind = JobKind::Render;
  uint64_t set_aside = 0;
};

// "the file and its decoded pixels would need more than the {limit} MiB of memory
// one job may use": the decode's detail when the job's room, not the decode limit,
// is what the image passes.
std::string job_decode_detail(JobKind kind);

// The shape of a render or compress job, as known before its first step.
struct JobShape {
  uint64_t held = 0;         // bytes the job keeps all along (an open document's file and pixels)
  uint32_t width = 0;        // the decoded image
  uint32_t height = 0;
  bool owned = false;        // the job's own pixels (else a view of pixels counted in `held`)
  TrimRect trim_box{};       // the box trimming keeps (used when the settings trim)
};

// The most a job of this shape holds at once beyond `held`, step by step.
uint64_t job_peak_bytes(const JobShape& shape, const Settings& settings);

// The refusal of a job that would pass the render bound (or an encoder's pixel
// limit), or none:
// "Couldn't resize to {w} x {h}: the job would need about {n} MiB of memory, more
//  than the 1400 MiB one job may use" when it resizes, else "Couldn't compress the
//  image: …"; "Couldn't encode as AVIF: AVIF is limited to {l} megapixels (this
//  image has {n}); resize it or choose PNG or WebP." (lossless WebP, lossy WebP and
//  lossless WebP at the best compression alike, with their own limits).
std::optional<std::string> job_refusal(const JobShape& shape, const Settings& settings);

}  // namespace lumenfold
