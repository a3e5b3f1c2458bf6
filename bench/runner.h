// The corpus runner's sub-commands and the measuring helpers they share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pipeline/formats.h"

namespace lumenfold::bench {

using CommandMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a sub-command; used from a static initialiser in each cmd_*.cpp file:
//   static const bool registered = register_command("png", "usage...", run_png);
bool register_command(const std::string& name, const std::string& usage, CommandMain main);

// Median of the samples (the mean of the middle two for an even count).
double median(std::vector<double> samples);
// Milliseconds since an arbitrary start, monotonic.
double now_ms();
// The median wall time of `runs` calls of `work`, in milliseconds.
template <typename Work>
double median_ms(int runs, Work&& work) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const double start = now_ms();
    work();
    samples.push_back(now_ms() - start);
  }
  return median(std::move(samples));
}
// Resets the peak resident set size to the current one (Linux clear_refs), so that
// peak_rss_kb() reports the peak of what runs afterwards.
void reset_peak_rss();
long peak_rss_kb();

// Options of the form --name value; what remains are the positional arguments.
struct Options {
  std::vector<std::pair<std::string, std::string>> named;
  std::vector<std::string> positional;
  std::string get(const std::string& name, const std::string& fallback) const;
};
// `flags` lists the options that take no value.
Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& flags = {});

// Loads each file with the application's loader and hands it to `use`; a file that
// cannot be loaded is reported on stderr and skipped. 1 when any file failed to load
// or `use` returned non-zero for it, else 0.
int for_each_image(const std::vector<std::string>& files,
                   const std::function<int(const std::string& file, DecodedImage& image)>& use);

}  // namespace lumenfold::bench
