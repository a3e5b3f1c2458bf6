// The desktop's memory account: room for the document, its cache and its jobs, the
// AVIF encoder's turn, and the waits for them.
#include "pipeline/memory_account.h"

#include <algorithm>
#include <chrono>


namespace lumenfold {

MemoryAccount::MemoryAccount() : MemoryAccount(process_job_limits(), [](uint64_t counted) { return process_job_limits(counted); }) {}

MemoryAccount::MemoryAccount(JobLimits limits, MeasureLimits measure)
    : limits_(std::move(limits)), measure_(std::move(measure)) {}

MemoryAccount::MemoryAccount(uint64_t bound) : MemoryAccount([bound] {
    JobLimits limits;
    limits.render_bytes = limits.info_bytes = bound;
    return limits;
  }()) {}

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

void MemoryAccount::set_document(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  document_ = bytes;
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

// Cached renders are given up only for a job they let in: one alone beside the
// document, or one that fits once the cache is gone. Emptying the cache for a job
// that waits for other jobs anyway would only lose renders.
bool MemoryAccount::cache_in_the_way(const JobCharge& charge) const {
  return cached_ > 0 && !fits(charge) && (jobs_.bytes == 0 || fits_without_cache(charge));
}

bool MemoryAccount::next_in_line(uint64_t ticket) const {
  for (const Waiter& waiter : queue_) {
    if (waiter.ticket == ticket) return true;
    if (!(waiter.with_encoder && encoder_)) return false;
  }
  return true;  // not waiting: next when no one waits for room
}

void MemoryAccount::make_room(std::unique_lock<std::mutex>& lock, const JobCharge& charge,
                              const ShrinkCache& shrink_cache) {
  // The cache is shrunk under the document's lock, which is never taken while
  // this one is held.
  while (shrink_cache && cache_in_the_way(charge)) {
    lock.unlock();
    const bool shrunk = shrink_cache();
    lock.lock();
    if (!shrunk) break;
  }
}

std::optional<uint64_t> MemoryAccount::take(std::unique_lock<std::mutex>& lock, const JobCharge& charge, Share share,
                                            bool with_encoder, const ShrinkCache& shrink_cache) {
  // A job waiting for the encoder gives no cached render up: it would wait anyway.
  if (with_encoder && encoder_) return std::nullopt;
  measure_if_idle();
  make_room(lock, charge, shrink_cache);
  if (with_encoder && encoder_) return std::nullopt;  // taken while the cache shrank
  measure_if_idle();
  JobCharge taken = charge;
  if (!fits(charge)) {
    if (jobs_.bytes > 0) return std::nullopt;
    if (share == Share::FreePart) {
      const uint64_t held = document_ + cached_;
      taken.bytes = held < limits_.render_bytes ? std::min(charge.bytes, limits_.render_bytes - held) : 0;
    }
  }
  jobs_ += taken;
  encoder_ = encoder_ || with_encoder;
  return taken.bytes;
}

template <typename Attempt>
auto MemoryAccount::wait_for(std::unique_lock<std::mutex>& lock, const StillWanted& still_wanted, Attempt attempt)
    -> decltype(attempt()) {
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
  // Counted while it waits, however the wait ends (a look that runs out of memory
  // lets its exception out to the job).
  struct Waiting {
    std::unique_lock<std::mutex>& lock;
    uint64_t& count;
    ~Waiting() {
      if (!lock.owns_lock()) lock.lock();
      --count;
    }
  } waiting{lock, ++waiting_};
  for (;;) {
    changed_.wait_for(lock, kLookAgain, [&] { return changes_ != seen; });
    seen = changes_;
    if (!wanted()) return decltype(result){};
    result = attempt();
    if (result) return result;
  }
}

std::optional<uint64_t> MemoryAccount::queue_for(std::unique_lock<std::mutex>& lock, const JobCharge& charge,
                                                 Share share, bool with_encoder, const StillWanted& still_wanted,
                                                 const ShrinkCache& shrink_cache) {
  const uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, with_encoder});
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
  return wait_for(lock, still_wanted, [&]() -> std::optional<uint64_t> {
    if (!next_in_line(ticket)) return std::nullopt;
    return take(lock, charge, share, with_encoder, shrink_cache);
  });
}

bool MemoryAccount::try_reserve(const JobCharge& charge, const ShrinkCache& shrink_cache) {
  std::unique_lock lock(mutex_);
  if (!next_in_line(next_ticket_)) return false;
  return take(lock, charge, Share::Whole, false, shrink_cache).has_value();
}

bool MemoryAccount::reserve(const JobCharge& charge, const StillWanted& still_wanted,
                            const ShrinkCache& shrink_cache, bool with_encoder) {
  std::unique_lock lock(mutex_);
  return queue_for(lock, charge, Share::Whole, with_encoder, still_wanted, shrink_cache).has_value();
}

std::optional<uint64_t> MemoryAccount::reserve_beside_document(uint64_t bytes, const StillWanted& still_wanted,
                                                               const ShrinkCache& shrink_cache) {
  std::unique_lock lock(mutex_);
  return queue_for(lock, JobCharge{bytes}, Share::FreePart, false, still_wanted, shrink_cache);
}

void MemoryAccount::hold(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  jobs_.bytes += bytes;
  changed();
}

void MemoryAccount::give_back(const JobCharge& charge) {
  std::lock_guard lock(mutex_);
  jobs_ -= charge;
  changed();
}

void MemoryAccount::give_back_encoder() {
  std::lock_guard lock(mutex_);
  encoder_ = false;
  changed();
}

bool MemoryAccount::wait_until(const std::function<bool()>& ready, const StillWanted& still_wanted) {
  std::unique_lock lock(mutex_);
  return wait_for(lock, still_wanted, [&] {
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

void Reservation::release() {
  give_back_encoder();
  if (account_) account_->give_back(charge_);
  account_ = nullptr;
  charge_ = {};
}

}  // namespace lumenfold
