// The optimizer's words: its errors, colour types, bit depths and filter strategies.
#include <string>

#include "brimvale/brimvale.h"

namespace brimvale {

namespace {

std::string chunk_text(const ChunkName& name) {
  // Bytes that are not ASCII are replaced, as invalid UTF-8 would be.
  std::string s;
  // Each such byte becomes its own U+FFFD, three bytes in UTF-8, so the text can be longer than
  // the name.
  for (uint8_t b : name) s += b < 0x80 ? std::string(1, char(b)) : std::string("\xEF\xBF\xBD");
  return s;
}

}  // namespace

// The numeric value of a depth is its bit count, which pack_low_bit_depth also relies on when it
// casts the other way.
std::string bit_depth_text(BitDepth depth) { return std::to_string(static_cast<unsigned>(depth)); }

// Transparent shades and colours are not mentioned, so two types that differ only in those read
// the same.
std::string color_type_description(const PngColorType& ct) {
  switch (ct.kind) {
    case PngColorType::Kind::Grayscale:
      return "Grayscale";
    case PngColorType::Kind::RGB:
      return "RGB";
    case PngColorType::Kind::Indexed:
      return "Indexed (" + std::to_string(ct.palette.size()) + " colors)";
    case PngColorType::Kind::GrayscaleAlpha:
      return "Grayscale + Alpha";
    case PngColorType::Kind::RGBA:
      return "RGB + Alpha";
  }
  // Reached only by a kind that no case names, since every case returns.
  return {};
}

// Each kind reads only the fields its message needs, so the creator of the error must fill those:
// a chunk name, a text, sizes, or a depth with its colour type.
std::string png_error_text(const PngOptimizeError& e) {
  using K = PngOptimizeError::Kind;
  switch (e.kind) {
    case K::APNGOutOfOrder:
      return "APNG chunks are out of order";
    case K::C2PAMetadataPreventsChanges:
      return "The image contains C2PA manifest that would be invalidated by any file changes";
    case K::ChunkMissing:
      return "Chunk " + e.text + " missing or empty";
    case K::ChunkPreventsChanges:
      return "The image contains a " + chunk_text(e.chunk) + " chunk that would be invalidated by any file changes";
    case K::CRCMismatch:
      return "CRC mismatch in " + chunk_text(e.chunk) + " chunk; May be recoverable by using --fix";
    case K::DeflatedDataTooLong:
      return "Deflated data too long";
    case K::IncorrectDataLength:
      // Here size is the length found: 10 and 12 read "Data length 10 does not match the expected
      // length 12".
      return "Data length " + std::to_string(e.size) + " does not match the expected length " +
             std::to_string(e.expected);
    case K::InflatedDataTooLong:
      return "Inflated data would exceed the maximum size (" + std::to_string(e.size) + " bytes)";
    case K::InvalidData:
      return "Invalid data found; unable to read PNG file";
    case K::InvalidDepthForType:
      // Built from the two helpers above, for example "Invalid bit depth 16 for color type Indexed
      // (4 colors)".
      return "Invalid bit depth " + bit_depth_text(e.depth) + " for color type " +
             color_type_description(e.color_type);
    case K::NotPNG:
      return "Invalid header detected; Not a PNG file";
    case K::ReadFailed:
      // The text names the source and io_error gives the reason, as for write failures.
      return "Failed to read from " + e.text + ": " + e.io_error;
    case K::TruncatedData:
      return "Missing data in the file; the file is truncated";
    case K::WriteFailed:
      return "Failed to write to " + e.text + ": " + e.io_error;
    case K::Other:
      return e.text;
    case K::OutOfMemory:
      return "Out of memory";
  }
  return e.text;
}

std::string strategy_name(const RowFilterStrategy& s) {
  using K = RowFilterStrategy::Kind;
  // Indexed by the filter's numeric value, so the order must follow the PNG filter types 0 to 4.
  static const char* const kFilters[] = {"None", "Sub", "Up", "Average", "Paeth"};
  switch (s.kind) {
    case K::FixedFilter:
      return kFilters[static_cast<int>(s.filter) % 5];
    case K::MinAbsSum:
      return "MinAbsSum";
    case K::ByteEntropy:
      return "ByteEntropy";
    case K::DistinctBigrams:
      return "DistinctBigrams";
    case K::BigramEntropy:
      return "BigramEntropy";
    case K::BruteForce:
      // Both parameters are part of the name, so 4 lines at level 1 give "BruteForce(4,1)" and
      // differently tuned runs can be told apart.
      return "BruteForce(" + std::to_string(s.lines) + "," + std::to_string(s.level) + ")";
    case K::PerRowList:
      return "PerRowList";
  }
  return {};
}

}  // namespace brimvale
