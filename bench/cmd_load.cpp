// lumenfold-bench load FILE... [--repeat N]: decode time and peak memory of
// load_image_file per file.
#include <cstdio>

#include "pipeline/formats.h"
#include "runner.h"

namespace {

// Exit status is 2 when no file is given and 0 otherwise: a file that fails to load prints its
// error in the table and the next one is still tried.
int run_load(const std::vector<std::string>& args) {
  using namespace lumenfold::bench;
  Options options = parse_options(args);
  // Raised to at least 1, so --repeat 0 still takes one sample for the median.
  int repeat = std::max(1, std::stoi(options.get("repeat", "5")));
  if (options.positional.empty()) return 2;
  std::printf("%-40s %-6s %10s %10s %12s\n", "file", "format", "pixels", "median_ms", "peak_rss_kb");
  for (const std::string& path : options.positional) {
    std::vector<double> samples;
    std::string format;
    uint64_t pixels = 0;
    // Reset once per file, not per repeat, so the peak covers all decodes of this file.
    reset_peak_rss();
    for (int i = 0; i < repeat; ++i) {
      double start = now_ms();
      auto image = lumenfold::load_image_file(path);
      samples.push_back(now_ms() - start);
      if (!image.ok()) {
        std::printf("%-40s %s\n", path.c_str(), image.error().c_str());
        break;
      }
      format = image->format;
      // Widened before multiplying: 70000 x 70000 is 4.9 billion, more than 32 bits hold.
      pixels = uint64_t(image->width) * image->height;
    }
    std::printf("%-40s %-6s %10llu %10.2f %12ld\n", path.c_str(), format.c_str(), (unsigned long long)pixels,
                median(samples), peak_rss_kb());
  }
  return 0;
}

const bool registered = lumenfold::bench::register_command("load", "load FILE... [--repeat N]", run_load);

}  // namespace
