// The desktop's account of its jobs' memory and of the AVIF encoder: what the open
// document keeps, what its render cache holds, what each job on it has taken, and
// the waits of the jobs that have to wait for room or for the encoder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/job_memory.h"

namespace lumenfold {

// The one ledger of a process's jobs against its bound (job_limits): the desktop's
// open document's file and pixels stay counted while it is open (and after, while a
// job still holds them), its render cache as it grows, and each job (an open's load,
// a render, a save, a comparison image, a colour count, a reply's copy, a server's
// tool call) reserves in one take all it will hold, its bytes and what its threads
// take of each limit of the process, before it starts. The room is the process's
// limits less what it maps now, measured whenever no job holds any: what the jobs
// before left mapped (the pool's threads, malloc's arenas) is not there to be had. The cache takes only room
// that jobs leave, and gives its oldest renders up when that lets a job in. A job
// that cannot fit beside the document is refused by its command; one that cannot
// fit beside the other jobs waits for them, on its caller's thread, until they give
// room back or it is no longer wanted; the waiting jobs are let in in the order they
// asked. A job waits only for room whose holder's end gives it back: the bytes of a
// replaced document that it views itself, or that a job waiting meanwhile views, are
// no running job's, and waiting for them would never end. A job that nothing else
// stands in the way of goes ahead beside its own document, and is refused where the
// document opened since is in its way. A job that encodes AVIF also waits for the
// encoder, which encodes one picture at a time, in the same wait: it takes its room
// and the encoder together, so that it holds neither while it waits for the other.
class MemoryAccount {
 public:
  // Lets go of cached renders, the oldest first; false once none is left.
  using ShrinkCache = std::function<bool()>;
  // Whether a waiting job is still wanted; asked without the account's lock.
  using StillWanted = std::function<bool()>;

  // This process's limits measured now, with `counted` bytes of what it maps counted
  // in the account.
  using MeasureLimits = std::function<JobLimits(uint64_t counted)>;

  // This process's account, measured now and whenever no job holds room.
  MemoryAccount();
  // An account of these limits, measured again with `measure` when it has one.
  explicit MemoryAccount(JobLimits limits, MeasureLimits measure = {});
  // The limits a job is checked against now: measured again when no job holds room.
  JobLimits limits();
  uint64_t bound();

  // What the open document keeps (its file and its pixels), replacing the last: `id`
  // names it for the jobs that view it.
  void set_document(uint64_t bytes, uint64_t id = 0);
  uint64_t document() const;
  // What the open document's render cache holds.
  void set_cached(uint64_t bytes);
  uint64_t cached() const;
  uint64_t jobs() const;
  // The callers waiting now (for room, the encoder or another job's work).
  uint64_t waiting() const;
  // Whether a job holds the AVIF encoder.
  bool encoder_taken() const;

  // What a job asks of the account: its charge, the encoder, and the document whose
  // bytes it views (0: none). An open's load takes, once no other job holds room,
  // what is free of its charge beside the document (`free_part`).
  struct Ask {
    JobCharge charge;
    bool with_encoder = false;
    uint64_t viewing = 0;
    bool free_part = false;
  };
  enum class Outcome : uint8_t {
    Taken,     // `bytes` (and the encoder, when asked) are the job's
    Unwanted,  // the job was no longer wanted first
    NoRoom,    // another document stands in its way, and no job's end makes room
  };
  struct Admission {
    Outcome outcome = Outcome::Unwanted;
    uint64_t bytes = 0;       // Taken
    uint64_t in_the_way = 0;  // NoRoom: the open document's bytes
  };
  // Takes what a job asks when it fits beside the document, the cache and the other
  // jobs, calling `shrink_cache` while the cache alone stands in the way; waits
  // otherwise while other jobs hold the room it needs (and, `with_encoder`, until the
  // AVIF encoder is free, which it then takes too), until `still_wanted` answers
  // false. A job that nothing another job's end gives back stands in the way of goes
  // ahead beside its own document (its command has checked that it fits there).
  Admission admit(const Ask& ask, const StillWanted& still_wanted, const ShrinkCache& shrink_cache);
  // The same for a job that views no document; false once it is no longer wanted.
  bool reserve(const JobCharge& charge, const StillWanted& still_wanted, const ShrinkCache& shrink_cache,
               bool with_encoder = false) {
    return admit({charge, with_encoder}, still_wanted, shrink_cache).outcome == Outcome::Taken;
  }
  bool reserve(uint64_t bytes, const StillWanted& still_wanted, const ShrinkCache& shrink_cache,
               bool with_encoder = false) {
    return reserve(JobCharge{bytes}, still_wanted, shrink_cache, with_encoder);
  }
  // Bytes of a document that is no longer the open one, which jobs still view: counted
  // at once, without a wait, as that document's (see Reservation).
  void hold_kept(uint64_t bytes, uint64_t document);
  void give_back(const JobCharge& charge, uint64_t kept = 0) noexcept;
  void give_back(uint64_t bytes) { give_back(JobCharge{bytes}); }
  void give_back_encoder() noexcept;
  // Waits until `ready` answers true (it is asked without the account's lock, after
  // every change and wake); false once `still_wanted` answers false first. A job
  // that views a document says so (`viewing`): the bytes it views stay while it waits.
  bool wait_until(const std::function<bool()>& ready, const StillWanted& still_wanted, uint64_t viewing = 0);
  // Has every waiting caller look again: whether it is still wanted, whether what
  // it waits for is ready.
  void wake();

 private:
  friend struct MemoryAccountSeam;  // the tests' way in (tests/helpers/account_seam.h)
  // A job waiting for room, in the order they asked.
  struct Waiter {
    uint64_t ticket;
    bool with_encoder;
  };
  bool fits(const JobCharge& charge) const;
  bool fits_without_cache(const JobCharge& charge) const;
  bool cache_in_the_way(const JobCharge& charge, uint64_t stuck) const;
  // The kept bytes no running job gives back: those of the document `viewing` and of
  // the documents that the waiting jobs view.
  uint64_t stuck_bytes(uint64_t viewing) const;
  // Whether a job of this ticket is next: every job that asked before it waits only
  // for the encoder.
  bool next_in_line(uint64_t ticket) const;
  void measure_if_idle();
  // Calls `shrink_cache` without the lock while the cache alone is in the way of `charge`.
  void make_room(std::unique_lock<std::mutex>& lock, const JobCharge& charge, uint64_t stuck,
                 const ShrinkCache& shrink_cache);
  // What a job is given now, or none when it has to wait.
  std::optional<Admission> take(std::unique_lock<std::mutex>& lock, const Ask& ask, const ShrinkCache& shrink_cache);
  // Waits, with the lock, until `attempt` answers, or the job is no longer wanted;
  // the bytes the job views stay counted as a waiter's meanwhile.
  template <typename Attempt>
  auto wait_for(std::unique_lock<std::mutex>& lock, const StillWanted& still_wanted, uint64_t viewing,
                Attempt attempt) -> decltype(attempt());
  void changed();

  JobLimits limits_;
  const MeasureLimits measure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // advanced by everything a waiting job looks at
  uint64_t document_ = 0;
  uint64_t document_id_ = 0;
  uint64_t cached_ = 0;
  struct Kept {
    uint64_t document;
    uint64_t bytes;
  };
  std::vector<Kept> kept_;             // replaced documents' bytes, counted in jobs_
  std::vector<uint64_t> views_waiting_;  // the documents that waiting jobs view
  JobCharge jobs_;
  uint64_t waiting_ = 0;
  std::deque<Waiter> queue_;
  uint64_t next_ticket_ = 0;
  bool encoder_ = false;
};

// Bytes (and the AVIF encoder) taken from the account, given back when the holder
// goes, or earlier in part: the bytes of a file that passes to the render cache,
// the encoder once the encode is done. An empty one holds nothing. The room goes
// back only after what it stands for is freed: a holder declares it before the
// memory it covers, so that it is destroyed after it.
class Reservation {
 public:
  Reservation() = default;
  Reservation(MemoryAccount& account, const JobCharge& charge, bool encoder = false)
      : account_(&account), charge_(charge), encoder_(encoder) {}
  Reservation(MemoryAccount& account, uint64_t bytes, bool encoder = false)
      : Reservation(account, JobCharge{bytes}, encoder) {}
  // The bytes of a replaced document, held with MemoryAccount::hold_kept.
  static Reservation kept(MemoryAccount& account, uint64_t bytes, uint64_t document) {
    Reservation room(account, bytes);
    room.kept_ = document;
    return room;
  }
  Reservation(Reservation&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)),
        charge_(std::exchange(other.charge_, JobCharge{})),
        encoder_(std::exchange(other.encoder_, false)),
        kept_(std::exchange(other.kept_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { release(); }

  bool held() const { return account_ != nullptr; }
  uint64_t bytes() const { return charge_.bytes; }
  void give_back(uint64_t part);
  void give_back_encoder();

 private:
  void release() noexcept;
  MemoryAccount* account_ = nullptr;
  JobCharge charge_;
  bool encoder_ = false;
  uint64_t kept_ = 0;  // the replaced document whose bytes these are
};

}  // namespace lumenfold
