// JPEGs of a chosen scan script and coding, written with libjpeg for the benchmarks
// that measure what a file's scans cost.
#pragma once

#include <cstdint>
#include <vector>

namespace lumenfold::bench {

// One scan of a script: its components (indices into the frame), band and bits.
struct Scan {
  std::vector<int> components;
  int ss = 0, se = 63, ah = 0, al = 0;
};

struct JpegSettings {
  int components = 1;           // 1 grey, 3 colour
  bool subsampled = true;       // colour at 4:2:0; 4:4:4 otherwise
  bool arithmetic = false;      // arithmetic instead of Huffman coding
  std::vector<Scan> script;     // empty: libjpeg's own progression
  bool progressive = true;      // with an empty script: progressive or one sequential scan
  int quality = 90;
};

// Grey (one byte a pixel) or RGB rows as a JPEG of the given script.
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height,
                                 const JpegSettings& settings);

}  // namespace lumenfold::bench
