// lumenfold-bench open-render: the desktop's open of a file and what the page asks
// for at once afterwards (the first render, the colour count and the comparison
// image, side by side as on the blocking pool), with the peak resident size above
// the size before the open.
#include <cstdio>
#include <future>

#include "pipeline/document.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

int run_open_render(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  if (options.positional.size() != 1) {
    std::fprintf(stderr, "open-render: one input file\n");
    return 2;
  }
  Settings settings;  // the page's defaults: quantize, 256 colours, fast PNG
  const std::string method = options.get("method", "quantize");
  if (auto chosen = value_named(kMethods, method)) settings.method = *chosen;
  if (auto format = value_named(kFormats, options.get("format", "png"))) settings.format = *format;

  DocumentState state;
  const long before = peak_rss_kb();
  reset_peak_rss();
  const double start = now_ms();
  auto opened = open_image(state, options.positional[0], run_inline);
  if (!opened.ok()) {
    std::fprintf(stderr, "open-render: %s\n", opened.error().c_str());
    return 1;
  }
  const uint64_t id = (*opened)["id"].get<uint64_t>();
  auto render_job = std::async(std::launch::async, [&] { return render(state, id, settings, run_inline); });
  auto count_job = std::async(std::launch::async, [&] { return count_colors(state, id, run_inline); });
  auto original_job = std::async(std::launch::async, [&] { return original_image(state, id, settings, run_inline); });
  auto rendered = render_job.get();
  auto counted = count_job.get();
  auto original = original_job.get();
  const double ms = now_ms() - start;
  const long peak = peak_rss_kb();
  std::string outcome = "all answered";
  if (!rendered.ok()) outcome = "render: " + rendered.error();
  else if (!original.ok()) outcome = "comparison image: " + original.error();
  else if (!counted.ok()) outcome = "colour count: " + counted.error();
  std::printf("%s: open and first render (%s, %s): peak %ld MiB above the %ld MiB before, %.0f ms; %s\n",
              options.positional[0].c_str(), method.c_str(), json_name(settings.format), (peak - before) / 1024,
              before / 1024, ms, outcome.c_str());
  return 0;
}

const bool registered = register_command("open-render", "open-render [--method quantize] [--format png] FILE",
                                         run_open_render);

}  // namespace
}  // namespace lumenfold::bench
