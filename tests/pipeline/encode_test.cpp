#include <avif/avif.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "common/machine_memory.h"
#include "pipeline/formats.h"
#include "pipeline/avif_request.h"
#include "pipeline/encoders.h"
#include "pipeline/methods.h"
#include "pipeline/quant.h"
#include "helpers/wait_until.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;
using test_helpers::process_state;
using namespace std::chrono_literals;

struct Decoded {
  uint32_t width = 0, height = 0;
  bool has_alpha = false;
  Pixels rgba;
};

Decoded decode_webp(const Pixels& bytes) {
  Decoded out;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return out;
  int w = 0, h = 0;
  uint8_t* rgba = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (!rgba) return out;
  out = {uint32_t(w), uint32_t(h), features.has_alpha != 0, Pixels(rgba, rgba + size_t(w) * h * 4)};
  WebPFree(rgba);
  return out;
}

Decoded decode_avif(const Pixels& bytes) {
  Decoded out;
  avifDecoder* decoder = avifDecoderCreate();
  avifImage* image = avifImageCreateEmpty();
  if (avifDecoderReadMemory(decoder, image, bytes.data(), bytes.size()) == AVIF_RESULT_OK) {
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    avifRGBImageAllocatePixels(&rgb);
    if (avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK) {
      out.width = image->width;
      out.height = image->height;
      out.has_alpha = image->alphaPlane != nullptr;
      for (uint32_t y = 0; y < rgb.height; ++y)
        out.rgba.insert(out.rgba.end(), rgb.pixels + size_t(y) * rgb.rowBytes,
                        rgb.pixels + size_t(y) * rgb.rowBytes + size_t(rgb.width) * 4);
    }
    avifRGBImageFreePixels(&rgb);
  }
  avifImageDestroy(image);
  avifDecoderDestroy(decoder);
  return out;
}

// Photograph-like: smooth gradients with noise; optionally a transparent corner and
// a translucent band.
Pixels photo(uint32_t width, uint32_t height, bool transparency, unsigned seed = 1) {
  std::mt19937 random(seed);
  Pixels out(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &out[(size_t(y) * width + x) * 4];
      const int noise = int(random() % 24) - 12;
      px[0] = uint8_t(std::clamp(int(x * 255 / width) + noise, 0, 255));
      px[1] = uint8_t(std::clamp(int(y * 255 / height) - noise, 0, 255));
      px[2] = uint8_t(std::clamp(int((x * y) % 256) + noise, 0, 255));
      px[3] = 255;
      if (transparency && x < width / 4 && y < height / 4) px[3] = 0;
      if (transparency && y > height * 3 / 4) px[3] = uint8_t(40 + x % 150);
    }
  return out;
}

Settings settings_for(Method method, Format format, Compression compression = Compression::Fast) {
  Settings s;
  s.method = method;
  s.format = format;
  s.compression = compression;
  s.colors = 64;
  s.speed = 8;
  return s;
}

RenderCounter counter_at(uint64_t value) { return std::make_shared<std::atomic<uint64_t>>(value); }

Result<EncodedImage, PipelineError> encode(const Pixels& rgba, uint32_t width, uint32_t height, const Settings& s) {
  return quantize_and_encode(rgba, width, height, s, counter_at(7), 7);
}

// Every visible pixel equal; invisible pixels only need alpha 0.
void expect_same_visible(const Pixels& actual, const Pixels& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  size_t differing = 0;
  for (size_t p = 0; p < expected.size(); p += 4) {
    if (expected[p + 3] == 0) {
      differing += actual[p + 3] != 0;
      continue;
    }
    differing += !std::equal(expected.begin() + p, expected.begin() + p + 4, actual.begin() + p);
  }
  EXPECT_EQ(differing, 0u);
}

TEST(QuantizeAndEncode, LosslessWebpCarriesTheMethodsPixels) {
  const Pixels image = photo(48, 40, true);
  for (Method method : {Method::Quantize, Method::Posterize, Method::Blurize, Method::Lossy, Method::Original}) {
    // The slowest effort once, on the method that hands the pixels on unchanged.
    for (Compression compression : {Compression::Fast, method == Method::Original ? Compression::Best : Compression::Better}) {
      SCOPED_TRACE(std::string(json_name(method)) + " " + json_name(compression));
      Settings s = settings_for(method, Format::Webp, compression);
      auto out = encode(image, 48, 40, s);
      ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
      const Decoded decoded = decode_webp(out->bytes);
      ASSERT_EQ(decoded.width, 48u);
      ASSERT_EQ(decoded.height, 40u);
      EXPECT_TRUE(decoded.has_alpha);
      EXPECT_EQ(out->stats.bytes, out->bytes.size());
      EXPECT_EQ(out->stats.width, 48u);
      EXPECT_EQ(out->stats.height, 40u);
      switch (method) {
        case Method::Quantize: {
          ASSERT_TRUE(out->stats.colors);
          EXPECT_LE(*out->stats.colors, 64u);
          EXPECT_TRUE(out->stats.quality);
          std::set<uint32_t> colours;
          for (size_t p = 0; p < decoded.rgba.size(); p += 4)
            if (decoded.rgba[p + 3]) colours.insert(uint32_t(decoded.rgba[p]) << 24 | decoded.rgba[p + 1] << 16 |
                                                    decoded.rgba[p + 2] << 8 | decoded.rgba[p + 3]);
          EXPECT_LE(colours.size(), *out->stats.colors);
          break;
        }
        case Method::Posterize:
          EXPECT_EQ(out->stats.colors, posterize_levels(s));
          expect_same_visible(decoded.rgba, posterize_pixels(image, 48, 40, posterize_levels(s), 1.0f, true));
          break;
        case Method::Blurize:
          EXPECT_EQ(out->stats.colors, posterize_levels(s));
          break;
        case Method::Lossy:
          EXPECT_EQ(out->stats.colors, lossy_tolerance(s));
          expect_same_visible(decoded.rgba, lossy_filter(image, 48, 40, lossy_tolerance(s)));
          break;
        case Method::Original:
          EXPECT_FALSE(out->stats.colors);
          expect_same_visible(decoded.rgba, image);
          break;
      }
      if (method != Method::Quantize) {
        EXPECT_FALSE(out->stats.quality);
      }
    }
  }
}

TEST(QuantizeAndEncode, LossyWebpIgnoresTheMethodAndTheTicket) {
  const Pixels image = photo(64, 48, true);
  Settings s = settings_for(Method::Quantize, Format::Webp);
  s.lossy = true;
  s.quality = 70;
  s.min_quality = 100;  // would fail if the quantizer ran
  auto out = quantize_and_encode(image, 64, 48, s, counter_at(2), 1);
  ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
  EXPECT_FALSE(out->stats.colors);
  EXPECT_FALSE(out->stats.quality);
  const Decoded decoded = decode_webp(out->bytes);
  EXPECT_EQ(decoded.width, 64u);
  EXPECT_EQ(decoded.height, 48u);
  EXPECT_TRUE(decoded.has_alpha);
  // Alpha is kept at quality 100: the transparent corner stays transparent.
  EXPECT_EQ(decoded.rgba[3], 0);
}

TEST(QuantizeAndEncode, AvifHasAnAlphaPlaneOnlyWhenNeeded) {
  for (bool transparency : {false, true}) {
    const Pixels image = photo(40, 32, transparency);
    Settings s = settings_for(Method::Posterize, Format::Avif);
    s.quality = 90;
    auto out = encode(image, 40, 32, s);
    ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
    EXPECT_FALSE(out->stats.colors);
    EXPECT_FALSE(out->stats.quality);
    const Decoded decoded = decode_avif(out->bytes);
    ASSERT_EQ(decoded.width, 40u);
    ASSERT_EQ(decoded.height, 32u);
    EXPECT_EQ(decoded.has_alpha, transparency);
    if (transparency) {
      EXPECT_EQ(decoded.rgba[3], 0);
    }
    // Close to the source at quality 90.
    EXPECT_NEAR(decoded.rgba[(10 * 40 + 30) * 4 + 1], image[(10 * 40 + 30) * 4 + 1], 24);
  }
}

TEST(QuantizeAndEncode, AvifOpensThroughLibheifWhereInstalled) {
  const Pixels image = photo(24, 20, true);
  auto out = encode(image, 24, 20, settings_for(Method::Original, Format::Avif));
  ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
  auto decoded = load_image_bytes(out->bytes);
  if (!decoded.ok()) GTEST_SKIP() << "no AVIF decoding through libheif here: " << decoded.error();
  EXPECT_EQ(decoded->format, "AVIF");
  EXPECT_EQ(decoded->width, 24u);
  EXPECT_EQ(decoded->height, 20u);
  EXPECT_TRUE(decoded->has_alpha);
}

TEST(QuantizeAndEncode, AvifQualityTradesSizeForFidelity) {
  const Pixels image = photo(64, 64, false);
  size_t previous = 0;
  for (uint8_t quality : {100, 60, 0}) {
    Settings s = settings_for(Method::Original, Format::Avif);
    s.quality = quality;
    auto out = encode(image, 64, 64, s);
    ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
    if (previous) {
      EXPECT_LT(out->bytes.size(), previous) << int(quality);
    }
    previous = out->bytes.size();
  }
}

TEST(QuantizeAndEncode, StaleTicketIsSupersededAtEveryCheckedRoad) {
  const Pixels image = photo(32, 32, true);
  struct Case {
    Method method;
    Format format;
  };
  for (Case c : {Case{Method::Quantize, Format::Webp}, Case{Method::Quantize, Format::Png}, Case{Method::Posterize, Format::Webp},
                 Case{Method::Blurize, Format::Png}, Case{Method::Lossy, Format::Webp}, Case{Method::Original, Format::Png},
                 Case{Method::Original, Format::Avif}}) {
    Settings s = settings_for(c.method, c.format);
    s.min_quality = 100;  // a stale ticket decides before the quality does
    auto out = quantize_and_encode(image, 32, 32, s, counter_at(9), 8);
    ASSERT_FALSE(out.ok()) << json_name(c.method) << " " << json_name(c.format);
    EXPECT_EQ(pipeline_error_text(out.error()), "superseded") << json_name(c.method) << " " << json_name(c.format);
  }
}

TEST(QuantizeAndEncode, QuantizeBelowTheMinimumQuality) {
  const Pixels image = photo(64, 64, false, 3);
  Settings s = settings_for(Method::Quantize, Format::Webp);
  s.colors = 2;
  s.min_quality = 100;
  auto out = encode(image, 64, 64, s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, PipelineErrorKind::QualityTooLow);
  EXPECT_EQ(pipeline_error_text(out.error()), "quality-too-low");
}

TEST(QuantizeAndEncode, SupersededQuantizeStopsWhileRunning) {
  const Pixels image = photo(700, 700, true, 5);
  Settings s = settings_for(Method::Quantize, Format::Webp);
  s.speed = 1;
  s.colors = 256;
  auto counter = counter_at(1);
  auto job = std::async(std::launch::async, [&] { return quantize_and_encode(image, 700, 700, s, counter, 1); });
  // A whole run takes far longer; the newer render arrives while the engine works.
  std::this_thread::sleep_for(30ms);
  counter->fetch_add(1);
  auto out = job.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(pipeline_error_text(out.error()), "superseded");
}

TEST(QuantizeAndEncode, EngineAndEncoderFailuresAreMessages) {
  const Pixels empty;
  auto quantized = encode(empty, 0, 5, settings_for(Method::Quantize, Format::Webp));
  ASSERT_FALSE(quantized.ok());
  EXPECT_EQ(pipeline_error_text(quantized.error()), "mosslight: VALUE_OUT_OF_RANGE");

  auto webp = encode(empty, 0, 0, settings_for(Method::Original, Format::Webp));
  ASSERT_FALSE(webp.ok());
  EXPECT_EQ(pipeline_error_text(webp.error()), "webp: VP8_ENC_ERROR_BAD_DIMENSION");

  const Pixels wide(20000 * 4, 255);
  auto too_wide = encode(wide, 20000, 1, settings_for(Method::Original, Format::Webp));
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(pipeline_error_text(too_wide.error()), "webp: VP8_ENC_ERROR_BAD_DIMENSION");

  auto avif = encode(empty, 0, 0, settings_for(Method::Original, Format::Avif));
  ASSERT_FALSE(avif.ok());
  EXPECT_EQ(pipeline_error_text(avif.error()).rfind("avif: ", 0), 0u) << pipeline_error_text(avif.error());
}

// The AVIF encode runs in the encoder's process; these seams make it fail there or
// watch it, and are cleared again at the end of each test.
struct AvifSeams {
  explicit AvifSeams(AvifEncodeSeams seams) { set_avif_encode_seams(seams); }
  ~AvifSeams() { set_avif_encode_seams({}); }
};

// What the encode did in this process before the encoder's process came: the
// conversion to YUV and aom's encode, with libavif alone. `unknown_option` adds the
// option the encoder's UnknownOption action adds.
Result<Pixels> encode_avif_here(const Pixels& rgba, uint32_t width, uint32_t height, uint8_t quality,
                                Compression compression, bool unknown_option = false) {
  Pixels copy = rgba;
  bool opaque = true;
  for (size_t at = 0; at < copy.size(); at += 4) {
    if (copy[at + 3] == 0) std::fill_n(&copy[at], 4, 0);
    opaque = opaque && copy[at + 3] == 255;
  }
  avifImage* image = avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = opaque ? AVIF_TRUE : AVIF_FALSE;
  rgb.pixels = copy.data();
  rgb.rowBytes = width * 4;
  EXPECT_EQ(avifImageRGBToYUV(image, &rgb), AVIF_RESULT_OK);
  avifEncoder* encoder = avifEncoderCreate();
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = int(std::max(1u, std::thread::hardware_concurrency()));
  encoder->speed = compression == Compression::Fast ? 10 : compression == Compression::Better ? 8 : 5;
  const float q = float(std::clamp<uint8_t>(quality, 1, 100));
  encoder->minQuantizer = encoder->maxQuantizer = int(std::lround((100.0f - q) * 63.0f / 100.0f));
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha =
      int(std::lround((100.0f - std::min(q + 10.0f, 100.0f)) * 63.0f / 100.0f));
  if (unknown_option) avifEncoderSetCodecSpecificOption(encoder, "no-such-option", "1");
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult r = avifEncoderWrite(encoder, image, &output);
  Result<Pixels> out = r == AVIF_RESULT_OK ? Result<Pixels>(Pixels(output.data, output.data + output.size))
                                           : Result<Pixels>(fail(avif_error_text(r, encoder->diag.error)));
  avifRWDataFree(&output);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  return out;
}

TEST(AvifEncoder, EncodesTheBytesAnEncodeInThisProcessWould) {
  struct Case {
    uint32_t width, height;
    bool transparency;
    uint8_t quality;
    Compression compression;
  };
  for (const Case& c : {Case{40, 32, false, 100, Compression::Fast}, Case{40, 32, true, 80, Compression::Better},
                        Case{23, 17, true, 1, Compression::Best}, Case{1, 1, false, 50, Compression::Fast},
                        Case{64, 9, false, 95, Compression::Best}, Case{1200, 700, true, 70, Compression::Fast},
                        Case{500, 300, true, 60, Compression::Better}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " alpha " << c.transparency << " q"
                                      << int(c.quality) << " " << json_name(c.compression));
    const Pixels image = photo(c.width, c.height, c.transparency, c.width);
    const auto encoded = encode_avif(std::span<const uint8_t>(image), c.width, c.height, c.quality, c.compression);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    const auto here = encode_avif_here(image, c.width, c.height, c.quality, c.compression);
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_TRUE(encoded.value() == here.value()) << encoded->size() << " vs " << here->size() << " bytes";
    const Decoded decoded = decode_avif(encoded.value());
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.has_alpha, c.transparency);
  }
}

// The encoder asks aom for the threads a picture keeps busy: the file is the same with
// any count from two, which the test above holds against an encode with every
// processor's.
TEST(AvifEncoder, AsksForTheThreadsThePictureKeepsBusy) {
  struct Case {
    uint64_t pixels;
    uint32_t processors, threads;
  };
  for (const Case& c : {Case{1, 15, 2}, Case{64 * 64, 15, 2}, Case{128 * 128, 15, 2}, Case{128 * 128 + 1, 15, 3},
                        Case{500 * 300, 15, 7}, Case{1000 * 1000, 15, 15}, Case{1000 * 1000, 8, 8},
                        Case{12'000'000, 15, 15}, Case{64 * 64, 1, 1}, Case{12'000'000, 2, 2}}) {
    EXPECT_EQ(avif_thread_count(c.pixels, c.processors), c.threads) << c.pixels << " pixels, " << c.processors;
  }
}

std::atomic<pid_t> encoder_pid = 0;
void note_encoder(pid_t encoder) { encoder_pid = encoder; }

TEST(AvifEncoder, EveryPictureEncodesInAProcessOfItsOwn) {
  for (uint32_t side : {1u, 16u}) {
    SCOPED_TRACE(side);
    encoder_pid = 0;
    AvifSeams seams({.on_started = note_encoder});
    const Pixels image = photo(side, side, false);
    auto out = encode_avif(std::span<const uint8_t>(image), side, side, 80, Compression::Fast);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_GT(encoder_pid.load(), 0);
    EXPECT_NE(encoder_pid.load(), ::getpid());
  }
}

// An encoder that aborts (as aom does past its largest frame), crashes or is killed
// fails its encode, small or past the old child's threshold of 2^25 pixels, and the
// next encode works.
TEST(AvifEncoder, AnEncoderThatDiesIsAnErrorAndTheNextEncodeWorks) {
  const Settings s = settings_for(Method::Original, Format::Avif);
  struct Case {
    AvifEncoderAction action;
    const char* text;
  };
  const Case cases[] = {
      {AvifEncoderAction::Abort,
       "Couldn't compress the image: the AVIF encoder stopped on this picture (Aborted, SIGABRT); a lower quality or a smaller size may "
       "encode, or choose PNG or WebP."},
      {AvifEncoderAction::Kill,
       "Couldn't compress the image: the AVIF encoder was killed on this picture (Killed, SIGKILL); it may encode if tried again, or "
       "choose PNG or WebP."},
      {AvifEncoderAction::Crash,
       "Couldn't compress the image: the AVIF encoder stopped on this picture (Segmentation fault, SIGSEGV); a lower quality or a smaller "
       "size may encode, or choose PNG or WebP."}};
  const Pixels small = photo(16, 16, false);
  for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{16, 16}, {5800, 5800}}) {
    // The large one is plain: its pixels' content plays no part before the encode.
    const Pixels large = width == 16 ? Pixels() : Pixels(size_t(width) * height * 4, 200);
    const Pixels& image = width == 16 ? small : large;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << width << "x" << height << ": " << c.text);
      {
        AvifSeams seams({.action = c.action});
        const auto before = group_out_of_memory_kills();
        auto out = encode(image, width, height, s);
        ASSERT_FALSE(out.ok());
        // A kill for memory in this process's own group meanwhile is told as one.
        if (before == group_out_of_memory_kills()) {
          EXPECT_EQ(pipeline_error_text(out.error()), c.text);
        }
      }
      // The lock was let go, and the encoder still works.
      ASSERT_TRUE(avif_encoder_lock().try_lock());
      avif_encoder_lock().unlock();
      auto out = encode(small, 16, 16, s);
      ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
      EXPECT_EQ(decode_avif(out->bytes).width, 16u);
    }
  }
}

// An encode that stops being wanted while its picture is converted, or once it is,
// fails so; its encoder, started before the conversion, never has its go and is
// killed and collected.
TEST(AvifEncoder, AnEncodeNoLongerWantedEndsBeforeItsEncoderRuns) {
  const Pixels image = photo(1024, 1024, false);  // four strips
  for (int unwanted_at : {1, 2}) {
    SCOPED_TRACE(unwanted_at);
    encoder_pid = 0;
    AvifSeams seams({.on_started = note_encoder});
    int asked = 0;
    auto out = encode_avif(std::span<const uint8_t>(image), 1024, 1024, 80, Compression::Fast,
                           [&] { return ++asked < unwanted_at; });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Couldn't compress the image: the AVIF encode was no longer wanted.");
    EXPECT_EQ(asked, unwanted_at);
    EXPECT_EQ(encoder_pid.load(), 0) << "the encoder had its go";
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left";
    EXPECT_EQ(errno, ECHILD);
  }
}

// Where the encoder program can't be started the picture is refused in words, before
// aom sees it.
TEST(AvifEncoder, WithoutItsProgramThePictureIsRefused) {
  set_avif_encoder_program("/nonexistent/lumenfold-avif-encoder");
  const Pixels image = photo(16, 16, false);
  auto out = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
  set_avif_encoder_program("");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(),
            "Couldn't compress the image: the AVIF encoder couldn't be started for this picture (No such file or directory (os error 2)); choose "
            "PNG or WebP.");
}

// Killed from outside, the encoder is said to have run out of memory only where the
// kernel's count of such kills in this process's group grew meanwhile; out of
// processes, the refusal says so.
TEST(AvifEncoder, AKilledEncoderNamesMemoryOnlyWhenTheKernelSaysSo) {
  struct Case {
    ChildFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {{ChildFailureKind::Signalled, SIGKILL, true},
       "Couldn't compress the image: the AVIF encoder was stopped on this picture (Killed, SIGKILL), most likely for want of memory; a smaller "
       "size or a lower quality needs less, or choose PNG or WebP."},
      {{ChildFailureKind::Signalled, SIGKILL, false},
       "Couldn't compress the image: the AVIF encoder was killed on this picture (Killed, SIGKILL); it may encode if tried again, or choose PNG "
       "or WebP."},
      {{ChildFailureKind::Signalled, SIGABRT, false},
       "Couldn't compress the image: the AVIF encoder stopped on this picture (Aborted, SIGABRT); a lower quality or a smaller size may encode, "
       "or choose PNG or WebP."},
      {{ChildFailureKind::Unwanted, 0, false}, "Couldn't compress the image: the AVIF encode was no longer wanted."},
      {{ChildFailureKind::NotStarted, EAGAIN, false},
       "Couldn't compress the image: the AVIF encoder couldn't be started for this picture (Resource temporarily unavailable (os error 11)): the "
       "system would start no more processes; choose PNG or WebP."},
      {{ChildFailureKind::NotStarted, ENOMEM, false}, "Couldn't compress the image: it ran out of memory."},
      {{ChildFailureKind::Lost, EIO, false}, "Couldn't compress the image: the AVIF encoder's result was lost (Input/output error (os error 5))."},
  };
  for (const Case& c : cases) EXPECT_EQ(avif_child_failure_text(c.failure), c.text);
}

TEST(AvifEncoder, AnEncoderErrorReadsAsInThisProcess) {
  // libavif's own failure with its details, in the encoder's process: the text it
  // gives in this process.
  const Pixels image = photo(16, 16, false);
  AvifSeams seams({.action = AvifEncoderAction::UnknownOption});
  const auto there = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
  const auto here = encode_avif_here(image, 16, 16, 80, Compression::Fast, true);
  ASSERT_FALSE(there.ok());
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(there.error(), here.error());
  EXPECT_EQ(there.error(),
            "avif: Invalid codec-specific option (aom_codec_set_option(\"no-such-option\", \"1\") failed: Invalid "
            "parameter: Cannot find aom option no-such-option)");
}

// Under a file-size limit the memory file the encoder is handed is bounded too: a
// picture whose planes pass it is refused before the encoder starts, and a reply
// that passes it is told, in words that name the limit, and nothing of it is read.
TEST(AvifEncoder, AFileSizeLimitRefusesThePictureOrTheReplyInWords) {
  const Pixels image = photo(16, 16, false);
  // The encoder program is unpacked at the first encode, past the limits below.
  ASSERT_TRUE(encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast).ok());
  struct Case {
    rlim_t limit;
    const char* text;
  };
  const Case cases[] = {
      // The request and its planes (4096 + 768 bytes) fit, the reply from 8192 does not.
      {8192,
       "Couldn't compress the image: the encoded picture passes this process's file-size limit of 8192 bytes in the file it is handed back "
       "in; a lower quality or a smaller size may encode, or choose PNG or WebP."},
      {4800,
       "Couldn't compress the image: the AVIF encoder is handed this picture in a file of 4864 bytes, past this process's file-size limit of "
       "4800 bytes; a smaller size may encode, or choose PNG or WebP."},
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, handler_before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &handler_before), 0);
  for (const Case& c : cases) {
    const rlimit tight{c.limit, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto out = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_FALSE(out.ok()) << c.limit;
    EXPECT_EQ(out.error(), c.text);
  }
  ::sigaction(SIGXFSZ, &handler_before, nullptr);
}

// A reply no encoder gives is refused in words before it is used: one larger than
// any AVIF of the picture (1 GiB for 64 x 64) is not even read, nor a failure longer
// than libavif's, and one that is no AVIF file, or starts as one and doesn't parse,
// is not handed on.
TEST(AvifEncoder, AReplyNoEncoderGivesIsRefused) {
  struct Case {
    const char* program;
    const char* text;
  };
  const Case cases[] = {
      {FAKE_AVIF_ENCODER_GROWS,
       "Couldn't compress the image: the AVIF encoder's reply of 1073741824 bytes is larger than any it can make of this picture (83968 bytes at "
       "most); it was not read."},
      {FAKE_AVIF_ENCODER_LONG_FAILURE,
       "Couldn't compress the image: the AVIF encoder's reply of 1048576 bytes is larger than any it can make of this picture (260 bytes at "
       "most); it was not read."},
      {FAKE_AVIF_ENCODER_NOT_AVIF, "Couldn't compress the image: the AVIF encoder's reply is not an AVIF file."},
      {FAKE_AVIF_ENCODER_UNREADABLE,
       "Couldn't compress the image: the encoded file didn't read back (libavif: Truncated data)."},
  };
  const Pixels image = photo(64, 64, false);
  for (const Case& c : cases) {
    set_avif_encoder_program(c.program);
    auto out = encode_avif(std::span<const uint8_t>(image), 64, 64, 80, Compression::Fast);
    set_avif_encoder_program("");
    ASSERT_FALSE(out.ok()) << c.program;
    EXPECT_EQ(out.error(), c.text);
  }
}

// A field of /proc/PID/status in kB (VmRSS, say), or of /proc/PID/stat (the state).
uint64_t status_kb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

// The encoder starts fresh: none of this process's memory, freed meanwhile or not,
// is in it, of the libraries none but libavif's own, and of the environment only
// its allocator's setting.
TEST(AvifEncoder, TheEncoderHoldsNothingOfThisProcess) {
  encoder_pid = 0;
  auto held = std::make_unique<Pixels>(size_t(256) << 20, uint8_t(1));  // resident here
  const Pixels image = photo(64, 64, true);
  AvifSeams seams({.action = AvifEncoderAction::Stop, .on_started = note_encoder});
  auto encoding = std::async(std::launch::async, [&] {
    return encode_avif(std::span<const uint8_t>(image), 64, 64, 80, Compression::Fast);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((!encoder_pid || process_state(encoder_pid) != 'T') && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const pid_t encoder = encoder_pid;
  ASSERT_EQ(process_state(encoder), 'T') << "stopped right before aom's encode";
  EXPECT_LT(status_kb(encoder, "VmRSS"), 64u << 10) << "kB resident, against 256 MiB held here";
  held.reset();  // freed while the encoder runs
  EXPECT_LT(status_kb(encoder, "VmRSS"), 64u << 10);
  std::ifstream maps("/proc/" + std::to_string(encoder) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  for (const char* library : {"libwebp", "libpng", "libtbb", "libtiff", "libdeflate", "libcurl", "libsodium"})
    EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  EXPECT_NE(mapped.find("libavif"), std::string::npos);
  std::ifstream environ_file("/proc/" + std::to_string(encoder) + "/environ");
  const std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  // The fixed environment, and the entry of the test's action that stopped it.
  EXPECT_EQ(environment, std::string("GLIBC_TUNABLES=glibc.malloc.hugetlb=1") + '\0' +
                             kAvifEncoderActionEntries[size_t(AvifEncoderAction::Stop)] + '\0');
  // It runs from the memory file this process carries it in, under its own name, and
  // holds its memory file and standard descriptors alone.
  char exe[256] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(encoder) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(exe), "/memfd:lumenfold-avif-encoder (deleted)");
  std::ifstream comm("/proc/" + std::to_string(encoder) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "lumenfold-avif-");
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(encoder) + "/fd"))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(::kill(encoder, SIGCONT), 0);
  const auto out = encoding.get();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(decode_avif(out.value()).width, 64u);
}

TEST(AvifLock, JobsWaitForTheRunningEncode) {
  const Pixels image = photo(16, 16, false);
  const Settings s = settings_for(Method::Original, Format::Avif);
  std::unique_lock held(avif_encoder_lock());
  auto job = std::async(std::launch::async, [&] { return encode(image, 16, 16, s); });
  EXPECT_EQ(job.wait_for(200ms), std::future_status::timeout);
  held.unlock();
  auto out = job.get();
  ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
  EXPECT_EQ(decode_avif(out->bytes).width, 16u);
}

TEST(AvifLock, StaleWaiterGivesWayWithoutEncoding) {
  const Pixels image = photo(16, 16, false);
  const Settings s = settings_for(Method::Original, Format::Avif);
  auto counter = counter_at(3);
  std::unique_lock held(avif_encoder_lock());
  auto job = std::async(std::launch::async, [&] { return quantize_and_encode(image, 16, 16, s, counter, 3); });
  EXPECT_EQ(job.wait_for(50ms), std::future_status::timeout);
  counter->fetch_add(1);  // a newer render arrives while this one waits
  held.unlock();
  auto out = job.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(pipeline_error_text(out.error()), "superseded");
}

}  // namespace
}  // namespace lumenfold
