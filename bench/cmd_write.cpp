// lumenfold-bench write: the time of one replacing write of a file, into an empty
// folder and into one that holds many other files, as a big photo folder does.
//   lumenfold-bench write [--files N] [--bytes B] [--runs R] [--folder DIR]
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;
using namespace lumenfold::bench;

// A fresh folder under `parent` holding `count` small files named like photographs.
fs::path folder_with_files(const fs::path& parent, int count) {
  std::string pattern = (parent / "lumenfold-bench-write-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  const fs::path folder(pattern);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
    std::ofstream(folder / name).put('x');
  }
  return folder;
}

// The median time of `runs` writes of `bytes` to one target in `folder`, in ms.
double median_write_ms(const fs::path& folder, const std::vector<uint8_t>& bytes, int runs, int& failures) {
  const fs::path target = folder / "IMG_00000.png";
  return median_ms(runs, [&] {
    if (!lumenfold::write_file_atomically(target, bytes).ok()) ++failures;
  });
}

int run_write(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const int files = std::max(0, std::stoi(options.get("files", "10000")));
  const int runs = std::max(1, std::stoi(options.get("runs", "200")));
  const std::vector<uint8_t> bytes(std::stoul(options.get("bytes", "65536")), 0x5a);
  const fs::path parent = options.get("folder", fs::temp_directory_path().string());

  const fs::path empty = folder_with_files(parent, 0);
  const fs::path full = folder_with_files(parent, files);
  if (empty.empty() || full.empty()) {
    std::fprintf(stderr, "cannot create the folders under %s\n", parent.c_str());
    return 1;
  }
  int failures = 0;
  // Alternating rounds, so that a machine busy for a while weighs on both alike.
  std::vector<double> alone, among;
  for (int round = 0; round < 5; ++round) {
    alone.push_back(median_write_ms(empty, bytes, runs / 5 + 1, failures));
    among.push_back(median_write_ms(full, bytes, runs / 5 + 1, failures));
  }
  std::printf("%-34s %12s\n", "folder", "median_ms");
  std::printf("%-34s %12.3f\n", "empty", median(alone));
  std::printf("%-34s %12.3f\n", (std::to_string(files) + " other files").c_str(), median(among));
  std::printf("write of %zu bytes, %d runs each; %d failed\n", bytes.size(), runs, failures);
  std::error_code ec;
  fs::remove_all(empty, ec);
  fs::remove_all(full, ec);
  return failures == 0 ? 0 : 1;
}

const bool registered =
    register_command("write", "write [--files N] [--bytes B] [--runs R] [--folder DIR]", run_write);

}  // namespace
