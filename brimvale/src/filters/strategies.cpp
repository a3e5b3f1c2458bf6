// The per-row heuristics of the filter strategies.
#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include <tbb/parallel_for.h>

#include "filters/filters.h"

namespace brimvale {
namespace {

// n * floor(log2 n) + 2 * (n - 2^floor(log2 n)): an integer stand-in for n * log2 n.
// Wraps in 32 bits, as the score does.
inline uint32_t entropy_term(uint32_t n) {
  // n must be at least 1, since the count of leading zeros is undefined for 0. For n = 5, lg is 2
  // and the result is 5 * 2 + 2 * (5 - 4) = 12; for n = 1 it is 0.
  uint32_t lg = 31u - static_cast<uint32_t>(__builtin_clz(n));
  return n * lg + 2u * (n - (1u << lg));
}

libdeflate_compressor* must_alloc_compressor(int level) {
  if (level < 0 || level > 12) std::abort();
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) {
    throw std::bad_alloc();
  }
  return c;
}

}  // namespace

RowChooser::RowChooser(const RowFilterStrategy& strategy) : kind_(strategy.kind) {
  using K = RowFilterStrategy::Kind;
  // The pair tables have one slot per two-byte value and are cleared in full just here; later
  // calls undo the slots listed in touched_.
  switch (kind_) {
    case K::DistinctBigrams:
      seen_.assign(65536, 0);
      touched_.reserve(1024);
      break;
    case K::BigramEntropy:
      pair_counts_.assign(65536, 0);
      touched_.reserve(1024);
      break;
    case K::BruteForce:
      compressor_ = must_alloc_compressor(strategy.level);
      lines_ = strategy.lines;
      level_ = strategy.level;
      break;
    default:
      break;
  }
}

struct RowChooser::Lane {
  libdeflate_compressor* compressor = nullptr;
  std::vector<uint8_t> window, out;
  size_t length = 0;
  ~Lane() {
    // The compressor is still null if its allocation threw right after the lane was made in
    // choose_brute_force.
    if (compressor) libdeflate_free_compressor(compressor);
  }
};

RowChooser::~RowChooser() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

// Must run before the candidates of each row are scored, or they would compete with the best of
// the row before.
void RowChooser::begin_row(size_t filtered_length) {
  using K = RowFilterStrategy::Kind;
  switch (kind_) {
    case K::MinAbsSum:
    case K::DistinctBigrams:
      // Smaller is better for these two kinds, so the first candidate beats this start value; the
      // entropy kinds below want a larger score and start from the minimum.
      best_u64_ = std::numeric_limits<uint64_t>::max();
      break;
    case K::ByteEntropy:
    case K::BigramEntropy:
      best_i32_ = std::numeric_limits<int32_t>::min();
      break;
    case K::BruteForce: {
      // Filtered rows of 1001 bytes with lines_ = 3 give a window of 3003 bytes.
      window_ = static_cast<size_t>(filtered_length * lines_);
      limit_ = libdeflate_deflate_compress_bound(compressor_, window_);
      // Older libdeflate needs a few spare bytes beyond what a result may use.
      if (deflate_out_.size() < limit_ + 16) deflate_out_.resize(limit_ + 16);
      break;
    }
    default:
      break;
  }
}

bool RowChooser::score_row(const std::vector<uint8_t>& bytes, size_t start) {
  using K = RowFilterStrategy::Kind;
  const uint8_t* v = bytes.data() + start;
  const size_t n = bytes.size() - start;
  switch (kind_) {
    case K::MinAbsSum:
      return score_min_abs_sum(v, n);
    case K::ByteEntropy:
      return score_byte_entropy(v, n);
    case K::DistinctBigrams:
      return score_distinct_bigrams(v, n);
    case K::BigramEntropy:
      return score_bigram_entropy(v, n);
    case K::BruteForce:
      // Brute force needs the whole buffer, not just the candidate, because the rows before it are
      // compressed along with it.
      return score_brute_force(bytes, bytes.size());
    default:
      return false;
  }
}

bool RowChooser::score_min_abs_sum(const uint8_t* v, size_t n) {
  uint64_t sum = 0;
  // Bytes count as signed distances from zero: 250 is -6 and adds 6, while 128 adds 128.
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(v[i]))));
  // A strict comparison, so on a tie the earlier candidate stays.
  if (sum < best_u64_) {
    best_u64_ = sum;
    return true;
  }
  return false;
}

bool RowChooser::score_byte_entropy(const uint8_t* v, size_t n) {
  // Four tables, summed below, keep runs of equal bytes from updating one counter back to back.
  uint32_t hist[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++hist[0][v[i]];
    ++hist[1][v[i + 1]];
    ++hist[2][v[i + 2]];
    ++hist[3][v[i + 3]];
  }
  for (; i < n; ++i) ++hist[0][v[i]];
  uint32_t score = 0;
  for (int b = 0; b < 256; ++b) {
    uint32_t count = hist[0][b] + hist[1][b] + hist[2][b] + hist[3][b];
    if (count) score += entropy_term(count);
  }
  auto s = static_cast<int32_t>(score);
  // A higher score means more repetition. Four equal bytes score 8, two pairs score 2 + 2 = 4, and
  // four different bytes score 0.
  if (s > best_i32_) {
    best_i32_ = s;
    return true;
  }
  return false;
}

bool RowChooser::score_distinct_bigrams(const uint8_t* v, size_t n) {
  // Marks are cleared at the start of the next call rather than at the end of this one, so the
  // early return below can leave them standing.
  for (uint16_t pair : touched_) seen_[pair] = 0;
  touched_.clear();
  uint64_t count = 0;
  for (size_t k = 0; k + 1 < n; ++k) {
    // The first byte is the high half: 0x12 followed by 0x34 gives 0x1234.
    uint16_t pair = static_cast<uint16_t>(v[k] << 8 | v[k + 1]);
    if (seen_[pair]) continue;
    seen_[pair] = 1;
    touched_.push_back(pair);
    if (++count >= best_u64_) return false;  // cannot win any more
  }
  best_u64_ = count;
  return true;
}

bool RowChooser::score_bigram_entropy(const uint8_t* v, size_t n) {
  touched_.clear();
  for (size_t k = 0; k + 1 < n; ++k) {
    uint16_t pair = static_cast<uint16_t>(v[k] << 8 | v[k + 1]);
    if (pair_counts_[pair]++ == 0) touched_.push_back(pair);
  }
  uint32_t score = 0;
  for (uint16_t pair : touched_) {
    score += entropy_term(pair_counts_[pair]);
    // Each counter goes back to zero as it is consumed, so the next call finds an empty table
    // without clearing 65536 entries.
    pair_counts_[pair] = 0;
  }
  auto s = static_cast<int32_t>(score);
  if (s > best_i32_) {
    best_i32_ = s;
    return true;
  }
  return false;
}

bool RowChooser::score_brute_force(const std::vector<uint8_t>& bytes, size_t end) {
  // With 5000 bytes so far and a window of 3003, compression starts at byte 1997; near the top of
  // the image it starts at 0.
  size_t begin = end > window_ ? end - window_ : 0;
  size_t avail = std::min(limit_ + 16, deflate_out_.size());
  size_t len = libdeflate_deflate_compress(compressor_, bytes.data() + begin, end - begin, deflate_out_.data(), avail);
  // libdeflate returns 0 when the result does not fit the buffer, which counts as a loss like any
  // length over the limit.
  if (len == 0 || len > limit_) return false;
  // The next candidate must be at least one byte shorter to win.
  limit_ = len - 1;
  return true;
}

}  // namespace brimvale

namespace brimvale {

uint8_t RowChooser::choose_brute_force(const std::vector<uint8_t>& done,
                                       const std::vector<std::vector<uint8_t>>& candidates) {
  const size_t n = candidates.size();
  // Lanes are made on first use and kept for later rows. The vector must stop growing before the
  // tasks below refer into it.
  while (lanes_.size() < n) {
    auto lane = std::make_unique<Lane>();
    lane->compressor = must_alloc_compressor(level_);
    lanes_.push_back(std::move(lane));
  }
  tbb::parallel_for(size_t{0}, n, [&](size_t t) {
    // Each task writes to its own lane alone and just reads window_ and done, so no lock is
    // needed.
    Lane& lane = *lanes_[t];
    const std::vector<uint8_t>& row = candidates[t];
    // The same bytes score_brute_force compresses: the last window_ bytes of the
    // chosen rows followed by this candidate.
    const size_t total = done.size() + row.size();
    // With 10000 chosen bytes, a row of 3001 and a window of 9003, begin is 3998: 6002 earlier
    // bytes plus the whole row.
    const size_t begin = total > window_ ? total - window_ : 0;
    lane.window.clear();
    if (begin < done.size()) lane.window.insert(lane.window.end(), done.begin() + begin, done.end());
    lane.window.insert(lane.window.end(), row.begin() + (begin > done.size() ? begin - done.size() : 0), row.end());
    // Room for any result: a length is then exact, and comparing it with the
    // limit below is what the shrinking buffer of score_brute_force does.
    const size_t room = libdeflate_deflate_compress_bound(lane.compressor, lane.window.size()) + 16;
    if (lane.out.size() < room) lane.out.resize(room);
    lane.length = libdeflate_deflate_compress(lane.compressor, lane.window.data(), lane.window.size(), lane.out.data(),
                                              lane.out.size());
  });
  // The choice is made in type order after the tasks have ended, so their timing cannot affect it
  // and the lower type wins a tie.
  uint8_t best = 0;
  for (size_t t = 0; t < n; ++t) {
    const size_t len = lanes_[t]->length;
    if (len == 0 || len > limit_) continue;
    limit_ = len - 1;
    best = static_cast<uint8_t>(t);
  }
  return best;
}

}  // namespace brimvale
