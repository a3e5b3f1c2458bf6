// The desktop's memory account: room for the document, its cache and its jobs, the
// AVIF encoder's turn, and the waits for them.
#include "pipeline/memory_account.h"

#include <algorithm>
#include <chrono>


namespace lumenfold {

void MemoryAccount::changed() {
  ++changes_;
  changed_.notify_all();
}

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
  return jobs_;
}

uint64_t MemoryAccount::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool MemoryAccount::encoder_taken() const {
  std::lock_guard lock(mutex_);
  return encoder_;
}

bool MemoryAccount::fits(uint64_t bytes) const { return document_ + cached_ + jobs_ + bytes <= bound_; }

// Cached renders are given up only for a job they let in: one alone beside the
// document, or one that fits once the cache is gone. Emptying the cache for a job
// that waits for other jobs anyway would only lose renders.
bool MemoryAccount::cache_in_the_way(uint64_t bytes) const {
  return cached_ > 0 && !fits(bytes) && (jobs_ == 0 || document_ + jobs_ + bytes <= bound_);
}

void MemoryAccount::make_room(std::unique_lock<std::mutex>& lock, uint64_t bytes, const ShrinkCache& shrink_cache) {
  // The cache is shrunk under the document's lock, which is never taken while
  // this one is held.
  while (shrink_cache && cache_in_the_way(bytes)) {
    lock.unlock();
    const bool shrunk = shrink_cache();
    lock.lock();
    if (!shrunk) break;
  }
}

std::optional<uint64_t> MemoryAccount::take(std::unique_lock<std::mutex>& lock, uint64_t bytes, Share share,
                                            bool with_encoder, const ShrinkCache& shrink_cache) {
  // A job waiting for the encoder gives no cached render up: it would wait anyway.
  if (with_encoder && encoder_) return std::nullopt;
  make_room(lock, bytes, shrink_cache);
  if (with_encoder && encoder_) return std::nullopt;  // taken while the cache shrank
  uint64_t taken = bytes;
  if (!fits(bytes)) {
    if (jobs_ > 0) return std::nullopt;
    if (share == Share::FreePart) {
      const uint64_t held = document_ + cached_;
      taken = held < bound_ ? std::min(bytes, bound_ - held) : 0;
    }
  }
  jobs_ += taken;
  encoder_ = encoder_ || with_encoder;
  return taken;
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
  ++waiting_;
  for (;;) {
    changed_.wait_for(lock, kLookAgain, [&] { return changes_ != seen; });
    seen = changes_;
    if (!wanted()) {
      result = decltype(result){};
      break;
    }
    result = attempt();
    if (result) break;
  }
  --waiting_;
  return result;
}

bool MemoryAccount::try_reserve(uint64_t bytes, const ShrinkCache& shrink_cache) {
  std::unique_lock lock(mutex_);
  return take(lock, bytes, Share::Whole, false, shrink_cache).has_value();
}

bool MemoryAccount::reserve(uint64_t bytes, const StillWanted& still_wanted, const ShrinkCache& shrink_cache,
                            bool with_encoder) {
  std::unique_lock lock(mutex_);
  return wait_for(lock, still_wanted, [&] { return take(lock, bytes, Share::Whole, with_encoder, shrink_cache); })
      .has_value();
}

std::optional<uint64_t> MemoryAccount::reserve_beside_document(uint64_t bytes, const StillWanted& still_wanted,
                                                               const ShrinkCache& shrink_cache) {
  std::unique_lock lock(mutex_);
  return wait_for(lock, still_wanted, [&] { return take(lock, bytes, Share::FreePart, false, shrink_cache); });
}

void MemoryAccount::give_back(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  jobs_ -= std::min(bytes, jobs_);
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
    bytes_ = std::exchange(other.bytes_, 0);
    encoder_ = std::exchange(other.encoder_, false);
  }
  return *this;
}

void Reservation::give_back(uint64_t part) {
  part = std::min(part, bytes_);
  if (account_) account_->give_back(part);
  bytes_ -= part;
}

void Reservation::give_back_encoder() {
  if (account_ && encoder_) account_->give_back_encoder();
  encoder_ = false;
}

void Reservation::release() {
  give_back_encoder();
  if (account_) account_->give_back(bytes_);
  account_ = nullptr;
  bytes_ = 0;
}

}  // namespace lumenfold
