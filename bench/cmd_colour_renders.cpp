// lumenfold-bench colour-renders: quantize renders of one open document fired
// together, differing only in their palette's size, on a picture whose quantize job
// is let in or refused only once its colours are counted (random RGBA: counted, then
// refused; --few: four colours, counted, then rendered): the peak resident size
// above the open document, the time until every render has answered, and the answers.
#include <cstdio>
#include <future>
#include <map>
#include <random>

#include "pipeline/document.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

DecodedImage picture(uint32_t side, bool few) {
  DecodedImage image;
  image.format = "PNG";
  image.width = image.height = side;
  image.pixels.resize(size_t(side) * side * 4);
  std::mt19937_64 random(7);
  for (size_t at = 0; at < image.pixels.size(); at += 8) {
    const uint64_t bits = random();
    for (size_t i = 0; i < 8 && at + i < image.pixels.size(); ++i)
      image.pixels[at + i] = few ? uint8_t(((at / 4) % 4) * 60 + 20) : uint8_t(bits >> (8 * i));
  }
  if (few)
    for (size_t at = 3; at < image.pixels.size(); at += 4) image.pixels[at] = 200;
  return image;
}

int run_colour_renders(const std::vector<std::string>& args) {
  const Options options = parse_options(args, {"few"});
  const auto side = uint32_t(std::stoul(options.get("side", "11500")));
  const int renders = std::stoi(options.get("renders", "20"));
  const bool few = options.get("few", "") == "1";

  DocumentState state;
  {
    Document doc = make_document(1, picture(side, few));
    const uint64_t kept = doc.original_bytes->size() + doc.pixels->size();
    std::lock_guard lock(state.document_mutex);
    state.document = std::move(doc);
    state.memory.set_document(kept);
  }
  reset_peak_rss();
  const long before = peak_rss_kb();
  const double start = now_ms();
  std::vector<std::future<Result<std::vector<uint8_t>>>> fired;
  for (int i = 0; i < renders; ++i) {
    Settings settings;  // the page's defaults but for the palette's size
    settings.colors = uint32_t(256 - i);
    fired.push_back(std::async(std::launch::async, [&state, settings] { return render(state, 1, settings, run_inline); }));
  }
  std::map<std::string, int> answers;
  for (auto& render : fired) {
    auto reply = render.get();
    ++answers[reply.ok() ? "rendered" : reply.error().substr(0, 60)];
  }
  const double seconds = (now_ms() - start) / 1000;
  std::printf("%u x %u, %s; %d quantize renders fired together: peak %ld MiB above the open document "
              "(%ld MiB resident before them), all answered in %.1f s; the job bound %llu MiB\n",
              side, side, few ? "four colours with transparency" : "random RGBA", renders,
              (peak_rss_kb() - before) / 1024, before / 1024, seconds,
              static_cast<unsigned long long>(job_bound(JobKind::Render) / kMiB));
  for (const auto& [answer, count] : answers) std::printf("  %3d  %s\n", count, answer.c_str());
  return 0;
}

const bool registered = register_command(
    "colour-renders", "colour-renders [--side 11500] [--renders 20] [--few]", run_colour_renders);

}  // namespace
}  // namespace lumenfold::bench
