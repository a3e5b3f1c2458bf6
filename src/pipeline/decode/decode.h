// The decoders behind image loading: each turns a whole file of its format into
// packed 8-bit RGBA or a detail for "Couldn't decode image: {}".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "pipeline/formats.h"

namespace lumenfold::decode {

struct Pixels {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
};

using Decoded = Result<Pixels>;

// The decode limit's text without its "Couldn't decode image: " lead.
inline const std::string kLimitDetail = std::string(kDecodeLimitText).substr(std::string_view("Couldn't decode image: ").size());

// Whether width x height pixels fail the decode limit, either in the decoder's own
// layout of `bytes_per_pixel` or as the 4-byte RGBA that is actually allocated
// (a one-bit grey image is small as stored and 32 times larger as RGBA).
inline bool exceeds_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  const uint64_t widest = bytes_per_pixel > 4 ? bytes_per_pixel : 4;
  return static_cast<unsigned __int128>(width) * height * widest > kDecodeLimitBytes;
}

// What one decode may allocate from the sizes its file declares: the RGBA pixels
// it hands back and the decoder's own buffers (rows, strips, tiles, coefficients,
// canvases), together at most kDecodeLimitBytes, and at most the job's room. A
// decoder asks right after the header, before any buffer of those sizes exists; a
// refusal reads kLimitDetail, or the room's detail when only the room is passed.
class DecodeBudget {
 public:
  DecodeBudget() = default;
  explicit DecodeBudget(DecodeRoom room) : room_(std::move(room)) {}
  // Admits a width x height image (see exceeds_limit) and takes its RGBA's bytes.
  Result<void> take_image(uint64_t width, uint64_t height, uint64_t bytes_per_pixel);
  // Takes count x size bytes more for a buffer of the decoder's own.
  Result<void> take(uint64_t count, uint64_t size = 1);
  // Takes `bytes` when they fit and says whether they did (for allocators).
  bool try_take(uint64_t bytes);
  void give_back(uint64_t bytes);
  uint64_t left() const { return limit() - taken_; }
  // Whether a request was turned down: a library that reports the failed
  // allocation in its own words failed because of the limit.
  bool refused() const { return refused_; }
  // The detail of the limit that binds: what a refusal read, or what one would
  // read (for a library that reports running out of its allowance in its own words).
  const std::string& limit_detail() const;

 private:
  uint64_t limit() const { return room_.bytes < kDecodeLimitBytes ? room_.bytes : kDecodeLimitBytes; }

  DecodeRoom room_;
  uint64_t taken_ = 0;
  bool refused_ = false;
  bool refused_by_room_ = false;
};

// A 16-bit sample to 8 bits, rounded: (v * 255 + 32895) >> 16.
inline uint8_t scale_16_to_8(uint32_t v) { return uint8_t((v * 255 + 32895) >> 16); }

Decoded decode_png(std::span<const uint8_t> file, DecodeBudget& budget);
Decoded decode_jpeg(std::span<const uint8_t> file, DecodeBudget& budget);
Decoded decode_gif(std::span<const uint8_t> file, DecodeBudget& budget);
Decoded decode_webp(std::span<const uint8_t> file, DecodeBudget& budget);
Decoded decode_tiff(std::span<const uint8_t> file, DecodeBudget& budget);
Decoded decode_bmp(std::span<const uint8_t> file, DecodeBudget& budget);

}  // namespace lumenfold::decode
