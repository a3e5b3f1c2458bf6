// Filtering one row, and the per-row heuristics that choose a filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "brimvale/brimvale.h"

struct libdeflate_compressor;

namespace brimvale {

// Appends the type byte and `row` filtered with `type` to `out`. `row` and `prev`
// have the same length, at least `bpp` bytes. With `alpha_bytes` > 0 and a type
// other than None, the colour bytes of fully transparent pixels in `row` are first
// set to what the filter predicts, so that they filter to zero; the rewritten row
// is what later rows must see above them.
void apply_row_filter(PngFilterType type, size_t bpp, uint8_t* row, const uint8_t* prev, size_t length,
                      std::vector<uint8_t>& out, size_t alpha_bytes);

uint8_t paeth_predictor(uint8_t a, uint8_t b, uint8_t c);

// Scores candidate filtered rows of a heuristic strategy. begin_row resets the
// best; score_row looks at bytes[start..] (type byte and filtered row) and says
// whether it beats the best so far, which it then becomes.
class RowChooser {
 public:
  explicit RowChooser(const RowFilterStrategy& strategy);
  ~RowChooser();
  RowChooser(const RowChooser&) = delete;
  RowChooser& operator=(const RowChooser&) = delete;

  void begin_row(size_t filtered_length);
  bool score_row(const std::vector<uint8_t>& bytes, size_t start);

  // BruteForce only: scores the five candidate rows (type byte and filtered row,
  // in type order) after `done`, the rows chosen so far, compressing them side by
  // side on the pool. Returns the type that a score_row call per candidate, in
  // order, would have kept last. Worth it for long compression windows only.
  uint8_t choose_brute_force(const std::vector<uint8_t>& done, const std::vector<std::vector<uint8_t>>& candidates);
  bool splits_rows() const { return kind_ == RowFilterStrategy::Kind::BruteForce && window_ >= kSplitWindow; }

  static constexpr size_t kSplitWindow = 4 * 1024;

 private:
  bool score_min_abs_sum(const uint8_t* v, size_t n);
  bool score_byte_entropy(const uint8_t* v, size_t n);
  bool score_distinct_bigrams(const uint8_t* v, size_t n);
  bool score_bigram_entropy(const uint8_t* v, size_t n);
  bool score_brute_force(const std::vector<uint8_t>& bytes, size_t end);

  RowFilterStrategy::Kind kind_;
  uint64_t best_u64_ = 0;
  int32_t best_i32_ = 0;
  std::vector<uint8_t> seen_;           // DistinctBigrams flags
  std::vector<uint32_t> pair_counts_;   // BigramEntropy counters
  std::vector<uint16_t> touched_;       // pairs marked or counted by the last call
  libdeflate_compressor* compressor_ = nullptr;  // BruteForce
  // BruteForce rows scored side by side: one compressor and buffers per filter type.
  struct Lane;
  std::vector<std::unique_ptr<Lane>> lanes_;
  uint8_t level_ = 0;
  std::vector<uint8_t> deflate_out_;
  uint64_t lines_ = 0;
  size_t window_ = 0;
  size_t limit_ = 0;
};

}  // namespace brimvale
