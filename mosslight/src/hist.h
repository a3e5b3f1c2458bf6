// The histogram's table: open addressing keyed by the 32-bit posterized colour.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mosslight/large_pages.h"
#include "mosslight/mosslight.h"

namespace mosslight {

// One entry: the exact colour of the first pixel counted under its key (R in the low
// byte) and the summed weight. The key is not stored: it follows from the colour.
struct HistogramSlot {
  uint32_t rgba;
  uint32_t weight;  // 0 marks an empty slot: counted pixels always weigh 1 or more
};

class HistogramTable {
 public:
  explicit HistogramTable(uint8_t posterize_bits = 0)
      : mask_(((255u << posterize_bits) & 255u) * 0x01010101u) {}

  // The posterized key of a colour: 0 for every fully transparent one.
  uint32_t key_of(uint32_t rgba) const { return (rgba >> 24) == 0 ? 0 : rgba & mask_; }
  size_t size() const { return size_; }
  // Makes room for `extra` more entries without growing.
  void reserve(size_t extra);
  // The entry of the colour's key, inserted with weight 0 and this colour when new.
  // The pointer stays valid until the next insertion.
  HistogramSlot* slot_for(uint32_t rgba);
  // Hints the processor to load the slot where the colour's probe starts.
  void prefetch(uint32_t rgba) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key_of(rgba))]);
  }
  // Stores (rgba, weight) under the colour's key, replacing what was there.
  void put(uint32_t rgba, uint32_t weight);
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const HistogramSlot& slot : slots_)
      if (slot.weight != 0) visit(slot);
  }

 private:
  void rehash(size_t capacity);
  size_t slot_of(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }

  std::vector<HistogramSlot, LargePageAllocator<HistogramSlot>> slots_;
  size_t size_ = 0;
  uint32_t shift_ = 32;
  uint32_t mask_;
};

struct ColorHistogram {
  std::optional<double> gamma;
  HistogramTable entries;
  uint32_t max_histogram_entries = 0;
  uint8_t posterize_bits = 0;
};

}  // namespace mosslight
