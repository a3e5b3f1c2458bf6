// lumenfold-bench resize: Lanczos3 resizing to half size (or a given size) of a synthetic
// RGBA photograph-like image or of image files.
#include <cstdio>
#include <random>

#include "pipeline/formats.h"
#include "runner.h"
#include "pipeline/transform.h"

namespace lumenfold::bench {
namespace {

// Smooth gradients with noise and a soft transparent border: every channel varies,
// as in a photograph with transparency.
std::vector<uint8_t> synthetic_image(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  std::mt19937 random(12345);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &rgba[(size_t(y) * width + x) * 4];
      const uint32_t noise = random() & 15;
      px[0] = uint8_t((x * 255 / width + noise) & 255);
      px[1] = uint8_t((y * 255 / height + noise) & 255);
      px[2] = uint8_t(((x + y) * 127 / (width + height) + noise) & 255);
      const uint32_t edge = std::min({x, y, width - 1 - x, height - 1 - y});
      px[3] = uint8_t(std::min<uint32_t>(255, edge * 2));
    }
  }
  return rgba;
}

void measure(const std::string& name, const std::vector<uint8_t>& image, uint32_t width, uint32_t height,
             const Options& options, int runs) {
  const uint32_t target_width = uint32_t(std::stoul(options.get("to-width", std::to_string(std::max(1u, width / 2)))));
  const uint32_t target_height =
      uint32_t(std::stoul(options.get("to-height", std::to_string(std::max(1u, height / 2)))));
  size_t bytes = 0;
  const double ms = median_ms(runs, [&] {
    bytes = resize_lanczos3(image, width, height, target_width, target_height).size();
  });
  std::printf("%s: %ux%u -> %ux%u: median %.1f ms over %d runs, %zu output bytes\n", name.c_str(), width, height,
              target_width, target_height, ms, runs, bytes);
}

// Without files: a synthetic 12-megapixel RGBA image (or --width x --height).
int run_resize(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const int runs = std::stoi(options.get("runs", "9"));
  if (options.positional.empty()) {
    const uint32_t width = uint32_t(std::stoul(options.get("width", "4000")));
    const uint32_t height = uint32_t(std::stoul(options.get("height", "3000")));
    measure("synthetic", synthetic_image(width, height), width, height, options, runs);
    return 0;
  }
  return for_each_image(options.positional, [&](const std::string& file, const DecodedImage& image) {
    measure(file, image.pixels, image.width, image.height, options, runs);
    return 0;
  });
}

const bool registered = register_command(
    "resize", "resize [--width 4000 --height 3000] [--to-width W/2 --to-height H/2 --runs 9] [FILE...]", run_resize);

}  // namespace
}  // namespace lumenfold::bench
