// Counting the distinct colours of an image, for image_info and count_colors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumenfold {

// The most the count holds beside the pixels: a key buffer of at most this many
// bytes (larger images are counted a range of colours at a time) and small tables.
inline constexpr uint64_t kColorCountBytes = uint64_t(64) << 20;

// Distinct RGBA8 colours; every fully transparent pixel counts as one colour.
uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count);
// The same with a key buffer of at most `max_keys` keys (the count above uses
// kColorCountBytes of them; tests take a few to count in many runs).
uint64_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count, size_t max_keys);
// The same for whole pixels of a packed RGBA buffer.
uint64_t count_distinct_colors(const std::vector<uint8_t>& rgba);

}  // namespace lumenfold
