// lumenfold-bench png: the PNG optimizer over a set of files.
//   lumenfold-bench png [--compression fast|better|best] [--runs R] [--out DIR] FILE...
// Prints CSV: file,in_bytes,out_bytes,ms,peak_kb,color_type,bit_depth,strategy
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/brimvale.h"
#include "runner.h"

namespace {

// One decoded file. data is tightly packed in row order: one byte per pixel when color_type is
// indexed, four otherwise.
struct Input {
  uint32_t width = 0, height = 0;
  brimvale::PngColorType color_type;
  std::vector<uint8_t> data;
};

// The read position in a byte buffer it doesn't own; the vector must outlive the decoding.
struct MemoryReader {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

// libpng calls this whenever it wants n more bytes.
void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error doesn't return: it jumps to the setjmp in decode, so the copy runs only when all n
  // bytes are there. With 10 bytes and pos at 8, a request for 4 ends here.
  if (r->pos + n > r->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, r->bytes->data() + r->pos, n);
  r->pos += n;
}

// Decodes to RGBA8, or to 8-bit indices with the palette for an indexed PNG.
std::optional<Input> decode(const std::vector<uint8_t>& bytes, std::string& error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{&bytes, 0};
  Input in;
  std::vector<png_bytep> rows;
  // libpng errors raised below come back here with a nonzero value. Whatever libpng's own text
  // was, the caller gets the same short message.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "not a readable PNG";
    return std::nullopt;
  }
  png_set_read_fn(png, &reader, read_bytes);
  png_read_info(png, info);
  in.width = png_get_image_width(png, info);
  in.height = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  size_t channels = 4;
  if (type == PNG_COLOR_TYPE_PALETTE) {
    // Unpacks 1, 2 and 4 bit indices to a byte each, which is what makes one channel per pixel
    // right for small palettes too.
    png_set_packing(png);
    png_colorp plte = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &plte, &count);
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    // tRNS may be absent or shorter than the palette. With 16 colours and 3 alpha values, entries
    // 3 to 15 become opaque.
    png_get_tRNS(png, info, &alpha, &alpha_count, nullptr);
    std::vector<brimvale::RGBA8> palette;
    for (int i = 0; i < count; ++i)
      palette.push_back({plte[i].red, plte[i].green, plte[i].blue, uint8_t(i < alpha_count ? alpha[i] : 255)});
    in.color_type = brimvale::PngColorType::indexed(std::move(palette));
    channels = 1;
  } else {
    // Together these turn each non-palette layout into four 8-bit channels: low-depth grey and
    // tRNS transparency are expanded, 16 bits scaled to 8, grey tripled to RGB, and an opaque
    // alpha added where there is none.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    in.color_type = brimvale::PngColorType::rgba();
  }
  // Has to precede png_read_update_info; it lets png_read_image run all the passes of an
  // interlaced file.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  in.data.resize(size_t(in.width) * in.height * channels);
  rows.resize(in.height);
  // The row pointers point into in.data, so the vector must not be resized until the image is
  // read.
  for (uint32_t y = 0; y < in.height; ++y) rows[y] = in.data.data() + size_t(y) * in.width * channels;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return in;
}

// The options the image pipeline uses for each compression level.
brimvale::PngOptimizeOptions options_for(const std::string& compression) {
  // Anything other than fast or best becomes level 3; run_png has already refused names other than
  // the three, so here that means better.
  int level = compression == "fast" ? 1 : compression == "best" ? 5 : 3;
  auto o = brimvale::optimizer_options_for_level(level);
  o.strip_mode.kind = brimvale::ChunkStripMode::Kind::KeepSafe;
  o.alpha_cleanup = true;
  // Only best replaces the deflate method that came with its level.
  if (level == 5) o.deflate_method = brimvale::DeflateMethod::zopfli(8, UINT64_MAX, 15);
  return o;
}

int run_png(const std::vector<std::string>& args) {
  using namespace lumenfold::bench;
  Options opts = parse_options(args);
  const std::string compression = opts.get("compression", "better");
  if (compression != "fast" && compression != "better" && compression != "best") {
    std::cerr << "unknown compression: " << compression << "\n";
    return 2;
  }
  // atoi gives 0 for text that isn't a number, which then becomes one run.
  const int runs = std::max(1, std::atoi(opts.get("runs", "1").c_str()));
  const std::string out_dir = opts.get("out", "");
  if (opts.positional.empty()) {
    std::cerr << "no input files\n";
    return 2;
  }
  const auto options = options_for(compression);

  std::cout << "file,in_bytes,out_bytes,ms,peak_kb,color_type,bit_depth,strategy\n";
  // Becomes 1 as soon as one file fails; the remaining files are still processed.
  int status = 0;
  for (const std::string& file : opts.positional) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string error;
    // Reading through istreambuf_iterator doesn't set the stream's state, so f is false here only
    // if the file didn't open. That leaves error empty and prints "cannot read", while an empty
    // file reaches decode and is reported as not a readable PNG.
    auto input = f ? decode(bytes, error) : std::nullopt;
    if (!input) {
      std::cerr << file << ": " << (error.empty() ? "cannot read" : error) << "\n";
      status = 1;
      continue;
    }
    // Built once, outside the timing, and shared by all runs.
    auto raw = brimvale::new_raw_png_image(input->width, input->height, input->color_type, input->data);
    if (!raw.ok()) {
      std::cerr << file << ": " << brimvale::png_error_text(raw.error()) << "\n";
      status = 1;
      continue;
    }
    std::vector<double> times;
    std::vector<uint8_t> out;
    brimvale::OptimizeReport report;
    // Placed after decoding, so the decoder's own peak doesn't count, though the pixels still held
    // do.
    reset_peak_rss();
    for (int r = 0; r < runs; ++r) {
      double start = now_ms();
      auto result = brimvale::optimize_to_png(raw.value(), options, &report);
      times.push_back(now_ms() - start);
      if (!result.ok()) {
        std::cerr << file << ": png: " << brimvale::png_error_text(result.error()) << "\n";
        status = 1;
        break;
      }
      out = std::move(result.value());
    }
    // Empty only when no run succeeded, and that error has been printed already.
    if (out.empty()) continue;
    if (!out_dir.empty()) {
      std::filesystem::create_directories(out_dir);
      // Only the file name is kept: a/b.png with --out o is written to o/b.png.
      std::ofstream(std::filesystem::path(out_dir) / std::filesystem::path(file).filename(), std::ios::binary)
          .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    }
    std::printf("%s,%zu,%zu,%.1f,%ld,%s,%s,%s\n", file.c_str(), bytes.size(), out.size(), median(times), peak_rss_kb(),
                brimvale::color_type_description(report.color_type).c_str(),
                brimvale::bit_depth_text(report.bit_depth).c_str(), brimvale::strategy_name(report.strategy).c_str());
    // Shows each row as soon as its file is done, even when stdout is a pipe or a file and would
    // be buffered in blocks.
    std::fflush(stdout);
  }
  return status;
}

const bool registered = lumenfold::bench::register_command(
    "png", "png [--compression fast|better|best] [--runs R] [--out DIR] FILE...", run_png);

}  // namespace
