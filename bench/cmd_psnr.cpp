// lumenfold-bench psnr: how close image files are to a source, whichever program
// wrote them, decoded with the application's loader. Prints CSV: file,mse,psnr_db;
// mse is over every pixel and the four channels with colour premultiplied by alpha
// (as premultiplied_mse in quantize_run.h), so that the colour of invisible pixels,
// which optimizers may change, does not count. psnr_db is "inf" for the same pixels.
#include <cmath>
#include <cstdio>

#include "runner.h"

namespace lumenfold::bench {
namespace {

double premultiplied_mse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i + 3 < a.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i + c]) * a[i + 3] / 255.0 - double(b[i + c]) * b[i + 3] / 255.0;
      sum += d * d;
    }
    const double d = double(a[i + 3]) - double(b[i + 3]);
    sum += d * d;
  }
  return a.empty() ? 0.0 : sum / double(a.size());
}

int run_psnr(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  if (options.positional.size() < 2) {
    std::fprintf(stderr, "psnr: give the source and at least one file to compare with it\n");
    return 2;
  }
  auto source = load_image_file(options.positional[0]);
  if (!source.ok()) {
    std::fprintf(stderr, "%s: %s\n", options.positional[0].c_str(), source.error().c_str());
    return 1;
  }
  const DecodedImage& original = source.value();
  std::printf("file,mse,psnr_db\n");
  const std::vector<std::string> others(options.positional.begin() + 1, options.positional.end());
  return for_each_image(others, [&](const std::string& file, DecodedImage& image) {
    if (image.width != original.width || image.height != original.height) {
      std::fprintf(stderr, "%s: %u x %u, the source is %u x %u\n", file.c_str(), image.width, image.height,
                   original.width, original.height);
      return 1;
    }
    const double mse = premultiplied_mse(original.pixels, image.pixels);
    if (mse == 0) std::printf("%s,0,inf\n", file.c_str());
    else std::printf("%s,%.6f,%.2f\n", file.c_str(), mse, 10 * std::log10(255.0 * 255.0 / mse));
    return 0;
  });
}

const bool registered = register_command(
    "psnr", "psnr SOURCE FILE...: each file's PSNR against the source (alpha-premultiplied, CSV)", run_psnr);

}  // namespace
}  // namespace lumenfold::bench
