// A test-only hook that makes one allocation of this process fail: the Nth from the
// moment it is armed, on any thread. With AddressSanitizer it counts operator new
// (the sanitizer owns malloc); without, it counts malloc and its kin, which the C
// libraries (libpng, libwebp, the pool) allocate with too.
#pragma once

#include <cstdint>

namespace lumenfold::failing_allocations {

// The `nth` allocation from now fails (1 = the next one).
void arm(uint64_t nth);
// Stops failing; answers whether the armed allocation was reached and failed.
bool disarm();
// The allocations made since the last arm or count_from_now.
uint64_t counted();
void count_from_now();

}  // namespace lumenfold::failing_allocations
