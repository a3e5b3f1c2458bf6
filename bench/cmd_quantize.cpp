// lumenfold-bench quantize: time, memory and quality of the palette quantizer on
// PNG files. Prints CSV: file,width,height,ms,peak_kb,colors,quality,mse
//
// peak_kb is the largest resident set of one run (the decoded input included).
// mse is premultiplied_mse (quantize_run.h).
#include <malloc.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quantize_run.h"
#include "runner.h"

namespace {

// A decoded picture as packed RGBA, four bytes per pixel, rows from the top without padding.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG of any colour type to RGBA8. On failure it returns false with a reason in error,
// and image may be partly filled.
bool read_png(const std::string& path, Image& image, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  // The comma sets error first and then returns false.
  if (!file) return error = "cannot open", false;
  // Closes the file on each return below, including the one reached through setjmp.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // info stays null if either libpng structure couldn't be created, so one test covers both.
  if (!info) return error = "libpng setup failed", false;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return error = "not a readable PNG", false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  // These bring each input to four 8-bit channels: palettes, low-depth grey and tRNS are expanded,
  // 16 bits scaled down, grey made RGB, and 255 added as the fourth byte where no alpha exists.
  // The buffer size below relies on that.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the requested conversions to the row layout, so they all have to come before it.
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.rgba.resize(size_t(image.width) * image.height * 4);
  rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + size_t(y) * image.width * 4;
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so damage after the pixel data also makes the file fail.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Writes the quantizer's result as a palette PNG. out.indices must hold width x height entries in
// row order, each below the palette size.
bool write_indexed_png(const std::string& path, uint32_t width, uint32_t height,
                       const mosslight::RemappedImage& out) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // Depth stays at 8 even for small palettes, so each index is one byte and the rows can be passed
  // on as they are.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colors;
  std::vector<png_byte> alphas;
  // PNG keeps colour and alpha in separate chunks, PLTE and tRNS, so each RGBA entry is split
  // between two lists with the same order.
  for (const auto& entry : out.palette) {
    colors.push_back(png_color{entry[0], entry[1], entry[2]});
    alphas.push_back(entry[3]);
  }
  png_set_PLTE(png, info, colors.data(), int(colors.size()));
  png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
  // Writes the header chunks, so the palette and its alpha must be set by now.
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, out.indices.data() + size_t(y) * width);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

int run_quantize(const std::vector<std::string>& args) {
  using namespace lumenfold::bench;
  const Options options = parse_options(args);
  int speed = 4, runs = 3;
  uint32_t colors = 256;
  float dither = 1.0f;
  // stoi, stoul and stof throw on text that isn't a number and on values out of range; either ends
  // in the usage error.
  try {
    speed = std::stoi(options.get("speed", "4"));
    colors = uint32_t(std::stoul(options.get("colors", "256")));
    dither = std::stof(options.get("dither", "1.0"));
    runs = std::max(1, std::stoi(options.get("runs", "3")));
  } catch (const std::exception&) {
    std::fprintf(stderr, "quantize: --speed, --colors, --dither and --runs take numbers\n");
    return 2;
  }
  const std::string out_dir = options.get("out", "");
  if (options.positional.empty()) {
    std::fprintf(stderr, "quantize: no input files\n");
    return 2;
  }
  std::printf("file,width,height,ms,peak_kb,colors,quality,mse\n");
  int status = 0;
  for (const std::string& path : options.positional) {
    Image image;
    std::string error;
    if (!read_png(path, image, error)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      status = 1;
      continue;
    }
    std::vector<double> times;
    // Overwritten by each run, so colors, quality and mse in the output describe the last one.
    QuantizeRun last;
    long peak = 0;
    for (int r = 0; r < runs; ++r) {
      // Each run starts from a trimmed heap, so that memory the allocator kept from the
      // previous run does not count as this run's.
      last = QuantizeRun{};
      malloc_trim(0);
      // Comes after the trim, so the peak starts from the reduced heap.
      reset_peak_rss();
      const double start = now_ms();
      last = quantize_rgba(image.rgba, image.width, image.height, colors, speed, dither);
      times.push_back(now_ms() - start);
      // The peak was reset for this run, so the largest over all runs is kept here, whereas the
      // time reported is the median.
      peak = std::max(peak, peak_rss_kb());
      // The failed result stays in last, so the file is reported as failed even if earlier runs
      // worked.
      if (!last.ok) break;
    }
    if (!last.ok) {
      std::fprintf(stderr, "%s: mosslight: %s\n", path.c_str(), last.error.c_str());
      status = 1;
      continue;
    }
    // A missing quality prints as an empty field, which keeps the later columns in place.
    std::printf("%s,%u,%u,%.1f,%ld,%zu,%s,%.4f\n", path.c_str(), image.width, image.height,
                median(times), peak, last.out.palette.size(),
                last.quality ? std::to_string(*last.quality).c_str() : "",
                premultiplied_mse(image.rgba, last.out));
    if (!out_dir.empty()) {
      // The extension is replaced, not added to: in/shot.PNG becomes shot.png in the output
      // folder.
      const std::filesystem::path target =
          std::filesystem::path(out_dir) / (std::filesystem::path(path).stem().string() + ".png");
      // The CSV row is already out by now, so a failed write shows only on stderr and in the exit
      // status.
      if (!write_indexed_png(target.string(), image.width, image.height, last.out)) {
        std::fprintf(stderr, "%s: cannot write %s\n", path.c_str(), target.c_str());
        status = 1;
      }
    }
  }
  return status;
}

const bool registered = lumenfold::bench::register_command(
    "quantize",
    "quantize [--speed S] [--colors N] [--dither L] [--runs R] [--out DIR] FILE...",
    run_quantize);

}  // namespace
