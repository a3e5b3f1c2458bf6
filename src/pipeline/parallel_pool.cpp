#include "pipeline/parallel_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/spare_threads.h"

namespace lumenfold {

namespace {

// What a worker holds beside its stack: the pool's allocator maps about a MiB for
// each thread that uses it. Each counted thread maps this much more, so that the
// workers started after the count still fit under a memory limit.
constexpr size_t kWorkerBesideStack = size_t(2) << 20;
// What the workers leave the rest of the program under a memory limit, so that it can
// still answer, if only to refuse its jobs in words.
constexpr size_t kLeftBesideWorkers = size_t(16) << 20;
// The threads the pool leaves where the system would start too few for all its
// workers: an AVIF encoder's process and a thread of aom's, or Zopfli's compressors
// one after another.
constexpr uint32_t kLeftForHelpers = 2;

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<uint32_t> fitted{0};
  std::atomic<bool> refused{false};
};

// A counted thread takes what a worker will: its stack, its share beside it, and a
// malloc arena, which glibc makes at a thread's first allocation and hands to the
// next thread once this one ends, so the workers find theirs already made.
void* wait_at_gate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  void* beside = ::mmap(nullptr, kWorkerBesideStack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* first_allocation = std::malloc(64);
  if (beside == MAP_FAILED || !first_allocation)
    gate->refused = true;
  else
    gate->fitted.fetch_add(1);
  {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
  }
  std::free(first_allocation);
  if (beside != MAP_FAILED) ::munmap(beside, kWorkerBesideStack);
  return nullptr;
}

// The pool's workers arrive at a count, each holding its part until all have come or
// the time is up, so that no worker takes two and every one is started.
void meet_workers(uint32_t workers) {
  std::atomic<uint32_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  tbb::parallel_for(
      tbb::blocked_range<uint32_t>(0, workers + 1, 1),
      [&](const tbb::blocked_range<uint32_t>&) {
        arrived.fetch_add(1);
        while (arrived.load() <= workers && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      tbb::simple_partitioner());
}

}  // namespace

uint32_t startable_threads(uint32_t wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  const size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  if (stack > 0) (void)pthread_attr_setstacksize(&attributes, stack);
  void* left = ::mmap(nullptr, kLeftBesideWorkers, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (left == MAP_FAILED) {
    pthread_attr_destroy(&attributes);
    return 0;
  }
  Gate gate;
  std::vector<pthread_t> started;
  started.reserve(wanted);
  for (uint32_t i = 0; i < wanted && !gate.refused; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, wait_at_gate, &gate) != 0) break;
    started.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  ::munmap(left, kLeftBesideWorkers);
  return gate.fitted.load();
}

namespace {
std::atomic<uint32_t> started_workers{0};
}  // namespace

uint32_t parallel_pool_started() { return started_workers.load(); }

uint32_t start_parallel_pool() {
  const uint32_t wanted = uint32_t(std::max(1, tbb::info::default_concurrency())) - 1;
  // Without memory for the pool now, the first job that uses it tries again, and
  // fails in words if it finds none either.
  try {
    // Where the system would start fewer (a limit on the user's processes counts
    // threads), the pool leaves some for the helper processes its jobs start.
    const auto spare = uint32_t(spare_threads(int(wanted + kLeftForHelpers)));
    const uint32_t workers = startable_threads(std::min(wanted, spare - std::min(spare, kLeftForHelpers)));
    // Never destroyed: the bound holds for the program's life.
    static tbb::global_control* bound =
        workers < wanted ? new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1) : nullptr;
    (void)bound;
    if (workers > 0) meet_workers(workers);
    started_workers = workers;
    return workers;
  } catch (...) {
    return 0;
  }
}

void run_in_pool(uint64_t workers, const std::function<void()>& job) {
  const int most = std::max(1, tbb::this_task_arena::max_concurrency());
  tbb::task_arena arena(int(std::min<uint64_t>(workers, uint64_t(most - 1)) + 1));
  arena.execute(job);
}

}  // namespace lumenfold
