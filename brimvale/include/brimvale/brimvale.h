// brimvale: lossless PNG optimizer.
//
// Takes an image already in memory as raw samples (RGBA or indexed, 8 bits per
// sample) and returns the bytes of the smallest PNG file it finds, by trying
// colour-type, bit-depth and palette reductions and row-filter strategies and
// compressing each trial with libdeflate (or Zopfli at the highest effort).
//
// Usage:
//   auto raw = brimvale::new_raw_png_image(w, h, brimvale::PngColorType::rgba(), pixels);
//   auto options = brimvale::optimizer_options_for_level(3);
//   auto png = brimvale::optimize_to_png(raw.value(), options);
//
// Trials run on the process-wide oneTBB pool. The result is the same for every
// run and every pool size. Failures come back as PngOptimizeError values; no
// exception leaves this library (running out of memory is the error OutOfMemory).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale {

// Bits per sample; the enumerator values are the numbers themselves.
enum class BitDepth : uint8_t { One = 1, Two = 2, Four = 4, Eight = 8, Sixteen = 16 };

struct RGBA8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA8&) const = default;
};

// A PNG colour type with its payload. Only the payload of `kind` is used; the
// factory functions leave the others empty, so plain equality compares kind and
// payload.
struct PngColorType {
  enum class Kind : uint8_t { Grayscale, RGB, Indexed, GrayscaleAlpha, RGBA };

  Kind kind = Kind::RGBA;
  std::optional<uint16_t> transparent_shade;                 // Grayscale
  std::optional<std::array<uint16_t, 3>> transparent_color;  // RGB
  std::vector<RGBA8> palette;                                // Indexed, in index order

  static PngColorType grayscale(std::optional<uint16_t> shade = std::nullopt);
  static PngColorType rgb(std::optional<std::array<uint16_t, 3>> color = std::nullopt);
  static PngColorType indexed(std::vector<RGBA8> palette);
  static PngColorType grayscale_alpha();
  static PngColorType rgba();

  bool operator==(const PngColorType&) const = default;
};

// Samples per pixel, IHDR colour code.
unsigned channels(PngColorType::Kind kind);
uint8_t ihdr_color_code(PngColorType::Kind kind);

// The optimizer's image: unfiltered samples, rows back to back, each row
// ceil(width * bits per pixel / 8) bytes. Never changed once shared.
struct PngRaster {
  std::vector<uint8_t> data;
  PngColorType color_type;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t interlace = 0;  // 0 progressive, 1 Adam7
  BitDepth bit_depth = BitDepth::Eight;
};
using RasterRef = std::shared_ptr<const PngRaster>;

using ChunkName = std::array<uint8_t, 4>;
ChunkName chunk_name(const char (&text)[5]);

struct ExtraChunk {
  ChunkName name{};
  std::vector<uint8_t> data;
};

struct RawPngImage {
  RasterRef raster;
  std::vector<ExtraChunk> extra_chunks;
};

enum class PngFilterType : uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// How the filter of each row is chosen. The variant order of `Kind` breaks ties
// between equally good trials.
struct RowFilterStrategy {
  enum class Kind : uint8_t {
    FixedFilter,
    MinAbsSum,
    ByteEntropy,
    DistinctBigrams,
    BigramEntropy,
    BruteForce,
    PerRowList
  };

  Kind kind = Kind::FixedFilter;
  PngFilterType filter = PngFilterType::None;  // FixedFilter
  uint64_t lines = 0;                          // BruteForce
  uint8_t level = 0;                           // BruteForce: libdeflate level
  std::vector<uint8_t> per_row;                // PerRowList: filter-type byte per row

  static RowFilterStrategy fixed(PngFilterType filter);
  static RowFilterStrategy heuristic(Kind kind);
  static RowFilterStrategy brute_force(uint64_t lines, uint8_t level);
  static RowFilterStrategy row_list(std::vector<uint8_t> types);

  bool is_heuristic() const { return kind != Kind::FixedFilter && kind != Kind::PerRowList; }
  bool operator==(const RowFilterStrategy&) const = default;
};
// Total order: variant, then filter type, lines and level, per-row bytes.
bool operator<(const RowFilterStrategy& a, const RowFilterStrategy& b);

struct PngOptimizeError;
template <class T>
class Result;

// Zopfli compresses its input in slices of a fixed size side by side, each matching
// against the bytes before it. One slice: `size` bytes from `data + window`, after
// the `window` bytes before it (at most 32 KiB) that only seed the match finder;
// `final` for the slice that ends the stream.
struct ZopfliSlice {
  const uint8_t* data = nullptr;
  size_t window = 0;
  size_t size = 0;
  bool final = false;
  int iterations = 1;
  int max_block_splits = 0;
  // The caller's own (DeflateMethod::slices_context), for its compressor.
  const void* context = nullptr;
};

// A slice's DEFLATE blocks: the bits of `bytes`, of whose last byte only the
// `last_bits` lowest count (0: all eight).
struct ZopfliSliceStream {
  std::vector<uint8_t> bytes;
  uint8_t last_bits = 0;
};

// Compresses a slice: its stream, or the error that ends the optimization (an
// out-of-memory error, or Other with the text to report). The optimizer calls it
// from the pool's threads, several at once. Zopfli can't fail safely (it does not
// check its allocations), so a program may run it where a crash ends only the work,
// a process of its own, and hand the optimizer the slices' streams.
using ZopfliSliceCompressor = Result<ZopfliSliceStream> (*)(const ZopfliSlice& slice);

// The slice compressed with Zopfli in this process: what the optimizer does without
// a compressor of the caller's.
Result<ZopfliSliceStream> compress_zopfli_slice(const ZopfliSlice& slice);

// The strong levels' compressors (libdeflate 10 to 12, which every PNG compression
// uses) that threads keep now: each thread keeps one once it has compressed, about
// 8 MiB of match-finder tables mapped apart, freed when the thread ends.
inline constexpr uint64_t kStrongCompressorBytes = uint64_t(8) << 20;
uint64_t strong_compressors_kept();

struct DeflateMethod {
  enum class Kind : uint8_t { Libdeflate, Zopfli };

  Kind kind = Kind::Libdeflate;
  uint8_t level = 11;  // Libdeflate: 0..12
  uint64_t iterations = 0;
  uint64_t stall_limit = 0;
  uint16_t max_block_splits = 0;
  // Zopfli: where its slices are compressed; null: compress_zopfli_slice, here.
  ZopfliSliceCompressor slices = nullptr;
  // Handed to `slices` with each slice (ZopfliSlice::context); the optimizer doesn't
  // read it.
  const void* slices_context = nullptr;

  static DeflateMethod libdeflate(uint8_t level);
  static DeflateMethod zopfli(uint64_t iterations, uint64_t stall_limit, uint16_t max_block_splits);
  bool operator==(const DeflateMethod&) const = default;
};

struct ChunkStripMode {
  enum class Kind : uint8_t { KeepAll, StripOnly, KeepSafe, KeepOnly, StripAll };
  Kind kind = Kind::KeepAll;
  std::vector<ChunkName> names;  // StripOnly, KeepOnly
};

struct PngOptimizeOptions {
  ChunkStripMode strip_mode;
  // Tried in this order; no duplicates (see add_strategy).
  std::vector<RowFilterStrategy> filter_set{
      RowFilterStrategy::fixed(PngFilterType::None), RowFilterStrategy::fixed(PngFilterType::Sub),
      RowFilterStrategy::heuristic(RowFilterStrategy::Kind::ByteEntropy),
      RowFilterStrategy::heuristic(RowFilterStrategy::Kind::DistinctBigrams)};
  DeflateMethod deflate_method = DeflateMethod::libdeflate(11);
  std::optional<uint64_t> max_inflated_size;
  std::optional<std::chrono::nanoseconds> time_limit;
  bool alpha_cleanup = false;
  bool reduce_bit_depth = true;
  bool reduce_color_type = true;
  bool reduce_palette = true;
  bool reduce_to_grayscale = true;
  bool recode_idat = true;
  bool scale_16_to_8 = false;
  bool fast_trials = true;
  uint8_t interlace_mode = 0;  // 0 progressive, 1 Adam7, 2 keep the input's
  // The most bytes the run may hold at once: the rasters it keeps and the trials'
  // filtered images and streams (each counted at its largest). Trials that would
  // pass it wait for earlier ones; a candidate whose trials pass it even alone tries
  // its strategies one at a time. A single trial that passes it alone still runs.
  // The file is the same with or without a limit.
  std::optional<uint64_t> memory_limit;
};

// Appends `strategy` to an insertion-ordered strategy set unless already there.
void add_strategy(std::vector<RowFilterStrategy>& set, const RowFilterStrategy& strategy);

struct PngOptimizeError {
  enum class Kind : uint8_t {
    APNGOutOfOrder,
    C2PAMetadataPreventsChanges,
    ChunkMissing,
    ChunkPreventsChanges,
    CRCMismatch,
    DeflatedDataTooLong,
    IncorrectDataLength,
    InflatedDataTooLong,
    InvalidData,
    InvalidDepthForType,
    NotPNG,
    ReadFailed,
    TruncatedData,
    WriteFailed,
    Other,
    OutOfMemory
  };

  Kind kind = Kind::Other;
  std::string text;         // ChunkMissing name, ReadFailed/WriteFailed path, Other text
  std::string io_error;     // ReadFailed, WriteFailed
  ChunkName chunk{};        // ChunkPreventsChanges, CRCMismatch
  uint64_t size = 0;        // DeflatedDataTooLong limit, IncorrectDataLength actual, InflatedDataTooLong
  uint64_t expected = 0;    // IncorrectDataLength
  BitDepth depth = BitDepth::Eight;  // InvalidDepthForType
  PngColorType color_type;           // InvalidDepthForType

  static PngOptimizeError other(std::string text);
};

// The display text of an error, e.g. "Data length 23 does not match the expected length 24".
std::string png_error_text(const PngOptimizeError& error);
// "Grayscale", "RGB", "Indexed (17 colors)", "Grayscale + Alpha", "RGB + Alpha".
std::string color_type_description(const PngColorType& color_type);
// "1", "2", "4", "8" or "16".
std::string bit_depth_text(BitDepth depth);

// A value or a PngOptimizeError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(PngOptimizeError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const PngOptimizeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, PngOptimizeError> v_;
};

// Wraps samples into a raw image (bit depth 8, progressive, no extra chunks).
// `data` must hold width * height * channels bytes; an indexed image needs a
// palette of 1 to 256 entries and no index beyond it.
Result<RawPngImage> new_raw_png_image(uint32_t width, uint32_t height, PngColorType color_type,
                                      std::vector<uint8_t> data);

// The options of preset 1 to 5 (the program uses 1 "fast", 3 "better", 5 "best").
PngOptimizeOptions optimizer_options_for_level(int level);

// What the optimizer chose for the file it wrote.
struct OptimizeReport {
  PngColorType color_type;
  BitDepth bit_depth = BitDepth::Eight;
  RowFilterStrategy strategy;  // the winning strategy of the set tried
};

// The complete PNG file, or the error. `report`, when given, receives the choice.
Result<std::vector<uint8_t>> optimize_to_png(const RawPngImage& raw, const PngOptimizeOptions& options,
                                             OptimizeReport* report = nullptr);
// The same for a raw image the caller gives up: its raster is freed as soon as the
// run has replaced it by a reduced one, and the chosen raster before the file is
// written.
Result<std::vector<uint8_t>> optimize_to_png(RawPngImage&& raw, const PngOptimizeOptions& options,
                                             OptimizeReport* report = nullptr);

// Short name of a strategy, e.g. "None", "Sub", "ByteEntropy", "BruteForce(8,1)".
std::string strategy_name(const RowFilterStrategy& strategy);

// Frees what each thread keeps between compressions (its compressors' tables and its
// output buffer) where no compression is using it now: called once a process's jobs
// are done, so that what they kept does not stay with the threads that ran them.
void release_kept_deflaters() noexcept;

}  // namespace brimvale
