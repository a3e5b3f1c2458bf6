// The refusal's wording: what a job that would pass its bound is told, with the
// choices that would go through, and the decode's detail.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "pipeline/job_fit.h"
#include "pipeline/job_limits.h"
#include "pipeline/job_steps.h"
#include "pipeline/settings.h"

namespace lumenfold {

// "the file and its decoded pixels would need more than the {limit} MiB of memory
// one job may use": the decode's detail when the job's room, not the decode limit,
// is what the image passes; "the process's {limit} of {size} MiB leaves no memory
// for a job beside what the process holds" where that room is not a MiB.
std::string job_decode_detail(JobKind kind, const JobLimits& limits = process_job_limits());

// Whether the picture's distinct colors, not yet counted, would change what a job
// of these settings does: whether it fits (it quantizes, and would fit only with
// fewer colors than pixels), or, when it is refused, which choices its refusal names.
bool colors_would_tell(const JobShape& shape, const Settings& settings, const JobLimits& limits = process_job_limits());

// States in the shape what the job's pixels (`rgba`, the decoded picture) tell its
// encoders and quantizer beyond their size: whether they are all opaque, and, where
// colors_would_tell, how many colors they have (counted within the job's room).
void describe_pixels(JobShape& shape, std::span<const uint8_t> rgba, const Settings& settings,
                     const JobLimits& limits = process_job_limits());

// The refusal of a job that would pass the render bound (or an encoder's pixel
// limit, or WebP's 16383 pixels a side), or none:
// "Couldn't resize to {w} x {h}: the job would need about {n} MiB of memory, more
//  than the {bound} MiB one job may use" (its own bound) when it resizes, else
//  "Couldn't compress the image: …"; under a limit that counts each process alone,
//  an AVIF job's figures are of the part this process holds, and where its encoder's
//  process is what doesn't fit, "… the AVIF encoder would need about {n} MiB of
//  memory, more than the {room} MiB its process may use": every figure named is at
//  most the limit, and rises with it. Where a limit leaves it not a MiB, "…: the
//  process's {limit} of {size} MiB leaves no memory for this job beside what the
//  process and the job's threads hold" (or "… for the AVIF encoder beside what its
//  process and its threads hold"); "Couldn't encode as AVIF: AVIF is limited to {l}
//  megapixels (this image has {n}, with the decimals that tell it from {l}); resize
//  it or choose PNG or WebP." (lossless WebP, lossy WebP and either at a slower
//  compression alike, with their own limits, "… with transparency" where a picture's
//  transparency lowers the limit); "Couldn't encode as WebP: WebP is limited to 16383
//  pixels a side (this image is {w} x {h}); resize it or choose …", naming only the
//  choices whose job would keep within the limits, and only those that differ from
//  what was asked: "resize it" where a smaller size goes, "resize it smaller" to a
//  job that resizes already.
std::optional<std::string> job_refusal(const JobShape& shape, const Settings& settings,
                                       const JobLimits& limits = process_job_limits());

}  // namespace lumenfold
