// Trial evaluation: candidates are filtered and compressed on the shared pool,
// and the one whose whole file would be smallest wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/brimvale.h"

namespace brimvale {

// The run's time limit; without one it never expires.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> start;
  std::optional<std::chrono::nanoseconds> limit;
  std::atomic<bool> notice{true};

  static std::shared_ptr<Deadline> make(std::optional<std::chrono::nanoseconds> limit);
  // True once strictly more than the limit has passed since the start.
  bool expired();
};

// A trial's compressed stream, shared by the trials whose filtered images are the
// same bytes.
using Stream = std::shared_ptr<const std::vector<uint8_t>>;

struct TrialCandidate {
  RasterRef image;
  RowFilterStrategy strategy;
  RowFilterStrategy effective_strategy;
  Stream idat;
  uint64_t idat_length = 0;
  uint64_t estimated_size = 0;
  uint64_t index = 0;
  // The final compression of the same filtered bytes, when it was started early
  // (see CandidateEvaluator::compress_final_early); filled once the evaluator is done.
  // The winner takes the bytes out.
  std::shared_ptr<std::optional<std::vector<uint8_t>>> final_idat;
};

// Bytes that the colour type's PLTE and tRNS chunks add to the file.
uint64_t chunk_overhead(const PngColorType& color_type);

// True when `a` should be kept over `b`: smaller by
// (estimated size, data length, strategy, later submission).
bool candidate_less(const TrialCandidate& a, const TrialCandidate& b);

class CandidateEvaluator {
 public:
  // `memory_limit`: see PngOptimizeOptions; none lets every candidate run at once.
  CandidateEvaluator(std::shared_ptr<Deadline> deadline, std::vector<RowFilterStrategy> strategies,
                     DeflateMethod method, bool alpha_cleanup, bool keep_idat,
                     std::optional<uint64_t> memory_limit = std::nullopt);
  ~CandidateEvaluator();
  CandidateEvaluator(const CandidateEvaluator&) = delete;
  CandidateEvaluator& operator=(const CandidateEvaluator&) = delete;

  // Also compresses every distinct filtered image with `method` (no limit), side by
  // side with its trial, while the pool has threads to spare: the winner's final
  // data is then ready when the trials end, instead of being made after them.
  // `alpha_cleanup` is what the final filtering uses; images whose filtered bytes
  // would differ from the trial's are left out.
  void compress_final_early(DeflateMethod method, bool alpha_cleanup);

  // Starts the trials of one image on the pool and returns at once. Under a memory
  // limit, with `held` the bytes of the rasters the caller keeps meanwhile, it
  // first waits for earlier candidates when their trials and this one's would not
  // fit together, and tries a candidate that does not fit alone right here, as
  // many strategies at a time as fit.
  void submit_candidate(RasterRef image, std::string description, uint64_t held = 0);
  // Under a memory limit: waits for the candidates on the pool unless `bytes` more
  // fit beside them and the `held` bytes of rasters.
  void make_room(uint64_t bytes, uint64_t held);
  // Lowers the shared best size to `size` unless it is already smaller.
  void lower_best_size(uint64_t size);
  // Waits for every trial and returns the winner; call once.
  std::optional<TrialCandidate> best_candidate();

  uint64_t submitted() const { return submitted_; }
  // The most that the filtered images of candidates tried a group at a time and
  // every trial's stream held at once, in bytes.
  uint64_t peak_trial_bytes() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  uint64_t submitted_ = 0;
  bool finished_ = false;
};

}  // namespace brimvale
