// The job's memory bound: jobs of pictures that only their headers make huge are
// refused before their steps allocate, with the bound's (or an encoder's) message,
// and the decode keeps within the room the job leaves it beside the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/image_writers.h"
#include "pipeline/formats.h"
#include "pipeline/job_memory.h"

namespace lumenfold {
namespace {

using testing::MatchesRegex;

Settings make(Format format, Method method = Method::Quantize) {
  Settings s;
  s.format = format;
  s.method = method;
  return s;
}

Settings resized(Settings s, uint32_t width, uint32_t height) {
  s.resize = std::pair{width, height};
  return s;
}

const std::string kTooMuch = "the job would need about [0-9]+ MiB of memory, more than the 1400 MiB one job may use";

TEST(JobMemory, HugePicturesAreRefusedWhereAStepWouldPassTheBound) {
  // 11000 x 11000: what a 49-byte GIF canvas or a 66 KB palette PNG decodes to.
  const JobShape canvas{0, 11000, 11000, true, {0, 0, 11000, 11000}};
  const JobShape pixel{0, 1, 1, true, {0, 0, 1, 1}};
  Settings lossy_webp = make(Format::Webp);
  lossy_webp.lossy = true;
  Settings best_webp = make(Format::Webp, Method::Posterize);
  best_webp.compression = Compression::Best;
  struct Case {
    const char* what;
    JobShape shape;
    Settings settings;
    std::string refusal;  // a pattern; empty: accepted
  };
  const Case cases[] = {
      {"canvas to a quantized PNG", canvas, make(Format::Png), ""},
      {"canvas posterized to PNG", canvas, make(Format::Png, Method::Posterize), ""},
      {"canvas through the lossy filter", canvas, make(Format::Png, Method::Lossy), ""},
      {"canvas blurized", canvas, make(Format::Png, Method::Blurize), ""},
      {"canvas to AVIF", canvas, make(Format::Avif),
       "Couldn't encode as AVIF: AVIF is limited to 40 megapixels \\(this image has 121.0\\); resize it or "
       "choose PNG or WebP."},
      {"canvas to WebP", canvas, make(Format::Webp),
       "Couldn't encode as WebP: lossless WebP is limited to 40 megapixels \\(this image has 121.0\\); resize it "
       "or choose PNG or AVIF."},
      {"canvas to lossy WebP", canvas, lossy_webp,
       "Couldn't encode as WebP: lossy WebP is limited to 100 megapixels \\(this image has 121.0\\).*"},
      {"a 20-megapixel photo to lossless WebP at its best", JobShape{0, 5000, 4000, true, {}}, best_webp,
       "Couldn't encode as WebP: lossless WebP at the best compression is limited to 16 megapixels \\(this image has "
       "20.0\\); resize it or choose another compression, PNG or AVIF."},
      {"a 20-megapixel photo to lossy WebP", JobShape{0, 5000, 4000, true, {}}, lossy_webp, ""},
      {"canvas resized to a thumbnail AVIF", canvas, resized(make(Format::Avif), 400, 400), ""},
      {"1 x 1 resized to 11585 x 11585 AVIF", pixel, resized(make(Format::Avif), 11585, 11585),
       "Couldn't resize to 11585 x 11585: " + kTooMuch},
      {"1 x 1 resized to 11585 x 11585 blurized", pixel, resized(make(Format::Png, Method::Blurize), 11585, 11585),
       "Couldn't resize to 11585 x 11585: " + kTooMuch},
      {"1 x 1 resized to 16384 x 16384", pixel, resized(make(Format::Png), 16384, 16384),
       "Couldn't resize to 16384 x 16384: " + kTooMuch},
      {"1 x 1 resized to 6000 x 6000 AVIF", pixel, resized(make(Format::Avif), 6000, 6000), ""},
  };
  for (const Case& c : cases) {
    const auto refusal = job_refusal(c.shape, c.settings);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << *refusal;
      EXPECT_LE(job_peak_bytes(c.shape, c.settings), kRenderJobLimitBytes) << c.what;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_THAT(*refusal, MatchesRegex(c.refusal)) << c.what;
    }
  }
}

TEST(JobMemory, WhatTheDocumentKeepsCountsAndViewedPixelsAreCopiedToBeChanged) {
  // The desktop's document keeps file and pixels (held); its jobs view the pixels.
  const uint64_t pixels = 4ull * 9000 * 9000;
  const JobShape own{0, 9000, 9000, true, {0, 0, 9000, 9000}};
  JobShape viewed = own;
  viewed.owned = false;
  viewed.held = pixels;
  const Settings posterize = make(Format::Png, Method::Posterize);
  EXPECT_EQ(job_peak_bytes(viewed, posterize), job_peak_bytes(own, posterize))
      << "a copy to change instead of the own buffer";
  EXPECT_FALSE(job_refusal(own, posterize).has_value());
  viewed.held = kRenderJobLimitBytes - job_peak_bytes(viewed, posterize) + 1;
  EXPECT_THAT(job_refusal(viewed, posterize).value_or(""), MatchesRegex("Couldn't compress the image: " + kTooMuch));
}

TEST(JobMemory, TheDecodeKeepsWithinWhatTheJobLeavesBesideTheFile) {
  // 64 x 64 RGBA decodes to 16 KiB: refused when the job has set aside all but a
  // few KiB of its bound, with the job's text; decoded when 64 KiB are left.
  const test_images::Bytes file = test_images::make_png({64, 64, 8, 6, test_images::Bytes(64 * 64 * 4, 7)});
  const uint64_t limit = job_limit_bytes(JobKind::Info);
  auto tight = load_image_bytes(file, LoadBound{JobKind::Info, limit - file.size() - 4096});
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error(), "Couldn't decode image: the file and its decoded pixels would need more than the 600 MiB "
                           "of memory one job may use");
  auto full = load_image_bytes(file, LoadBound{JobKind::Info, limit});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), tight.error()) << "a file that leaves no room is not decoded at all";
  auto roomy = load_image_bytes(file, LoadBound{JobKind::Info, limit - file.size() - (64 << 10)});
  ASSERT_TRUE(roomy.ok()) << roomy.error();
  EXPECT_EQ(roomy->pixels, test_images::Bytes(64 * 64 * 4, 7));
  // Past the decode limit itself, the decode limit's own text still answers.
  test_images::Bytes ihdr;
  test_images::append_be32(ihdr, 100000);
  test_images::append_be32(ihdr, 100000);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  test_images::Bytes claim = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const test_images::Bytes& chunk : {test_images::png_chunk("IHDR", ihdr), test_images::png_chunk("IEND", {})})
    claim.insert(claim.end(), chunk.begin(), chunk.end());
  auto huge = load_image_bytes(claim, LoadBound{JobKind::Info, 0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), kDecodeLimitText);
}

}  // namespace
}  // namespace lumenfold
