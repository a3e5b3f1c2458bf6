// The corpus runner: its table of sub-commands, the option reader, the timing and
// memory helpers they share, and main.
#include "runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>


namespace lumenfold::bench {
namespace {

struct Command {
  std::string usage;
  CommandMain main;
};

// The table is built on the first call, so static initialisers in other source files can register
// commands whatever order they run in.
std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> table;
  return table;
}

}  // namespace

// A name registered again replaces the earlier entry. The result is always true and exists so that
// a static variable can be initialised with the call.
bool register_command(const std::string& name, const std::string& usage, CommandMain main) {
  commands()[name] = {usage, std::move(main)};
  return true;
}

// Sorts its own copy. For 4, 1, 3, 2 the middle index is 2, and the mean of 2 and 3 gives 2.5.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The temporary stream closes at the end of the statement, so the write is flushed before the
// function returns.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// std::stol skips the padding after the label and stops at the unit. Without a VmHWM line the
// result is 0.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Searches from the end, so the last of a repeated option wins.
std::string Options::get(const std::string& name, const std::string& fallback) const {
  for (auto it = named.rbegin(); it != named.rend(); ++it)
    if (it->first == name) return it->second;
  return fallback;
}

Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& flags) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2);
      bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
      // An option that is a flag or the last argument gets "1"; any other takes the next argument
      // as its value, even one starting with dashes.
      if (is_flag || i + 1 == args.size()) options.named.emplace_back(name, "1");
      else options.named.emplace_back(name, args[++i]);
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

int for_each_image(const std::vector<std::string>& files,
                   const std::function<int(const std::string& file, DecodedImage& image)>& use) {
  int status = 0;
  for (const std::string& file : files) {
    auto image = load_image_file(file);
    if (!image.ok()) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), image.error().c_str());
      status = 1;
      continue;
    }
    // A failure is remembered, but the remaining files are still processed.
    if (use(file, image.value()) != 0) status = 1;
  }
  return status;
}

}  // namespace lumenfold::bench

int main(int argc, char** argv) {
  using namespace lumenfold::bench;
  auto& table = commands();
  // Checking the name here means the at() call below can't throw.
  if (argc < 2 || !table.count(argv[1])) {
    std::fprintf(stderr, "usage: lumenfold-bench COMMAND [OPTIONS] FILE...\ncommands:\n");
    for (const auto& [name, command] : table) std::fprintf(stderr, "  %s\n", command.usage.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return table.at(argv[1]).main(args);
}
