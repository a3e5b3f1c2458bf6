// The encoders: lossless PNG through the optimizer, WebP through libwebp and AVIF
// through libavif in a child process, with the process-wide AVIF lock.
#include "pipeline/encoders.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <avif/avif.h>
#include <fmt/format.h>
#include <webp/encode.h>

#include "common/job_failure.h"

namespace lumenfold {

std::mutex& avif_encoder_lock() {
  // Never destroyed: an encode may still hold it while the process winds down.
  static auto* lock = new std::mutex;
  return *lock;
}

namespace {

AvifEncodeSeams& avif_seams() {
  static AvifEncodeSeams seams;
  return seams;
}

// Makes every fully transparent pixel 0, 0, 0, 0.
void zero_transparent(std::vector<uint8_t>& rgba) {
  for (size_t at = 0; at + 4 <= rgba.size(); at += 4)
    if (rgba[at + 3] == 0) std::memset(&rgba[at], 0, 4);
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  return std::vector<uint8_t>(rgba.begin(), rgba.begin() + size_t(width) * height * 4);
}

void free_bytes(std::vector<uint8_t>& bytes) { std::vector<uint8_t>().swap(bytes); }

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

// AVIF encoder speed per compression: slower search for smaller files.
int avif_speed(Compression compression) {
  switch (compression) {
    case Compression::Fast: return 10;
    case Compression::Better: return 8;
    default: return 5;
  }
}

// libavif 0.11 takes quantizers (0 best .. 63 worst), not a quality. A quality q in
// 1..100 maps linearly onto that range, min = max = round((100 - q) * 63 / 100):
// 100 gives quantizer 0, 80 gives 13, 50 gives 32 and 1 gives 62.
int avif_quantizer(float quality) { return int(std::lround((100.0f - quality) * 63.0f / 100.0f)); }

std::string avif_error(avifResult result, const avifEncoder* encoder) {
  if (result == AVIF_RESULT_OUT_OF_MEMORY) return out_of_memory_text(kCompressing);
  // aom's words for a worker of its own that the system wouldn't start.
  if (encoder && std::strstr(encoder->diag.error, "thread creation failed")) return no_thread_text(kCompressing);
  std::string text = avifResultToString(result);
  if (encoder && encoder->diag.error[0] != '\0') text += fmt::format(" ({})", encoder->diag.error);
  return "avif: " + text;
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

  std::vector<uint8_t> bytes;
  WebPEncodingError status = encode_picture(config, picture, bytes);
  // The encoder's threads fail as memory does: once more on the calling thread
  // alone, which gives the same file.
  if (status == VP8_ENC_ERROR_OUT_OF_MEMORY) {
    config.thread_level = 0;
    status = encode_picture(config, picture, bytes);
  }
  if (status != VP8_ENC_OK) return fail(webp_error(status));
  return bytes;
}

Result<std::vector<uint8_t>> encode_avif(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted) {
  return encode_avif(copy_of(rgba, width, height), width, height, quality, compression, still_wanted);
}

void set_avif_encode_seams(AvifEncodeSeams seams) { avif_seams() = seams; }

namespace {

using AvifImagePtr = std::unique_ptr<avifImage, decltype(&avifImageDestroy)>;
using AvifEncoderPtr = std::unique_ptr<avifEncoder, decltype(&avifEncoderDestroy)>;

// The picture's YUV and alpha planes in a mapping of their own, which the kernel
// may back with 2 MiB pages. The encoder's child reads every page of them, and on
// some virtual machines a process's first touch of each 4 KiB page it inherited
// costs about as much as a page fault; huge pages make those, and the conversion's
// own faults, 512 times fewer. Empty for small
// pictures and where no mapping is had: libavif then allocates the planes.
class AvifPlaneMemory {
 public:
  static constexpr size_t kHugePage = size_t(2) << 20;

  explicit AvifPlaneMemory(size_t bytes) {
    if (bytes < avif_seams().plane_memory_from_bytes) return;
    // One huge page more, to start the planes on a boundary of one.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    mapped_ = mapped;
    mapped_bytes_ = rounded + kHugePage;
    base_ = reinterpret_cast<uint8_t*>((uintptr_t(mapped) + kHugePage - 1) / kHugePage * kHugePage);
    ::madvise(base_, rounded, MADV_HUGEPAGE);  // a kernel without them keeps small pages
  }
  AvifPlaneMemory(const AvifPlaneMemory&) = delete;
  AvifPlaneMemory& operator=(const AvifPlaneMemory&) = delete;
  ~AvifPlaneMemory() {
    if (mapped_) ::munmap(mapped_, mapped_bytes_);
  }

  uint8_t* base() const { return base_; }

 private:
  void* mapped_ = nullptr;
  size_t mapped_bytes_ = 0;
  uint8_t* base_ = nullptr;
};

// Hands the memory's planes to `image` (8-bit 4:4:4), the alpha plane with `alpha`.
void lend_planes(avifImage* image, const AvifPlaneMemory& memory, bool alpha) {
  if (!memory.base()) return;
  const size_t plane = size_t(image->width) * image->height;
  for (int channel = 0; channel < AVIF_PLANE_COUNT_YUV; ++channel) {
    image->yuvPlanes[channel] = memory.base() + plane * size_t(channel);
    image->yuvRowBytes[channel] = image->width;
  }
  if (alpha) {
    image->alphaPlane = memory.base() + plane * AVIF_PLANE_COUNT_YUV;
    image->alphaRowBytes = image->width;
  }
}

// libavif marks the planes it filled as its own to free: the lent ones stay ours.
void keep_lent_planes(avifImage* image, const AvifPlaneMemory& memory) {
  if (!memory.base()) return;
  if (image->yuvPlanes[AVIF_CHAN_Y] == memory.base()) image->imageOwnsYUVPlanes = AVIF_FALSE;
  const size_t plane = size_t(image->width) * image->height;
  if (image->alphaPlane == memory.base() + plane * AVIF_PLANE_COUNT_YUV) image->imageOwnsAlphaPlane = AVIF_FALSE;
}

// aom's encode, wherever it runs.
avifResult write_avif_file(avifEncoder* encoder, const avifImage* image, avifRWData& output) {
  if (avif_seams().before_encode) avif_seams().before_encode(encoder);
  return avifEncoderWrite(encoder, image, &output);
}

// The encode itself, in this process: the file's bytes or the encoder's error.
Result<std::vector<uint8_t>> write_avif_here(avifEncoder* encoder, const avifImage* image) {
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult r = write_avif_file(encoder, image, output);
  if (r != AVIF_RESULT_OK) {
    avifRWDataFree(&output);
    return fail(avif_error(r, encoder));
  }
  std::vector<uint8_t> bytes(output.data, output.data + output.size);
  avifRWDataFree(&output);
  return bytes;
}

// How the encoder's child ended, as its exit status; its reply holds the file's bytes
// or the error's text.
enum AvifChildStatus : int { kAvifWritten = 0, kAvifFailed = 1, kAvifNotHandedBack = 2 };

// The encode in the child, which only ends: nothing is freed there.
int write_avif_in_child(avifEncoder* encoder, const avifImage* image, ChildReply& reply) {
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult r = write_avif_file(encoder, image, output);
  if (r != AVIF_RESULT_OK) {
    const std::string text = avif_error(r, encoder);
    return reply.send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) ? kAvifFailed
                                                                                    : kAvifNotHandedBack;
  }
  return reply.send({output.data, output.size}) ? kAvifWritten : kAvifNotHandedBack;
}

// A large picture's encode runs in a child process, so that aom aborting (as it does
// past its largest frame), crashing or being killed for memory ends only the child.
// Without a child such a picture is refused: encoded here, aom's abort would end
// the whole program. Smaller pictures encode here.
Result<std::vector<uint8_t>> write_avif(avifEncoder* encoder, const avifImage* image,
                                        const std::function<bool()>& still_wanted) {
  if (uint64_t(image->width) * image->height < avif_seams().child_from_pixels) return write_avif_here(encoder, image);
  auto child = run_in_child([&](ChildReply& reply) { return write_avif_in_child(encoder, image, reply); },
                            still_wanted, avif_seams().fork_process ? avif_seams().fork_process : ::fork);
  if (!child.ok()) return fail(avif_child_failure_text(child.error()));
  std::vector<uint8_t>& reply = child.value().bytes;
  switch (child.value().status) {
    case kAvifWritten: return std::move(reply);
    case kAvifFailed: return fail(std::string(reply.begin(), reply.end()));
    case kAvifNotHandedBack: return fail("avif: the encoder's process found no room to hand the encoded picture back");
    default: return fail(fmt::format("avif: the encoder's process ended with status {}", child.value().status));
  }
}

}  // namespace

std::string avif_child_failure_text(const ChildFailure& failure) {
  switch (failure.kind) {
    case ChildFailureKind::NotStarted:
      // Out of processes, the encoder here would find no threads either.
      if (failure.code == EAGAIN)
        return fmt::format("avif: the encoder couldn't be started for this picture ({}): the system would start no "
                           "more processes; choose PNG or WebP",
                           os_error_text(failure.code));
      return fmt::format("avif: the encoder couldn't be started for this picture ({}); a picture under {:.1f} "
                         "megapixels encodes without it, or choose PNG or WebP",
                         os_error_text(failure.code), double(kAvifChildFromPixels) / 1e6);
    case ChildFailureKind::Signalled:
      if (failure.code == SIGKILL && failure.out_of_memory_meanwhile)
        return fmt::format("avif: the encoder was stopped on this picture ({}), most likely for want of memory; "
                           "a smaller size or a lower quality needs less, or choose PNG or WebP",
                           signal_text(failure.code));
      if (failure.code == SIGKILL)
        return fmt::format("avif: the encoder was killed on this picture ({}); it may encode if tried again, or "
                           "choose PNG or WebP",
                           signal_text(failure.code));
      return fmt::format("avif: the encoder stopped on this picture ({}); a lower quality or a smaller size "
                         "may encode, or choose PNG or WebP",
                         signal_text(failure.code));
    case ChildFailureKind::Unwanted: return "avif: the encode was no longer wanted";
    default: return fmt::format("avif: the encoder's result was lost ({})", os_error_text(failure.code));
  }
}

Result<std::vector<uint8_t>> encode_avif(std::vector<uint8_t> copy, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted) {
  const size_t pixels = size_t(width) * height;
  zero_transparent(copy);
  bool opaque = true;
  for (size_t p = 0; p < pixels && opaque; ++p) opaque = copy[p * 4 + 3] == 255;

  const float q = float(std::clamp<uint8_t>(quality, 1, 100));
  const float alpha_q = std::min(q + 10.0f, 100.0f);

  // 8-bit 4:4:4 keeps the colour resolution of the input; an alpha plane only when
  // needed. The planes' memory outlives the image and the encoder.
  const AvifPlaneMemory plane_memory(pixels * (opaque ? 3 : 4));
  AvifImagePtr image(avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV444), avifImageDestroy);
  if (!image) return fail(avif_error(AVIF_RESULT_OUT_OF_MEMORY, nullptr));
  lend_planes(image.get(), plane_memory, !opaque);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = opaque ? AVIF_TRUE : AVIF_FALSE;
  rgb.pixels = copy.data();
  rgb.rowBytes = width * 4;
  const avifResult converted = avifImageRGBToYUV(image.get(), &rgb);
  keep_lent_planes(image.get(), plane_memory);
  if (converted != AVIF_RESULT_OK) return fail(avif_error(converted, nullptr));
  free_bytes(copy);  // the image holds its own planes now

  AvifEncoderPtr encoder(avifEncoderCreate(), avifEncoderDestroy);
  if (!encoder) return fail(avif_error(AVIF_RESULT_OUT_OF_MEMORY, nullptr));
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  // One AVIF encode runs at a time, so it may use every processor.
  encoder->maxThreads = int(std::max(1u, std::thread::hardware_concurrency()));
  encoder->speed = avif_speed(compression);
  encoder->minQuantizer = encoder->maxQuantizer = avif_quantizer(q);
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = avif_quantizer(alpha_q);
  return write_avif(encoder.get(), image.get(), still_wanted);
}

brimvale::PngOptimizeOptions png_options(Compression compression) {
  static constexpr int preset[] = {1, 3, 5};
  brimvale::PngOptimizeOptions options = brimvale::optimizer_options_for_level(preset[size_t(compression)]);
  if (compression == Compression::Best)
    options.deflate_method = brimvale::DeflateMethod::zopfli(8, std::numeric_limits<uint64_t>::max(), 15);
  options.strip_mode.kind = brimvale::ChunkStripMode::Kind::KeepSafe;
  options.alpha_cleanup = true;
  return options;
}

namespace {

std::string png_error(const brimvale::PngOptimizeError& error) {
  if (error.kind == brimvale::PngOptimizeError::Kind::OutOfMemory) return out_of_memory_text(kCompressing);
  return "png: " + brimvale::png_error_text(error);
}

Result<std::vector<uint8_t>> optimize_png(uint32_t width, uint32_t height, brimvale::PngColorType color_type,
                                          std::vector<uint8_t> samples, Compression compression,
                                          std::optional<uint64_t> memory_limit) {
  auto raw = brimvale::new_raw_png_image(width, height, std::move(color_type), std::move(samples));
  if (!raw.ok()) return fail(png_error(raw.error()));
  brimvale::PngOptimizeOptions options = png_options(compression);
  options.memory_limit = memory_limit;
  // The optimizer takes the raster over and frees it once it has a reduced one.
  auto png = brimvale::optimize_to_png(std::move(raw.value()), options);
  if (!png.ok()) return fail(png_error(png.error()));
  return std::move(png.value());
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::vector<uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit) {
  zero_transparent(rgba);
  return optimize_png(width, height, brimvale::PngColorType::rgba(), std::move(rgba), compression, memory_limit);
}

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit) {
  return encode_png(width, height, copy_of(rgba, width, height), compression, memory_limit);
}

Result<std::vector<uint8_t>> encode_indexed_png(uint32_t width, uint32_t height,
                                                std::span<const std::array<uint8_t, 4>> palette,
                                                std::vector<uint8_t> indices, Compression compression,
                                                std::optional<uint64_t> memory_limit) {
  std::vector<brimvale::RGBA8> entries;
  entries.reserve(palette.size());
  for (const auto& entry : palette) entries.push_back({entry[0], entry[1], entry[2], entry[3]});
  return optimize_png(width, height, brimvale::PngColorType::indexed(std::move(entries)), std::move(indices),
                      compression, memory_limit);
}

}  // namespace lumenfold
