// The job's memory bound: jobs of pictures that only their headers make huge are
// refused before their steps allocate, with the bound's (or an encoder's) message,
// and the decode keeps within the room the job leaves it beside the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/machine_memory.h"
#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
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

constexpr uint64_t kGiB = uint64_t(1) << 30;
// A machine small enough for the least bound.
const JobLimits kSmallMachine = job_limits_for(4 * kGiB);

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
       "Couldn't encode as AVIF: AVIF is limited to 43 megapixels \\(this image has 121.0\\); resize it or "
       "choose PNG."},
      {"canvas to WebP", canvas, make(Format::Webp),
       "Couldn't encode as WebP: lossless WebP is limited to 48 megapixels \\(this image has 121.0\\); resize it "
       "or choose PNG."},
      {"canvas to lossy WebP", canvas, lossy_webp,
       "Couldn't encode as WebP: lossy WebP is limited to 104 megapixels \\(this image has 121.0\\); resize it "
       "or choose PNG."},
      {"a 45-megapixel photo to AVIF", JobShape{0, 7500, 6000, true, {}}, make(Format::Avif),
       "Couldn't encode as AVIF: AVIF is limited to 43 megapixels \\(this image has 45.0\\); resize it or choose "
       "PNG or WebP."},
      {"a 50-megapixel photo to lossless WebP, which AVIF cannot take either", JobShape{0, 10000, 5000, true, {}},
       make(Format::Webp),
       "Couldn't encode as WebP: lossless WebP is limited to 48 megapixels \\(this image has 50.0\\); resize it "
       "or choose PNG."},
      {"a 20-megapixel photo to lossless WebP at its best", JobShape{0, 5000, 4000, true, {}}, best_webp,
       "Couldn't encode as WebP: lossless WebP at the best compression is limited to 19 megapixels \\(this image has "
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
    const auto refusal = job_refusal(c.shape, c.settings, kSmallMachine);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << *refusal;
      EXPECT_LE(job_peak_bytes(c.shape, c.settings), kSmallMachine.render_bytes) << c.what;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_THAT(*refusal, MatchesRegex(c.refusal)) << c.what;
    }
  }
}

TEST(JobMemory, TheRenderBoundIsAQuarterOfTheMachineNeverBelow1400MiB) {
  struct Case {
    uint64_t machine;
    uint64_t bound_mib;
  };
  const Case cases[] = {
      {0, 1400},  // unknown
      {2 * kGiB, 1400},
      {5600 * kMiB, 1400},
      {5604 * kMiB, 1401},
      {8 * kGiB, 2048},
      {16 * kGiB, 4096},
      {23 * kGiB + 3, 5888},
      {UINT64_MAX, UINT64_MAX / 4 / kMiB},
  };
  for (const Case& c : cases) {
    const JobLimits limits = job_limits_for(c.machine);
    EXPECT_EQ(limits.render_bytes, c.bound_mib * kMiB) << c.machine;
    // Each encoder's limit is the largest whole number of megapixels whose job
    // keeps within the bound.
    for (auto [format, lossy, compression, limit] :
         {std::tuple{Format::Avif, false, Compression::Best, limits.avif_pixels},
          {Format::Webp, false, Compression::Fast, limits.webp_lossless_pixels},
          {Format::Webp, false, Compression::Best, limits.webp_best_lossless_pixels},
          {Format::Webp, true, Compression::Fast, limits.webp_lossy_pixels}}) {
      if (c.machine == UINT64_MAX) continue;
      Settings s = make(format, Method::Original);
      s.lossy = lossy;
      s.compression = compression;
      EXPECT_EQ(limit % 1'000'000, 0u);
      const auto width = uint32_t(limit / 1000);
      EXPECT_LE(job_peak_bytes(JobShape{0, width, 1000, true, {}}, s), limits.render_bytes) << c.machine;
      EXPECT_GT(job_peak_bytes(JobShape{0, width + 1000, 1000, true, {}}, s), limits.render_bytes) << c.machine;
    }
  }
  EXPECT_EQ(job_limit_bytes(JobKind::Render), job_limits_for(total_memory()).render_bytes)
      << "the program's bound is this machine's";
}

TEST(JobMemory, PhotographsOf48And100MegapixelsFitTheMachinesTheyAreMeantFor) {
  const JobShape photo48{0, 8000, 6000, true, {}};
  const JobShape photo100{0, 11547, 8660, true, {}};
  for (auto [shape, machine] : {std::pair{photo48, 8 * kGiB}, {photo100, 16 * kGiB}}) {
    const JobLimits limits = job_limits_for(machine);
    std::vector<Settings> jobs;
    for (Compression compression : kCompressions) {
      Settings avif = make(Format::Avif);
      avif.compression = compression;
      jobs.push_back(avif);
    }
    jobs.push_back(make(Format::Webp));  // lossless, at the default compression
    jobs.push_back(make(Format::Webp, Method::Lossy));
    for (const Settings& s : jobs) {
      const std::string what = std::to_string(shape.width) + " x " + std::to_string(shape.height) + " to " +
                               json_name(s.format) + " " + json_name(s.compression);
      const auto refusal = job_refusal(shape, s, limits);
      EXPECT_FALSE(refusal.has_value()) << what << ": " << *refusal;
      EXPECT_LE(job_peak_bytes(shape, s), limits.render_bytes) << what;
    }
  }
  // Where the least bound holds, the 48-megapixel AVIF is refused for lossless WebP.
  EXPECT_THAT(job_refusal(photo48, make(Format::Avif), kSmallMachine).value_or(""),
              MatchesRegex(".*AVIF is limited to 43 megapixels \\(this image has 48.0\\); resize it or choose PNG or "
                           "WebP\\."));
}

TEST(JobMemory, TheColourCountTakesTheKeysItsJobLeavesRoomFor) {
  struct Case {
    const char* what;
    uint64_t pixel_bytes;
    uint64_t room;
    uint64_t keys;
  };
  const Case cases[] = {
      {"a 48-megapixel image_info: one key per pixel", 192'000'000, job_room(JobKind::Info, 192'000'000),
       48'000'000},
      {"a 120-megapixel image_info: what is left", 480'000'000, job_room(JobKind::Info, 480'000'000),
       (600 * kMiB - 480'000'000 - kMiB) / 4},
      {"no room left: the least buffer still", 480'000'000, 0, 64 * kMiB / 4},
      {"a small image: one key per pixel", 4000, 600 * kMiB, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(color_count_keys(c.pixel_bytes, c.room), c.keys) << c.what;
  EXPECT_EQ(job_room(JobKind::Info, 700 * kMiB), 0u);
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
  EXPECT_FALSE(job_refusal(own, posterize, kSmallMachine).has_value());
  viewed.held = kSmallMachine.render_bytes - job_peak_bytes(viewed, posterize) + 1;
  EXPECT_THAT(job_refusal(viewed, posterize, kSmallMachine).value_or(""),
              MatchesRegex("Couldn't compress the image: " + kTooMuch));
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

// What this process has read so far with read() and its kin.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST(JobMemory, AFileTooLargeForItsJobIsRefusedUnread) {
  // A job that leaves 1 MiB for its file and decode; files padded with zeros to
  // 4 MiB (sparse) are answered from their first bytes, as if read whole.
  test_helpers::TempDir dir;
  const LoadBound one_mib_left{JobKind::Info, job_limit_bytes(JobKind::Info) - (1 << 20)};
  const test_images::Bytes pixel = test_images::make_png({1, 1, 8, 6, test_images::Bytes{1, 2, 3, 255}});
  auto padded = [&](const std::string& name, const test_images::Bytes& head, uint64_t size) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    std::filesystem::resize_file(path, size);
    return path;
  };
  struct Case {
    const char* what;
    test_images::Bytes head;
    std::string refusal;
  };
  const Case cases[] = {
      {"a 1 x 1 PNG", pixel,
       "Couldn't decode image: the file and its decoded pixels would need more than the 600 MiB of memory one job "
       "may use"},
      {"no image at all", {}, "Not a supported image format."},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = padded(c.what, c.head, 4 << 20);
    const uint64_t before = bytes_read_so_far();
    auto loaded = load_image_file(path, one_mib_left);
    const uint64_t read = bytes_read_so_far() - before;
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error(), c.refusal) << c.what;
    EXPECT_LT(read, uint64_t(64) << 10) << c.what << ": the file was read";
  }
  // A padded file that fits is read whole and decoded.
  auto fits = load_image_file(padded("fits.png", pixel, 512 << 10), one_mib_left);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->original_bytes.size(), size_t(512) << 10);
  EXPECT_EQ(fits->pixels, (test_images::Bytes{1, 2, 3, 255}));
}

}  // namespace
}  // namespace lumenfold
