// Distinct colours of RGBA8 pixels, every fully transparent pixel counted as one.
#include "pipeline/colors.h"

#include <algorithm>

namespace lumenfold {

uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count) {
  if (pixel_count == 0) return 0;
  std::vector<uint32_t> keys(pixel_count);
  for (size_t i = 0; i < pixel_count; ++i) {
    const uint8_t* p = rgba + i * 4;
    keys[i] = p[3] == 0 ? 0 : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  std::sort(keys.begin(), keys.end());
  return uint64_t(std::unique(keys.begin(), keys.end()) - keys.begin());
}

uint64_t count_distinct_colors(const std::vector<uint8_t>& rgba) {
  return count_distinct_colors(rgba.data(), rgba.size() / 4);
}

}  // namespace lumenfold
