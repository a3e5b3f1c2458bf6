// The encoders: lossless PNG through the optimizer, with Zopfli's slices in
// processes of their own, and WebP through libwebp (AVIF: pipeline/avif_encode.cpp).
#include "pipeline/encoders.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <webp/encode.h>

#include "common/job_failure.h"
#include "pipeline/encode_pixels.h"
#include "pipeline/read_back.h"
#include "pipeline/zopfli_apart.h"

namespace lumenfold {

namespace {

const char* webp_status_name(WebPEncodingError status) {
  static constexpr const char* names[] = {
      "VP8_ENC_OK",
      "VP8_ENC_ERROR_OUT_OF_MEMORY",
      "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY",
      "VP8_ENC_ERROR_NULL_PARAMETER",
      "VP8_ENC_ERROR_INVALID_CONFIGURATION",
      "VP8_ENC_ERROR_BAD_DIMENSION",
      "VP8_ENC_ERROR_PARTITION0_OVERFLOW",
      "VP8_ENC_ERROR_PARTITION_OVERFLOW",
      "VP8_ENC_ERROR_BAD_WRITE",
      "VP8_ENC_ERROR_FILE_TOO_BIG",
      "VP8_ENC_ERROR_USER_ABORT",
      "VP8_ENC_ERROR_LAST",
  };
  const auto index = size_t(status);
  return index < std::size(names) ? names[index] : "VP8_ENC_ERROR_LAST";
}
std::string webp_error(WebPEncodingError status) {
  // The memory writer fails to write only when it can't grow.
  if (status == VP8_ENC_ERROR_OUT_OF_MEMORY || status == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
      status == VP8_ENC_ERROR_BAD_WRITE)
    return out_of_memory_text(kCompressing);
  return fmt::format("webp: {}", webp_status_name(status));
}

// One encode of the picture into `bytes`: OK, or why it failed.
WebPEncodingError encode_picture(const WebPConfig& config, WebPPicture& picture, std::vector<uint8_t>& bytes) {
  struct ClearedWriter {
    WebPMemoryWriter writer;
    ClearedWriter() { WebPMemoryWriterInit(&writer); }
    ~ClearedWriter() { WebPMemoryWriterClear(&writer); }
  } output;
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &output.writer;
  picture.error_code = VP8_ENC_OK;
  const bool ok = WebPEncode(&config, &picture) != 0;
  WebPEncodingError status = picture.error_code;
  // A worker thread that couldn't be started fails the encode with no status of its own.
  if (!ok && status == VP8_ENC_OK) status = VP8_ENC_ERROR_OUT_OF_MEMORY;
  if (ok) bytes.assign(output.writer.mem, output.writer.mem + output.writer.size);
  return status;
}

// Frees the picture's own buffers however the encode ends.
struct FreedPicture {
  WebPPicture picture{};
  ~FreedPicture() { WebPPictureFree(&picture); }
};

}  // namespace

Result<std::vector<uint8_t>> encode_webp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression) {
  return encode_webp(copy_of(rgba, width, height), width, height, lossless, quality, compression);
}

Result<std::vector<uint8_t>> encode_webp(std::vector<uint8_t> copy, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression) {
  zero_transparent(copy);

  WebPConfig config;
  if (!WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.0f, WEBP_ENCODER_ABI_VERSION))
    return fail("webp: config");
  config.method = 2 + 2 * int(compression);
  config.thread_level = 1;
  if (lossless) {
    static constexpr float effort[] = {25.0f, 75.0f, 100.0f};
    config.lossless = 1;
    config.quality = effort[size_t(compression)];
    config.exact = 0;
  } else {
    config.lossless = 0;
    config.quality = float(std::min<uint8_t>(quality, 100));
    config.alpha_quality = 100;
    config.use_sharp_yuv = 1;
  }

  FreedPicture freed;
  WebPPicture& picture = freed.picture;
  if (!WebPPictureInitInternal(&picture, WEBP_ENCODER_ABI_VERSION)) return fail("webp: config");
  picture.use_argb = 1;
  picture.width = int(width);
  picture.height = int(height);
  if (!WebPPictureImportRGBA(&picture, copy.data(), int(width) * 4)) {
    const WebPEncodingError status = picture.error_code == VP8_ENC_OK ? VP8_ENC_ERROR_BAD_DIMENSION
                                                                      : picture.error_code;
    return fail(webp_error(status));
  }
  free_bytes(copy);  // the picture holds its own ARGB copy now
  if (!WebPValidateConfig(&config))
    return fail(fmt::format("webp: {}", webp_status_name(VP8_ENC_ERROR_INVALID_CONFIGURATION)));

  // The reader that reads the file back starts while the picture is encoded.
  ReaderProcess reader;
  start_reader(reader, webp_reader());
  std::vector<uint8_t> bytes;
  WebPEncodingError status = encode_picture(config, picture, bytes);
  // The encoder's threads fail as memory does: once more on the calling thread
  // alone, which gives the same file.
  if (status == VP8_ENC_ERROR_OUT_OF_MEMORY) {
    config.thread_level = 0;
    status = encode_picture(config, picture, bytes);
  }
  if (status != VP8_ENC_OK) return fail(webp_error(status));
  // libwebp can answer success after an allocation it was refused, with a stream
  // that doesn't decode: the file is decoded (apart) before it is believed, the
  // picture's own buffers given back first.
  WebPPictureFree(&picture);
  if (auto unread = read_back_webp(reader, bytes, width, height)) return fail(std::move(*unread));
  return bytes;
}

brimvale::PngOptimizeOptions png_options(Compression compression) {
  static constexpr int preset[] = {1, 3, 5};
  brimvale::PngOptimizeOptions options = brimvale::optimizer_options_for_level(preset[size_t(compression)]);
  if (compression == Compression::Best) {
    options.deflate_method = brimvale::DeflateMethod::zopfli(8, std::numeric_limits<uint64_t>::max(), 15);
    options.deflate_method.slices = compress_zopfli_slice_apart;
  }
  options.strip_mode.kind = brimvale::ChunkStripMode::Kind::KeepSafe;
  options.alpha_cleanup = true;
  return options;
}

namespace {

std::string png_error(const brimvale::PngOptimizeError& error) {
  if (error.kind == brimvale::PngOptimizeError::Kind::OutOfMemory) return out_of_memory_text(kCompressing);
  // A Zopfli compressor's process that failed is told in a refusal's words already.
  if (error.kind == brimvale::PngOptimizeError::Kind::Other && is_couldnt_text(error.text)) return error.text;
  return "png: " + brimvale::png_error_text(error);
}

Result<std::vector<uint8_t>> optimize_png(uint32_t width, uint32_t height, brimvale::PngColorType color_type,
                                          std::vector<uint8_t> samples, Compression compression,
                                          std::optional<uint64_t> memory_limit,
                                          const std::function<bool()>& still_wanted) {
  auto raw = brimvale::new_raw_png_image(width, height, std::move(color_type), std::move(samples));
  if (!raw.ok()) return fail(png_error(raw.error()));
  brimvale::PngOptimizeOptions options = png_options(compression);
  options.memory_limit = memory_limit;
  if (still_wanted) options.deflate_method.slices_context = &still_wanted;  // read by compress_zopfli_slice_apart
  // The optimizer takes the raster over and frees it once it has a reduced one.
  auto png = brimvale::optimize_to_png(std::move(raw.value()), options);
  if (!png.ok()) return fail(png_error(png.error()));
  // Zopfli's slices come from processes of their own: the file is inflated before
  // it is believed.
  if (auto unread = read_back_png(png.value())) return fail(std::move(*unread));
  return std::move(png.value());
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::vector<uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit,
                                        const std::function<bool()>& still_wanted) {
  zero_transparent(rgba);
  return optimize_png(width, height, brimvale::PngColorType::rgba(), std::move(rgba), compression, memory_limit,
                      still_wanted);
}

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit,
                                        const std::function<bool()>& still_wanted) {
  return encode_png(width, height, copy_of(rgba, width, height), compression, memory_limit, still_wanted);
}

Result<std::vector<uint8_t>> encode_indexed_png(uint32_t width, uint32_t height,
                                                std::span<const std::array<uint8_t, 4>> palette,
                                                std::vector<uint8_t> indices, Compression compression,
                                                std::optional<uint64_t> memory_limit,
                                                const std::function<bool()>& still_wanted) {
  std::vector<brimvale::RGBA8> entries;
  entries.reserve(palette.size());
  for (const auto& entry : palette) entries.push_back({entry[0], entry[1], entry[2], entry[3]});
  return optimize_png(width, height, brimvale::PngColorType::indexed(std::move(entries)), std::move(indices),
                      compression, memory_limit, still_wanted);
}

}  // namespace lumenfold

