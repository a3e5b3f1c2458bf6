// A fixed-size array of trivial values for large scratch buffers.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace lumenfold {

// Arrays of 2 MiB or more are mapped on 2 MiB boundaries with a huge-page hint.
// Touching fresh memory one 4 KiB page at a time faults thousands of times for an
// image-sized array, and those faults can cost more than the work done in it;
// huge pages take one fault per 2 MiB. The values start uninitialised.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit LargeArray(size_t count) : count_(count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kHuge) {
      data_ = static_cast<T*>(::operator new(bytes == 0 ? 1 : bytes));
      return;
    }
    // Over-map by one huge page, then trim so that the array starts on a boundary.
    mapped_ = (bytes + kHuge - 1) / kHuge * kHuge;
    void* mapped = mmap(nullptr, mapped_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(mapped, aligned - start);
    if (const size_t tail = start + kHuge - aligned; tail > 0) munmap(reinterpret_cast<void*>(aligned + mapped_), tail);
    madvise(reinterpret_cast<void*>(aligned), mapped_, MADV_HUGEPAGE);  // a hint only
    data_ = reinterpret_cast<T*>(aligned);
  }
  ~LargeArray() {
    if (mapped_) munmap(data_, mapped_);
    else ::operator delete(data_);
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return count_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  T* data_ = nullptr;
  size_t count_ = 0;
  size_t mapped_ = 0;  // bytes mapped at data_, 0 when from the heap
};

}  // namespace lumenfold
