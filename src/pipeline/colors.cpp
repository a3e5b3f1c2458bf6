// Distinct colours of RGBA8 pixels, every fully transparent pixel counted as one.
//
// Each pixel becomes a 32-bit key (0 for a fully transparent pixel, else its four
// bytes with alpha on top). The keys are sorted into 4096 buckets by their top
// 12 bits with one counting pass and one scattering pass, and each bucket's keys
// are then told apart by their low 20 bits in a bitmap of 128 KiB that stays in
// the cache. This is linear in the pixels whatever the colours are, where a
// comparison sort of millions of keys takes many times longer.
//
// The keys of a large image would take as much memory as its pixels: beyond
// kColorCountBytes of keys the buckets are taken a run at a time, each run as many
// consecutive buckets as the key buffer holds, with one more look at the pixels per
// run. A bucket with more keys than the buffer holds is counted straight into the
// bitmap from the pixels, its keys never stored.
#include "pipeline/colors.h"

#include <algorithm>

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

constexpr size_t kMaxKeys = kColorCountBytes / sizeof(uint32_t);

// Marks a key of the bucket being counted in the bitmap; 1 when it is new there.
uint64_t mark_seen(uint32_t key, std::vector<uint64_t>& seen) {
  const uint32_t low = key & kLowMask;
  uint64_t& word = seen[low >> 6];
  const uint64_t bit = uint64_t{1} << (low & 63);
  const uint64_t fresh = (word & bit) == 0;
  word |= bit;
  return fresh;
}

// One bitmap serves every bucket: the bits a bucket set are cleared again by
// walking its keys once more, which costs less than clearing the whole map.
uint64_t count_bucket(const uint32_t* first, const uint32_t* last, std::vector<uint64_t>& seen) {
  uint64_t distinct = 0;
  for (const uint32_t* k = first; k != last; ++k) distinct += mark_seen(*k, seen);
  for (const uint32_t* k = first; k != last; ++k) seen[(*k & kLowMask) >> 6] = 0;
  return distinct;
}

// The colours of buckets [first, last), whose keys are scattered into `keys` from
// the pixels (start[first] is the run's first slot).
uint64_t count_run(const uint8_t* rgba, size_t pixel_count, const std::vector<size_t>& start, size_t first,
                   size_t last, uint32_t* keys, std::vector<uint64_t>& seen) {
  const size_t base = start[first];
  std::vector<size_t> next(start.begin() + first, start.begin() + last);
  for (size_t i = 0; i < pixel_count; ++i) {
    const uint32_t key = color_key(rgba + i * 4);
    const size_t bucket = key >> kLowBits;
    if (bucket >= first && bucket < last) keys[next[bucket - first]++ - base] = key;
  }
  uint64_t distinct = 0;
  for (size_t b = first; b < last; ++b)
    if (start[b] != start[b + 1]) distinct += count_bucket(keys + (start[b] - base), keys + (start[b + 1] - base), seen);
  return distinct;
}

// The colours of one bucket too large for the key buffer, read from the pixels.
uint64_t count_large_bucket(const uint8_t* rgba, size_t pixel_count, size_t bucket, std::vector<uint64_t>& seen) {
  uint64_t distinct = 0;
  for (size_t i = 0; i < pixel_count; ++i) {
    const uint32_t key = color_key(rgba + i * 4);
    if ((key >> kLowBits) == bucket) distinct += mark_seen(key, seen);
  }
  std::fill(seen.begin(), seen.end(), 0);
  return distinct;
}

}  // namespace

uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count) {
  return count_distinct_colors(rgba, pixel_count, kMaxKeys);
}

uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count, size_t max_keys) {
  if (pixel_count == 0) return 0;
  max_keys = std::max<size_t>(max_keys, 1);

  // Bucket starts: counted first, then turned into running offsets.
  std::vector<size_t> start(kBuckets + 1, 0);
  for (size_t i = 0; i < pixel_count; ++i) ++start[(color_key(rgba + i * 4) >> kLowBits) + 1];
  for (size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];

  // Every slot of a run is written by its scatter.
  LargeArray<uint32_t> keys(std::min(pixel_count, max_keys));
  std::vector<uint64_t> seen((size_t{1} << kLowBits) / 64, 0);
  uint64_t distinct = 0;
  size_t first = 0;
  while (first < kBuckets) {
    if (start[first + 1] - start[first] > max_keys) {
      distinct += count_large_bucket(rgba, pixel_count, first, seen);
      ++first;
      continue;
    }
    size_t last = first + 1;
    while (last < kBuckets && start[last + 1] - start[first] <= max_keys) ++last;
    if (start[last] != start[first]) distinct += count_run(rgba, pixel_count, start, first, last, keys.data(), seen);
    first = last;
  }
  return distinct;
}

uint64_t count_distinct_colors(const std::vector<uint8_t>& rgba) {
  return count_distinct_colors(rgba.data(), rgba.size() / 4);
}

}  // namespace lumenfold
