// Whether a job fits: its need against its bound, the pool's workers it runs with,
// and what it reserves.
#include "pipeline/job_fit.h"

#include <algorithm>

namespace lumenfold {

namespace job_model {

uint64_t pixel_limit(Encoder encoder, const PixelLimits& limits) {
  switch (encoder) {
    case Encoder::Avif: return limits.avif;
    case Encoder::WebpLossless: return limits.webp_lossless;
    case Encoder::WebpBestLossless: return limits.webp_best_lossless;
    case Encoder::WebpLossy: return limits.webp_lossy;
    case Encoder::WebpSlowLossy: return limits.webp_slow_lossy;
    default: return UINT64_MAX;
  }
}

const PixelLimits& pixel_limits(const JobShape& shape, const JobLimits& limits) {
  return shape.opaque ? limits.opaque : limits.alpha;
}

Bound bound_of(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  return bound_of(limits, takes_of(job_threads(shape, settings, limits.threads), limits.threads),
                  job_elsewhere_bytes(shape, settings));
}

bool past_pixel_limit(uint64_t pixels, uint64_t limit) { return limit > 0 && pixels > limit; }

bool too_wide_for_webp(const Settings& settings, uint32_t width, uint32_t height) {
  return settings.format == Format::Webp && std::max(width, height) > kWebpMaxSide;
}

namespace {

uint64_t job_need_bytes(const JobShape& shape, const Settings& settings) {
  return shape.held + job_peak_bytes(shape, settings);
}

}  // namespace

namespace {

std::optional<Shortfall> encoder_shortfall(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  if (encoder_of(settings) != Encoder::Avif) return std::nullopt;
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  const uint64_t pixels = uint64_t(width) * height;
  const std::optional<Bound> room = avif_encoder_room(limits, pixels, shape.opaque);
  const uint64_t need = avif_encoder_process_bytes(pixels, shape.opaque);
  if (!room || need <= room->bytes) return std::nullopt;
  return Shortfall{need, {room->bytes / kMiB * kMiB, room->limit}, true};
}

}  // namespace

std::optional<Shortfall> shortfall(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const uint64_t need = job_need_bytes(shape, settings);
  const Bound bound = bound_of(shape, settings, limits);
  std::optional<Shortfall> encoder = encoder_shortfall(shape, settings, limits);
  if (need <= bound.bytes) return encoder;
  // The bound of a limit that counts this process alone holds what the encoder's
  // process holds beside its room; the figures told are this process's alone, which
  // that limit's size bounds, and its encoder's are told apart.
  if (bound.limit && per_process(bound.limit->limit)) {
    const uint64_t elsewhere = job_elsewhere_bytes(shape, settings);
    const uint64_t room = bound.bytes > elsewhere ? bound.bytes - elsewhere : 0;
    return Shortfall{need - std::min(need, elsewhere), {room, bound.limit}};
  }
  if (bound.limit || !encoder) return Shortfall{need, bound};
  return encoder;
}

namespace {

uint64_t pool_workers_that_fit(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  if (!uses_pool(settings)) return 0;
  // The workers a job starts stay, with what they map: they may take at most half of
  // what a limit leaves, so that the jobs after it still have room.
  auto workers_take = [&](const JobShape& fitted) {
    JobThreads pool = job_threads(fitted, settings, limits.threads);
    pool.webp = pool.aom = 0;
    const LimitTakes takes = takes_of(pool, limits.threads);
    return *std::max_element(takes.begin(), takes.end());
  };
  auto fits = [&](const JobShape& fitted) {
    return !shortfall(fitted, settings, limits) && workers_take(fitted) <= limits.render_bytes / 2;
  };
  if (fits(shape)) return shape.pool_workers;
  JobShape fewer = shape;
  for (uint64_t workers = std::min(shape.pool_workers, limits.threads.pool_most); workers-- > 0;) {
    fewer.pool_workers = workers;
    if (fits(fewer)) return workers;
  }
  return 0;  // the fewest: what the refusal tells
}

}  // namespace

JobShape with_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  JobShape fitted = shape;
  fitted.pool_workers = pool_workers_that_fit(shape, settings, limits);
  return fitted;
}

bool job_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  if (too_wide_for_webp(settings, width, height)) return false;
  if (past_pixel_limit(uint64_t(width) * height, pixel_limit(encoder_of(settings), pixel_limits(shape, limits))))
    return false;
  return !shortfall(with_pool_workers(shape, settings, limits), settings, limits);
}

}  // namespace job_model

using namespace job_model;

uint64_t job_bound(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  return bound_of(shape, settings, limits).bytes;
}

uint64_t job_pool_workers(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  return pool_workers_that_fit(shape, settings, limits);
}

JobCharge job_charge(const JobShape& asked, const Settings& settings, const JobLimits& limits) {
  const JobShape shape = with_pool_workers(asked, settings, limits);
  JobCharge charge;
  charge.bytes = job_peak_bytes(shape, settings);
  charge.threads = takes_of(job_threads(shape, settings, limits.threads), limits.threads);
  charge.elsewhere = job_elsewhere_bytes(shape, settings);
  return charge;
}

bool charge_fits(const JobCharge& charge, const JobLimits& limits) {
  // The render bound is of a job wholly in this process; what an encoder's process
  // holds passes only the limits that count this process alone.
  const bool per_process_room = std::any_of(limits.rooms.begin(), limits.rooms.end(),
                                            [](const LimitRoom& room) { return per_process(room.limit); });
  const uint64_t most = limits.render_bytes + (per_process_room ? charge.elsewhere : 0);
  return charge.bytes <= std::min(most, bound_of(limits, charge.threads, charge.elsewhere).bytes);
}

}  // namespace lumenfold
