// WebP through libwebp, and libwebpdemux for the first frame of an animation.
#include "pipeline/decode/decode.h"

#include <webp/decode.h>
#include <webp/demux.h>

namespace lumenfold::decode {

Decoded decode_webp(std::span<const uint8_t> file) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features);
  if (status != VP8_STATUS_OK) return fail("WebP header is invalid (status " + std::to_string(int(status)) + ")");
  if (features.width <= 0 || features.height <= 0) return fail("WebP image is empty");

  Pixels out;
  out.width = uint32_t(features.width);
  out.height = uint32_t(features.height);
  out.has_alpha = features.has_alpha != 0;
  if (exceeds_limit(out.width, out.height, features.has_animation || out.has_alpha ? 4 : 3)) return fail(kLimitDetail);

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
