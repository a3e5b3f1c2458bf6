// lumenfold-bench render: the latency of the render command's body on an open
// document, first call (transform, quantize, encode) and cache hit, at the page's
// default settings or another palette size (--colors, as the page's amount scale). The photograph is a file or, without one, a synthetic 12-megapixel
// photograph (smooth light, texture and noise).
#include <cmath>
#include <cstdio>
#include <random>

#include "pipeline/document.h"
#include "pipeline/formats.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

Document synthetic_photograph(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  std::mt19937 noise(12345);
  std::normal_distribution<float> grain(0.0f, 4.0f);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const float u = float(x) / width, v = float(y) / height;
      const float light = 0.55f + 0.45f * std::sin(3.1f * u + 1.3f) * std::cos(2.3f * v);
      const float texture = 18.0f * std::sin(0.031f * x + 0.017f * y) * std::sin(0.023f * y);
      uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      const float base[3] = {200 * light + 30 * v, 150 * light + 60 * u, 110 * light + 90 * (1 - v)};
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(base[c] + texture + grain(noise), 0.0f, 255.0f));
      p[3] = 255;
    }
  }
  DecodedImage image;
  image.format = "JPEG";
  image.width = width;
  image.height = height;
  image.displayable = true;
  image.pixels = std::move(rgba);
  return make_document(0, std::move(image));
}

int run_render(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const int runs = std::stoi(options.get("runs", "3"));
  Document photo;
  if (!options.positional.empty()) {
    auto image = load_image_file(options.positional[0]);
    if (!image.ok()) {
      std::fprintf(stderr, "%s\n", image.error().c_str());
      return 1;
    }
    photo = make_document(0, std::move(image.value()));
  } else {
    photo = synthetic_photograph(4000, 3000);
  }

  Settings defaults;  // quantize, 256 colours, dithered at 1.0, speed 4, fast, PNG
  defaults.colors = uint32_t(std::stoul(options.get("colors", "256")));
  DocumentState state;
  std::vector<double> first, hits;
  size_t reply_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    Document doc = photo;  // a fresh document: an empty render cache
    doc.id = uint64_t(run + 1);
    {
      std::lock_guard lock(state.document_mutex);
      state.document = std::move(doc);
    }
    double start = now_ms();
    auto reply = render(state, uint64_t(run + 1), defaults, run_inline);
    first.push_back(now_ms() - start);
    if (!reply.ok()) {
      std::fprintf(stderr, "render: %s\n", reply.error().c_str());
      return 1;
    }
    reply_bytes = reply->size();
    for (int hit = 0; hit < 5; ++hit) {
      start = now_ms();
      auto again = render(state, uint64_t(run + 1), defaults, run_inline);
      hits.push_back(now_ms() - start);
      if (!again.ok() || again->size() != reply_bytes) {
        std::fprintf(stderr, "render: the cache hit differs\n");
        return 1;
      }
    }
  }
  std::printf("render %ux%u (%.1f MP), page defaults at %u colors: first call median %.1f ms over %d, cache hit median %.2f ms, reply %zu bytes\n",
              photo.width, photo.height, photo.width * double(photo.height) / 1e6, defaults.colors, median(first), runs,
              median(hits),
              reply_bytes);
  return 0;
}

const bool registered = register_command("render", "render [--runs N] [--colors 256] [photo]: first render and cache hit", run_render);

}  // namespace
}  // namespace lumenfold::bench
