// A job's life on the open document: shape, plan, room, run, check.
#include "pipeline/document_job.h"

#include <fmt/format.h>

#include "common/job_failure.h"
#include "pipeline/colors.h"
#include "pipeline/page_errors.h"
#include "pipeline/parallel_pool.h"

namespace lumenfold {

namespace {

// Ends a colour count that a job took on for its document: the next job that needs
// the colors may count them, and the jobs waiting for this count look again.
class ColorCountTaken {
 public:
  ColorCountTaken(DocumentState& state, uint64_t doc_id) : state_(state), doc_id_(doc_id) {}
  ~ColorCountTaken() {
    {
      std::lock_guard lock(state_.document_mutex);
      if (Document* doc = document_of(state_, doc_id_)) doc->counting_colors = false;
    }
    state_.memory.wake();
  }
  ColorCountTaken(const ColorCountTaken&) = delete;
  ColorCountTaken& operator=(const ColorCountTaken&) = delete;

 private:
  DocumentState& state_;
  uint64_t doc_id_;
};

// The refusal of a job of a replaced document that the open one leaves no room for.
std::string crowded_out_text(uint64_t in_the_way) {
  return fmt::format(
      "Couldn't {}: the image opened since holds {} MiB of the memory this job needed beside the one it was "
      "asked for. Close that image, or save this one again once it is open.",
      kCompressing, (in_the_way + kMiB - 1) / kMiB);
}

// The shape of a job on the open document: its file and pixels (`held`) are kept
// elsewhere, and the pixels are viewed; their colors are counted where they would
// tell. Fails as superseded once the job is no longer wanted while it waits for them.
Result<JobShape> document_job_shape(DocumentState& state, const DocumentView& view, const Settings& settings,
                                    const MemoryAccount::StillWanted& still_wanted, const BlockingRunner& runner) {
  const TrimRect trim = settings.trim ? view.trim : TrimRect{};
  JobShape shape{view.held, view.width, view.height, false, trim, view.opaque, std::nullopt};
  if (!colors_would_tell(shape, settings, state.memory.limits())) return shape;
  auto colors = document_colors(state, view, still_wanted, runner);
  if (!colors.ok()) return fail(colors.error());
  shape.colors = colors.value();
  return shape;
}

// A job's shape with the pool's workers it runs with, and what it reserves; or its
// refusal, against the limits as they are now.
struct PlannedJob {
  JobShape shape;
  JobCharge charge;
};

Result<PlannedJob> plan_job(DocumentState& state, JobShape shape, const Settings& settings) {
  const JobLimits limits = state.memory.limits();
  shape.pool_workers = job_pool_workers(shape, settings, limits);
  if (auto refusal = job_refusal(shape, settings, limits)) return fail(*refusal);
  return PlannedJob{shape, job_charge(shape, settings, limits)};
}

// Trims (to the shape's box) and resizes into a buffer of the job's own, or views
// the document's pixels when neither changes anything.
JobPixels transformed_job_pixels(const PixelBuffer& pixels, uint32_t& width, uint32_t& height, const JobShape& shape,
                                 const Settings& settings) {
  if (auto out = transformed_pixels(*pixels, width, height, shape.trim_box, settings))
    return JobPixels::own(std::move(*out));
  return JobPixels::view_of(*pixels);
}

}  // namespace

uint64_t kept_bytes(const Document& document) { return document.original_bytes->size() + document.pixels->size(); }

DocumentView view_of(const Document& doc) {
  return {doc.id, doc.pixels, doc.width, doc.height, kept_bytes(doc), doc.trim, doc.opaque, doc.colors};
}

Document* document_of(DocumentState& state, uint64_t doc_id) {
  return state.document && state.document->id == doc_id ? &*state.document : nullptr;
}

MemoryAccount::StillWanted document_wanted(DocumentState& state, uint64_t doc_id) {
  return [&state, doc_id] {
    std::lock_guard lock(state.document_mutex);
    return document_of(state, doc_id) != nullptr;
  };
}

MemoryAccount::ShrinkCache cache_shrinker(DocumentState& state) {
  return [&state] {
    std::lock_guard lock(state.document_mutex);
    if (!state.document || !evict_oldest_render(*state.document)) return false;
    state.memory.set_cached(state.document->render_cache_bytes);
    return true;
  };
}

Reservation reserve_job(DocumentState& state, const MemoryAccount::Ask& ask,
                        const MemoryAccount::StillWanted& still_wanted, std::string* refusal) {
  const auto admitted = state.memory.admit(ask, still_wanted, cache_shrinker(state));
  switch (admitted.outcome) {
    case MemoryAccount::Outcome::Taken: {
      JobCharge taken = ask.charge;
      taken.bytes = admitted.bytes;  // an open's load: what was free beside the document
      return Reservation(state.memory, taken, ask.with_encoder);
    }
    case MemoryAccount::Outcome::NoRoom:
      if (refusal) *refusal = crowded_out_text(admitted.in_the_way);
      return {};
    case MemoryAccount::Outcome::Unwanted: return {};
  }
  return {};
}

Result<uint64_t> document_colors(DocumentState& state, const DocumentView& view,
                                 const MemoryAccount::StillWanted& still_wanted, const BlockingRunner& runner) {
  if (view.colors) return *view.colors;
  std::optional<uint64_t> counted;
  bool counts_for_document = false;
  auto counted_or_ours = [&] {
    std::lock_guard lock(state.document_mutex);
    Document* doc = document_of(state, view.id);
    if (doc && doc->colors) counted = doc->colors;
    else if (doc && doc->counting_colors) return false;  // another job is counting them
    else if (doc) counts_for_document = doc->counting_colors = true;
    return true;
  };
  if (!state.memory.wait_until(counted_or_ours, still_wanted, view.id))
    return fail(std::string(page_errors::kSuperseded));
  if (counted) return *counted;

  std::optional<ColorCountTaken> taken;
  if (counts_for_document) taken.emplace(state, view.id);
  const uint64_t bound = state.memory.bound(), document = state.memory.document();
  const uint64_t keys = color_count_keys(view.pixels->size(), bound > document ? bound - document : 0);
  std::string refusal;
  const Reservation reserved =
      reserve_job(state, {JobCharge{keys * sizeof(uint32_t) + kMiB}, false, view.id}, still_wanted, &refusal);
  if (!reserved.held()) return fail(refusal.empty() ? std::string(page_errors::kSuperseded) : refusal);
  uint64_t count = 0;
  auto ran = runner([&] { count = count_distinct_colors(view.pixels->data(), view.pixels->size() / 4, keys); });
  if (!ran.ok()) return fail(ran.error());
  std::lock_guard lock(state.document_mutex);
  if (Document* doc = document_of(state, view.id)) doc->colors = count;
  return count;
}

Result<FinishedJob> run_document_job(DocumentState& state, DocumentView& view, const DocumentJob& job,
                                     const BlockingRunner& runner) {
  auto shape = document_job_shape(state, view, job.settings, job.wanted, runner);
  if (!shape.ok())
    return fail(shape.error() == page_errors::kSuperseded ? std::string(job.unwanted) : shape.error());
  auto plan = plan_job(state, shape.value(), job.settings);
  if (!plan.ok()) return fail(plan.error());

  // The room covers the job's buffers, its file and the reply's copies of it.
  std::string refusal;
  FinishedJob finished;
  finished.room = reserve_job(state, {plan.value().charge, job.settings.format == Format::Avif, view.id}, job.wanted,
                              &refusal);
  if (!finished.room.held()) return fail(refusal.empty() ? std::string(job.unwanted) : refusal);
  std::optional<Result<EncodedImage>> encoded;
  auto ran = runner([&] {
    run_in_pool(plan.value().shape.pool_workers, [&] {
      uint32_t width = view.width, height = view.height;
      JobPixels pixels = transformed_job_pixels(view.pixels, width, height, plan.value().shape, job.settings);
      encoded.emplace(job.encode(std::move(pixels), width, height, finished.room.bytes()));
    });
    view.pixels.reset();
  });
  finished.room.give_back_encoder();
  if (!ran.ok()) return fail(ran.error());
  if (!encoded) return fail(std::string("the image job ended early"));
  if (!encoded->ok()) return fail(encoded->error());
  finished.image = std::move(*encoded).value();
  return finished;
}

}  // namespace lumenfold
