// The encoders of the pipeline's three output formats: lossless PNG through the
// optimizer, WebP and AVIF.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <sys/types.h>

#include <brimvale/brimvale.h>

#include "common/child_process.h"
#include "common/result.h"
#include "pipeline/settings.h"

struct avifEncoder;

namespace lumenfold {

// The optimizer's preset for the effort ("fast" 1, "better" 3, "best" 5 with Zopfli),
// keeping only the safe extra chunks and letting it clean fully transparent pixels.
brimvale::PngOptimizeOptions png_options(Compression compression);

// Lossless PNG through the optimizer; fully transparent pixels are zeroed first.
// The pixels given by value are zeroed in place and handed to the optimizer; the
// span is copied first.
// `memory_limit` bounds what the optimizer holds at once (see PngOptimizeOptions).
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::vector<uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit = std::nullopt);
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit = std::nullopt);

// An indexed PNG of one palette index per pixel through the optimizer.
Result<std::vector<uint8_t>> encode_indexed_png(uint32_t width, uint32_t height,
                                                std::span<const std::array<uint8_t, 4>> palette,
                                                std::vector<uint8_t> indices, Compression compression,
                                                std::optional<uint64_t> memory_limit = std::nullopt);

// WebP through libwebp, lossless or lossy at `quality`; fully transparent pixels are
// zeroed first, in place, and the pixels are freed once libwebp has its own copy.
Result<std::vector<uint8_t>> encode_webp(std::vector<uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression);
Result<std::vector<uint8_t>> encode_webp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression);

// AVIF through libavif and aom, without taking the encoder lock (the caller holds it).
// The pixels are zeroed where transparent, in place, and freed once converted to
// YUV here. From `kAvifChildFromPixels` on, aom encodes in a child process, so that
// its abort past the largest frame it can code (about 256 MiB), a crash or an
// out-of-memory kill ends only the child and comes back as an "avif: " error; where
// no child can be made such a picture is refused. While the child runs,
// `still_wanted` (empty: always) is asked now and then; once it says no, the child
// is killed at once and the encode fails. Smaller pictures encode here: their
// frames can't come near aom's largest, and a child costs each encode its page
// faults again.
Result<std::vector<uint8_t>> encode_avif(std::vector<uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted = {});
Result<std::vector<uint8_t>> encode_avif(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted = {});

// 8 bytes a pixel against aom's largest frame of 2^28 bytes: nearly twice the most
// it writes for any content (4.26 bytes a pixel, random YUV at quality 100).
inline constexpr uint64_t kAvifChildFromPixels = (uint64_t(1) << 28) / 8;

// From 8 MiB of planes (2.8 megapixels without alpha) the picture's YUV and alpha
// planes are put in memory that the kernel may back with 2 MiB pages (see
// encoders.cpp); smaller ones are libavif's.
inline constexpr uint64_t kAvifPlaneMemoryFromBytes = uint64_t(8) << 20;

// Test seams of the AVIF encode, never set in the shipped program (the test program
// sets `before_encode` to abort and `child_from_pixels` to 0 under
// LUMENFOLD_TEST_AVIF_ABORT): `before_encode` is called where the encode runs (the
// child, or this process), right before it; `fork_process` stands in for fork();
// pictures of `child_from_pixels` and more encode in a child; planes of
// `plane_memory_from_bytes` and more are put in memory that may have huge pages.
// Set them while no encode runs.
struct AvifEncodeSeams {
  void (*before_encode)(avifEncoder* encoder) = nullptr;
  pid_t (*fork_process)() = nullptr;
  uint64_t child_from_pixels = kAvifChildFromPixels;
  uint64_t plane_memory_from_bytes = kAvifPlaneMemoryFromBytes;
};
void set_avif_encode_seams(AvifEncodeSeams seams);

// The text of an encode whose child failed; `ChildFailureKind::NotStarted` is a
// refusal of the picture.
std::string avif_child_failure_text(const ChildFailure& failure);

// The process-wide lock that lets one AVIF encode run at a time. The desktop's jobs
// wait for their turn in the memory account (pipeline/memory_account.h), never here.
std::mutex& avif_encoder_lock();

}  // namespace lumenfold
