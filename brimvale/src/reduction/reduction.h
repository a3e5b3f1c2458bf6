// Lossless reductions of a raster. Each returns a new raster, or nullptr for no
// change; the source is never modified.
#pragma once

#include <cstdint>
#include <vector>

#include "brimvale/brimvale.h"

namespace brimvale {

// --- colour type (color.cpp) ---
// Sets every byte of pixels with zero alpha to zero (GrayscaleAlpha, RGBA).
RasterRef zero_transparent_pixels(const PngRaster& raster);
RasterRef convert_rgb_to_grayscale(const PngRaster& raster);
RasterRef remove_alpha_channel(const PngRaster& raster, bool alpha_cleanup);
// nullptr also when the expanded data would exceed the index data by more than 20000 bytes.
RasterRef expand_indexed_to_direct(const PngRaster& raster, bool alpha_cleanup, bool reduce_to_grayscale);
RasterRef convert_to_indexed(const PngRaster& raster);

// --- bit depth (bit_depth.cpp) ---
RasterRef reduce_16_to_8_bits(const PngRaster& raster, bool scale);
RasterRef reduce_to_low_bit_depth(const PngRaster& raster);
RasterRef pack_low_bit_depth(const PngRaster& raster, unsigned depth);

// --- interlacing (interlace.cpp) ---
RasterRef change_interlacing(const PngRaster& raster, uint8_t interlace);

// --- palette (palette.cpp) ---
RasterRef compact_palette(const PngRaster& raster, bool alpha_cleanup);
RasterRef sort_palette_by_luma(const PngRaster& raster);

// Symmetrised n x n counts of horizontally and vertically adjacent indices.
struct Adjacency {
  size_t n = 0;
  std::vector<uint32_t> counts;
  uint32_t at(size_t i, size_t j) const { return counts[i * n + j]; }
};
Adjacency adjacency_matrix(const PngRaster& raster);
// Count << 32 | i << 8 | j for i > j with a non-zero count, most frequent first (stable).
std::vector<uint64_t> sorted_edges(const Adjacency& matrix);

std::vector<uint8_t> order_palette_ezeng(const PngRaster& raster, const Adjacency& matrix,
                                         const std::vector<uint64_t>& edges, bool deep_search);
std::vector<uint8_t> order_palette_battiato(size_t n, const Adjacency& matrix, const std::vector<uint64_t>& edges);
std::vector<uint8_t> rotate_to_heaviest_color(std::vector<uint8_t> order, const Adjacency& matrix, uint64_t threshold);
RasterRef apply_palette_remap(const PngRaster& raster, const std::vector<uint8_t>& order);
bool color_type_tried(const PngColorType& type, const std::vector<PngColorType>& tried, size_t length);

}  // namespace brimvale
