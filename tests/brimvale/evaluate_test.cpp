// Trial evaluation: size estimates, the choice between trials, time limits.
#include <thread>

#include <gtest/gtest.h>

#include "evaluate.h"

using namespace brimvale;

namespace {

// Builds one byte per pixel, each the pixel's index times the seed modulo 256. With seed 3, pixel
// 100 is 300 - 256 = 44. The count of bytes matches the image only at 8 bits a sample.
RasterRef grey(uint32_t w, uint32_t h, uint8_t seed) {
  auto r = std::make_shared<PngRaster>();
  r->width = w;
  r->height = h;
  r->color_type = PngColorType::grayscale();
  for (uint32_t i = 0; i < w * h; ++i) r->data.push_back(uint8_t(i * seed));
  return r;
}

}  // namespace

TEST(Evaluate, ChunkOverhead) {
  std::vector<RGBA8> opaque(4, RGBA8{1, 2, 3, 255});
  // A chunk costs 12 bytes for length, type and CRC. Four palette entries of 3 bytes make 12 + 12
  // = 24.
  EXPECT_EQ(chunk_overhead(PngColorType::indexed(opaque)), 24u);
  opaque[1].a = 0;
  // The transparent entry is the second, so tRNS holds two alphas: 12 + 2 = 14 more.
  EXPECT_EQ(chunk_overhead(PngColorType::indexed(opaque)), 24u + 14);
  EXPECT_EQ(chunk_overhead(PngColorType::grayscale(3)), 14u);
  EXPECT_EQ(chunk_overhead(PngColorType::grayscale()), 0u);
  // Three 16-bit samples make 12 + 6 = 18, against 12 + 2 = 14 for the single grey sample.
  EXPECT_EQ(chunk_overhead(PngColorType::rgb(std::array<uint16_t, 3>{1, 1, 1})), 18u);
  EXPECT_EQ(chunk_overhead(PngColorType::rgba()), 0u);
}

TEST(Evaluate, TiesGoToTheLaterSubmission) {
  auto image = grey(4, 4, 3);
  TrialCandidate a{image, RowFilterStrategy::fixed(PngFilterType::None), {}, {}, 10, 10, 0, {}};
  TrialCandidate b = a;
  b.index = 1;
  // Less means better here. The two candidates differ only in their index, and the higher index
  // wins.
  EXPECT_TRUE(candidate_less(b, a));
  EXPECT_FALSE(candidate_less(a, b));
  // A smaller estimate, then shorter data, then the lower strategy win first.
  TrialCandidate smaller = a;
  // The rival b has the higher index, so a win here shows that size is compared before the order
  // of submission. The next two cases rely on the same setup.
  smaller.estimated_size = 9;
  EXPECT_TRUE(candidate_less(smaller, b));
  TrialCandidate shorter = a;
  // 3 x 4 gives 12 bytes of data against 16, with equal estimates.
  shorter.image = grey(3, 4, 3);
  EXPECT_TRUE(candidate_less(shorter, b));
  TrialCandidate sub = b;
  // This candidate has the higher index and still loses to None, so the strategy is compared
  // before the index.
  sub.strategy = RowFilterStrategy::fixed(PngFilterType::Sub);
  EXPECT_TRUE(candidate_less(a, sub));
}

TEST(Evaluate, IdenticalCandidatesGoToTheLastSubmitted) {
  auto image = grey(16, 16, 5);
  CandidateEvaluator ev(Deadline::make(std::nullopt), {RowFilterStrategy::fixed(PngFilterType::Sub)},
                        DeflateMethod::libdeflate(5), false, true);
  // The five submissions get the indices 0 to 4 and tie in everything else.
  for (int i = 0; i < 5; ++i) ev.submit_candidate(image, "copy");
  auto best = ev.best_candidate();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->index, 4u);
  // The evaluator was built with true as its last argument, so the winner carries its stream. The
  // next test passes false and expects none.
  ASSERT_TRUE(best->idat);
  EXPECT_EQ(best->idat_length, best->idat->size());
}

TEST(Evaluate, PicksTheSmallestAcrossImagesAndStrategies) {
  // A flat image compresses far better than a noisy one of the same size.
  auto noisy = grey(64, 64, 97);
  // A copy keeps width, height and colour type equal, so the pixels alone decide the outcome.
  auto flat = std::make_shared<PngRaster>(*noisy);
  std::fill(flat->data.begin(), flat->data.end(), 9);
  std::vector<RowFilterStrategy> set{RowFilterStrategy::fixed(PngFilterType::None),
                                     RowFilterStrategy::heuristic(RowFilterStrategy::Kind::ByteEntropy)};
  CandidateEvaluator ev(Deadline::make(std::nullopt), set, DeflateMethod::libdeflate(6), false, false);
  ev.submit_candidate(noisy, "noisy");
  ev.submit_candidate(flat, "flat");
  auto best = ev.best_candidate();
  ASSERT_TRUE(best);
  // Compares pointers: the winner must refer to the very raster that was submitted.
  EXPECT_EQ(best->image, flat);
  EXPECT_FALSE(best->idat);
  // None ties with ByteEntropy on a flat image (every row all-equal bytes): None is the lower strategy.
  EXPECT_EQ(best->strategy, RowFilterStrategy::fixed(PngFilterType::None));
}

TEST(Evaluate, NothingSubmittedOrEverythingSkipped) {
  CandidateEvaluator none(Deadline::make(std::nullopt), {RowFilterStrategy::fixed(PngFilterType::None)},
                          DeflateMethod::libdeflate(1), false, false);
  EXPECT_FALSE(none.best_candidate());

  auto deadline = Deadline::make(std::chrono::nanoseconds(0));
  // The wait makes sure that measurable time has passed even on a coarse clock, so the zero budget
  // is surely used up before the submission.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CandidateEvaluator late(deadline, {RowFilterStrategy::fixed(PngFilterType::None)}, DeflateMethod::libdeflate(1),
                          false, false);
  late.submit_candidate(grey(4, 4, 1), "late");
  // Running out of time gives an empty result, the same as submitting nothing.
  EXPECT_FALSE(late.best_candidate());
  EXPECT_FALSE(deadline->notice.load());
}

TEST(Evaluate, LoweredBestSizeRefusesLargerTrials) {
  CandidateEvaluator ev(Deadline::make(std::nullopt), {RowFilterStrategy::fixed(PngFilterType::None)},
                        DeflateMethod::libdeflate(6), false, false);
  // The bound is set before the submission, so the trial meets it from the start. Five bytes is
  // less than the 6 that zlib framing alone takes, so no stream can fit.
  ev.lower_best_size(5);
  ev.submit_candidate(grey(32, 32, 77), "big");
  EXPECT_FALSE(ev.best_candidate());
}

TEST(Evaluate, TrialsInGroupsHoldNoMoreThanTheLimitLeavesAndChooseAsWithoutIt) {
  // Noise: every filter gives other bytes, and no stream is much shorter than the image.
  auto noise = std::make_shared<PngRaster>(*grey(128, 128, 1));
  uint32_t state = 12345;
  for (uint8_t& byte : noise->data) byte = uint8_t((state = state * 1103515245u + 12345u) >> 24);
  const RasterRef image = noise;
  using S = RowFilterStrategy;
  const std::vector<S> set{S::fixed(PngFilterType::None),    S::fixed(PngFilterType::Sub),
                           S::fixed(PngFilterType::Up),      S::fixed(PngFilterType::Average),
                           S::fixed(PngFilterType::Paeth),   S::heuristic(S::Kind::MinAbsSum),
                           S::heuristic(S::Kind::ByteEntropy), S::heuristic(S::Kind::BigramEntropy)};
  // The reference run gets no memory limit. Its choice and its stream are what the limited run
  // must reproduce.
  CandidateEvaluator free(Deadline::make(std::nullopt), set, DeflateMethod::libdeflate(6), false, true);
  free.submit_candidate(image, "noise");
  const auto want = free.best_candidate();
  ASSERT_TRUE(want && want->idat);

  // Room beside the raster for two trials (a filtered image and a stream each).
  const uint64_t held = image->data.size();
  // Each of the two buffers is counted as 16384 image bytes, 128 filter type bytes and 64 to
  // spare, or 16576. Two trials of two buffers make 66304 bytes, far too little for eight trials
  // at once.
  const uint64_t room = 2 * 2 * (image->data.size() + image->height + 64);
  CandidateEvaluator grouped(Deadline::make(std::nullopt), set, DeflateMethod::libdeflate(6), false, true, held + room);
  // The raster's own bytes are declared as already held, so out of a limit of held + room just
  // room is left for trials.
  grouped.submit_candidate(image, "noise", held);
  const auto got = grouped.best_candidate();
  ASSERT_TRUE(got && got->idat);
  EXPECT_EQ(got->strategy, want->strategy);
  EXPECT_EQ(*got->idat, *want->idat);
  // A peak of zero would satisfy the upper bound without anything having been measured.
  EXPECT_GT(grouped.peak_trial_bytes(), 0u);
  EXPECT_LE(grouped.peak_trial_bytes(), room);
}
