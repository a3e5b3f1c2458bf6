// The desktop's account of its jobs' memory and of the AVIF encoder: what the open
// document keeps, what its render cache holds, what each job on it has taken, and
// the waits of the jobs that have to wait for room or for the encoder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "pipeline/job_memory.h"

namespace lumenfold {

// The desktop's share of the job bound (job_limits): the open document's file and
// pixels stay counted while it is open, its render cache as it grows, and each job
// on it (an open's load, a render, a save, a comparison image, a colour count, a
// reply's copy) reserves what it needs before it starts. The cache takes only room
// that jobs leave, and gives its oldest renders up when that lets a job in. A job
// that cannot fit beside the document is refused by its command; one that cannot
// fit beside the other jobs waits for them, on its caller's thread, until they give
// room back or it is no longer wanted. A job that encodes AVIF also waits for the
// encoder, which encodes one picture at a time, in the same wait: it takes its room
// and the encoder together, so that it holds neither while it waits for the other.
class MemoryAccount {
 public:
  // Lets go of cached renders, the oldest first; false once none is left.
  using ShrinkCache = std::function<bool()>;
  // Whether a waiting job is still wanted; asked without the account's lock.
  using StillWanted = std::function<bool()>;

  // An account whose document and jobs together keep within `bound` bytes.
  explicit MemoryAccount(uint64_t bound = job_limit_bytes(JobKind::Render)) : bound_(bound) {}
  uint64_t bound() const { return bound_; }

  // What the open document keeps (its file and its pixels), replacing the last.
  void set_document(uint64_t bytes);
  uint64_t document() const;
  // What the open document's render cache holds.
  void set_cached(uint64_t bytes);
  uint64_t cached() const;
  uint64_t jobs() const;
  // The callers waiting now (for room, the encoder or another job's work).
  uint64_t waiting() const;
  // Whether a job holds the AVIF encoder.
  bool encoder_taken() const;

  // Takes `bytes` for a job when they fit beside the document, the cache and the
  // other jobs, calling `shrink_cache` while the cache alone stands in the way; a
  // job alone beside the document always goes ahead (its command has checked that
  // it fits there). Never waits.
  bool try_reserve(uint64_t bytes, const ShrinkCache& shrink_cache);
  // The same, waiting while other jobs hold too much (and, `with_encoder`, until the
  // AVIF encoder is free, which it then takes too); gives up and answers false once
  // `still_wanted` answers false.
  bool reserve(uint64_t bytes, const StillWanted& still_wanted, const ShrinkCache& shrink_cache,
               bool with_encoder = false);
  // An open's load, which replaces the document's count once it is in: waits while
  // other jobs hold part of the `bytes` it wants, then takes them, or once no other
  // job holds any room, what is free of them beside the document. None once
  // `still_wanted` answers false.
  std::optional<uint64_t> reserve_beside_document(uint64_t bytes, const StillWanted& still_wanted,
                                                  const ShrinkCache& shrink_cache);
  void give_back(uint64_t bytes);
  void give_back_encoder();
  // Waits until `ready` answers true (it is asked without the account's lock, after
  // every change and wake); false once `still_wanted` answers false first.
  bool wait_until(const std::function<bool()>& ready, const StillWanted& still_wanted);
  // Has every waiting caller look again: whether it is still wanted, whether what
  // it waits for is ready.
  void wake();

 private:
  enum class Share : uint8_t { Whole, FreePart };
  bool fits(uint64_t bytes) const;
  bool cache_in_the_way(uint64_t bytes) const;
  // Calls `shrink_cache` without the lock while the cache alone is in the way of `bytes`.
  void make_room(std::unique_lock<std::mutex>& lock, uint64_t bytes, const ShrinkCache& shrink_cache);
  // What a job takes now, or none when it has to wait.
  std::optional<uint64_t> take(std::unique_lock<std::mutex>& lock, uint64_t bytes, Share share, bool with_encoder,
                               const ShrinkCache& shrink_cache);
  // Waits, with the lock, until `attempt` answers, or the job is no longer wanted.
  template <typename Attempt>
  auto wait_for(std::unique_lock<std::mutex>& lock, const StillWanted& still_wanted, Attempt attempt)
      -> decltype(attempt());
  void changed();

  const uint64_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // advanced by everything a waiting job looks at
  uint64_t document_ = 0;
  uint64_t cached_ = 0;
  uint64_t jobs_ = 0;
  uint64_t waiting_ = 0;
  bool encoder_ = false;
};

// Bytes (and the AVIF encoder) taken from the account, given back when the holder
// goes, or earlier in part: the bytes of a file that passes to the render cache,
// the encoder once the encode is done. An empty one holds nothing.
class Reservation {
 public:
  Reservation() = default;
  Reservation(MemoryAccount& account, uint64_t bytes, bool encoder = false)
      : account_(&account), bytes_(bytes), encoder_(encoder) {}
  Reservation(Reservation&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)),
        encoder_(std::exchange(other.encoder_, false)) {}
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { release(); }

  bool held() const { return account_ != nullptr; }
  uint64_t bytes() const { return bytes_; }
  void give_back(uint64_t part);
  void give_back_encoder();

 private:
  void release();
  MemoryAccount* account_ = nullptr;
  uint64_t bytes_ = 0;
  bool encoder_ = false;
};

}  // namespace lumenfold
