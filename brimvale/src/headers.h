// Writing the PNG file, and the rules for extra chunks carried by a raw image.
#pragma once

#include <cstdint>
#include <vector>

#include "brimvale/brimvale.h"

namespace brimvale {

// Appends length, type, data and CRC-32 of one chunk.
void write_chunk(const char (&type)[5], const uint8_t* data, size_t size, std::vector<uint8_t>& out);
void write_chunk(const ChunkName& type, const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// The extra chunks that `mode` keeps, in order.
std::vector<ExtraChunk> filter_extra_chunks(const std::vector<ExtraChunk>& chunks, const ChunkStripMode& mode);

// Before the optimizer runs: kept chunks may switch reductions off, and an ICC
// profile may be dropped, turned into sRGB or recompressed.
void apply_chunk_rules_before(std::vector<ExtraChunk>& chunks, PngOptimizeOptions& options);
// After the optimizer chose an image: drops chunks that no longer describe it.
void apply_chunk_rules_after(std::vector<ExtraChunk>& chunks, const PngRaster& chosen, const PngRaster& input);

// The whole file: signature, IHDR, chunks, PLTE/tRNS, IDAT, IEND.
std::vector<uint8_t> write_png(const PngRaster& raster, const std::vector<uint8_t>& idat,
                               const std::vector<ExtraChunk>& chunks);

}  // namespace brimvale
