// Time stamps along the road of a command (received, worked on, answered, handed to
// the page), kept only while tracing is on: runs started for tests and benchmarks
// read them through a test command and line them up with the page's own clock.
#pragma once

#include <string>
#include <vector>

namespace lumenfold::framework {

struct TraceEvent {
  double ms = 0;  // the monotonic clock, milliseconds
  std::string what;
};

// Milliseconds of the monotonic clock (the one the trace's events use).
double monotonic_ms();

void set_tracing(bool on);
bool tracing();

// Records `what` at the current time when tracing is on; cheap when it is off.
// Thread-safe.
void trace(std::string what);

// The events recorded since the last call, oldest first.
std::vector<TraceEvent> take_trace();

}  // namespace lumenfold::framework
