// lumenfold-bench tiff-strips: TIFFs whose JPEG strips share their bytes, loaded
// with the application's loader. For each strip count: a plain JPEG TIFF of a
// picture 16 pixels wide, the same with every strip one blank JPEG stored once,
// and strips of a row that all point at one block (of zeros; of a row's JPEG
// without its end and zeros, past 1 MiB and at 1 MiB; of zeros with the strips a
// byte apart). --write DIR keeps the files, to measure the MCP server on them.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipeline/formats.h"
#include "jpeg_writer.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWidth = 16;

// Grey rows as a baseline JPEG at libjpeg's default quality.
Bytes grey_jpeg(const Bytes& samples, uint32_t width, uint32_t height) {
  JpegSettings baseline;
  baseline.progressive = false;
  baseline.quality = 75;
  return encode_jpeg(samples, width, height, baseline);
}

Bytes gradient(uint32_t width, uint32_t height) {
  Bytes samples(size_t(width) * height);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i % width * 13 + i / width % 97);
  return samples;
}

void put16(Bytes& out, uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(Bytes& out, uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// Where a strip lies in the data block, and its byte count.
struct StripAt {
  uint32_t offset, size;
};

// A little-endian grey JPEG TIFF of kWidth x height in strips of `rows` rows: the
// data block, then the offset and byte-count arrays, then the directory.
Bytes tiff_of(uint32_t height, uint32_t rows, const Bytes& block, const std::vector<StripAt>& strips) {
  Bytes out = {'I', 'I', 42, 0, 0, 0, 0, 0};
  const uint32_t block_at = uint32_t(out.size());
  out.insert(out.end(), block.begin(), block.end());
  const uint32_t count = uint32_t(strips.size()), offsets_at = uint32_t(out.size()), sizes_at = offsets_at + 4 * count;
  for (const StripAt& strip : strips) put32(out, block_at + strip.offset);
  for (const StripAt& strip : strips) put32(out, strip.size);
  const uint32_t ifd = uint32_t(out.size());
  out[4] = uint8_t(ifd), out[5] = uint8_t(ifd >> 8), out[6] = uint8_t(ifd >> 16), out[7] = uint8_t(ifd >> 24);
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const std::vector<Entry> entries = {
      {256, 4, 1, kWidth}, {257, 4, 1, height}, {258, 3, 1, 8}, {259, 3, 1, 7}, {262, 3, 1, 1},
      {273, 4, count, count == 1 ? block_at + strips[0].offset : offsets_at}, {277, 3, 1, 1}, {278, 4, 1, rows},
      {279, 4, count, count == 1 ? strips[0].size : sizes_at}};
  put16(out, uint16_t(entries.size()));
  for (const Entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    put32(out, e.value);
  }
  put32(out, 0);
  return out;
}

// The picture kWidth x `height` in strips of 16 rows, each its own JPEG.
Bytes plain_tiff(uint32_t height) {
  const Bytes samples = gradient(kWidth, height);
  Bytes block;
  std::vector<StripAt> strips;
  for (uint32_t y = 0; y < height; y += 16) {
    const uint32_t rows = std::min<uint32_t>(16, height - y);
    const Bytes part(samples.begin() + size_t(y) * kWidth, samples.begin() + size_t(y + rows) * kWidth);
    const Bytes jpeg = grey_jpeg(part, kWidth, rows);
    strips.push_back({uint32_t(block.size()), uint32_t(jpeg.size())});
    block.insert(block.end(), jpeg.begin(), jpeg.end());
  }
  return tiff_of(height, 16, block, strips);
}

// The same layout with every strip one blank JPEG of 16 rows, stored once.
Bytes blank_shared_tiff(uint32_t height) {
  const Bytes blank = grey_jpeg(Bytes(size_t(kWidth) * 16, 200), kWidth, 16);
  const uint32_t count = (height + 15) / 16;
  return tiff_of(height, 16, blank, std::vector<StripAt>(count, StripAt{0, uint32_t(blank.size())}));
}

// `count` strips of a row, each over the whole block.
Bytes all_at_one_block(uint32_t count, const Bytes& block) {
  return tiff_of(count, 1, block, std::vector<StripAt>(count, StripAt{0, uint32_t(block.size())}));
}

// A row's JPEG without its EOI, then zeros up to `size` bytes.
Bytes unended_row_then_zeros(size_t size) {
  Bytes block = grey_jpeg(gradient(kWidth, 1), kWidth, 1);
  block.resize(block.size() - 2);
  block.resize(std::max(size, block.size()), 0);
  return block;
}

// `count` strips of a row in a block of zeros, strip i from byte i to the end.
Bytes a_byte_apart(uint32_t count, size_t size) {
  std::vector<StripAt> strips;
  for (uint32_t i = 0; i < count; ++i) strips.push_back({i, uint32_t(size) - i});
  return tiff_of(count, 1, Bytes(size, 0), strips);
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

void measure(const std::string& name, uint32_t strips, const Bytes& file, int runs, const std::string& dir) {
  std::string outcome;
  std::vector<double> cpu;
  reset_peak_rss();
  const double ms = median_ms(runs, [&] {
    const double start = cpu_ms();
    auto image = load_image_bytes(file);
    cpu.push_back(cpu_ms() - start);
    outcome = image.ok() ? "decoded" : image.error();
  });
  std::printf("%-14s %7u %10zu %9.0f %9.0f %9ld  %s\n", name.c_str(), strips, file.size(), ms, median(cpu),
              peak_rss_kb() / 1024, outcome.c_str());
  if (!dir.empty()) {
    const std::filesystem::path path = std::filesystem::path(dir) / (name + "-" + std::to_string(strips) + ".tif");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
}

int run_tiff_strips(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const size_t block = std::stoul(options.get("block", "8000000"));
  const int runs = std::stoi(options.get("runs", "3"));
  const std::string dir = options.get("write", "");
  std::vector<uint32_t> counts;
  std::stringstream list(options.get("strips", "4000,20000"));
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) counts.push_back(uint32_t(std::stoul(item)));

  std::printf("%-14s %7s %10s %9s %9s %9s  %s\n", "file", "strips", "bytes", "ms", "cpu ms", "peak MiB", "outcome");
  for (uint32_t count : counts) {
    measure("plain", (count + 15) / 16, plain_tiff(count), runs, dir);
    measure("blank-shared", (count + 15) / 16, blank_shared_tiff(count), runs, dir);
    measure("zeros", count, all_at_one_block(count, Bytes(block, 0)), runs, dir);
    measure("jpeg-zeros", count, all_at_one_block(count, unended_row_then_zeros(block)), runs, dir);
    measure("jpeg-1mib", count, all_at_one_block(count, unended_row_then_zeros(1 << 20)), runs, dir);
    measure("byte-apart", count, a_byte_apart(count, block), runs, dir);
  }
  return 0;
}

const bool registered = register_command(
    "tiff-strips", "tiff-strips [--strips 4000,20000] [--block 8000000] [--runs 3] [--write DIR]", run_tiff_strips);

}  // namespace
}  // namespace lumenfold::bench
