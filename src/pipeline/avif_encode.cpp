// AVIF through libavif: the picture converted to YUV planes here, strip by strip
// into planes of this program's own, and aom's encode in the encoder's process,
// one at a time under the process-wide lock.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <avif/avif.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/child_memory_file.h"
#include "common/job_failure.h"
#include "pipeline/encode_pixels.h"
#include "pipeline/encoders.h"
#include "pipeline/helper_process.h"
#include "pipeline/read_back.h"

LUMENFOLD_CARRIED_FILE(lumenfold_avif_encoder_program)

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

HelperProgram& avif_encoder_program() {
  static HelperProgram program{{kAvifEncoderProgram, lumenfold_avif_encoder_program,
                                lumenfold_avif_encoder_program_end, true}};
  return program;
}

// A failure of the encoder's process, or of its reply, in the words of every job's
// refusal: "Couldn't compress the image: {text}."
std::string helper_failure_text(std::string_view text) { return couldnt_text(kCompressing, text); }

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
  return avif_error_text(result, encoder ? encoder->diag.error : "");
}

}  // namespace

Result<std::vector<uint8_t>> encode_avif(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted) {
  return encode_avif(copy_of(rgba, width, height), width, height, quality, compression, still_wanted);
}

void set_avif_encode_seams(AvifEncodeSeams seams) { avif_seams() = seams; }

void set_avif_encode_seams_for(TestOverrides::AvifEncoderEnd end) {
  using End = TestOverrides::AvifEncoderEnd;
  switch (end) {
    case End::Aborts: set_avif_encode_seams({.action = AvifEncoderAction::Abort}); return;
    case End::Crashes: set_avif_encode_seams({.action = AvifEncoderAction::Crash}); return;
    case End::IsKilled: set_avif_encode_seams({.action = AvifEncoderAction::Kill}); return;
    case End::Encodes: return;
  }
}

void set_avif_encoder_program(std::string path) { name_helper_program(avif_encoder_program(), std::move(path)); }

namespace {

// About 1 MiB of RGBA a strip: converted in memory that stays in the caches, and
// copied into the file.
constexpr size_t kAvifStripBytes = size_t(1) << 20;

// The refusal of a picture whose planes, from the start of the memory file to
// `file_bytes`, pass the file-size limit; none within it.
std::optional<std::string> planes_past_file_limit(uint64_t file_bytes) {
  const std::optional<uint64_t> limit = file_size_limit();
  if (!limit || file_bytes <= *limit) return std::nullopt;
  return helper_failure_text(fmt::format("the AVIF encoder is handed this picture in a file of {} bytes, past this process's file-size "
                     "limit of {} bytes; a smaller size may encode, or choose PNG or WebP",
                     file_bytes, *limit));
}

// The words of a write into the encoder's memory file that failed with `error`.
std::string planes_write_failure_text(int error, uint64_t file_bytes) {
  if (error == EFBIG)
    if (auto past = planes_past_file_limit(file_bytes)) return *past;
  return avif_child_failure_text({ChildFailureKind::NotStarted, error});
}

// A strip of the picture as libavif describes it, over planes of this program's
// own: what avifImageCreate makes, without its allocation (libavif aborts when an
// allocation of its own is refused). Given planes, avifImageRGBToYUV allocates
// nothing either (libavif 0.11) and converts into them.
avifImage strip_image(uint32_t width, uint32_t rows, bool alpha, uint8_t* planes) {
  avifImage image{};
  image.width = width;
  image.height = rows;
  image.depth = 8;
  image.yuvFormat = AVIF_PIXEL_FORMAT_YUV444;
  image.yuvRange = AVIF_RANGE_FULL;
  image.yuvChromaSamplePosition = AVIF_CHROMA_SAMPLE_POSITION_UNKNOWN;
  image.colorPrimaries = AVIF_COLOR_PRIMARIES_UNSPECIFIED;
  image.transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
  image.matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_UNSPECIFIED;
  const size_t plane = size_t(width) * rows;
  for (int channel = 0; channel < AVIF_PLANE_COUNT_YUV; ++channel) {
    image.yuvPlanes[channel] = planes + plane * size_t(channel);
    image.yuvRowBytes[channel] = width;
  }
  image.imageOwnsYUVPlanes = AVIF_FALSE;
  if (alpha) {
    image.alphaPlane = planes + plane * AVIF_PLANE_COUNT_YUV;
    image.alphaRowBytes = width;
  }
  image.imageOwnsAlphaPlane = AVIF_FALSE;
  return image;
}

// A strip's planes, converted by libavif into memory of this program's own.
struct ConvertedStrip {
  std::unique_ptr<uint8_t[]> planes;
  avifImage image;
};

// libavif's conversion of the strip of `rows` rows from `top` of the picture.
Result<ConvertedStrip, std::string> converted_strip(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t top,
                                                    uint32_t rows, bool alpha) {
  ConvertedStrip strip;
  strip.planes.reset(new uint8_t[size_t(width) * rows * (alpha ? 4 : 3)]);
  strip.image = strip_image(width, rows, alpha, strip.planes.get());
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, &strip.image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = alpha ? AVIF_FALSE : AVIF_TRUE;
  rgb.pixels = const_cast<uint8_t*>(rgba.data()) + size_t(top) * width * 4;
  rgb.rowBytes = width * 4;
  const avifResult converted = avifImageRGBToYUV(&strip.image, &rgb);
  if (converted != AVIF_RESULT_OK) return fail(avif_error(converted, nullptr));
  return strip;
}

// The strip's planes at their rows of the file's planes (see avif_request.h).
int write_strip(const ChildMemoryFile& file, const avifImage& strip, uint32_t height, uint32_t top, bool alpha) {
  const uint64_t plane = uint64_t(strip.width) * height;
  auto write_plane = [&](int index, const uint8_t* rows) {
    const uint64_t at = kAvifRequestPage + plane * uint64_t(index) + uint64_t(top) * strip.width;
    return file.write(rows, size_t(strip.width) * strip.height, at);
  };
  for (int channel = 0; channel < AVIF_PLANE_COUNT_YUV; ++channel)
    if (const int error = write_plane(channel, strip.yuvPlanes[channel])) return error;
  return alpha ? write_plane(AVIF_PLANE_COUNT_YUV, strip.alphaPlane) : 0;
}

// The request for the picture of `height` rows whose first strip is `image`.
AvifRequest avif_request(const avifImage& image, uint32_t height, bool alpha, uint8_t quality,
                         Compression compression) {
  const float q = float(std::clamp<uint8_t>(quality, 1, 100));
  const float alpha_q = std::min(q + 10.0f, 100.0f);
  AvifRequest request{};
  std::memcpy(request.magic, kAvifRequestMagic, sizeof request.magic);
  request.width = image.width;
  request.height = height;
  request.has_alpha = alpha ? 1 : 0;
  request.yuv_range = image.yuvRange;
  request.chroma_sample_position = image.yuvChromaSamplePosition;
  request.color_primaries = image.colorPrimaries;
  request.transfer_characteristics = image.transferCharacteristics;
  request.matrix_coefficients = image.matrixCoefficients;
  request.alpha_premultiplied = image.alphaPremultiplied ? 1 : 0;
  // One AVIF encode runs at a time, so it may use every processor the picture keeps busy.
  request.max_threads =
      int32_t(avif_thread_count(uint64_t(image.width) * height, std::max(1u, std::thread::hardware_concurrency())));
  request.speed = avif_speed(compression);
  request.min_quantizer = request.max_quantizer = avif_quantizer(q);
  request.min_quantizer_alpha = request.max_quantizer_alpha = avif_quantizer(alpha_q);
  request.planes_offset = kAvifRequestPage;
  request.planes_bytes = avif_planes_bytes(image.width, height, alpha);
  request.reply_offset = avif_round_to_page(request.planes_offset + request.planes_bytes);
  return request;
}

// The text of an encode that stopped being wanted.
std::string unwanted_text() { return avif_child_failure_text({ChildFailureKind::Unwanted, 0}); }

// The picture's planes converted and written into `file`, strips side by side on the
// pool (each pixel's YUV depends on that pixel alone, so the planes are those of one
// conversion of the whole picture): the request, or the first strip's failure.
// Between rounds of as many strips as the pool runs at once, `still_wanted` (empty:
// always) is asked on this thread.
Result<AvifRequest> write_planes(const ChildMemoryFile& file, const std::vector<uint8_t>& rgba, uint32_t width,
                                 uint32_t height, bool alpha, uint8_t quality, Compression compression,
                                 const std::function<bool()>& still_wanted) {
  const uint32_t strip_rows = uint32_t(std::clamp<size_t>(kAvifStripBytes / (size_t(width) * 4), 1, height));
  const uint32_t strips = (height + strip_rows - 1) / strip_rows;
  const uint32_t round = uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  const uint64_t file_bytes = kAvifRequestPage + avif_planes_bytes(width, height, alpha);
  AvifRequest request{};
  std::mutex failure_lock;
  uint32_t failed_strip = strips;  // none
  std::string failure;
  std::atomic<bool> failed = false;
  auto record = [&](uint32_t strip, std::string text) {
    const std::lock_guard held(failure_lock);
    if (strip < failed_strip) {
      failed_strip = strip;
      failure = std::move(text);
    }
    failed = true;
  };
  auto convert = [&](const tbb::blocked_range<uint32_t>& range) {
    for (uint32_t index = range.begin(); index < range.end() && !failed; ++index) {
      const uint32_t top = index * strip_rows;
      auto strip = converted_strip(rgba, width, top, std::min(strip_rows, height - top), alpha);
      if (!strip.ok()) return record(index, strip.error());
      if (const int error = write_strip(file, strip.value().image, height, top, alpha))
        return record(index, planes_write_failure_text(error, file_bytes));
      if (index == 0) request = avif_request(strip.value().image, height, alpha, quality, compression);
    }
  };
  for (uint32_t first = 0; first < strips && !failed; first += round) {
    if (still_wanted && !still_wanted()) return fail(unwanted_text());
    tbb::parallel_for(tbb::blocked_range<uint32_t>(first, std::min(first + round, strips), 1), convert);
  }
  if (failed) return fail(failure);
  return request;
}

// The encoder's process, started on a new memory file, `file`, before its planes are
// written there. aom's buffers are what the huge pages spare faults for; a test's
// action (pipeline/helper_action.h) is one entry more. Where the system starts no
// more processes, or this process may open no more files, it waits for room as a
// Zopfli slice does: it holds no other helper meanwhile.
Result<StartedChild, std::string> start_avif_encoder(std::optional<ChildMemoryFile>& file) {
  const HelperStart how{.environment = helper_environment<kAvifEncoderActionEntries>(size_t(avif_seams().action)),
                        .on_started = avif_seams().on_started,
                        .waits_for_room = true,
                        .file_name = "lumenfold-avif-encode"};
  auto started = start_helper(avif_encoder_program(), how, file);
  if (!started.ok()) return fail(avif_child_failure_text(started.error()));
  return std::move(started).value();
}

// The most bytes an AVIF of a picture with these planes takes: aom's lossless code
// of noise takes up to about 1.47 times the planes (bench/README.md, "The encoder's
// reply"), the boxes around it a few hundred bytes.
uint64_t avif_reply_bound(uint64_t planes_bytes) { return planes_bytes + planes_bytes / 2 + 64 * 1024; }

// An AVIF file starts with its file-type box: its size, "ftyp", the brand "avif".
bool looks_like_avif(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 16) return false;
  const uint32_t box = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  return box >= 16 && box <= bytes.size() && std::memcmp(&bytes[4], "ftypavif", 8) == 0;
}

// The reply from `offset` to the file's end, read once it is known to be no larger
// than `most` bytes.
Result<std::vector<uint8_t>> read_bounded_reply(const ChildMemoryFile& file, uint64_t offset, uint64_t most) {
  auto reply = read_helper_reply(file, offset, 0, most);
  if (!reply.ok() && reply.error().error)
    return fail(avif_child_failure_text({ChildFailureKind::Lost, reply.error().error}));
  if (!reply.ok())
    return fail(helper_failure_text(fmt::format("the AVIF encoder's reply of {} bytes is larger than any it can make of this picture "
                            "({} bytes at most); it was not read",
                            reply.error().size, most)));
  return std::move(reply).value();
}

constexpr uint64_t kAvifFailureBytes = sizeof(int32_t) + AVIF_DIAGNOSTICS_ERROR_BUFFER_SIZE;

// libavif's avifResult and its details, as the encoder's process told them.
std::string told_failure(const std::vector<uint8_t>& told) {
  int32_t result = 0;
  if (told.size() < sizeof result) return avif_child_failure_text({ChildFailureKind::Lost, EIO});
  std::memcpy(&result, told.data(), sizeof result);
  return avif_error_text(avifResult(result), std::string(told.begin() + sizeof result, told.end()));
}

// The encoder's reply: the file's bytes (an AVIF), or libavif's error as the
// encoder told it.
Result<std::vector<uint8_t>> read_avif_reply(const ChildMemoryFile& file, const AvifRequest& request, int status) {
  const uint64_t most = status == kAvifFailed ? kAvifFailureBytes : avif_reply_bound(request.planes_bytes);
  auto reply = read_bounded_reply(file, request.reply_offset, most);
  if (!reply.ok()) return reply;
  if (status == kAvifFailed) return fail(told_failure(reply.value()));
  if (!looks_like_avif(reply.value())) return fail(helper_failure_text("the AVIF encoder's reply is not an AVIF file"));
  return reply;
}

// The encoded file parsed by libavif in a fresh process of the encoder's program
// (libavif aborts the process whose allocation it is refused): it reads back when
// its container holds an image of the picture's size, 8 bits deep, with an alpha
// plane where the picture has one. None, or the job's error.
ReadBackReader avif_reader() { return {avif_encoder_program(), kAvifReadBackMagic}; }

std::optional<std::string> read_back_avif(ReaderProcess& reader, const std::vector<uint8_t>& avif,
                                          const AvifRequest& encoded, const std::function<bool()>& still_wanted) {
  auto read = finish_reader(reader, avif_reader(), avif, still_wanted);
  if (!read.ok()) return read.error();
  const ReadBackReply& told = read.value();
  if (told.status == AVIF_RESULT_OUT_OF_MEMORY) return out_of_memory_text(kCompressing);
  if (told.status != AVIF_RESULT_OK)
    return unread_text(fmt::format("libavif: {}", avifResultToString(avifResult(told.status))));
  if (told.width != encoded.width || told.height != encoded.height)
    return unread_text(fmt::format("libavif reads a picture of {} x {}, not {} x {}", told.width, told.height,
                                   encoded.width, encoded.height));
  if (told.depth != 8) return unread_text(fmt::format("libavif reads {} bits, not 8", told.depth));
  if (told.has_alpha != encoded.has_alpha)
    return unread_text(encoded.has_alpha ? "libavif reads no alpha plane" : "libavif reads an alpha plane");
  return std::nullopt;
}

// The encode in the encoder's process, once the file holds the request and the
// planes: the file's bytes or the encoder's error.
Result<std::vector<uint8_t>> finish_avif(StartedChild& encoder, ReaderProcess& reader, const ChildMemoryFile& file,
                                         const AvifRequest& request, const std::function<bool()>& still_wanted) {
  if (const int error = file.write(&request, sizeof request, 0))
    return fail(avif_child_failure_text({ChildFailureKind::NotStarted, error}));
  if (still_wanted && !still_wanted()) return fail(unwanted_text());
  auto ended = finish_child_program(encoder, still_wanted);
  if (!ended.ok()) return fail(avif_child_failure_text(ended.error()));
  const int status = ended.value();
  if (status == kAvifReplyPastFileLimit)
    return fail(helper_failure_text(fmt::format("the encoded picture passes this process's file-size limit of {} bytes in the file "
                            "it is handed back in; a lower quality or a smaller size may encode, or choose PNG or WebP",
                            file_size_limit().value_or(0))));
  if (status == kAvifNotHandedBack)
    return fail(helper_failure_text("the AVIF encoder's process found no room to hand the encoded picture back"));
  if (status != kAvifWritten && status != kAvifFailed)
    return fail(helper_failure_text(fmt::format("the AVIF encoder's process ended with status {}", status)));
  auto avif = read_avif_reply(file, request, status);
  if (!avif.ok()) return avif;
  if (auto unread = read_back_avif(reader, avif.value(), request, still_wanted)) return fail(std::move(*unread));
  return avif;
}

}  // namespace

std::string avif_error_text(avifResult result, std::string_view details) {
  if (result == AVIF_RESULT_OUT_OF_MEMORY) return out_of_memory_text(kCompressing);
  // aom's words for a worker of its own that the system wouldn't start.
  if (details.find("thread creation failed") != std::string_view::npos) return no_thread_text(kCompressing);
  std::string text = avifResultToString(result);
  if (!details.empty()) text += fmt::format(" ({})", details);
  return "avif: " + text;
}

std::string avif_child_failure_text(const ChildFailure& failure) {
  switch (failure.kind) {
    case ChildFailureKind::NotStarted:
      // Memory the start (or the file) couldn't have, in the words of every job's.
      if (failure.code == ENOMEM) return out_of_memory_text(kCompressing);
      // Out of processes, aom would find no threads for its workers either.
      if (failure.code == EAGAIN)
        return helper_failure_text(fmt::format("the AVIF encoder couldn't be started for this picture ({}): the system would start no "
                           "more processes; choose PNG or WebP",
                           os_error_text(failure.code)));
      return helper_failure_text(fmt::format("the AVIF encoder couldn't be started for this picture ({}); choose PNG or WebP",
                         os_error_text(failure.code)));
    case ChildFailureKind::Signalled:
      if (failure.code == SIGKILL && failure.out_of_memory)
        return helper_failure_text(fmt::format("the AVIF encoder was stopped on this picture ({}), most likely for want of memory; "
                           "a smaller size or a lower quality needs less, or choose PNG or WebP",
                           signal_text(failure.code)));
      if (failure.code == SIGKILL)
        return helper_failure_text(fmt::format("the AVIF encoder was killed on this picture ({}); it may encode if tried again, or "
                           "choose PNG or WebP",
                           signal_text(failure.code)));
      return helper_failure_text(fmt::format("the AVIF encoder stopped on this picture ({}); a lower quality or a smaller size "
                         "may encode, or choose PNG or WebP",
                         signal_text(failure.code)));
    case ChildFailureKind::Unwanted: return helper_failure_text("the AVIF encode was no longer wanted");
    default: return helper_failure_text(fmt::format("the AVIF encoder's result was lost ({})", os_error_text(failure.code)));
  }
}

Result<std::vector<uint8_t>> encode_avif(std::vector<uint8_t> copy, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted) {
  const size_t pixels = size_t(width) * height;
  zero_transparent(copy);
  bool opaque = true;
  for (size_t p = 0; p < pixels && opaque; ++p) opaque = copy[p * 4 + 3] == 255;

  // 8-bit 4:4:4 keeps the colour resolution of the input; an alpha plane only when
  // needed. Each pixel's YUV depends on that pixel alone: converted strip by strip,
  // the planes are those of the whole picture.
  const bool alpha = !opaque;
  if (pixels == 0) {  // libavif's own refusal of the picture
    auto refused = converted_strip(copy, width, 0, height, alpha);
    if (!refused.ok()) return fail(refused.error());
    return fail(avif_error(AVIF_RESULT_NO_CONTENT, nullptr));
  }
  if (auto past = planes_past_file_limit(kAvifRequestPage + avif_planes_bytes(width, height, alpha)))
    return fail(*past);
  // Its start overlaps the conversion, and that of the process that reads the file
  // back the encode.
  std::optional<ChildMemoryFile> made;
  auto encoder = start_avif_encoder(made);
  if (!encoder.ok()) return fail(encoder.error());
  const ChildMemoryFile& file = *made;
  ReaderProcess reader;
  start_reader(reader, avif_reader());
  auto request = write_planes(file, copy, width, height, alpha, quality, compression, still_wanted);
  if (!request.ok()) return fail(request.error());
  free_bytes(copy);  // the file holds the planes now
  return finish_avif(encoder.value(), reader, file, request.value(), still_wanted);
}

}  // namespace lumenfold
