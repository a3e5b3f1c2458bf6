// What every encoder does to the pixels it is handed: fully transparent pixels
// zeroed, a span copied, a copy freed as soon as the encoder has its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace lumenfold {

// Makes every fully transparent pixel 0, 0, 0, 0.
inline void zero_transparent(std::vector<uint8_t>& rgba) {
  for (size_t at = 0; at + 4 <= rgba.size(); at += 4)
    if (rgba[at + 3] == 0) std::memset(&rgba[at], 0, 4);
}

inline std::vector<uint8_t> copy_of(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  return std::vector<uint8_t>(rgba.begin(), rgba.begin() + size_t(width) * height * 4);
}

inline void free_bytes(std::vector<uint8_t>& bytes) { std::vector<uint8_t>().swap(bytes); }

}  // namespace lumenfold
