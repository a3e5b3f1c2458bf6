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
#include "job_settings.h"

namespace lumenfold {
namespace {

using testing::MatchesRegex;
using namespace job_settings;

// The refusal by the bound, and what it names that would go through.
const std::string kTooMuch =
    "the job would need about [0-9]+ MiB of memory, more than the 1400 MiB one job may use(; (resize it|choose)[^;]*\\.)?";

// A machine small enough for the least bound.
const JobLimits kSmallMachine = job_limits(4 * kGiB);

// Nothing of these sizes is allocated here: each JobShape is judged on its figures alone, under
// the 1400 MiB bound. An accepted job must also have a modelled peak within that bound, and a
// refused one must name the step that fails, either the encoder's own pixel limit or the resize
// with the memory it would need.
TEST(JobMemory, HugePicturesAreRefusedWhereAStepWouldPassTheBound) {
  // 11000 x 11000: what a 49-byte GIF canvas decodes to, transparent around its one
  // pixel: two colors, as counted for the quantizer.
  const JobShape canvas{0, 11000, 11000, true, {0, 0, 11000, 11000}, false, 2};
  // One decoded pixel costs next to nothing, so in the resize cases the target size alone decides.
  // At 11585 x 11585 that is 134.2 megapixels, and a single RGBA buffer of it takes about 512 MiB.
  const JobShape pixel{0, 1, 1, true, {0, 0, 1, 1}};
  // Posterize keeps the quantizer out of this job, so the limit the refusal reports is the
  // encoder's.
  const Settings best_webp = at(make(Format::Webp, Method::Posterize), Compression::Best);
  struct Case {
    const char* what;
    JobShape shape;
    Settings settings;
    std::string refusal;  // a pattern; empty: accepted
  };
  // The alternatives in a message depend on the picture's size. A 39-megapixel photo is past
  // AVIF's 36 but within lossless WebP's 40, so WebP is offered; at 45 megapixels only PNG is
  // left. An encoder's limit applies to the size after resizing: the 121-megapixel canvas passes
  // as a 400 x 400 AVIF, and one pixel blown up to 5800 x 5800 passes with 33.6 megapixels.
  const Case cases[] = {
      {"canvas to a quantized PNG", canvas, make(Format::Png), ""},
      {"canvas posterized to PNG", canvas, make(Format::Png, Method::Posterize), ""},
      {"canvas through the lossy filter", canvas, make(Format::Png, Method::Lossy), ""},
      {"canvas blurized", canvas, make(Format::Png, Method::Blurize), ""},
      {"canvas to AVIF", canvas, make(Format::Avif),
       "Couldn't encode as AVIF: AVIF is limited to 36 megapixels \\(this image has 121.0\\); resize it or "
       "choose PNG."},
      {"canvas to WebP", canvas, make(Format::Webp),
       "Couldn't encode as WebP: lossless WebP is limited to 40 megapixels \\(this image has 121.0\\); resize it "
       "or choose PNG."},
      {"canvas to lossy WebP", canvas, lossy_webp(),
       "Couldn't encode as WebP: lossy WebP with transparency is limited to 34 megapixels \\(this image has "
       "121.0\\); resize it or choose PNG."},
      {"a 45-megapixel photo to AVIF", photo(7500, 6000), make(Format::Avif),
       "Couldn't encode as AVIF: AVIF is limited to 36 megapixels \\(this image has 45.0\\); resize it or choose "
       "PNG."},
      {"a 39-megapixel photo to AVIF", photo(7800, 5000), make(Format::Avif),
       "Couldn't encode as AVIF: AVIF is limited to 36 megapixels \\(this image has 39.0\\); resize it or choose "
       "PNG or WebP."},
      {"a 50-megapixel photo to lossless WebP, which AVIF cannot take either", photo(10000, 5000),
       make(Format::Webp),
       "Couldn't encode as WebP: lossless WebP is limited to 40 megapixels \\(this image has 50.0\\); resize it "
       "or choose PNG."},
      {"a 20-megapixel photo to lossless WebP at its best", photo(5000, 4000), best_webp,
       "Couldn't encode as WebP: lossless WebP at the best compression is limited to 16 megapixels \\(this image "
       "has 20.0\\); resize it or choose another compression, PNG or AVIF."},
      {"a 20-megapixel photo to lossy WebP", photo(5000, 4000), lossy_webp(), ""},
      {"a 70-megapixel photo to lossy WebP at the best compression", photo(10000, 7000),
       lossy_webp(Compression::Best),
       "Couldn't encode as WebP: lossy WebP at the best compression is limited to 61 megapixels \\(this image has "
       "70.0\\); resize it or choose another compression or PNG."},
      {"a 30-megapixel picture with transparency to lossy WebP at the better compression",
       JobShape{0, 6000, 5000, true, {}}, lossy_webp(Compression::Better),
       "Couldn't encode as WebP: lossy WebP at the better compression with transparency is limited to 20 "
       "megapixels \\(this image has 30.0\\); resize it or choose another compression, PNG with another method or AVIF."},
      {"canvas resized to a thumbnail AVIF", canvas, resized(make(Format::Avif), 400, 400), ""},
      {"1 x 1 resized to 11585 x 11585 AVIF", pixel, resized(make(Format::Avif), 11585, 11585),
       "Couldn't resize to 11585 x 11585: " + kTooMuch},
      {"1 x 1 resized to 11585 x 11585 blurized", pixel, resized(make(Format::Png, Method::Blurize), 11585, 11585),
       "Couldn't resize to 11585 x 11585: " + kTooMuch},
      {"1 x 1 resized to 16384 x 16384", pixel, resized(make(Format::Png), 16384, 16384),
       "Couldn't resize to 16384 x 16384: " + kTooMuch},
      {"1 x 1 resized to 5800 x 5800 AVIF", pixel, resized(make(Format::Avif), 5800, 5800), ""},
  };
  for (const Case& c : cases) {
    const auto refusal = job_refusal(c.shape, c.settings, kSmallMachine);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when a refusal
      // exists, so dereferencing it here doesn't touch an empty optional.
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << *refusal;
      // Ties the two functions together: a job let in by job_refusal must also fit by the model's
      // own figure, or acceptance would promise more than the bound holds.
      EXPECT_LE(job_peak_bytes(c.shape, c.settings), kSmallMachine.render_bytes) << c.what;
    } else {
      // Fatal, because the next line dereferences the optional. A failure here ends the test and
      // leaves the later cases unrun.
      ASSERT_TRUE(refusal.has_value()) << c.what;
      // MatchesRegex has to match the whole message. That is why the patterns escape the
      // parentheses and why kTooMuch carries an optional tail for the advice.
      EXPECT_THAT(*refusal, MatchesRegex(c.refusal)) << c.what;
    }
  }
}

TEST(JobMemory, APictureJustPastAPixelLimitIsToldApartFromIt) {
  // One decimal where it tells the figures apart, else as many as it takes.
  JobShape clear = photo(4330, 3240);
  // Without opacity the lower limit for transparency applies. 4330 x 3240 is 14,029,200 pixels,
  // which one decimal would print as 14.0, the same as the limit of 14; two decimals give 14.03.
  clear.opaque = false;
  struct Case {
    JobShape shape;
    Settings settings;
    const char* refusal;  // a pattern
  };
  // The AVIF rows step closer to 36 megapixels and need more digits each time: 36.006 is told
  // apart at two decimals (36.01), 36.001 at three and 36.000001 at six. The 45-megapixel row
  // checks that a clear difference stays at one decimal.
  const Case cases[] = {
      {clear, at(make(Format::Webp, Method::Posterize), Compression::Best),
       "Couldn't encode as WebP: lossless WebP at the best compression with transparency is limited to 14 megapixels "
       "\\(this image has 14.03\\); resize it or choose .*\\."},
      {photo(6000, 6001), make(Format::Avif), ".*AVIF is limited to 36 megapixels \\(this image has 36.01\\); .*"},
      {photo(36001, 1000), make(Format::Avif), ".*AVIF is limited to 36 megapixels \\(this image has 36.001\\); .*"},
      {photo(36000001, 1), make(Format::Avif),
       ".*AVIF is limited to 36 megapixels \\(this image has 36.000001\\); .*"},
      {photo(7500, 6000), make(Format::Avif), ".*AVIF is limited to 36 megapixels \\(this image has 45.0\\); .*"},
  };
  for (const Case& c : cases) {
    // An accepted job yields the empty string, which matches none of the patterns, so a missing
    // refusal fails the case without dereferencing an empty optional.
    EXPECT_THAT(job_refusal(c.shape, c.settings, kSmallMachine).value_or(""), MatchesRegex(c.refusal))
        << c.shape.width << " x " << c.shape.height;
  }
}

// WebP's limit on a side is separate from its limit on pixels: a strip of 16384 x 1 needs hardly
// any memory and is still refused, while AVIF and PNG take it.
TEST(JobMemory, WebpIsRefusedPastItsSidesBeforeTheWork) {
  const JobShape strip{0, 16384, 1, true, {0, 0, 16384, 1}};
  const JobShape column{0, 1, 16384, true, {0, 0, 1, 16384}};
  const std::string wide =
      "Couldn't encode as WebP: WebP is limited to 16383 pixels a side \\(this image is 16384 x 1\\); resize it or "
      "choose PNG or AVIF.";
  struct Case {
    const char* what;
    JobShape shape;
    Settings settings;
    std::string refusal;  // a pattern; empty: accepted
  };
  JobShape trimmed = strip;
  // The box starts at x = 1 and is 16383 wide, so trimming removes one column and brings the strip
  // exactly to the largest side WebP takes.
  trimmed.trim_box = {1, 0, 16383, 1};
  Settings trimming = lossy_webp();
  // The box alone changes nothing in the other jobs; with trim on, the width that reaches the
  // encoder is the box's.
  trimming.trim = true;
  const Case cases[] = {
      {"16384 wide to lossy WebP", strip, lossy_webp(), wide},
      {"16384 wide to lossless WebP", strip, make(Format::Webp), wide},
      {"16384 high to lossless WebP at the best compression", column, at(make(Format::Webp), Compression::Best),
       "Couldn't encode as WebP: WebP is limited to 16383 pixels a side \\(this image is 1 x 16384\\); resize it or "
       "choose PNG or AVIF."},
      {"16384 wide to AVIF", strip, make(Format::Avif), ""},
      {"16384 wide to PNG", strip, make(Format::Png), ""},
      {"trimmed to 16383 wide", trimmed, trimming, ""},
      {"a pixel resized to 16384 x 2", JobShape{0, 1, 1, true, {0, 0, 1, 1}}, resized(lossy_webp(), 16384, 2),
       "Couldn't encode as WebP: WebP is limited to 16383 pixels a side \\(this image is 16384 x 2\\); resize it "
       "smaller or choose PNG or AVIF."},
      {"an opaque pixel resized to 16383 x 8000", photo(1, 1), resized(lossy_webp(), 16383, 8000), ""},
  };
  // A 4096 MiB bound, so that memory doesn't get in the way: the opaque 16383 x 8000 case has 131
  // megapixels and must pass, which shows that the refusals above come from the side.
  const JobLimits roomy = job_limits(16 * kGiB);
  for (const Case& c : cases) {
    const auto refusal = job_refusal(c.shape, c.settings, roomy);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_THAT(*refusal, MatchesRegex(c.refusal)) << c.what;
    }
  }
  // Another format is named only where its job fits: AVIF is too large here.
  const JobShape huge = photo(16384, 16384);
  EXPECT_EQ(job_refusal(huge, lossy_webp(), roomy).value_or(""),
            "Couldn't encode as WebP: WebP is limited to 16383 pixels a side (this image is 16384 x 16384); resize it "
            "or choose PNG.");
}

// Checks the limits from both sides. A picture of exactly the limit must fit the bound and one
// with a megapixel more must not, so a limit that is too generous fails the first check and one
// that is too strict fails the second. Changing the memory model without the limits, or the limits
// without the model, breaks this test.
TEST(JobMemory, EachEncodersLimitIsTheMostWholeMegapixelsItsJobKeepsWithinTheBound) {
  struct Road {
    const char* what;
    Settings settings;
    // A pointer to member, so that one road reads its limit from either set, limits.opaque or
    // limits.alpha.
    uint64_t PixelLimits::*limit;
  };
  std::vector<Road> roads;
  for (Compression compression : kCompressions) {
    // The two WebP modes split differently. Lossless has a limit of its own for Best, lossy has
    // one for Fast. The better compression therefore shares its lossless limit with Fast and its
    // lossy one with Best, and a shared number has to be exact for both jobs.
    const bool best = compression == Compression::Best, fast = compression == Compression::Fast;
    roads.push_back({"AVIF", at(make(Format::Avif, Method::Original), compression), &PixelLimits::avif});
    roads.push_back({"lossless WebP", at(make(Format::Webp, Method::Original), compression),
                     best ? &PixelLimits::webp_best_lossless : &PixelLimits::webp_lossless});
    roads.push_back({"lossy WebP", lossy_webp(compression),
                     fast ? &PixelLimits::webp_lossy : &PixelLimits::webp_slow_lossy});
  }
  // Zero stands for a machine of unknown size and gets the least bound; the odd 3 bytes make a
  // size that doesn't divide evenly by four.
  for (uint64_t machine : {uint64_t(0), 8 * kGiB, 16 * kGiB, 23 * kGiB + 3}) {
    const JobLimits limits = job_limits(machine);
    for (bool opaque : {true, false}) {
      for (const Road& road : roads) {
        const uint64_t limit = (opaque ? limits.opaque : limits.alpha).*road.limit;
        const std::string what = std::string(road.what) + " " + json_name(road.settings.compression) +
                                 (opaque ? ", opaque" : ", with transparency") + " at " + std::to_string(machine);
        // Limits are kept in pixels but must be whole megapixels. This also makes the division by
        // 1000 below exact.
        EXPECT_EQ(limit % 1'000'000, 0u) << what;
        // With a height of 1000 the picture has exactly the limit's pixels: 36,000,000 gives
        // 36,000 x 1000. Such widths are past WebP's longest side, which is why the checks ask
        // job_peak_bytes and not job_refusal.
        const auto width = uint32_t(limit / 1000);
        EXPECT_LE(job_peak_bytes(JobShape{0, width, 1000, true, {}, opaque}, road.settings), limits.render_bytes)
            << what;
        // 1000 more columns of 1000 pixels are one megapixel more, the smallest step a
        // whole-megapixel limit can take.
        EXPECT_GT(job_peak_bytes(JobShape{0, width + 1000, 1000, true, {}, opaque}, road.settings),
                  limits.render_bytes)
            << what;
      }
    }
  }
}

// The figures are a floor for the model, not a target: it may estimate more than was measured, but
// a smaller estimate would let in jobs that then take more than the bound. An encoder that takes
// more memory calls for new measurements here before the model is changed.
TEST(JobMemory, TheModelHoldsWhatTheEncodersTookOnRandomPixels) {
  // The peaks above the idle server, MiB per megapixel, of bench/job_memory.py
  // --random: pictures of random samples, the dearest content for every encoder and
  // the quantizer (random RGB, all opaque, and random RGBA; 0: not measured), at 16
  // megapixels on every road and at the limits of a 6025 MiB bound (those past the
  // decode limit resized from 11000 x 11000). The model's job of each may not be
  // smaller.
  struct Case {
    const char* what;
    uint32_t width, height;
    Settings settings;
    double rgb, rgba;
  };
  const Settings lossless = make(Format::Webp, Method::Lossy);  // 256 colors: tolerance 0
  const Settings avif = make(Format::Avif, Method::Original);
  const Settings posterize = make(Format::Webp, Method::Posterize);
  const Settings blurize = make(Format::Webp, Method::Blurize);
  Settings lossy_filter = make(Format::Webp, Method::Lossy);
  // Fewer colors than the default that the lossless settings above keep, so that the filter really
  // changes the pixels.
  lossy_filter.colors = 64;
  const Case cases[] = {
      {"lossy WebP fast", 4619, 3464, lossy_webp(Compression::Fast), 12.0, 37.0},
      {"lossy WebP better", 4619, 3464, lossy_webp(Compression::Better), 21.7, 52.3},
      {"lossy WebP best", 4619, 3464, lossy_webp(Compression::Best), 21.8, 60.0},
      {"lossless WebP fast", 4619, 3464, at(lossless, Compression::Fast), 32.5, 32.5},
      {"lossless WebP better", 4619, 3464, at(lossless, Compression::Better), 32.5, 32.5},
      {"lossless WebP best", 4619, 3464, at(lossless, Compression::Best), 81.5, 90.4},
      {"AVIF fast", 4619, 3464, at(avif, Compression::Fast), 33.5, 32.6},
      {"AVIF better", 4619, 3464, at(avif, Compression::Better), 34.0, 33.2},
      {"AVIF best", 4619, 3464, at(avif, Compression::Best), 36.6, 37.7},
      {"quantized to WebP fast", 4619, 3464, at(make(Format::Webp), Compression::Fast), 37.3, 66.9},
      {"quantized to WebP best", 4619, 3464, at(make(Format::Webp), Compression::Best), 76.6, 77.0},
      {"posterized to WebP fast", 4619, 3464, at(posterize, Compression::Fast), 32.5, 32.5},
      {"posterized to WebP best", 4619, 3464, at(posterize, Compression::Best), 82.6, 91.4},
      {"blurized to WebP fast", 4619, 3464, at(blurize, Compression::Fast), 32.5, 32.5},
      {"blurized to WebP best", 4619, 3464, at(blurize, Compression::Best), 81.5, 88.5},
      {"lossy filter to WebP fast", 4619, 3464, at(lossy_filter, Compression::Fast), 32.5, 32.5},
      {"lossy filter to WebP best", 4619, 3464, at(lossy_filter, Compression::Best), 76.9, 83.7},
      {"quantized to PNG", 4619, 3464, make(Format::Png), 37.3, 66.9},
      {"quantized to PNG", 6325, 4743, make(Format::Png), 20.9, 49.7},
      {"posterized to WebP best", 9165, 6873, at(posterize, Compression::Best), 0, 85.3},
      {"posterized to WebP best", 9661, 7245, at(posterize, Compression::Best), 76.6, 0},
      {"lossy WebP best", 11255, 8440, lossy_webp(Compression::Best), 0, 62.4},
      {"quantized to PNG", 12376, 9284, make(Format::Png), 0, 46.4},
      {"quantized to WebP fast", 12376, 9284, make(Format::Webp), 0, 46.4},
      {"lossless WebP fast", 15275, 11456, lossless, 0, 32.5},
      {"lossy WebP fast", 14142, 10606, lossy_webp(), 0, 36.9},
      {"lossy WebP fast", 16383, 16383, lossy_webp(), 12.0, 0},
      {"lossy WebP best", 16383, 16053, lossy_webp(Compression::Best), 20.7, 0},
      {"AVIF best", 14142, 10606, at(avif, Compression::Best), 0, 35.4},
  };
  for (const Case& c : cases) {
    for (bool opaque : {true, false}) {
      const double measured = opaque ? c.rgb : c.rgba;
      // Skips the half of a row that has no measurement; against 0 the comparison would pass and
      // prove nothing.
      if (measured == 0) continue;
      // No color count is given, so the quantized roads are judged without the saving that a known
      // small count allows.
      const JobShape shape{0, c.width, c.height, true, {}, opaque};
      // Megapixels are decimal while the memory is in MiB, as in the measurements. 4619 x 3464 is
      // 16.0 megapixels, so a measured 12.0 asks the model for at least 192 MiB.
      const double megapixels = double(c.width) * c.height / 1e6;
      EXPECT_GE(double(job_peak_bytes(shape, c.settings)) / kMiB / megapixels, measured)
          << c.what << " " << c.width << " x " << c.height << (opaque ? ", random RGB" : ", random RGBA");
    }
  }
}

TEST(JobMemory, TheRenderBoundIsAQuarterOfTheMachineNeverBelow1400MiB) {
  struct Case {
    uint64_t machine;
    uint64_t bound_mib;
  };
  // The pair 5600 and 5604 MiB sits at the point where a quarter overtakes the least bound: 5600 /
  // 4 is exactly 1400, 5604 / 4 is 1401. The last row shows that the bound is rounded down to
  // whole MiB and that the arithmetic doesn't overflow: a quarter of UINT64_MAX is 2^62 - 1 bytes,
  // and the bound expected is 2^62 - 2^20.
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
    const JobLimits limits = job_limits(c.machine);
    EXPECT_EQ(limits.render_bytes, c.bound_mib * kMiB) << c.machine;
    // The bound for info jobs doesn't grow with the machine; later tests rely on its 600 MiB in
    // their messages and key counts.
    EXPECT_EQ(limits.info_bytes, 600 * kMiB) << c.machine;
  }
  // The rows above pass the machine's size in; this compares what the program really uses with the
  // same calculation on this machine's figures. An empty footprint is enough only while no process
  // limit lowers the bound.
  EXPECT_EQ(job_bound(JobKind::Render),
            job_limits(total_memory(), process_memory_limits(), ProcessFootprint{}).render_bytes)
      << "the program's bound is this machine's, the process being unlimited here";
}

TEST(JobMemory, PhotographsOf48And100MegapixelsFitTheMachinesTheyAreMeantFor) {
  const JobShape photo48 = photo(8000, 6000);
  // 99,997,020 pixels, for the 4096 MiB bound of a 16 GiB machine. The 48-megapixel shapes get the
  // 2048 MiB of an 8 GiB one.
  const JobShape photo100 = photo(11547, 8660);
  // The desktop's document keeps the file (a 12 MB JPEG) and the pixels, viewed by its jobs.
  JobShape document48 = photo48;
  document48.owned = false;
  // The file plus four bytes for each of the 48 million pixels: 204,000,000 bytes, about 195 MiB
  // that its jobs can't use.
  document48.held = 12'000'000 + 4 * 48'000'000;
  for (auto [shape, machine] : {std::pair{photo48, 8 * kGiB}, {document48, 8 * kGiB}, {photo100, 16 * kGiB}}) {
    const JobLimits limits = job_limits(machine);
    std::vector<Settings> jobs;
    for (Compression compression : kCompressions) jobs.push_back(at(make(Format::Avif), compression));
    jobs.push_back(make(Format::Webp));  // lossless, at the default compression
    jobs.push_back(make(Format::Webp, Method::Lossy));
    jobs.push_back(lossy_webp());
    for (const Settings& s : jobs) {
      const std::string what = std::to_string(shape.width) + " x " + std::to_string(shape.height) + " to " +
                               json_name(s.format) + " " + json_name(s.compression) + (shape.held ? " on the desktop" : "");
      const auto refusal = job_refusal(shape, s, limits);
      EXPECT_FALSE(refusal.has_value()) << what << ": " << *refusal;
      // job_peak_bytes leaves out what the document holds, so held is added before comparing with
      // the bound.
      EXPECT_LE(shape.held + job_peak_bytes(shape, s), limits.render_bytes) << what;
    }
  }
  // Where the least bound holds, the 48-megapixel AVIF is refused.
  EXPECT_THAT(job_refusal(photo48, make(Format::Avif), kSmallMachine).value_or(""),
              MatchesRegex(".*AVIF is limited to 36 megapixels \\(this image has 48.0\\); resize it or choose "
                           "PNG\\."));
}

TEST(JobMemory, TheQuantizersColorsAreCountedWhenOnlyTheirCountCanLetTheJobIn) {
  // A job bound of 80 MiB (a cgroup's limit); 1000 x 1000 pictures with
  // transparency to a quantized PNG: as many colors as pixels would not fit.
  const JobLimits tight = job_limits(0, {336 * kMiB, std::nullopt, std::nullopt}, {});
  ASSERT_EQ(tight.render_bytes, 80 * kMiB);
  std::vector<uint8_t> two(4'000'000), noise(4'000'000);
  for (size_t i = 0; i < two.size(); i += 4) {
    // Pixels alternate between red 0 and red 255 with the other channels equal, which makes
    // exactly two colors. Alpha 200 keeps the picture from being opaque.
    two[i] = uint8_t(i / 4 % 2 * 255);
    two[i + 3] = 200;
    // Spreads the pixel's index over all four channels, alpha included, so that nearly every pixel
    // has a color of its own. The sequence is fixed, so each run counts the same colors.
    for (size_t c = 0; c < 4; ++c) noise[i + c] = uint8_t((i * 2654435761u >> (8 * c + 3)) ^ (i >> 13));
  }
  const Settings quantize = make(Format::Png);
  JobShape shape{0, 1000, 1000, true, {0, 0, 1000, 1000}};
  // describe_pixels writes the color count and the opacity into the shape. It has to run before
  // job_refusal, which sees only the shape and not the pixels.
  describe_pixels(shape, two, quantize, tight);
  EXPECT_EQ(shape.colors, 2u);
  EXPECT_FALSE(shape.opaque);
  EXPECT_FALSE(job_refusal(shape, quantize, tight).has_value());
  // Resized, the colors are new: the count no longer holds.
  EXPECT_TRUE(job_refusal(shape, resized(quantize, 1000, 999), tight).has_value());

  // The same shape is described again, so the count of 2 must be replaced, not kept.
  describe_pixels(shape, noise, quantize, tight);
  ASSERT_TRUE(shape.colors.has_value());
  // A few hash collisions among the 1,000,000 pixels are allowed for; the exact number doesn't
  // matter, only that it is too large for the bound.
  EXPECT_GT(*shape.colors, 900'000u);
  EXPECT_THAT(job_refusal(shape, quantize, tight).value_or(""),
              MatchesRegex("Couldn't compress the image: the job would need about [0-9]+ MiB of memory, more than "
                           "the 80 MiB one job may use; resize it or choose another method, WebP with another method or AVIF\\."));

  // Not counted where the job fits anyway, or where no count could let it in, or
  // where the quantizer has no part.
  for (auto [limits, settings] : {std::pair{job_limits(16 * kGiB), quantize},
                                  {job_limits(0, {260 * kMiB, std::nullopt, std::nullopt}, {}), quantize},
                                  {tight, make(Format::Png, Method::Posterize)}}) {
    // The shape still carries the count from the noise above when the loop begins. Expecting none
    // shows that describe_pixels also clears an old count when it decides not to take one; a stale
    // count would describe other pixels.
    describe_pixels(shape, noise, settings, limits);
    EXPECT_FALSE(shape.colors.has_value()) << limits.render_bytes << " " << json_name(settings.method);
  }
  // Every job learns whether every pixel is opaque: WebP, AVIF and the quantizer
  // cost less without transparency, and a refusal names the other formats by it.
  std::vector<uint8_t> opaque = two;
  // Starts at 3 to touch only the alpha bytes; the colors stay those of the two-color picture.
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  for (const Settings& s : {make(Format::Avif), make(Format::Webp, Method::Posterize), make(Format::Png),
                            make(Format::Png, Method::Posterize)}) {
    describe_pixels(shape, opaque, s, tight);
    EXPECT_TRUE(shape.opaque) << json_name(s.format) << " " << json_name(s.method);
    // The same shape goes from opaque to transparent, so the flag has to be set anew in both
    // directions.
    describe_pixels(shape, two, s, tight);
    EXPECT_FALSE(shape.opaque) << json_name(s.format) << " " << json_name(s.method);
  }
}

// A refusal names every choice that would go through for the same picture under the
// same bound: where the other formats quantize and fit only once the colors are
// counted, they are counted for the refusal.
TEST(JobMemory, ARefusalNamesTheChoicesThatThePicturesColoursLetIn) {
  const JobLimits tight = job_limits(0, {376 * kMiB, std::nullopt, std::nullopt}, {});  // a 120 MiB bound
  // 3.5 megapixels, just past the 3 that AVIF is allowed under this bound.
  std::vector<uint8_t> two(4 * 2000 * 1750), noise(two.size());
  for (size_t i = 0; i < two.size(); i += 4) {
    two[i] = uint8_t(i / 4 % 2 * 255);
    two[i + 3] = 255;
    // Only three channels vary here and alpha stays 255. Both pictures are opaque, so the color
    // count is the only thing that can make their refusals differ.
    for (size_t c = 0; c < 3; ++c) noise[i + c] = uint8_t((i * 2654435761u >> (8 * c + 3)) ^ (i >> 13));
    noise[i + 3] = 255;
  }
  const Settings avif = make(Format::Avif);
  JobShape shape{0, 2000, 1750, true, {0, 0, 2000, 1750}};
  // The count can't let the AVIF job itself in. It is taken because a quantized PNG fits with two
  // colors, so the refusal can offer plain PNG.
  describe_pixels(shape, two, avif, tight);
  EXPECT_EQ(shape.colors, 2u);
  EXPECT_EQ(job_refusal(shape, avif, tight).value_or(""),
            "Couldn't encode as AVIF: AVIF is limited to 3 megapixels (this image has 3.5); resize it or choose "
            "PNG.");
  // With over a million colors the quantized PNG doesn't fit either, and the advice narrows to PNG
  // with another method.
  describe_pixels(shape, noise, avif, tight);
  EXPECT_GT(shape.colors.value_or(0), 1'000'000u);
  EXPECT_EQ(job_refusal(shape, avif, tight).value_or(""),
            "Couldn't encode as AVIF: AVIF is limited to 3 megapixels (this image has 3.5); resize it or choose "
            "PNG with another method.");

  // No count where it can't change the answer: a job that fits; a refusal whose
  // choices may quantize (PNG with another method) is counted.
  EXPECT_FALSE(colors_would_tell(shape, make(Format::Png, Method::Posterize), tight));
  JobShape uncounted = shape;
  // Cleared so that the two answers below come from the job and the bound, not from a count that
  // is already there.
  uncounted.colors.reset();
  EXPECT_TRUE(colors_would_tell(uncounted, make(Format::Avif, Method::Posterize), tight));
  EXPECT_FALSE(colors_would_tell(uncounted, avif, job_limits(16 * kGiB)));
}

TEST(JobMemory, OnlyPixelsAllOpaqueAreOpaque) {
  using Bytes = std::vector<uint8_t>;
  // A picture without pixels has no transparent one, so it counts as opaque.
  EXPECT_TRUE(all_opaque(Bytes{}));
  EXPECT_TRUE(all_opaque(Bytes{0, 0, 0, 255, 9, 9, 9, 255}));
  // Alpha 254 in the last pixel: one step below full is already transparency, and the scan must
  // reach the end.
  EXPECT_FALSE(all_opaque(Bytes{0, 0, 0, 255, 9, 9, 9, 254}));
  // The transparent pixel comes first and the opaque one last, so looking at the final pixel alone
  // would give the wrong answer.
  EXPECT_FALSE(all_opaque(Bytes{0, 0, 0, 0, 255, 255, 255, 255}));
}

// Keys take four bytes each. Their number is what the room holds after 1 MiB is kept back, but no
// more than one per pixel; where the room is too small, a least buffer of 1 MiB, or 262,144 keys,
// is used.
TEST(JobMemory, TheColorCountTakesTheKeysItsJobLeavesRoomFor) {
  struct Case {
    const char* what;
    uint64_t pixel_bytes;
    uint64_t room;
    uint64_t keys;
  };
  // In the second row 629,145,600 - 480,000,000 - 1,048,576 leaves 148,097,024 bytes, or
  // 37,024,256 keys for 120 million pixels. A room of 0 must not wrap around when the 1 MiB is
  // taken off. The small image gets 1000 keys, below the least buffer, because the pixels cap the
  // count.
  const Case cases[] = {
      {"a 48-megapixel image_info: one key per pixel", 192'000'000, job_bound(JobKind::Info) - 192'000'000,
       48'000'000},
      {"a 120-megapixel image_info: what is left", 480'000'000, job_bound(JobKind::Info) - 480'000'000,
       (600 * kMiB - 480'000'000 - kMiB) / 4},
      {"no room left: the least buffer still", 480'000'000, 0, kMiB / 4},
      {"a small image: one key per pixel", 4000, 600 * kMiB, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(color_count_keys(c.pixel_bytes, c.room), c.keys) << c.what;
}

TEST(JobMemory, WhatTheDocumentKeepsCountsAndViewedPixelsAreCopiedToBeChanged) {
  // The desktop's document keeps file and pixels (held); its jobs view the pixels.
  const uint64_t pixels = 4ull * 9000 * 9000;
  const JobShape own{0, 9000, 9000, true, {0, 0, 9000, 9000}};
  JobShape viewed = own;
  viewed.owned = false;
  viewed.held = pixels;
  const Settings posterize = make(Format::Png, Method::Posterize);
  // Equal although viewed.held is already set: the peak covers only what the job itself takes,
  // either its own pixels or its copy of the viewed ones.
  EXPECT_EQ(job_peak_bytes(viewed, posterize), job_peak_bytes(own, posterize))
      << "a copy to change instead of the own buffer";
  EXPECT_FALSE(job_refusal(own, posterize, kSmallMachine).has_value());
  // Makes held and peak together exactly one byte more than the bound, the smallest excess that
  // must be refused.
  viewed.held = kSmallMachine.render_bytes - job_peak_bytes(viewed, posterize) + 1;
  EXPECT_THAT(job_refusal(viewed, posterize, kSmallMachine).value_or(""),
              MatchesRegex("Couldn't compress the image: " + kTooMuch));
}

TEST(JobMemory, TheDecodeKeepsWithinWhatTheJobLeavesBesideTheFile) {
  // 64 x 64 RGBA decodes to 16 KiB: refused when the job has set aside all but a
  // few KiB of its bound, with the job's text; decoded when 64 KiB are left.
  const test_images::Bytes file = test_images::make_png({64, 64, 8, 6, test_images::Bytes(64 * 64 * 4, 7)});
  const uint64_t limit = job_bound(JobKind::Info);
  // The second field is what the job has already set aside. This leaves the file's size plus 4096
  // bytes, while the pixels need 64 * 64 * 4 = 16,384.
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
  // Width and height of 100,000 each claim ten billion pixels in a file of a few dozen bytes, so
  // only the header can be the ground for refusing.
  test_images::append_be32(ihdr, 100000);
  test_images::append_be32(ihdr, 100000);
  // The rest of the header: 8 bits a channel, RGBA, then the compression, filter and interlace
  // methods.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  test_images::Bytes claim = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const test_images::Bytes& chunk : {test_images::png_chunk("IHDR", ihdr), test_images::png_chunk("IEND", {})})
    claim.insert(claim.end(), chunk.begin(), chunk.end());
  // Nothing is set aside, so the job's own bound isn't what is short, and the text must be the
  // decode limit's.
  auto huge = load_image_bytes(claim, LoadBound{JobKind::Info, 0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), kDecodeLimitText);
}

// What this process has read so far with read() and its kin.
uint64_t bytes_read_so_far() {
  // Linux lists its counters here as pairs of a name and a number. rchar counts the bytes returned
  // by read calls even when they come from the page cache, so a cached file can't hide a read; a
  // memory-mapped one wouldn't show up.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  // A fatal assertion can't be used in a function that returns a value, so the failure is recorded
  // and the caller goes on with 0.
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The size on disk is enough to refuse a file that can't fit, but the answer must be the same as
// after a full read: what isn't an image is still called unsupported, not too large.
TEST(JobMemory, AFileTooLargeForItsJobIsRefusedUnread) {
  // A job that leaves 1 MiB for its file and decode; files padded with zeros to
  // 4 MiB (sparse) are answered from their first bytes, as if read whole.
  test_helpers::TempDir dir;
  const LoadBound one_mib_left{JobKind::Info, job_bound(JobKind::Info) - (1 << 20)};
  const test_images::Bytes pixel = test_images::make_png({1, 1, 8, 6, test_images::Bytes{1, 2, 3, 255}});
  auto padded = [&](const std::string& name, const test_images::Bytes& head, uint64_t size) {
    const std::filesystem::path path = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the head is on disk
    // before resize_file extends the file with zeros.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    std::filesystem::resize_file(path, size);
    return path;
  };
  struct Case {
    const char* what;
    test_images::Bytes head;
    std::string refusal;
  };
  // Both files are 4 MiB with 1 MiB left for them. They differ only in their first bytes, and the
  // second is all zeros.
  const Case cases[] = {
      {"a 1 x 1 PNG", pixel,
       "Couldn't decode image: the file and its decoded pixels would need more than the 600 MiB of memory one job "
       "may use"},
      {"no image at all", {}, "Not a supported image format."},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = padded(c.what, c.head, 4 << 20);
    // Taken after the file is made, so that only the load lies between the two readings. Reading
    // the counter file adds a little itself, which the margin of 64 KiB below absorbs.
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
  // The original bytes keep the zeros after the image's end, though the decoder has no use for
  // them.
  EXPECT_EQ(fits->original_bytes.size(), size_t(512) << 10);
  EXPECT_EQ(fits->pixels, (test_images::Bytes{1, 2, 3, 255}));
}

}  // namespace
}  // namespace lumenfold
