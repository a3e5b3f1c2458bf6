// Filtering one row with one of the five filters, after giving fully transparent
// pixels the colour the filter predicts for them.
#include <cstdlib>
#include <cstring>

#include "filters/filters.h"

namespace brimvale {
namespace {

// Picks whichever neighbour is closest to a + b - c, with ties going to a, then b. For a = 50, b =
// 60, c = 40 the estimate is 70, the distances are 20, 10 and 30, and b wins.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int(a) + int(b) - int(c);
  int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// With 16-bit samples the alpha is two bytes, and both must be zero for a pixel to count as
// transparent.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Gives fully transparent pixels the colour the filter predicts for them.
void clean_transparent(PngFilterType type, size_t bpp, uint8_t* row, const uint8_t* prev, size_t length,
                       size_t alpha_bytes) {
  // Colour bytes come first in a pixel and alpha last: 4 bytes with 1 of alpha leave 3 of colour.
  const size_t colour = bpp - alpha_bytes;
  const size_t pixels = length / bpp;
  // The first pixel with some alpha, used by Sub and Paeth at pixel 0.
  size_t first_visible = pixels;
  for (size_t i = 0; i < pixels; ++i) {
    if (!all_zero(row + i * bpp + colour, alpha_bytes)) {
      first_visible = i;
      break;
    }
  }
  // Left to right matters: left[k] may itself have just been rewritten, so one colour runs through
  // a stretch of transparent pixels.
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* px = row + i * bpp;
    if (!all_zero(px + colour, alpha_bytes)) continue;
    const uint8_t* above = prev + i * bpp;
    const uint8_t* left = i > 0 ? px - bpp : nullptr;
    const uint8_t* upper_left = i > 0 ? above - bpp : nullptr;
    for (size_t k = 0; k < colour; ++k) {
      switch (type) {
        case PngFilterType::Sub:
          // Pixel 0 has no left neighbour, so it borrows the first visible colour, which the
          // pixels up to that one then repeat. A wholly transparent row keeps pixel 0's own
          // colour.
          if (left) px[k] = left[k];
          else if (first_visible < pixels) px[k] = row[first_visible * bpp + k];
          break;
        case PngFilterType::Up:
          px[k] = above[k];
          break;
        case PngFilterType::Average:
          px[k] = left ? static_cast<uint8_t>((left[k] + above[k]) / 2) : static_cast<uint8_t>(above[k] / 2);
          break;
        case PngFilterType::Paeth:
          if (left) {
            px[k] = paeth(left[k], above[k], upper_left[k]);
          } else {
            // At pixel 0 the predictor is the byte above. It is taken unless the visible colour is
            // smaller: 10 under 30 stays 10.
            uint8_t own = first_visible < pixels ? row[first_visible * bpp + k] : px[k];
            px[k] = own < above[k] ? own : above[k];
          }
          break;
        case PngFilterType::None:
          break;
      }
    }
  }
}

}  // namespace

uint8_t paeth_predictor(uint8_t a, uint8_t b, uint8_t c) { return paeth(a, b, c); }

void apply_row_filter(PngFilterType type, size_t bpp, uint8_t* row, const uint8_t* prev, size_t length,
                      std::vector<uint8_t>& out, size_t alpha_bytes) {
  if (length < bpp) std::abort();  // callers always pass whole pixels
  if (alpha_bytes > 0 && type != PngFilterType::None) clean_transparent(type, bpp, row, prev, length, alpha_bytes);

  const size_t start = out.size();
  out.resize(start + 1 + length);
  // Taken after the resize, which may move the buffer.
  uint8_t* o = out.data() + start;
  *o++ = static_cast<uint8_t>(type);
  switch (type) {
    case PngFilterType::None:
      std::memcpy(o, row, length);
      break;
    case PngFilterType::Sub:
      std::memcpy(o, row, bpp);
      // Differences wrap modulo 256, as PNG expects: 5 - 250 is stored as 11.
      for (size_t i = bpp; i < length; ++i) o[i] = uint8_t(row[i] - row[i - bpp]);
      break;
    case PngFilterType::Up:
      for (size_t i = 0; i < length; ++i) o[i] = uint8_t(row[i] - prev[i]);
      break;
    case PngFilterType::Average:
      for (size_t i = 0; i < bpp; ++i) o[i] = uint8_t(row[i] - prev[i] / 2);
      // The sum is formed wider than a byte before halving: 200 and 100 give 150.
      for (size_t i = bpp; i < length; ++i) o[i] = uint8_t(row[i] - (unsigned(row[i - bpp]) + prev[i]) / 2);
      break;
    case PngFilterType::Paeth:
      for (size_t i = 0; i < bpp; ++i) o[i] = uint8_t(row[i] - prev[i]);  // a = c = 0: predictor is b
      for (size_t i = bpp; i < length; ++i)
        o[i] = uint8_t(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
      break;
  }
}

}  // namespace brimvale
