// One slice of a Zopfli compression, in a file of its own: a program that runs
// slices apart links this alone (Zopfli and the C++ library, nothing of the pool).
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>

#include <cstdlib>
#include <memory>

#include "brimvale/brimvale.h"

namespace brimvale {

Result<ZopfliSliceStream> compress_zopfli_slice(const ZopfliSlice& slice) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = slice.iterations;
  options.blocksplittingmax = slice.max_block_splits;
  unsigned char last_bits = 0;
  unsigned char* bytes = nullptr;
  size_t size = 0;
  // Positions count from the window's start, a multiple of the window's size in the
  // whole input: Zopfli's hash sees each byte where it would in the whole input.
  ZopfliDeflatePart(&options, 2, slice.final ? 1 : 0, slice.data, slice.window, slice.window + slice.size,
                    &last_bits, &bytes, &size);
  if (!bytes) {
    PngOptimizeError error;  // not PngOptimizeError::other, which would bring the whole optimizer in
    error.text = "Failed to compress in zopfli";
    return error;
  }
  const std::unique_ptr<unsigned char, decltype(&std::free)> freed(bytes, std::free);
  ZopfliSliceStream stream;
  stream.bytes.assign(bytes, bytes + size);
  stream.last_bits = last_bits;
  return stream;
}

}  // namespace brimvale
