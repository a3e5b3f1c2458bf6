// lumenfold-bench transparency: how the palette quantizer treats fully transparent
// pixels (icons and logos on a transparent background) at a range of colour counts,
// dithered and not. Prints CSV:
//   file,colors,dither,palette,palette_error,quality,mse,mse_visible,transparent,veiled
//
// palette_error and quality are the engine's own measure of its palette; mse is
// premultiplied_mse over all pixels and mse_visible over the pixels whose alpha is not 0
// (quantize_run.h); transparent counts the fully transparent input pixels and veiled
// those of them whose output alpha is not 0.
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quantize_run.h"
#include "runner.h"

namespace {

using namespace lumenfold::bench;
using lumenfold::DecodedImage;

// "2,3,4" as numbers; false when an item is not one.
template <typename T>
bool parse_list(const std::string& text, std::vector<T>& out) {
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    try {
      size_t used = 0;
      const double value = std::stod(item, &used);
      if (used != item.size()) return false;
      out.push_back(T(value));
    } catch (const std::exception&) {
      return false;
    }
  }
  return !out.empty();
}

std::string optional_text(std::optional<double> value, const char* format) {
  if (!value) return "";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

struct TransparentCount {
  size_t transparent = 0;
  size_t veiled = 0;
};

TransparentCount count_transparent(const std::vector<uint8_t>& rgba,
                                   const mosslight::RemappedImage& out) {
  TransparentCount count;
  for (size_t i = 0; i < out.indices.size(); ++i) {
    if (rgba[i * 4 + 3] != 0) continue;
    ++count.transparent;
    if (out.palette[out.indices[i]][3] != 0) ++count.veiled;
  }
  return count;
}

int run_transparency(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  int speed = 4;
  std::vector<uint32_t> colors;
  std::vector<float> dithers;
  try {
    speed = std::stoi(options.get("speed", "4"));
  } catch (const std::exception&) {
    speed = 0;
  }
  if (speed < 1 || !parse_list(options.get("colors", "2,3,4,8,16"), colors) ||
      !parse_list(options.get("dither", "0,1"), dithers)) {
    std::fprintf(stderr, "transparency: --speed takes a number from 1, --colors and --dither "
                         "comma-separated numbers\n");
    return 2;
  }
  if (options.positional.empty()) {
    std::fprintf(stderr, "transparency: no input files\n");
    return 2;
  }
  std::printf("file,colors,dither,palette,palette_error,quality,mse,mse_visible,transparent,veiled\n");
  size_t runs = 0, veiled_runs = 0;
  const int status = for_each_image(options.positional, [&](const std::string& file,
                                                            DecodedImage& image) {
    for (uint32_t count : colors) {
      for (float dither : dithers) {
        const QuantizeRun run =
            quantize_rgba(image.pixels, image.width, image.height, count, speed, dither);
        if (!run.ok) {
          std::fprintf(stderr, "%s: mosslight: %s\n", file.c_str(), run.error.c_str());
          return 1;
        }
        const TransparentCount t = count_transparent(image.pixels, run.out);
        ++runs;
        if (t.veiled) ++veiled_runs;
        std::printf("%s,%u,%g,%zu,%s,%s,%.4f,%.4f,%zu,%zu\n", file.c_str(), count, dither,
                    run.out.palette.size(),
                    optional_text(run.palette_error, "%.6g").c_str(),
                    optional_text(run.quality, "%.0f").c_str(),
                    premultiplied_mse(image.pixels, run.out),
                    premultiplied_mse(image.pixels, run.out, true), t.transparent, t.veiled);
      }
    }
    return 0;
  });
  std::fprintf(stderr, "%zu of %zu runs turned fully transparent pixels visible\n", veiled_runs,
               runs);
  return status;
}

const bool registered = register_command(
    "transparency",
    "transparency [--speed S] [--colors 2,3,4,8,16] [--dither 0,1] FILE...",
    run_transparency);

}  // namespace
