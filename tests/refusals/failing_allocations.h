// A test-only hook that makes one allocation of this process fail: the Nth from the
// moment it is armed, on any thread. With AddressSanitizer it counts operator new
// (the sanitizer owns malloc); without, it counts malloc and its kin, which the C
// libraries (libpng, libwebp, the pool) allocate with too.
#pragma once

#include <cstdint>

namespace lumenfold::failing_allocations {

// The `nth` allocation from now fails (1 = the next one), and the `run` - 1 after
// it too, as memory that has run out refuses them in a row.
void arm(uint64_t nth, uint64_t run = 1);
// Stops failing; answers whether the first armed allocation was reached and failed.
bool disarm();
// The allocations made since the last arm or count_from_now.
uint64_t counted();
void count_from_now();

}  // namespace lumenfold::failing_allocations
