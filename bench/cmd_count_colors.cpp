// lumenfold-bench count-colors: the distinct-colour count of image_info on each
// decoded file, with the keys its job leaves room for, median wall time over the runs.
#include <cstdio>

#include "pipeline/colors.h"
#include "pipeline/job_memory.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

int run_count_colors(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const int runs = std::max(1, std::stoi(options.get("runs", "9")));
  if (options.positional.empty()) {
    std::fprintf(stderr, "count-colors: no file\n");
    return 2;
  }
  std::printf("file,width,height,colors,median_ms\n");
  return for_each_image(options.positional, [&](const std::string& file, DecodedImage& image) {
    uint64_t colors = 0;
    const uint64_t bound = job_bound(JobKind::Info), pixel_bytes = image.pixels.size();
    const uint64_t keys = color_count_keys(pixel_bytes, bound > pixel_bytes ? bound - pixel_bytes : 0);
    const double ms = median_ms(runs, [&] { colors = count_distinct_colors(image.pixels.data(), image.pixels.size() / 4, keys); });
    std::printf("%s,%u,%u,%llu,%.1f\n", file.c_str(), image.width, image.height, (unsigned long long)colors, ms);
    return 0;
  });
}

const bool registered =
    register_command("count-colors", "count-colors [--runs 9] FILE...: the distinct-colour count", run_count_colors);

}  // namespace
}  // namespace lumenfold::bench
