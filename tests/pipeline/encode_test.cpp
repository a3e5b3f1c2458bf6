#include <avif/avif.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "common/machine_memory.h"
#include "pipeline/formats.h"
#include "pipeline/encoders.h"
#include "pipeline/methods.h"
#include "pipeline/quant.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;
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

// The AVIF encode runs in a child process; these seams make it fail there or make
// no child at all, and are cleared again at the end of each test.
struct AvifSeams {
  explicit AvifSeams(AvifEncodeSeams seams) { set_avif_encode_seams(seams); }
  ~AvifSeams() { set_avif_encode_seams({}); }
};

pid_t no_process() {
  errno = EAGAIN;
  return -1;
}

TEST(AvifChild, EncodesTheBytesThisProcessWould) {
  // Below the threshold the encode runs in this process: the same file.
  struct Case {
    uint32_t width, height;
    bool transparency;
    uint8_t quality;
    Compression compression;
  };
  for (const Case& c : {Case{40, 32, false, 100, Compression::Fast}, Case{40, 32, true, 80, Compression::Better},
                        Case{23, 17, true, 1, Compression::Best}, Case{1, 1, false, 50, Compression::Fast},
                        Case{64, 9, false, 95, Compression::Best}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " alpha " << c.transparency << " q"
                                      << int(c.quality) << " " << json_name(c.compression));
    const Pixels image = photo(c.width, c.height, c.transparency, c.width);
    Result<Pixels> in_child = fail("not run"), here = fail("not run");
    {
      AvifSeams seams({.child_from_pixels = 0});
      in_child = encode_avif(std::span<const uint8_t>(image), c.width, c.height, c.quality, c.compression);
    }
    ASSERT_TRUE(in_child.ok()) << in_child.error();
    here = encode_avif(std::span<const uint8_t>(image), c.width, c.height, c.quality, c.compression);
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_TRUE(in_child.value() == here.value()) << in_child->size() << " vs " << here->size() << " bytes";
    EXPECT_EQ(decode_avif(in_child.value()).width, c.width);
  }
}

// Large pictures' planes are lent to libavif from memory of their own: the same
// file as from libavif's planes, with and without alpha, here and in a child.
TEST(AvifChild, PlanesInMemoryOfTheirOwnEncodeTheSameFile) {
  for (bool transparency : {false, true}) {
    SCOPED_TRACE(transparency);
    const Pixels image = photo(40, 32, transparency, 3);
    const auto libavifs = encode_avif(std::span<const uint8_t>(image), 40, 32, 90, Compression::Fast);
    ASSERT_TRUE(libavifs.ok()) << libavifs.error();
    for (uint64_t child_from_pixels : {kAvifChildFromPixels, uint64_t(0)}) {
      AvifSeams seams({.child_from_pixels = child_from_pixels, .plane_memory_from_bytes = 0});
      const auto lent = encode_avif(std::span<const uint8_t>(image), 40, 32, 90, Compression::Fast);
      ASSERT_TRUE(lent.ok()) << lent.error();
      EXPECT_TRUE(lent.value() == libavifs.value()) << lent->size() << " vs " << libavifs->size() << " bytes";
    }
    EXPECT_EQ(decode_avif(libavifs.value()).has_alpha, transparency);
  }
}

TEST(AvifChild, AnEncoderThatDiesIsAnErrorAndTheNextEncodeWorks) {
  const Pixels image = photo(16, 16, false);
  const Settings s = settings_for(Method::Original, Format::Avif);
  struct Case {
    void (*before_encode)(avifEncoder*);
    const char* text;
  };
  for (const Case& c :
       {Case{[](avifEncoder*) { std::abort(); },
             "avif: the encoder stopped on this picture (Aborted, SIGABRT); a lower quality or a smaller size may "
             "encode, or choose PNG or WebP"},
        Case{[](avifEncoder*) { ::raise(SIGKILL); },
             "avif: the encoder was killed on this picture (Killed, SIGKILL); it may encode if tried again, or "
             "choose PNG or WebP"},
        Case{[](avifEncoder*) { ::raise(SIGSEGV); },
             "avif: the encoder stopped on this picture (Segmentation fault, SIGSEGV); a lower quality or a smaller "
             "size may encode, or choose PNG or WebP"}}) {
    SCOPED_TRACE(c.text);
    {
      AvifSeams seams({.before_encode = c.before_encode, .child_from_pixels = 0});
      const OutOfMemoryKills before = out_of_memory_kills();
      auto out = encode(image, 16, 16, s);
      ASSERT_FALSE(out.ok());
      // The machine is shared: a kill for memory elsewhere meanwhile is told as one.
      if (!out_of_memory_kill_between(before, out_of_memory_kills())) {
        EXPECT_EQ(pipeline_error_text(out.error()), c.text);
      }
    }
    // The lock was let go, and the encoder still works.
    ASSERT_TRUE(avif_encoder_lock().try_lock());
    avif_encoder_lock().unlock();
    auto out = encode(image, 16, 16, s);
    ASSERT_TRUE(out.ok()) << pipeline_error_text(out.error());
    EXPECT_EQ(decode_avif(out->bytes).width, 16u);
  }
}

pid_t encoded_by = 0;

TEST(AvifChild, OnlyPicturesFromTheThresholdEncodeInAChild) {
  // The seam notes which process ran the encode; a child's note stays in the child.
  const Pixels image = photo(16, 16, false);
  struct Case {
    uint64_t child_from_pixels;
    bool here;
  };
  for (const Case& c : {Case{kAvifChildFromPixels, true}, Case{257, true}, Case{256, false}, Case{0, false}}) {
    SCOPED_TRACE(c.child_from_pixels);
    encoded_by = 0;
    AvifSeams seams({.before_encode = [](avifEncoder*) { encoded_by = ::getpid(); },
                     .child_from_pixels = c.child_from_pixels});
    auto out = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(encoded_by == ::getpid(), c.here);
  }
}

// Where no child can be made, a picture from the threshold on is refused before aom
// sees it (in this process its abort would end the program); smaller ones encode
// here as ever.
TEST(AvifChild, WithoutAChildOnlyPicturesBelowTheThresholdEncode) {
  const Pixels image = photo(16, 16, false);
  struct Case {
    pid_t (*fork_process)();
    uint64_t child_from_pixels;
    const char* refusal;  // none: encoded here
  };
  const Case cases[] = {
      // Out of processes, a smaller picture would find no threads for aom either.
      {no_process, 256,
       "avif: the encoder couldn't be started for this picture (Resource temporarily unavailable (os error 11)): "
       "the system would start no more processes; choose PNG or WebP"},
      {[]() -> pid_t {
         errno = ENOMEM;
         return -1;
       },
       0,
       "avif: the encoder couldn't be started for this picture (Cannot allocate memory (os error 12)); a picture "
       "under 33.6 megapixels encodes without it, or choose PNG or WebP"},
      {no_process, 257, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child_from_pixels);
    encoded_by = 0;
    AvifSeams seams({.before_encode = [](avifEncoder*) { encoded_by = ::getpid(); },
                     .fork_process = c.fork_process,
                     .child_from_pixels = c.child_from_pixels});
    auto out = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
    if (c.refusal) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.refusal);
      EXPECT_EQ(encoded_by, 0) << "aom never saw the picture";
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(encoded_by, ::getpid());
    }
  }
}

// Killed from outside, the encoder's child is said to have run out of memory only
// where the kernel counted a kill for memory meanwhile.
TEST(AvifChild, AKilledEncoderNamesMemoryOnlyWhenTheKernelSaysSo) {
  struct Case {
    ChildFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {{ChildFailureKind::Signalled, SIGKILL, true},
       "avif: the encoder was stopped on this picture (Killed, SIGKILL), most likely for want of memory; a smaller "
       "size or a lower quality needs less, or choose PNG or WebP"},
      {{ChildFailureKind::Signalled, SIGKILL, false},
       "avif: the encoder was killed on this picture (Killed, SIGKILL); it may encode if tried again, or choose PNG "
       "or WebP"},
      {{ChildFailureKind::Signalled, SIGABRT, true},
       "avif: the encoder stopped on this picture (Aborted, SIGABRT); a lower quality or a smaller size may encode, "
       "or choose PNG or WebP"},
  };
  for (const Case& c : cases) EXPECT_EQ(avif_child_failure_text(c.failure), c.text);
}

TEST(AvifChild, AnEncoderErrorReadsAsInThisProcess) {
  // libavif's own failure with its details, in the child: the text it gives in this
  // process.
  const Pixels image = photo(16, 16, false);
  auto unknown_option = [](avifEncoder* encoder) {
    avifEncoderSetCodecSpecificOption(encoder, "no-such-option", "1");
  };
  Result<Pixels> in_child = fail("not run"), here = fail("not run");
  {
    AvifSeams seams({.before_encode = unknown_option, .child_from_pixels = 0});
    in_child = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
  }
  {
    AvifSeams seams({.before_encode = unknown_option});
    here = encode_avif(std::span<const uint8_t>(image), 16, 16, 80, Compression::Fast);
  }
  ASSERT_FALSE(in_child.ok());
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(in_child.error(), here.error());
  EXPECT_EQ(in_child.error(),
            "avif: Invalid codec-specific option (aom_codec_set_option(\"no-such-option\", \"1\") failed: Invalid "
            "parameter: Cannot find aom option no-such-option)");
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
