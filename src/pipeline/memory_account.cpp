// The memory account: room for the document, its cache and its jobs, the AVIF
// encoder's turn, and the waits for them.
#include "pipeline/memory_account.h"

#include "brimvale/brimvale.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace lumenfold {

namespace {

// What the finished jobs left goes back to the system once none holds room: the
// compressors each worker keeps between compressions, and the heap malloc keeps in
// every arena (each of the pool's workers has its own); the next measure would see it
// as taken otherwise, job after job, and run out of room under a limit.
void give_back_freed_memory() noexcept {
  brimvale::release_kept_deflaters();
  malloc_trim(0);
}

}  // namespace

MemoryAccount::MemoryAccount() : MemoryAccount(process_job_limits(), [](uint64_t counted) { return process_job_limits(counted); }) {}

MemoryAccount::MemoryAccount(JobLimits limits, MeasureLimits measure)
    : limits_(std::move(limits)), measure_(std::move(measure)) {}


void MemoryAccount::changed() {
  ++changes_;
  changed_.notify_all();
}

// What the process maps beside its jobs changes with every job (the threads it
// started stay, and malloc keeps what it freed), and is seen only while no job holds
// room: the document and the cache are counted here, so they are taken out of it.
void MemoryAccount::measure_if_idle() {
  if (measure_ && jobs_.bytes == 0 && jobs_.threads == JobCharge{}.threads) limits_ = measure_(document_ + cached_);
}

JobLimits MemoryAccount::limits() {
  std::lock_guard lock(mutex_);
  measure_if_idle();
  return limits_;
}

uint64_t MemoryAccount::bound() { return limits().render_bytes; }

void MemoryAccount::set_document(uint64_t bytes, uint64_t id) {
  std::lock_guard lock(mutex_);
  document_ = bytes;
  document_id_ = id;
  cached_ = 0;  // a new document's cache starts empty
  changed();
}

uint64_t MemoryAccount::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void MemoryAccount::set_cached(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  cached_ = bytes;
  changed();
}

uint64_t MemoryAccount::cached() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

uint64_t MemoryAccount::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.bytes;
}

uint64_t MemoryAccount::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool MemoryAccount::encoder_taken() const {
  std::lock_guard lock(mutex_);
  return encoder_;
}

bool MemoryAccount::fits(const JobCharge& charge) const {
  JobCharge all = jobs_;
  all += charge;
  all.bytes += document_ + cached_;
  return charge_fits(all, limits_);
}

bool MemoryAccount::fits_without_cache(const JobCharge& charge) const {
  JobCharge all = jobs_;
  all += charge;
  all.bytes += document_;
  return charge_fits(all, limits_);
}

// Cached renders are given up only for a job they let in: one that nothing another
// job's end gives back stands beside, or one that fits once the cache is gone.
// Emptying the cache for a job that waits for other jobs anyway would only lose
// renders.
bool MemoryAccount::cache_in_the_way(const JobCharge& charge, uint64_t stuck) const {
  return cached_ > 0 && !fits(charge) && (jobs_.bytes <= stuck || fits_without_cache(charge));
}

uint64_t MemoryAccount::stuck_bytes(uint64_t viewing) const {
  uint64_t bytes = 0;
  for (const Kept& kept : kept_) {
    const bool viewed = kept.document == viewing ||
                        std::find(views_waiting_.begin(), views_waiting_.end(), kept.document) != views_waiting_.end();
    if (viewed) bytes += kept.bytes;
  }
  return bytes;
}

bool MemoryAccount::next_in_line(uint64_t ticket) const {
  for (const Waiter& waiter : queue_) {
    if (waiter.ticket == ticket) return true;
    if (!(waiter.with_encoder && encoder_)) return false;
  }
  return true;  // not waiting: next when no one waits for room
}

void MemoryAccount::make_room(std::unique_lock<std::mutex>& lock, const JobCharge& charge, uint64_t stuck,
                              const ShrinkCache& shrink_cache) {
  // The cache is shrunk under the document's lock, which is never taken while
  // this one is held.
  while (shrink_cache && cache_in_the_way(charge, stuck)) {
    lock.unlock();
    const bool shrunk = shrink_cache();
    lock.lock();
    if (!shrunk) break;
  }
}

std::optional<MemoryAccount::Admission> MemoryAccount::take(std::unique_lock<std::mutex>& lock, const Ask& ask,
                                                             const ShrinkCache& shrink_cache) {
  // A job waiting for the encoder gives no cached render up: it would wait anyway.
  if (ask.with_encoder && encoder_) return std::nullopt;
  measure_if_idle();
  make_room(lock, ask.charge, stuck_bytes(ask.viewing), shrink_cache);
  if (ask.with_encoder && encoder_) return std::nullopt;  // taken while the cache shrank
  measure_if_idle();
  JobCharge taken = ask.charge;
  if (!fits(ask.charge)) {
    // Room that a running job holds comes back at its end; the bytes that this job
    // and the waiting ones view come back only after it.
    if (jobs_.bytes > stuck_bytes(ask.viewing)) return std::nullopt;
    const bool beside_own = document_ == 0 || ask.viewing == 0 || ask.viewing == document_id_;
    if (!ask.free_part && !beside_own) return Admission{Outcome::NoRoom, 0, document_};
    if (ask.free_part) {
      const uint64_t held = document_ + cached_ + jobs_.bytes;
      taken.bytes = held < limits_.render_bytes ? std::min(ask.charge.bytes, limits_.render_bytes - held) : 0;
    }
  }
  jobs_ += taken;
  encoder_ = encoder_ || ask.with_encoder;
  return Admission{Outcome::Taken, taken.bytes, 0};
}

template <typename Attempt>
auto MemoryAccount::wait_for(std::unique_lock<std::mutex>& lock, const StillWanted& still_wanted, uint64_t viewing,
                             Attempt attempt) -> decltype(attempt()) {
  // Looks again whenever something it depends on changes, and now and then in case
  // what makes the job unwanted changed without a wake. A job that is no longer
  // wanted takes nothing, even room that is free (or that its own end, a closed
  // document, left).
  // An attempt may let go of the lock: a change meanwhile is seen by the next wait.
  constexpr auto kLookAgain = std::chrono::milliseconds(200);
  auto wanted = [&] {
    lock.unlock();
    const bool answer = !still_wanted || still_wanted();
    lock.lock();
    return answer;
  };
  uint64_t seen = changes_;
  if (!wanted()) return {};
  auto result = attempt();
  if (result) return result;
  // Counted while it waits, with the document it views, however the wait ends (a
  // look that runs out of memory lets its exception out to the job).
  struct Waiting {
    MemoryAccount& account;
    std::unique_lock<std::mutex>& lock;
    uint64_t viewing;
    ~Waiting() {
      if (!lock.owns_lock()) lock.lock();
      --account.waiting_;
      auto& views = account.views_waiting_;
      if (viewing != 0) views.erase(std::find(views.begin(), views.end(), viewing));
      account.changed();
    }
  };
  if (viewing != 0) views_waiting_.push_back(viewing);
  ++waiting_;
  Waiting waiting{*this, lock, viewing};
  changed();  // the bytes it views are a waiter's now
  for (;;) {
    changed_.wait_for(lock, kLookAgain, [&] { return changes_ != seen; });
    seen = changes_;
    if (!wanted()) return decltype(result){};
    result = attempt();
    if (result) return result;
  }
}

MemoryAccount::Admission MemoryAccount::admit(const Ask& ask, const StillWanted& still_wanted,
                                              const ShrinkCache& shrink_cache) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, ask.with_encoder});
  // Out of the line however the wait ends, and the next in line looks again.
  struct InLine {
    MemoryAccount& account;
    std::unique_lock<std::mutex>& lock;
    uint64_t ticket;
    ~InLine() {
      if (!lock.owns_lock()) lock.lock();
      auto& queue = account.queue_;
      queue.erase(std::find_if(queue.begin(), queue.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
      account.changed();
    }
  } in_line{*this, lock, ticket};
  auto admitted = wait_for(lock, still_wanted, ask.viewing, [&]() -> std::optional<Admission> {
    if (!next_in_line(ticket)) return std::nullopt;
    return take(lock, ask, shrink_cache);
  });
  return admitted ? *admitted : Admission{};
}

void MemoryAccount::hold_kept(uint64_t bytes, uint64_t document) {
  std::lock_guard lock(mutex_);
  kept_.push_back({document, bytes});
  jobs_.bytes += bytes;
  changed();
}

void MemoryAccount::give_back(const JobCharge& charge, uint64_t kept) noexcept {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    jobs_ -= charge;
    if (kept != 0) {
      auto it = std::find_if(kept_.begin(), kept_.end(),
                             [&](const Kept& k) { return k.document == kept && k.bytes == charge.bytes; });
      if (it != kept_.end()) kept_.erase(it);
    }
    idle = jobs_.bytes == 0 && jobs_.threads == JobCharge{}.threads;
    changed();
  }
  if (idle) give_back_freed_memory();
}

void MemoryAccount::give_back_encoder() noexcept {
  std::lock_guard lock(mutex_);
  encoder_ = false;
  changed();
}

bool MemoryAccount::wait_until(const std::function<bool()>& ready, const StillWanted& still_wanted,
                               uint64_t viewing) {
  std::unique_lock lock(mutex_);
  return wait_for(lock, still_wanted, viewing, [&] {
    lock.unlock();
    const bool done = ready();
    lock.lock();
    return done;
  });
}

void MemoryAccount::wake() {
  std::lock_guard lock(mutex_);
  changed();
}

// ---- Reservation -------------------------------------------------------------------------

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::exchange(other.account_, nullptr);
    charge_ = std::exchange(other.charge_, JobCharge{});
    encoder_ = std::exchange(other.encoder_, false);
    kept_ = std::exchange(other.kept_, 0);
  }
  return *this;
}

void Reservation::give_back(uint64_t part) {
  // What is given back early comes after the encode: the encoder's process's part
  // goes first.
  const JobCharge given{std::min(part, charge_.bytes), {}, std::min(part, charge_.elsewhere)};
  if (account_) account_->give_back(given);
  charge_ -= given;
}

void Reservation::give_back_encoder() {
  if (account_ && encoder_) account_->give_back_encoder();
  encoder_ = false;
}

void Reservation::release() noexcept {
  if (account_ && encoder_) account_->give_back_encoder();
  if (account_) account_->give_back(charge_, kept_);
  account_ = nullptr;
  charge_ = {};
  encoder_ = false;
  kept_ = 0;
}

}  // namespace lumenfold
