// Image loading from memory must survive any input: no crash, no read out of bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "pipeline/os_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libheif is not ours to fuzz: HEIC/AVIF inputs stop at the missing-library hint.
  static const lumenfold::HeifRoad no_libheif = lumenfold::heif_road_for(nullptr);
  std::span<const uint8_t> bytes(data, size);
  (void)lumenfold::exif_dpi(bytes);
  (void)lumenfold::jpeg_dpi(bytes);
  (void)lumenfold::png_dpi(bytes);
  (void)lumenfold::insert_phys(bytes, 72, 300);
  auto image = lumenfold::load_image_bytes(std::vector<uint8_t>(data, data + size), no_libheif);
  if (image.ok() && image->pixels.size() != size_t(image->width) * image->height * 4) __builtin_trap();
  return 0;
}
