// Image loading: a file (or its bytes) becomes 8-bit RGBA pixels with the facts
// the pipeline needs (format name, alpha, DPI).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "pipeline/dpi.h"
#include "pipeline/job_memory.h"

namespace lumenfold {

struct HeifRoad;

struct DecodedImage {
  std::optional<Dpi> dpi;               // only when both axes lie in 10..10000
  std::vector<uint8_t> original_bytes;  // the whole file as read
  std::vector<uint8_t> pixels;          // width * height * 4 bytes, R G B A, rows packed
  std::string format;                   // "PNG", "JPEG", "GIF", "WEBP", "BMP", "TIFF", "HEIC", "AVIF"
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;    // the decoded layout has an alpha channel (HEIC/AVIF: some pixel below 255)
  bool displayable = false;  // PNG, JPEG, GIF, WebP or BMP: the file's own bytes can be shown
};

// The decoded size limit: width * height * bytes per decoded pixel, checked from
// the header before the pixels are allocated.
#ifndef LUMENFOLD_DECODE_LIMIT_BYTES  // fuzzing builds lower it to keep every run quick
#define LUMENFOLD_DECODE_LIMIT_BYTES (512ull * 1024 * 1024)
#endif
inline constexpr uint64_t kDecodeLimitBytes = LUMENFOLD_DECODE_LIMIT_BYTES;
inline constexpr const char* kDecodeLimitText =
    "Couldn't decode image: the image would need more than 512 MiB of memory";

// What the job that decodes has left for the decode, when that is less than the
// decode limit (the file it already holds counts against the job's bound), and the
// detail of its refusal (after "Couldn't decode image: ").
struct DecodeRoom {
  uint64_t bytes = kDecodeLimitBytes;
  std::string detail;
};

// The largest image file that is read at all. Every image that passes the decode
// limit stores at most kDecodeLimitBytes of samples: the limit applies to the
// decoder's own layout as well as to the RGBA the pipeline keeps, and no decoder
// takes more than its own layout's bytes per pixel from the file, even uncompressed.
// What a file adds beyond its samples (headers, palettes, row filter bytes, stored
// DEFLATE blocks, metadata such as EXIF or ICC profiles) is a small fraction, so
// twice the decode limit holds every image the pipeline can open, and a larger file
// is refused before its bytes fill the memory.
inline constexpr uint64_t kMaxImageFileBytes = 2 * kDecodeLimitBytes;

// Reads and decodes an image file: only a regular file of at most
// kMaxImageFileBytes is read. Errors are user-facing texts:
// "Couldn't read {path}: {os error}", "Not a supported image format.",
// "Couldn't decode image: {detail}", the HEIC/AVIF install hints or libheif's texts.
// With a bound, the file's bytes and the decode together stay within the job's
// bound less what it sets aside ("Couldn't decode image: " and job_decode_detail);
// a file too large for that is refused from its size and first bytes, unread.
Result<DecodedImage> load_image_file(const std::filesystem::path& path, std::optional<LoadBound> bound = std::nullopt);

// load_image_file's first half: the file's bytes, or the refusal of a file that
// can't be read or is too large for the bound. load_image_bytes with the same bound
// is the second half, the decode. A file is read no further than the size it states.
Result<std::vector<uint8_t>> read_image_file(const std::filesystem::path& path,
                                             std::optional<LoadBound> bound = std::nullopt);

// The same for a file already in memory (takes ownership of the bytes).
Result<DecodedImage> load_image_bytes(std::vector<uint8_t> bytes, std::optional<LoadBound> bound = std::nullopt);

// As load_image_bytes, with an explicit libheif road instead of the process-wide one.
Result<DecodedImage> load_image_bytes(std::vector<uint8_t> bytes, const HeifRoad& heif,
                                      std::optional<LoadBound> bound = std::nullopt);

}  // namespace lumenfold
