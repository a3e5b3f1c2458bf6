// DEFLATE back ends: libdeflate and Zopfli, both producing zlib streams.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "brimvale/brimvale.h"

namespace brimvale {

// Thrown inside a run when a Zopfli slice's compressor fails: the run ends with its
// error (the entry points catch it).
struct SliceFailure {
  PngOptimizeError error;
};

// The zlib stream of `data` (size bytes), or DeflatedDataTooLong(limit) when it
// would be longer than `limit`, or Other("Failed to compress in zopfli").
Result<std::vector<uint8_t>> deflate_with(const DeflateMethod& method, const uint8_t* data, size_t size,
                                          std::optional<uint64_t> limit);

// Like deflate_with, but under Zopfli also compresses with libdeflate at level 12
// and keeps the shorter stream: Zopfli now and then loses to libdeflate on a
// filtered image, and the strongest setting must never write a bigger file.
Result<std::vector<uint8_t>> deflate_smallest(const DeflateMethod& method, const uint8_t* data, size_t size,
                                              std::optional<uint64_t> limit);

// The same for data the caller gives up: it is freed as soon as it has been
// compressed, before the stream is copied out of the compressor's buffer.
Result<std::vector<uint8_t>> deflate_smallest(const DeflateMethod& method, std::vector<uint8_t>&& data,
                                              std::optional<uint64_t> limit);

// The length of the stream deflate_smallest would give, without keeping the stream.
Result<uint64_t> deflate_smallest_length(const DeflateMethod& method, const uint8_t* data, size_t size,
                                         std::optional<uint64_t> limit);

// iCCP chunk data: "icc", 0, 0, then the compressed profile.
Result<std::vector<uint8_t>> make_iccp_chunk(const std::vector<uint8_t>& profile, const DeflateMethod& method,
                                             uint64_t limit);

}  // namespace brimvale
