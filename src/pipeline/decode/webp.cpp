// WebP through libwebp, and libwebpdemux for the first frame of an animation.
#include "pipeline/decode/decode.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>

namespace lumenfold::decode {

namespace {

// What libwebp holds beside the RGBA it decodes into, per pixel of the image: a
// lossless image is decoded whole as 32-bit ARGB first; the alpha of a lossy image
// is a plane of its own, itself losslessly coded (up to 4 bytes per pixel while it
// decodes); an animation keeps the canvas and the previous one (4 bytes each) and
// decodes its frames, at most canvas-sized, as above. Row caches come on top: at
// most 16383 pixels wide, they stay within a few MB.
uint64_t webp_working_bytes_per_pixel(const WebPBitstreamFeatures& features) {
  constexpr uint64_t kLosslessArgb = 4, kLossyAlpha = 1 + 4, kCanvases = 4 + 4;
  const uint64_t frame = features.format == 2 ? kLosslessArgb : features.has_alpha ? kLossyAlpha : 0;
  return features.has_animation ? kCanvases + std::max(kLosslessArgb, kLossyAlpha) : frame;
}

}  // namespace

Decoded decode_webp(std::span<const uint8_t> file, DecodeBudget& budget) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features);
  if (status != VP8_STATUS_OK) return fail("WebP header is invalid (status " + std::to_string(int(status)) + ")");
  if (features.width <= 0 || features.height <= 0) return fail("WebP image is empty");

  Pixels out;
  out.width = uint32_t(features.width);
  out.height = uint32_t(features.height);
  out.has_alpha = features.has_alpha != 0;
  if (auto taken = budget.take_image(out.width, out.height, features.has_animation || out.has_alpha ? 4 : 3); !taken.ok())
    return fail(taken.error());
  if (auto taken = budget.take(uint64_t(out.width) * out.height, webp_working_bytes_per_pixel(features)); !taken.ok())
    return fail(taken.error());

  if (!features.has_animation) {
    out.rgba.resize(size_t(out.width) * out.height * 4);
    if (!WebPDecodeRGBAInto(file.data(), file.size(), out.rgba.data(), out.rgba.size(), int(out.width) * 4))
      return fail("WebP image data is invalid");
    return out;
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("libwebp couldn't start");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data{file.data(), file.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) return fail("WebP animation is invalid");
  struct Guard {
    WebPAnimDecoder* decoder;
    ~Guard() { WebPAnimDecoderDelete(decoder); }
  } guard{decoder};

  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder, &info) || info.canvas_width != out.width || info.canvas_height != out.height)
    return fail("WebP animation is invalid");
  if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) return fail("WebP animation frame is invalid");
  out.rgba.assign(frame, frame + size_t(out.width) * out.height * 4);
  return out;
}

}  // namespace lumenfold::decode
