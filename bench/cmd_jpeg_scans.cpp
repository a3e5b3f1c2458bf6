// lumenfold-bench jpeg-scans: the decode of a progressive JPEG next to the same file
// with its last scan repeated (a scan bomb), and their ratio. --write DIR keeps the
// files, to measure the MCP server on them.
#include <cstddef>
#include <cstdio>
// jpeglib.h after the headers it needs
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pipeline/formats.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

using Bytes = std::vector<uint8_t>;

// A grey picture: one flat shade (its refinement scans hold next to nothing), a
// smooth gradient with soft waves, or that with sensor-like noise (many non-zero
// coefficients in every scan).
Bytes grey_picture(uint32_t width, uint32_t height, const std::string& kind) {
  Bytes samples(size_t(width) * height, 128);
  if (kind == "flat") return samples;
  const bool noisy = kind == "noisy";
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 8.0f);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const float u = float(x) / float(width), v = float(y) / float(height);
      float value = 60 + 120 * v + 40 * std::sin(u * 11.0f + v * 5.0f);
      if (noisy) value += noise(random);
      samples[size_t(y) * width + x] = uint8_t(std::clamp(value, 0.0f, 255.0f));
    }
  return samples;
}

// The picture as a plain progressive JPEG, libjpeg's own scan script.
Bytes progressive_jpeg(const Bytes& samples, uint32_t width, uint32_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + size_t(info.next_scanline) * width;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

// Where the last scan (its SOS segment and entropy-coded data) begins: the last
// FF DA outside a marker segment's payload. The file ends in EOI.
size_t last_scan_start(const Bytes& jpeg) {
  size_t last = 0;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const uint8_t marker = jpeg[at + 1];
    if (marker == 0xD9) break;
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker == 0xDA) last = at;
    at += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data: up to the next FF that is neither stuffing nor a restart.
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0)) ++at;
  }
  return last;
}

Bytes with_last_scan_repeated(const Bytes& jpeg, int repeats) {
  const size_t start = last_scan_start(jpeg), end = jpeg.size() - 2;  // before EOI
  Bytes out(jpeg.begin(), jpeg.begin() + end);
  for (int i = 0; i < repeats; ++i) out.insert(out.end(), jpeg.begin() + start, jpeg.begin() + end);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

// Wall and processor time: on a busy machine the processor time still compares.
struct Timing {
  double ms = 0;
  double cpu_ms = 0;
  long peak_kb = 0;
  std::string outcome;
};

Timing time_decode(const Bytes& file, int runs) {
  Timing timing;
  std::vector<double> cpu;
  reset_peak_rss();
  timing.ms = median_ms(runs, [&] {
    const double start = cpu_ms();
    auto image = load_image_bytes(file);
    cpu.push_back(cpu_ms() - start);
    timing.outcome = image.ok() ? "decoded" : image.error();
  });
  timing.cpu_ms = median(cpu);
  timing.peak_kb = peak_rss_kb();
  return timing;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int run_jpeg_scans(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const uint32_t width = uint32_t(std::stoul(options.get("width", "8000")));
  const uint32_t height = uint32_t(std::stoul(options.get("height", "6000")));
  const int runs = std::stoi(options.get("runs", "3"));
  const std::string picture = options.get("picture", "flat");
  const std::string dir = options.get("write", "");
  std::vector<int> repeat_counts;
  std::stringstream list(options.get("repeats", "10,58,59,100,2000"));
  for (std::string item; std::getline(list, item, ',');) repeat_counts.push_back(std::stoi(item));

  const Bytes plain = progressive_jpeg(grey_picture(width, height, picture), width, height);
  const Timing base = time_decode(plain, runs);
  std::printf("%ux%u grey, %s, progressive: %zu bytes, decode %.0f ms (processor %.0f ms), peak RSS %ld MiB (%s)\n",
              width, height, picture.c_str(), plain.size(), base.ms, base.cpu_ms, base.peak_kb / 1024,
              base.outcome.c_str());
  if (!dir.empty()) write_file(std::filesystem::path(dir) / "plain.jpg", plain);
  std::printf("%8s %8s %10s %8s %10s %8s  %s\n", "repeats", "bytes", "ms", "x plain", "cpu ms", "x plain", "outcome");
  const size_t last_scan = plain.size() - 2 - last_scan_start(plain);
  for (int repeats : repeat_counts) {
    if (plain.size() + size_t(repeats) * last_scan > kMaxImageFileBytes) {
      std::printf("%8d  skipped: the file would be larger than the %llu MiB that is read at all\n", repeats,
                  (unsigned long long)(kMaxImageFileBytes >> 20));
      continue;
    }
    const Bytes bomb = with_last_scan_repeated(plain, repeats);
    // Few runs of a slow file: its time is what is being shown.
    const Timing timing = time_decode(bomb, repeats > 200 ? 1 : runs);
    std::printf("%8d %8zu %10.0f %8.2f %10.0f %8.2f  %s\n", repeats, bomb.size(), timing.ms, timing.ms / base.ms,
                timing.cpu_ms, timing.cpu_ms / base.cpu_ms, timing.outcome.c_str());
    if (!dir.empty()) write_file(std::filesystem::path(dir) / ("bomb-" + std::to_string(repeats) + ".jpg"), bomb);
  }
  return 0;
}

const bool registered = register_command(
    "jpeg-scans", "jpeg-scans [--width 8000] [--height 6000] [--picture flat|smooth|noisy] [--repeats 10,58,59,100,2000] [--runs 3] [--write DIR]",
    run_jpeg_scans);

}  // namespace
}  // namespace lumenfold::bench
