// The command trace: a list of time-stamped events behind one mutex, filled only
// while tracing is on.
#include "framework/trace.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

namespace lumenfold::framework {

namespace {

std::atomic<bool> enabled{false};
std::mutex events_mutex;
std::vector<TraceEvent> events;
// A run that nobody reads keeps no more than this many events.
constexpr std::size_t kMaxEvents = 100000;

}  // namespace

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void set_tracing(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool tracing() { return enabled.load(std::memory_order_relaxed); }

void trace(std::string what) {
  if (!tracing()) return;
  const double ms = monotonic_ms();
  std::lock_guard lock(events_mutex);
  if (events.size() < kMaxEvents) events.push_back({ms, std::move(what)});
}

std::vector<TraceEvent> take_trace() {
  std::lock_guard lock(events_mutex);
  return std::exchange(events, {});
}

}  // namespace lumenfold::framework
