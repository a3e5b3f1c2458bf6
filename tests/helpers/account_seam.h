// The tests' way into the memory account: a take that never waits, and an account of
// a plain bound, for setting up the room other jobs hold.
#pragma once

#include <mutex>

#include "pipeline/memory_account.h"

namespace lumenfold {

struct MemoryAccountSeam {
  // Takes the charge when it fits now (or the job would go ahead alone), as the next
  // in line; never waits.
  static bool try_reserve(MemoryAccount& account, const JobCharge& charge,
                          const MemoryAccount::ShrinkCache& shrink_cache = {}) {
    std::unique_lock lock(account.mutex_);
    if (!account.next_in_line(account.next_ticket_)) return false;
    const auto taken = account.take(lock, MemoryAccount::Ask{charge}, shrink_cache);
    return taken && taken->outcome == MemoryAccount::Outcome::Taken;
  }
  static bool try_reserve(MemoryAccount& account, uint64_t bytes, const MemoryAccount::ShrinkCache& shrink_cache = {}) {
    return try_reserve(account, JobCharge{bytes}, shrink_cache);
  }
};

// Limits whose document and jobs together keep within `bound` bytes.
inline JobLimits bounded_limits(uint64_t bound) {
  JobLimits limits;
  limits.render_bytes = limits.info_bytes = bound;
  return limits;
}

}  // namespace lumenfold
