// An allocator for the engine's large arrays.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace mosslight {

// Allocates arrays of 2 MiB or more on 2 MiB boundaries and asks the kernel for huge
// pages: the histogram's table is probed at random and the item array is reordered
// in place, and with 4 KiB pages most of those accesses would also miss the address
// translation cache; fresh image-sized buffers also fault in 512 times less often.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t(2) << 20;
  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  static size_t mapped_size(size_t count) { return (count * sizeof(T) + kHuge - 1) / kHuge * kHuge; }
  // Large arrays are mapped directly, so that freeing them returns the memory at once.
  T* allocate(size_t count) {
    if (count * sizeof(T) < kHuge) return std::allocator<T>().allocate(count);
    const size_t size = mapped_size(count);
    void* mapped = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(mapped, aligned - start);
    if (const size_t tail = start + size + kHuge - (aligned + size); tail > 0)
      munmap(reinterpret_cast<void*>(aligned + size), tail);
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint only
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* memory, size_t count) noexcept {
    if (count * sizeof(T) < kHuge)
      std::allocator<T>().deallocate(memory, count);
    else
      munmap(memory, mapped_size(count));
  }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }
};

// The image-sized buffers: a photograph's float pixels alone take tens of MiB, and
// touching them one 4 KiB page at a time costs thousands of page faults.
template <typename T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace mosslight
