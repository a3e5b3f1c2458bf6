// HEIC and AVIF decoding through the system's libheif, loaded at run time.
// The program never links libheif: without it (or without its codec plugins)
// those two formats are simply unavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "pipeline/formats.h"

namespace lumenfold {

struct HeifCapabilities {
  bool heic = false;
  bool avif = false;
  bool operator==(const HeifCapabilities&) const = default;
};

struct HeifImage {
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, R G B A, rows packed
  uint32_t width = 0;
  uint32_t height = 0;
};

// The loaded library and its functions; opaque outside os_decode.cpp.
struct LibheifBinding;

// Opens the first library in `names` that loads (lazy, local) and exports every
// function the decoder needs. nullptr when none does. The library stays loaded.
const LibheifBinding* open_libheif_binding(std::span<const char* const> names);

// The process-wide binding of "libheif.so.1", else "libheif.so"; created once.
const LibheifBinding* libheif_binding();

// Decodes the primary image of a HEIF file to packed RGBA. Error texts:
// "libheif isn't installed.", "libheif couldn't start.",
// "libheif couldn't decode the image: {message}", "libheif returned no pixels.",
// the decode size limit and, past the job's `room`, "Couldn't decode image: " with
// the room's detail.
Result<HeifImage> heif_decode(std::span<const uint8_t> file, const DecodeRoom& room = {});
Result<HeifImage> heif_decode(const LibheifBinding* binding, std::span<const uint8_t> file,
                              const DecodeRoom& room = {});

// Whether HEIC and AVIF can really be opened: decodes an 8 x 8 sample of each.
HeifCapabilities probe_heif_decoders(const LibheifBinding* binding);

// The process-wide probe, run on the first call; later calls answer at once.
HeifCapabilities heif_capabilities();

// What image loading needs of libheif. Tests build one around another binding.
struct HeifRoad {
  std::function<HeifCapabilities()> capabilities;
  std::function<Result<HeifImage>(std::span<const uint8_t>, const DecodeRoom&)> decode;
};

// The process-wide road (lazy binding and probe).
const HeifRoad& system_heif_road();

// A road over `binding` (nullptr: libheif absent); probes once when first asked.
HeifRoad heif_road_for(const LibheifBinding* binding);

}  // namespace lumenfold
