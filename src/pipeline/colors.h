// Counting the distinct colours of an image, for image_info and count_colors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumenfold {

// Distinct RGBA8 colours; every fully transparent pixel counts as one colour.
uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count);
// The same for whole pixels of a packed RGBA buffer.
uint64_t count_distinct_colors(const std::vector<uint8_t>& rgba);

}  // namespace lumenfold
