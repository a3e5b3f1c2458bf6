// lumenfold-bench mcp-compress: the whole compress_image tool call as the MCP server
// handles it (protocol line, decode, method, encode, write), next to the encode alone.
// --make-photo PATH [--size WxH] writes a photograph-like JPEG (4000 x 3000 unless
// given) to measure with.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "pipeline/formats.h"
#include "mcp/mcp.h"
#include "mcp/tools.h"
#include "pipeline/quant.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

// Smooth sky and ground, soft blobs and sensor-like noise: many distinct colours,
// as in a real photograph.
bool make_photo(const std::string& path, uint32_t width, uint32_t height) {
  // Streams the picture to libjpeg one row at a time, so only a single RGB row is held in memory
  // whatever the size asked for.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // libjpeg's standard handler prints a message and exits the process on a fatal error, which is
  // why the calls below have no error path. It must be in place before jpeg_create_compress, which
  // may already report through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; they also install quantization
  // tables, so the quality has to be set afterwards.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  // The fixed seed makes repeated runs of one build draw the same noise, so measurements on the
  // same size stay comparable.
  std::mt19937 random(42);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const float v = float(y) / float(height);
    for (uint32_t x = 0; x < width; ++x) {
      const float u = float(x) / float(width);
      float r, g, b;
      // The horizon is a wave between 40% and 50% of the height: everything above it gets the sky
      // gradient, everything below the ground pattern.
      if (v < 0.45f + 0.05f * std::sin(u * 9.0f)) {
        r = 90 + 80 * v, g = 140 + 70 * v, b = 230 - 40 * v;
      } else {
        r = 70 + 60 * std::sin(u * 23.0f + v * 7.0f), g = 110 + 50 * std::cos(u * 13.0f), b = 50 + 30 * v;
      }
      // A round highlight centred at 30% of the width and 60% of the height. It is 1 at the centre
      // and falls to exp(-1.6), about 0.2, at a distance of 0.2, so red gains 120 in the middle
      // but only about 24 there.
      const float blob = std::exp(-((u - 0.3f) * (u - 0.3f) + (v - 0.6f) * (v - 0.6f)) * 40.0f);
      r += 120 * blob, g += 40 * blob;
      const float values[3] = {r + noise(random), g + noise(random), b + noise(random)};
      // Clamped before the cast, because converting a float outside 0..255 to uint8_t is
      // undefined. Ground red can reach 130, plus 120 from the blob, plus noise, which may pass
      // 255.
      for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = uint8_t(std::clamp(values[c], 0.0f, 255.0f));
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // fclose flushes what stdio still buffers, so its result also tells whether the last bytes
  // reached the file.
  return std::fclose(file) == 0;
}

// With --make-photo it only writes the picture and returns. Otherwise it times the full tool call
// first, then decodes the same file once and times the encoder on it. Returns 2 for bad arguments
// and 1 when a step fails.
int run_mcp_compress(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  if (std::string photo = options.get("make-photo", ""); !photo.empty()) {
    unsigned width = 4000, height = 3000;
    // Both numbers must be read, so "1920x" gives one conversion and is refused. 65500 is the
    // largest side libjpeg accepts.
    if (std::sscanf(options.get("size", "4000x3000").c_str(), "%ux%u", &width, &height) != 2 || width == 0 ||
        height == 0 || width > 65500 || height > 65500) {
      std::fprintf(stderr, "mcp-compress: --size WIDTHxHEIGHT, each side 1..65500\n");
      return 2;
    }
    if (!make_photo(photo, width, height)) {
      std::fprintf(stderr, "mcp-compress: couldn't write %s\n", photo.c_str());
      return 1;
    }
    std::printf("%s: %ux%u JPEG\n", photo.c_str(), width, height);
    return 0;
  }
  const int runs = std::stoi(options.get("runs", "3"));
  if (options.positional.size() != 1) {
    std::fprintf(stderr, "mcp-compress: one input file\n");
    return 2;
  }
  const std::string source = std::filesystem::absolute(options.positional[0]).string();

  // The activity log goes to a scratch configuration directory.
  char scratch[] = "/tmp/lumenfold-bench-mcp-XXXXXX";
  // mkdtemp writes the final name over the X's, so scratch has to be a writable array and not a
  // pointer to a literal.
  if (!mkdtemp(scratch)) return 1;
  setenv("XDG_CONFIG_HOME", scratch, 1);
  const std::string output = std::string(scratch) + "/out.png";

  // Each run sends this same request and writes the same out.png, hence overwrite.
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", "compress_image"}, {"arguments", {{"path", source}, {"output", output}, {"overwrite", true}}}}}};
  // Serialized once, ahead of the loop, so building the request is not part of the measured time.
  const std::string line = compact_json(request);

  std::vector<double> call_ms, call_rss, encode_ms, encode_rss;
  uint64_t written = 0;
  for (int i = 0; i < runs; ++i) {
    reset_peak_rss();
    const double start = now_ms();
    auto answer = answer_mcp_line(line);
    call_ms.push_back(now_ms() - start);
    call_rss.push_back(double(peak_rss_kb()));
    // A result without an isError flag counts as a failure, since the lookup falls back to true.
    if (!answer || !answer->contains("result") || (*answer)["result"].value("isError", true)) {
      std::printf("call failed: %s\n", answer ? compact_json(*answer).c_str() : "no answer");
      return 1;
    }
    written = (*answer)["result"]["structuredContent"]["outputBytes"].get<uint64_t>();
  }

  // Decoded outside the timed loop and kept alive through it, so encode_ms leaves decoding out
  // while encode_rss includes the decoded pixels.
  auto image = load_image_file(source);
  if (!image.ok()) return 1;
  Settings settings;  // the tool's defaults: quantize, 256 colours, dithered, fast PNG
  auto counter = std::make_shared<std::atomic<uint64_t>>(1);
  for (int i = 0; i < runs; ++i) {
    reset_peak_rss();
    const double start = now_ms();
    auto out = quantize_and_encode(image->pixels, image->width, image->height, settings, counter, 1);
    encode_ms.push_back(now_ms() - start);
    encode_rss.push_back(double(peak_rss_kb()));
    if (!out.ok()) return 1;
  }

  std::printf("%s: %ux%u, %zu bytes -> %llu bytes PNG\n", source.c_str(), image->width, image->height,
              image->original_bytes.size(), (unsigned long long)written);
  std::printf("  compress_image call: median %.1f ms, peak RSS %.0f MiB\n", median(call_ms), median(call_rss) / 1024);
  std::printf("  encode alone:        median %.1f ms, peak RSS %.0f MiB (decoded image held)\n", median(encode_ms),
              median(encode_rss) / 1024);
  std::filesystem::remove_all(scratch);
  return 0;
}

const bool registered = register_command("mcp-compress",
                                         "mcp-compress [--runs 3] FILE | mcp-compress --make-photo PATH [--size 4000x3000]",
                                         run_mcp_compress);

}  // namespace
}  // namespace lumenfold::bench
