// AI-client setup: how long mcp_info, mcp_set and mcp_icons take in a home where
// six clients have desktop entries with 512 x 512 icons, and what the icon cache saves.
//   lumenfold-bench mcp-setup [--runs N]
#include <png.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp_setup/client_icons.h"
#include "mcp_setup/mcp_setup.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the file is complete when this returns.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Encodes a square RGBA test icon in memory, using libpng's simplified API.
std::string icon_png(uint32_t side) {
  std::vector<uint8_t> pixels(std::size_t(side) * side * 4);
  // A repeating ramp that shifts by one every 4096 bytes (two rows at side 512), so the icon isn't
  // one flat colour: byte 0 is 0, byte 1 is 7 and byte 4096 is 1.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + (i / 4096));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call fills a buffer of that
  // size and updates size to what it wrote.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

using lumenfold::bench::median_ms;

int run(const std::vector<std::string>& args) {
  auto options = lumenfold::bench::parse_options(args);
  const int runs = std::max(1, std::stoi(options.get("runs", "20")));

  std::string pattern = (fs::temp_directory_path() / "lumenfold-bench-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  // These must be set before the first mcp_ call, so that the lookups and the edits of settings
  // below happen in the scratch home and not in the user's own.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
  setenv("PATH", (root / "bin").c_str(), 1);
  // Removed so that a value inherited from the shell can't point outside the scratch home.
  unsetenv("CODEX_HOME");

  const std::string png = icon_png(512);
  for (const char* name : {"claude", "cursor", "code", "windsurf", "antigravity", "zed"}) {
    // Icon holds a bare name, not a path, so it has to be looked up in the icon theme folders,
    // where the PNG of the same name is written next.
    write_file(root / "data/applications" / (std::string(name) + ".desktop"),
               std::string("[Desktop Entry]\nName=x\nIcon=") + name + "\n");
    write_file(root / "data/icons/hicolor/512x512/apps" / (std::string(name) + ".png"), png);
  }
  // The comments and trailing commas are not valid strict JSON, so the edits timed below have to
  // cope with both.
  write_file(root / "config/zed/settings.json",
             "// settings\n{\n  \"theme\": \"One Dark\", // dark\n  \"context_servers\": {\n    \"a\": {},\n  },\n}\n");

  const double info = median_ms(runs, [] { lumenfold::mcp_info(); });
  // One sample is an add followed by a remove, so each run starts without the entry the previous
  // one added.
  const double set = median_ms(runs, [] {
    lumenfold::mcp_set_job("zed", true, "/opt/lumenfold/lumenfold");
    lumenfold::mcp_set_job("zed", false, "/opt/lumenfold/lumenfold");
  });
  lumenfold::bench::reset_peak_rss();
  // Timed by hand as a single call, and ahead of the cached runs, because only the first call can
  // show the cost of filling the cache.
  double start = lumenfold::bench::now_ms();
  const auto icons = lumenfold::mcp_icons();
  const double first = lumenfold::bench::now_ms() - start;
  const long rss = lumenfold::bench::peak_rss_kb();
  const double cached = median_ms(runs, [] { lumenfold::mcp_icons(); });
  std::size_t bytes = 0;
  for (const auto& [id, url] : icons.items()) bytes += url.get<std::string>().size();

  // The counts in this text are fixed; the 6 matches the list of names above and has to change
  // with it.
  std::printf("mcp_info (9 clients, 6 desktop entries): %.3f ms median of %d\n", info, runs);
  std::printf("mcp_set add + remove (zed, JSON with comments): %.3f ms median of %d\n", set, runs);
  std::printf("mcp_icons first call (%zu icons of 512 x 512): %.3f ms, peak RSS %ld KiB\n", icons.size(), first, rss);
  std::printf("mcp_icons cached: %.3f ms median of %d\n", cached, runs);
  std::printf("icon data URLs: %zu bytes in total\n", bytes);
  fs::remove_all(root);
  return 0;
}

const bool registered = lumenfold::bench::register_command("mcp-setup", "mcp-setup [--runs N]", run);

}  // namespace
