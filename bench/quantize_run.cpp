// One whole run of the palette quantizer on an RGBA image, with its error and quality,
// for the sub-commands that measure it.
#include "quantize_run.h"

namespace lumenfold::bench {

// Runs the engine's stages in order and stops at the first that fails, leaving ok false and only
// the error name filled in.
QuantizeRun quantize_rgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                          uint32_t colors, int speed, float dither) {
  using namespace mosslight;
  QuantizeRun run;
  const auto fail = [&run](QuantError error) {
    run.error = std::string(quant_error_name(error));
    return run;
  };
  const QuantizerSettings settings = make_quantizer_settings(colors, speed, 0, 0);
  // The pixel count comes from the buffer, not from the dimensions: 16 bytes are passed as 4
  // pixels.
  Result<QuantImage> image = create_image(rgba.data(), rgba.size() / 4, width, height);
  if (!image) return fail(image.error());
  HistogramPtr histogram = create_histogram(settings);
  if (Status added = add_image_to_histogram(*histogram, settings, image.value()); !added)
    return fail(added.error());
  Result<QuantResult> result = quantize_histogram(*histogram, settings);
  free_color_histogram(histogram);
  if (!result) return fail(result.error());
  // The level is stored in the result that remapped_output reads, so it must be set before
  // remapping.
  if (Status set = set_dither_level(result.value(), dither); !set) return fail(set.error());
  Result<RemappedImage> out = remapped_output(result.value(), image.value());
  if (!out) return fail(out.error());
  run.ok = true;
  run.out = std::move(out.value());
  run.palette_error = result.value().palette_error;
  run.quality = mse_to_quality(run.palette_error);
  return run;
}

// Walks the output's indices, so rgba must hold at least four bytes for each of them.
double premultiplied_mse(const std::vector<uint8_t>& rgba, const mosslight::RemappedImage& out,
                         bool visible_only) {
  double sum = 0;
  size_t counted = 0;
  const size_t count = out.indices.size();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* a = rgba.data() + i * 4;
    if (visible_only && a[3] == 0) continue;
    const auto& b = out.palette[out.indices[i]];
    for (int c = 0; c < 3; ++c) {
      // Computed in double, without rounding: colour 200 at alpha 51 counts as 40.
      const double d = double(a[c]) * a[3] / 255.0 - double(b[c]) * b[3] / 255.0;
      sum += d * d;
    }
    const double d = double(a[3]) - double(b[3]);
    sum += d * d;
    ++counted;
  }
  // With no pixel counted, this avoids dividing zero by zero, which would give NaN.
  return counted ? sum / (double(counted) * 4.0) : 0.0;
}

}  // namespace lumenfold::bench
