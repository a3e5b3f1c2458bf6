// Interlacing of the written file.
#include "reduction/reduction.h"

namespace brimvale {

RasterRef change_interlacing(const PngRaster& raster, uint8_t interlace) {
  // Rasters are written with the interlacing they have: this optimizer builds
  // progressive images only, and re-laying pixels into or out of Adam7 passes is
  // not needed for them.
  (void)raster;
  (void)interlace;
  return nullptr;
}

}  // namespace brimvale
