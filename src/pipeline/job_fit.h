// Whether a job of a shape fits the process's limits: its bound, the pool's workers it
// runs with, and what it reserves of the account.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/job_limits.h"
#include "pipeline/job_steps.h"
#include "pipeline/settings.h"

namespace lumenfold {

// The pool's workers a job of this shape runs with: all of them (the shape's) where
// it fits with them, else the most with which it fits (none: the job's own thread
// alone), as a tight limit leaves room for, and none where it does not fit at all
// (its refusal tells that bound); 0 for a job that uses no pool. The outputs are
// the same whatever the workers.
uint64_t job_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits);

// What a job of this shape reserves, with the pool's workers it runs with.
JobCharge job_charge(const JobShape& shape, const Settings& settings, const JobLimits& limits);
// Whether jobs that together hold `charge` keep within the limits: the machine's
// share and, under each limit of the process, its room less what their threads take.
bool charge_fits(const JobCharge& charge, const JobLimits& limits);

// The bound of a job of this shape: the render bound of a machine of what each limit
// set on the process leaves beside the threads this job starts (and, under the
// limits that count each process alone, beside what its AVIF encoder's process
// holds, whose own need is checked against what the limit leaves that process).
uint64_t job_bound(const JobShape& shape, const Settings& settings, const JobLimits& limits = process_job_limits());

namespace job_model {

// The limit of the encoder's pixels under these limits (none: UINT64_MAX).
uint64_t pixel_limit(Encoder encoder, const PixelLimits& limits);
const PixelLimits& pixel_limits(const JobShape& shape, const JobLimits& limits);
// Whether a picture passes its encoder's limit (a limit of 0 sets none).
bool past_pixel_limit(uint64_t pixels, uint64_t limit);
bool too_wide_for_webp(const Settings& settings, uint32_t width, uint32_t height);

Bound bound_of(const JobShape& shape, const Settings& settings, const JobLimits& limits);

// What a job needs and the bound it passes, both of one process under a limit: the
// job's own; under a limit that counts this process alone, the part of the job this
// process holds against its room; or, for AVIF, its encoder's process's part
// against what the limit leaves that process (`encoder`).
struct Shortfall {
  uint64_t need = 0;
  Bound bound;
  bool encoder = false;
};
std::optional<Shortfall> shortfall(const JobShape& shape, const Settings& settings, const JobLimits& limits);

// The shape with the pool's workers that fit (job_pool_workers).
JobShape with_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits);

// Whether the job keeps within the bound (with the pool's workers that fit), its
// encoder's pixel limit and WebP's sides.
bool job_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits);

}  // namespace job_model

}  // namespace lumenfold
