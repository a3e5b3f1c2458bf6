// Trial evaluation: the run's deadline, and the evaluator that filters and compresses
// candidates on the shared pool and keeps the one with the smallest file.
#include "evaluate.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "deflate/deflater.h"
#include "png/filter_and_unpack.h"
#include "png/scan_lines.h"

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

namespace {

// Bytes held now, and the most held at once. Shared with the streams, which may
// outlive the evaluator (the winner's goes on to the file).
struct ByteCount {
  std::atomic<uint64_t> now{0};
  std::atomic<uint64_t> peak{0};
  void add(uint64_t bytes) {
    const uint64_t after = now.fetch_add(bytes) + bytes;
    uint64_t seen = peak.load();
    while (after > seen && !peak.compare_exchange_weak(seen, after)) {
    }
  }
  void remove(uint64_t bytes) { now.fetch_sub(bytes); }
};

// A stream that the count follows from its making to its last holder.
Stream counted_stream(std::vector<uint8_t> bytes, const std::shared_ptr<ByteCount>& count) {
  const uint64_t size = bytes.size();
  count->add(size);
  return Stream(new const std::vector<uint8_t>(std::move(bytes)), [count, size](const std::vector<uint8_t>* stream) {
    count->remove(size);
    delete stream;
  });
}

}  // namespace

struct CandidateEvaluator::Shared {
  std::shared_ptr<Deadline> deadline;
  std::vector<RowFilterStrategy> strategies;
  DeflateMethod method;
  bool alpha_cleanup = false;
  bool keep_idat = false;
  std::optional<uint64_t> memory_limit;
  // Bytes the candidates running on the pool may hold at their largest.
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> best_size{UINT64_MAX};  // UINT64_MAX: none yet
  std::optional<DeflateMethod> final_method;
  bool final_alpha_cleanup = false;
  // Early final compressions go to the first candidates' first strategies, in
  // submission order: the first submissions are the likelier winners (the driver's
  // reductions come before the baseline), whichever of them the pool starts first.
  uint64_t final_slots = 0;
  // The best trial so far: a trial beaten goes at once, and its stream with it.
  std::mutex kept_mutex;
  std::optional<TrialCandidate> kept;
  std::shared_ptr<ByteCount> trial_bytes_held = std::make_shared<ByteCount>();
  tbb::task_group jobs;

  void lower_best(uint64_t size) {
    uint64_t current = best_size.load();
    while (size < current && !best_size.compare_exchange_weak(current, size)) {
    }
  }

  // One candidate's filtered images and what their compressions share.
  struct Filtered {
    Shared* shared = nullptr;
    uint64_t reserved = 0;  // taken from in_flight, given back with the last reference
    ~Filtered() {
      if (shared) shared->in_flight.fetch_sub(reserved);
    }
    RasterRef image;
    uint64_t index = 0;
    std::vector<std::optional<FilteredImage>> images;  // per strategy; none when skipped
    std::vector<size_t> same_as;  // the first strategy with identical bytes
    // Per distinct image: the early final compression, when one is made, and the
    // trial's outcome as the final compression sees it: kPending, kLost, or the
    // trial's estimate.
    std::vector<std::shared_ptr<std::optional<std::vector<uint8_t>>>> finals;
    std::unique_ptr<std::atomic<uint64_t>[]> outcome;
  };
  static constexpr uint64_t kPending = UINT64_MAX, kLost = UINT64_MAX - 1;

  // A trial's compression: its length, none once it passes the best size so far, and
  // the stream when the trials keep theirs. Only the length counts unless the trial
  // keeps its stream, and then the stream need not be copied out of the compressor's
  // buffer.
  struct Compressed {
    std::optional<uint64_t> length;
    Stream stream;
  };
  Compressed compress_trial(const std::vector<uint8_t>& bytes) {
    const uint64_t best = best_size.load();
    const std::optional<uint64_t> limit = best != UINT64_MAX ? std::optional<uint64_t>(best) : std::nullopt;
    Compressed out;
    if (keep_idat) {
      auto stream = deflate_smallest(method, bytes.data(), bytes.size(), limit);
      if (stream.ok()) {
        out.length = stream.value().size();
        out.stream = counted_stream(std::move(stream.value()), trial_bytes_held);
      }
    } else if (auto measured = deflate_smallest_length(method, bytes.data(), bytes.size(), limit); measured.ok()) {
      out.length = measured.value();
    }
    return out;
  }

  // Tries every strategy of the set on one image. Strategies often choose the same
  // filters (the heuristics agree on smooth images), so identical filtered images
  // are compressed once and the result counts for each of them. Each compression is
  // a pool task of its own, so that the compressions of every candidate run side by
  // side as soon as their filtering is done.
  void evaluate_candidate(const RasterRef& image, uint64_t index, uint64_t reserved) {
    const size_t n = strategies.size();
    auto run = std::make_shared<Filtered>();
    run->shared = this;
    run->reserved = reserved;
    run->image = image;
    run->index = index;
    run->images.resize(n);
    // Isolated: a thread waiting for the rows of its filtering takes no other
    // candidate's compression meanwhile, which would hold this one back for as long.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, n, [&](size_t s) {
        if (deadline->expired()) return;
        run->images[s] = filter_image(*image, strategies[s], alpha_cleanup);
      });
    });
    run->same_as.resize(n);
    for (size_t s = 0; s < n; ++s) {
      run->same_as[s] = s;
      if (!run->images[s]) continue;
      for (size_t t = 0; t < s; ++t) {
        if (run->same_as[t] == t && run->images[t] && run->images[t]->bytes == run->images[s]->bytes) {
          run->same_as[s] = t;
          break;
        }
      }
    }
    // Early final compressions go beside the trials while the pool has threads
    // for them; they only save time, the result is the same either way.
    run->finals.resize(n);
    run->outcome.reset(new std::atomic<uint64_t>[n]);
    for (size_t s = 0; s < n; ++s) run->outcome[s] = kPending;
    const bool same_filtering =
        final_method && filter_alpha_bytes(*image, alpha_cleanup) == filter_alpha_bytes(*image, final_alpha_cleanup);
    for (size_t s = 0; s < n; ++s)
      if (same_filtering && run->images[s] && run->same_as[s] == s && index * n + s < final_slots)
        run->finals[s] = std::make_shared<std::optional<std::vector<uint8_t>>>();
    // A thief takes the oldest task and this thread the newest: the trials go first
    // to the pool, and this thread starts on a final compression at once.
    for (size_t s = 0; s < n; ++s)
      if (run->images[s] && run->same_as[s] == s) jobs.run([this, run, s] { trial(*run, s); });
    for (size_t s = n; s-- > 0;)
      if (run->finals[s]) jobs.run([this, run, s] { final_compression(*run, s); });
  }

  // What one trial holds at its largest: the filtered image and a stream as long.
  static uint64_t trial_bytes(const PngRaster& image) { return 2 * (image.data.size() + image.height + 64); }

  // The filter type of every scan line of a filtered image, in order: two filtered
  // images of one raster are byte for byte the same exactly when these are.
  static std::vector<uint8_t> line_types(const PngRaster& image, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> types;
    ScanLineWalker w = scan_line_walker(image);
    size_t at = 0;
    while (auto line = next_scan_line(w)) {
      types.push_back(at < bytes.size() ? bytes[at] : 0);
      at += line->length + 1;
    }
    return types;
  }

  // The bytes of the best trial's stream.
  uint64_t kept_stream_bytes() {
    std::lock_guard lock(kept_mutex);
    return kept && kept->idat ? kept->idat->size() : 0;
  }

  // Whether strategy `s` of the candidate `index` would be kept now with this estimate.
  bool would_keep(const RasterRef& image, size_t s, uint64_t estimate, uint64_t index) {
    TrialCandidate trial;
    trial.image = image;
    trial.strategy = strategies[s];
    trial.estimated_size = estimate;
    trial.index = index;
    std::lock_guard lock(kept_mutex);
    return !kept || candidate_less(trial, *kept);
  }

  // A candidate whose trials do not fit all at once, tried on the calling thread a
  // group of strategies at a time (each group's filtering and compressing run side
  // by side on the pool), each group as large as the limit leaves beside the
  // `held` rasters and the best trial's stream: at most that many filtered images
  // and streams at once, besides the best one. A strategy whose filtering equals
  // an earlier one's takes its result, as evaluate_candidate does; its stream is
  // gone once the earlier trial has been beaten, and is made again in the rare
  // case that this strategy still wins the tie. No final compression is started
  // early.
  void evaluate_in_groups(const RasterRef& image, uint64_t index, uint64_t held) {
    struct Tried {
      std::optional<FilteredImage> filtered;
      std::vector<uint8_t> types;
      size_t same_as = 0;
      std::optional<uint64_t> length;
      std::weak_ptr<const std::vector<uint8_t>> stream;
    };
    const size_t n = strategies.size();
    const uint64_t per_trial = trial_bytes(*image);
    std::vector<Tried> tried(n);
    for (size_t first = 0; first < n;) {
      const uint64_t taken = held + kept_stream_bytes();
      const uint64_t room = *memory_limit > taken ? *memory_limit - taken : 0;
      const size_t last = first + size_t(std::min<uint64_t>(n - first, std::max<uint64_t>(1, room / per_trial)));
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(first, last, [&](size_t s) {
          if (deadline->expired()) return;
          tried[s].filtered = filter_image(*image, strategies[s], alpha_cleanup);
          trial_bytes_held->add(tried[s].filtered->bytes.size());
          tried[s].types = line_types(*image, tried[s].filtered->bytes);
        });
      });
      for (size_t s = first; s < last; ++s) {
        tried[s].same_as = s;
        for (size_t t = 0; t < s && tried[s].filtered; ++t)
          if (tried[t].same_as == t && !tried[t].types.empty() && tried[t].types == tried[s].types) {
            tried[s].same_as = t;
            break;
          }
      }
      // The group's streams live here until the group has been offered: then
      // only the kept ones stay.
      std::vector<Stream> streams(last - first);
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(first, last, [&](size_t s) {
          Tried& now = tried[s];
          if (!now.filtered || now.same_as != s) return;
          Compressed compressed = compress_trial(now.filtered->bytes);
          now.length = compressed.length;
          now.stream = compressed.stream;
          streams[s - first] = std::move(compressed.stream);
        });
      });
      for (size_t s = first; s < last; ++s) {
        Tried& now = tried[s];
        if (!now.filtered) continue;
        const Tried& source = tried[now.same_as];
        if (!source.length) continue;
        Stream stream = source.stream.lock();
        if (keep_idat && !stream) {
          if (!would_keep(image, s, *source.length + chunk_overhead(image->color_type), index)) continue;
          stream = compress_trial(now.filtered->bytes).stream;
          if (!stream) continue;
        }
        offer(image, s, *now.filtered, *source.length, std::move(stream), index, nullptr);
      }
      for (size_t s = first; s < last; ++s)
        if (tried[s].filtered) {
          trial_bytes_held->remove(tried[s].filtered->bytes.size());
          tried[s].filtered.reset();
        }
      first = last;
    }
  }

  void trial(Filtered& run, size_t s) {
    const Compressed compressed = compress_trial(run.images[s]->bytes);
    const std::optional<uint64_t> length = compressed.length;
    if (!length) {
      run.outcome[s] = kLost;
      return;
    }
    run.outcome[s] = *length + chunk_overhead(run.image->color_type);
    for (size_t t = s; t < run.images.size(); ++t)
      if (run.same_as[t] == s) offer(run.image, t, *run.images[t], *length, compressed.stream, run.index, run.finals[s]);
  }

  // A trial that has already lost can never be chosen: its final data would go
  // unused, so the compression is not started. Anything else may still win.
  void final_compression(Filtered& run, size_t s) {
    const uint64_t outcome = run.outcome[s].load();
    if (outcome == kLost || (outcome != kPending && outcome > best_size.load())) return;
    const std::vector<uint8_t>& bytes = run.images[s]->bytes;
    auto stream = deflate_smallest(*final_method, bytes.data(), bytes.size(), std::nullopt);
    if (stream.ok()) *run.finals[s] = std::move(stream.value());
  }

  // Step 5 of a trial: keep it when it is no worse than the best so far, and let
  // go of the kept trials it beats.
  void offer(const RasterRef& image, size_t s, FilteredImage& filtered, uint64_t length, Stream stream,
             uint64_t index, std::shared_ptr<std::optional<std::vector<uint8_t>>> final_idat) {
    uint64_t estimate = length + chunk_overhead(image->color_type);
    uint64_t best = best_size.load();
    if (best != UINT64_MAX && estimate > best) return;
    lower_best(estimate);
    TrialCandidate trial;
    trial.image = image;
    trial.strategy = strategies[s];
    trial.effective_strategy = std::move(filtered.effective);
    if (keep_idat) trial.idat = std::move(stream);
    trial.idat_length = length;
    trial.estimated_size = estimate;
    trial.index = index;
    trial.final_idat = std::move(final_idat);
    std::optional<TrialCandidate> beaten;  // let go of after the lock
    std::lock_guard lock(kept_mutex);
    if (kept && !candidate_less(trial, *kept)) return;
    beaten = std::exchange(kept, std::move(trial));
  }
};

CandidateEvaluator::CandidateEvaluator(std::shared_ptr<Deadline> deadline, std::vector<RowFilterStrategy> strategies,
                                       DeflateMethod method, bool alpha_cleanup, bool keep_idat,
                                       std::optional<uint64_t> memory_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->deadline = std::move(deadline);
  shared_->strategies = std::move(strategies);
  shared_->method = method;
  shared_->alpha_cleanup = alpha_cleanup;
  shared_->keep_idat = keep_idat;
  shared_->memory_limit = memory_limit;
}

// Reached unfinished only by a run that is being given up (an exception on its way
// out): its trials can't win anything now, so the ones not started are cancelled, and
// the ones running are waited for, since they hold the evaluator by pointer. A
// failure of theirs is the run's own, already on its way; it is collected where
// the trials are waited for (best_candidate, make_room), never here, where it
// would end the process.
CandidateEvaluator::~CandidateEvaluator() {
  if (finished_) return;
  shared_->jobs.cancel();
  try {
    shared_->jobs.wait();
  } catch (...) {
  }
}

void CandidateEvaluator::submit_candidate(RasterRef image, std::string description, uint64_t held) {
  const uint64_t index = submitted_++;
  Shared* shared = shared_.get();
  // At its largest a candidate on the pool holds, per strategy, its filtered image,
  // the trial's stream and an early final stream, none longer than the image.
  uint64_t reserved = 0;
  if (shared->memory_limit) {
    reserved = 3 * shared->strategies.size() * (Shared::trial_bytes(*image) / 2);
    make_room(reserved, held);
    if (held + reserved > *shared->memory_limit) {
      // Every candidate on the pool has ended: this one takes what the limit leaves.
      make_room(*shared->memory_limit, 0);
      shared->started.fetch_add(1);
      shared->evaluate_in_groups(image, index, held);
      return;
    }
    shared->in_flight.fetch_add(reserved);
  }
  // The evaluator waits for its jobs before it goes, so they can hold it by pointer
  // (the task group must not be destroyed by one of its own tasks). The
  // description travels with the trial for diagnostics only.
  shared->jobs.run([shared, image = std::move(image), description = std::move(description), index, reserved] {
    shared->started.fetch_add(1);
    shared->evaluate_candidate(image, index, reserved);
  });
}

void CandidateEvaluator::make_room(uint64_t bytes, uint64_t held) {
  Shared& shared = *shared_;
  if (!shared.memory_limit) return;
  if (held + shared.in_flight.load() + shared.kept_stream_bytes() + bytes <= *shared.memory_limit) return;
  // Waiting runs pool work meanwhile, so it cannot hold up the candidates it waits for.
  shared_->jobs.wait();
}

void CandidateEvaluator::compress_final_early(DeflateMethod method, bool alpha_cleanup) {
  shared_->final_method = method;
  shared_->final_alpha_cleanup = alpha_cleanup;
  shared_->final_slots = uint64_t(std::max(1, tbb::this_task_arena::max_concurrency() / 2));
}

void CandidateEvaluator::lower_best_size(uint64_t size) { shared_->lower_best(size); }

std::optional<TrialCandidate> CandidateEvaluator::best_candidate() {
  finished_ = true;
  shared_->jobs.wait();  // a pool thread that waits here runs other pool work meanwhile
  return std::exchange(shared_->kept, std::nullopt);
}

uint64_t CandidateEvaluator::peak_trial_bytes() const { return shared_->trial_bytes_held->peak.load(); }

}  // namespace brimvale
