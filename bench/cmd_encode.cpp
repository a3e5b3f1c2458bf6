// lumenfold-bench encode: one method and format over image files, as a render runs
// them (without trimming or resizing).
#include <cstdio>

#include "pipeline/formats.h"
#include "pipeline/quant.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

// Wraps the command-line word in a JSON string so that the reader which takes JSON settings can
// check it too. T follows from the reader passed in. On a refused word the reader's error goes to
// stderr and `out` keeps its old value.
template <typename T>
bool read_choice(Result<T> (*reader)(const nlohmann::ordered_json&), const std::string& text, T& out) {
  auto value = reader(nlohmann::ordered_json(text));
  if (!value.ok()) {
    std::fprintf(stderr, "%s\n", value.error().c_str());
    return false;
  }
  out = value.value();
  return true;
}

int run_encode(const std::vector<std::string>& args) {
  const Options options = parse_options(args, {"lossy", "no-dither"});
  Settings settings;
  // The chain stops at the first refused word, so one message is printed even if several choices
  // are bad.
  if (!read_choice(read_method, options.get("method", "quantize"), settings.method) ||
      !read_choice(read_format, options.get("format", "png"), settings.format) ||
      !read_choice(read_compression, options.get("compression", "fast"), settings.compression))
    return 2;
  settings.colors = uint32_t(std::stoul(options.get("colors", "256")));
  settings.speed = std::stoi(options.get("speed", "4"));
  settings.quality = uint8_t(std::stoul(options.get("quality", "80")));
  settings.lossy = options.get("lossy", "0") == "1";
  // The flag is negative, so dithering stays on unless --no-dither gives "1".
  settings.dither = options.get("no-dither", "0") != "1";
  const int runs = std::stoi(options.get("runs", "3"));
  if (options.positional.empty()) {
    std::fprintf(stderr, "encode: no input files\n");
    return 2;
  }

  // One counter serves every file and run. It starts at 1, equal to the last argument of each call
  // below, and nothing in this function changes it.
  auto counter = std::make_shared<std::atomic<uint64_t>>(1);
  return for_each_image(options.positional, [&](const std::string& file, const DecodedImage& decoded) {
    std::vector<double> samples;
    size_t bytes = 0;
    std::string failure;
    // The first failure ends the runs for this file.
    for (int i = 0; i < runs && failure.empty(); ++i) {
      // The image is already decoded here, so the time covers quantizing and encoding but no file
      // reading.
      const double start = now_ms();
      auto out = quantize_and_encode(decoded.pixels, decoded.width, decoded.height, settings, counter, 1);
      samples.push_back(now_ms() - start);
      if (out.ok()) bytes = out->bytes.size();
      else failure = pipeline_error_text(out.error());
    }
    if (!failure.empty()) {
      std::printf("%s: %ux%u failed: %s\n", file.c_str(), decoded.width, decoded.height, failure.c_str());
      return 1;
    }
    // Lossy WebP and AVIF run no method.
    const bool no_method = settings.format == Format::Avif || (settings.format == Format::Webp && settings.lossy);
    // The median damps one slow run: 10, 12 and 50 ms give 12. The size is that of the last run.
    std::printf("%s: %ux%u %s %s%s %s: median %.1f ms, %zu bytes (source %zu bytes)\n", file.c_str(),
                decoded.width, decoded.height, no_method ? "-" : json_name(settings.method),
                json_name(settings.format), settings.lossy && settings.format == Format::Webp ? " lossy" : "",
                json_name(settings.compression), median(samples), bytes, decoded.original_bytes.size());
    return 0;
  });
}

// Initializing this constant registers the command, so no other code here has to call run_encode.
const bool registered = register_command(
    "encode",
    "encode --method M --format F --compression C [--colors 256 --speed 4 --quality 80 --lossy --no-dither --runs 3] FILE...",
    run_encode);

}  // namespace
}  // namespace lumenfold::bench
