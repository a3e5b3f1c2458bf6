#include "evaluate.h"

#include <tbb/concurrent_queue.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "deflate/deflater.h"
#include "png/png.h"

namespace brimvale {

std::shared_ptr<Deadline> Deadline::make(std::optional<std::chrono::nanoseconds> limit) {
  auto d = std::make_shared<Deadline>();
  if (limit) {
    d->start = std::chrono::steady_clock::now();
    d->limit = limit;
  }
  return d;
}

bool Deadline::expired() {
  if (!limit || !start) return false;
  if (std::chrono::steady_clock::now() - *start > *limit) {
    bool expected = true;
    notice.compare_exchange_strong(expected, false);
    return true;
  }
  return false;
}

uint64_t chunk_overhead(const PngColorType& ct) {
  switch (ct.kind) {
    case PngColorType::Kind::Indexed: {
      uint64_t size = 3 * ct.palette.size() + 12;
      for (size_t k = ct.palette.size(); k-- > 0;) {
        if (ct.palette[k].a != 255) {
          size += (k + 1) + 12;
          break;
        }
      }
      return size;
    }
    case PngColorType::Kind::Grayscale:
      return ct.transparent_shade ? 14 : 0;
    case PngColorType::Kind::RGB:
      return ct.transparent_color ? 18 : 0;
    default:
      return 0;
  }
}

bool candidate_less(const TrialCandidate& a, const TrialCandidate& b) {
  if (a.estimated_size != b.estimated_size) return a.estimated_size < b.estimated_size;
  if (a.image->data.size() != b.image->data.size()) return a.image->data.size() < b.image->data.size();
  if (a.strategy < b.strategy) return true;
  if (b.strategy < a.strategy) return false;
  return ~a.index < ~b.index;
}

struct CandidateEvaluator::Shared {
  std::shared_ptr<Deadline> deadline;
  std::vector<RowFilterStrategy> strategies;
  DeflateMethod method;
  bool alpha_cleanup = false;
  bool keep_idat = false;
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> best_size{UINT64_MAX};  // UINT64_MAX: none yet
  tbb::concurrent_queue<TrialCandidate> channel;
  tbb::task_group jobs;

  void lower_best(uint64_t size) {
    uint64_t current = best_size.load();
    while (size < current && !best_size.compare_exchange_weak(current, size)) {
    }
  }

  void try_strategy(const RasterRef& image, size_t s, uint64_t index) {
    const RowFilterStrategy& strategy = strategies[s];
    if (deadline->expired()) return;
    FilteredImage filtered = filter_image(*image, strategy, alpha_cleanup);
    uint64_t best = best_size.load();
    std::optional<uint64_t> limit;
    if (best != UINT64_MAX) limit = best;
    auto stream = deflate_smallest(method, filtered.bytes.data(), filtered.bytes.size(), limit);
    if (!stream.ok()) return;
    uint64_t length = stream.value().size();
    uint64_t estimate = length + chunk_overhead(image->color_type);
    best = best_size.load();
    if (best != UINT64_MAX && estimate > best) return;
    lower_best(estimate);
    TrialCandidate trial;
    trial.image = image;
    trial.strategy = strategy;
    trial.effective_strategy = std::move(filtered.effective);
    if (keep_idat) trial.idat = std::move(stream.value());
    trial.idat_length = length;
    trial.estimated_size = estimate;
    trial.index = index;
    channel.push(std::move(trial));
  }
};

CandidateEvaluator::CandidateEvaluator(std::shared_ptr<Deadline> deadline, std::vector<RowFilterStrategy> strategies,
                                       DeflateMethod method, bool alpha_cleanup, bool keep_idat)
    : shared_(std::make_shared<Shared>()) {
  shared_->deadline = std::move(deadline);
  shared_->strategies = std::move(strategies);
  shared_->method = method;
  shared_->alpha_cleanup = alpha_cleanup;
  shared_->keep_idat = keep_idat;
}

CandidateEvaluator::~CandidateEvaluator() {
  if (!finished_) shared_->jobs.wait();
}

void CandidateEvaluator::submit_candidate(RasterRef image, std::string description) {
  const uint64_t index = submitted_++;
  std::shared_ptr<Shared> shared = shared_;
  // The description travels with the trial for diagnostics only.
  shared->jobs.run([shared, image = std::move(image), description = std::move(description), index] {
    shared->started.fetch_add(1);
    const size_t n = shared->strategies.size();
    tbb::parallel_for(size_t{0}, n, [&](size_t s) { shared->try_strategy(image, s, index); });
  });
}

void CandidateEvaluator::lower_best_size(uint64_t size) { shared_->lower_best(size); }

std::optional<TrialCandidate> CandidateEvaluator::best_candidate() {
  finished_ = true;
  shared_->jobs.wait();  // a pool thread that waits here runs other pool work meanwhile
  std::optional<TrialCandidate> kept;
  TrialCandidate trial;
  while (shared_->channel.try_pop(trial)) {
    if (!kept || candidate_less(trial, *kept)) kept = std::move(trial);
  }
  return kept;
}

}  // namespace brimvale
