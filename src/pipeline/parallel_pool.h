// The data-parallel pool both engines share, started with the program.
#pragma once

#include <cstdint>
#include <functional>

namespace lumenfold {

// Starts the pool's workers now, as many as the system lets this process start, at
// most one fewer than the processors; none at all runs every loop on its caller.
// The pool keeps its workers for the program's life and never starts another, so a
// thread limit reached later costs no job its loops: the pool starting a worker
// that the system refuses would end the program. Call once, first thing, from the
// thread that lives longest. Answers the workers started.
uint32_t start_parallel_pool();
// The workers start_parallel_pool started (0 before it, or when it found no memory).
uint32_t parallel_pool_started();

// The workers the system lets this process start now, up to `wanted`, found by
// starting that many waiting threads that each take what a worker will (its stack,
// the allocator's share and a malloc arena) and ending them. The count leaves some
// memory beside the workers for the rest of the program.
uint32_t startable_threads(uint32_t wanted);

// Runs `job` on the pool with at most `workers` of its workers beside the calling
// thread.
void run_in_pool(uint64_t workers, const std::function<void()>& job);

}  // namespace lumenfold
