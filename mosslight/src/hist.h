// The histogram's table: open addressing keyed by the 32-bit posterized colour.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mosslight/mosslight.h"

namespace mosslight {

struct HistogramSlot {
  uint32_t key;
  uint32_t weight;  // 0 marks an empty slot: counted pixels always weigh 1 or more
  uint32_t rgba;    // exact colour of the first pixel counted under the key (R in the low byte)
};

class HistogramTable {
 public:
  size_t size() const { return size_; }
  // Makes room for `extra` more entries without growing.
  void reserve(size_t extra);
  // Adds `weight` (saturating) under `key`, inserting the entry with `rgba` when new.
  void add(uint32_t key, uint32_t weight, uint32_t rgba);
  // The entry of `key`, inserted with weight 0 and `rgba` when new. The pointer stays
  // valid until the next insertion.
  HistogramSlot* slot_for(uint32_t key, uint32_t rgba) {
    bool inserted = false;
    return find_or_insert(key, rgba, inserted);
  }
  // Hints the processor to load the slot where `key` would start its probe.
  void prefetch(uint32_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key)]);
  }
  // Stores (weight, rgba) under `key`, replacing what was there.
  void put(uint32_t key, uint32_t weight, uint32_t rgba);
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const HistogramSlot& slot : slots_)
      if (slot.weight != 0) visit(slot);
  }

 private:
  HistogramSlot* find_or_insert(uint32_t key, uint32_t rgba, bool& inserted);
  void rehash(size_t capacity) noexcept;
  size_t slot_of(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }

  std::vector<HistogramSlot> slots_;
  size_t size_ = 0;
  uint32_t shift_ = 32;
};

struct ColorHistogram {
  std::optional<double> gamma;
  HistogramTable entries;
  uint32_t max_histogram_entries = 0;
  uint8_t posterize_bits = 0;
};

}  // namespace mosslight
