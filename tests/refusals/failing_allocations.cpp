/*
 * Puts one shared counter in front of the process's allocation functions; it decides whether each
 * request is refused or goes on to the real allocator. A caller arms a target, runs its work, then
 * disarms to learn whether the target was met, and the count stays readable afterwards. Under
 * AddressSanitizer a refusal is a std::bad_alloc, or null from the nothrow forms; otherwise it is
 * ENOMEM from the malloc family.
 */
#include "refusals/failing_allocations.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace lumenfold::failing_allocations {

namespace {

std::atomic<uint64_t> made{0};
std::atomic<uint64_t> failing_at{0};  // 0: none
std::atomic<uint64_t> failing_run{1};
std::atomic<bool> reached{false};

}  // namespace

// Counts one allocation; true when it is one to fail.
bool refuse_this_one() {
  const uint64_t number = made.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t target = failing_at.load(std::memory_order_relaxed);
  // Testing number < target first keeps the unsigned subtraction from wrapping, and subtracting
  // avoids a target + run sum that could overflow. With target 3 and run 2, allocations 3 and 4
  // fail and 5 passes.
  if (target == 0 || number < target || number - target >= failing_run.load(std::memory_order_relaxed)) return false;
  if (number == target) reached.store(true);
  return true;
}

void arm(uint64_t nth, uint64_t run) {
  reached.store(false);
  made.store(0);
  failing_run.store(run < 1 ? 1 : run);
  // Stored last: from a disarmed state, nothing is refused while the count and run length are
  // being set.
  failing_at.store(nth);
}

bool disarm() {
  failing_at.store(0);
  // Reading also clears the flag, so a second disarm answers false.
  return reached.exchange(false);
}

// Refused requests are included, and counting goes on while disarmed.
uint64_t counted() { return made.load(); }
void count_from_now() { made.store(0); }

}  // namespace lumenfold::failing_allocations

using lumenfold::failing_allocations::refuse_this_one;

#if defined(__SANITIZE_ADDRESS__)

// operator new in every form, on the sanitizer's malloc.
namespace {

void* allocate(std::size_t size) {
  if (refuse_this_one()) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken below for exhausted memory.
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (refuse_this_one()) throw std::bad_alloc();
  const auto align = std::size_t(alignment);
  // Rounds the size up to a multiple of the alignment: 20 bytes at 16 become 32.
  void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (!memory) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // A bad_alloc escaping this noexcept function would terminate the process.
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

#else

// malloc and its kin, on the C library's own allocator.
extern "C" {
// These names bypass the replacements below, which would otherwise call themselves without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  // Refused before the block is touched, so the caller's old memory stays valid.
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* memory = memalign(alignment, size);
  // memalign has already counted the request; on failure *out is left unwritten.
  if (!memory) return ENOMEM;
  *out = memory;
  return 0;
}
void free(void* memory) { __libc_free(memory); }
}

#endif
