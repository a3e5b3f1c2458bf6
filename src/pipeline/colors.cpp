// Distinct colours of RGBA8 pixels, every fully transparent pixel counted as one.
//
// Each pixel becomes a 32-bit key (0 for a fully transparent pixel, else its four
// bytes with alpha on top). The keys are sorted into 4096 buckets by their top
// 12 bits with one counting pass and one scattering pass, and each bucket's keys
// are then told apart by their low 20 bits in a bitmap of 128 KiB that stays in
// the cache. This is linear in the pixels whatever the colours are, where a
// comparison sort of millions of keys takes many times longer.
#include "pipeline/colors.h"

#include "common/large_array.h"

namespace lumenfold {

namespace {

constexpr unsigned kLowBits = 20;
constexpr size_t kBuckets = size_t{1} << (32 - kLowBits);
constexpr uint32_t kLowMask = (uint32_t{1} << kLowBits) - 1;

uint32_t color_key(const uint8_t* p) {
  if (p[3] == 0) return 0;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count) {
  if (pixel_count == 0) return 0;

  // Bucket starts: counted first, then turned into running offsets.
  std::vector<size_t> start(kBuckets + 1, 0);
  for (size_t i = 0; i < pixel_count; ++i) ++start[(color_key(rgba + i * 4) >> kLowBits) + 1];
  for (size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];

  // Every slot is written by the scatter below.
  LargeArray<uint32_t> keys(pixel_count);
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < pixel_count; ++i) {
      const uint32_t key = color_key(rgba + i * 4);
      keys[next[key >> kLowBits]++] = key;
    }
  }

  // One bitmap serves every bucket: the bits a bucket set are cleared again by
  // walking its keys once more, which costs less than clearing the whole map.
  std::vector<uint64_t> seen((size_t{1} << kLowBits) / 64, 0);
  uint64_t distinct = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    const uint32_t* first = keys.data() + start[b];
    const uint32_t* last = keys.data() + start[b + 1];
    if (first == last) continue;
    for (const uint32_t* k = first; k != last; ++k) {
      const uint32_t low = *k & kLowMask;
      uint64_t& word = seen[low >> 6];
      const uint64_t bit = uint64_t{1} << (low & 63);
      distinct += (word & bit) == 0;
      word |= bit;
    }
    for (const uint32_t* k = first; k != last; ++k) seen[(*k & kLowMask) >> 6] = 0;
  }
  return distinct;
}

uint64_t count_distinct_colors(const std::vector<uint8_t>& rgba) {
  return count_distinct_colors(rgba.data(), rgba.size() / 4);
}

}  // namespace lumenfold
