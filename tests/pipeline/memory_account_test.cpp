// The ledger of a process's jobs: each reserves its bytes and its threads' share of
// each limit in one take, against the room measured when no job holds any, and the
// waiting jobs are let in in the order they asked. The limits are values here, not
// the process's own, so that every figure is the same on any machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "job_settings.h"
#include "pipeline/job_memory.h"
#include "pipeline/memory_account.h"
#include "helpers/account_seam.h"
#include "helpers/wait_until.h"

namespace lumenfold {
namespace {

using namespace job_settings;
using test_helpers::wait_until;

// An idle server on 8 processors (its /proc/self/status), glibc's arenas capped at
// three as under an address-space limit.
JobThreadFacts eight_processors() {
  JobThreadFacts facts;
  facts.pool_most = 7;
  facts.aom_workers = 7;
  facts.pool_stack = 4 * kMiB;
  facts.thread_stack = 8 * kMiB;
  facts.malloc_arenas = 3;
  return facts;
}

constexpr uint64_t kIdleVirtual = 454324ull * 1024;
constexpr uint64_t kIdleData = 178888ull * 1024;
constexpr uint64_t kMachine = 23 * kGiB;

ProcessFootprint footprint(uint64_t virtual_size, uint64_t data, const JobThreadFacts& facts = eight_processors()) {
  ProcessFootprint out;
  out.virtual_size = virtual_size;
  out.data = data;
  out.resident = 52 * kMiB;
  out.threads = facts;
  return out;
}

// The limits of a server under an address space that leaves it `left` bytes.
JobLimits address_space_leaving(uint64_t left, uint64_t mapped = kIdleVirtual) {
  return job_limits(kMachine, {std::nullopt, kIdleVirtual + left, std::nullopt}, footprint(mapped, kIdleData));
}

TEST(MemoryAccount, TwoJobsTogetherReserveTheirThreadsBesideTheirBytes) {
  // 700 MiB beside the process: two posterized PNGs of 12 megapixels (the pool's 7
  // workers each) each fit alone, and their bytes fit together, but not with what
  // their threads map: the second waits for the first.
  const JobLimits limits = address_space_leaving(700 * kMiB);
  const JobShape picture = photo(4000, 3000);
  const Settings png = make(Format::Png, Method::Posterize), posterize = at(png, Compression::Best);
  ASSERT_FALSE(job_refusal(picture, png, limits).has_value());
  ASSERT_FALSE(job_refusal(picture, posterize, limits).has_value());
  const JobCharge first = job_charge(picture, png, limits), second = job_charge(picture, posterize, limits);
  ASSERT_LE(first.bytes + second.bytes, limits.render_bytes) << "the bytes alone would let both in";
  JobCharge both = first;
  both += second;
  EXPECT_FALSE(charge_fits(both, limits));

  MemoryAccount account(limits);
  ASSERT_TRUE(MemoryAccountSeam::try_reserve(account, first, {}));
  EXPECT_FALSE(MemoryAccountSeam::try_reserve(account, second, {}));
  auto waiting = std::async(std::launch::async, [&] { return account.reserve(second, {}, {}); });
  ASSERT_TRUE(wait_until([&] { return account.waiting() == 1; }));
  account.give_back(first);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(account.jobs(), second.bytes);
  account.give_back(second);
  EXPECT_EQ(account.jobs(), 0u);
}

TEST(MemoryAccount, ManyJobsTogetherNeverPassTheRoomOfAnyLimit) {
  // Under a data limit leaving 900 MiB, 24 jobs of four kinds asked at once from 8
  // threads: whatever is let in together fits, under every part of the bound, and
  // all are let in in the end.
  const JobLimits limits =
      job_limits(kMachine, {std::nullopt, std::nullopt, kIdleData + 900 * kMiB}, footprint(kIdleVirtual, kIdleData));
  const JobShape picture = photo(3000, 2000);
  const std::vector<JobCharge> kinds = {job_charge(picture, make(Format::Png), limits),
                                        job_charge(picture, make(Format::Png, Method::Posterize), limits),
                                        job_charge(picture, make(Format::Avif), limits),
                                        job_charge(picture, lossy_webp(), limits)};
  JobCharge all;
  for (const JobCharge& kind : kinds) {
    ASSERT_TRUE(charge_fits(kind, limits));
    all += kind;
  }
  ASSERT_FALSE(charge_fits(all, limits)) << "not all at once";
  MemoryAccount account(limits);
  std::mutex held_mutex;
  JobCharge held;
  std::atomic<int> passed{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const JobCharge& charge = kinds[size_t(t + i) % kinds.size()];
        if (!account.reserve(charge, {}, {})) continue;
        {
          std::lock_guard lock(held_mutex);
          held += charge;
          if (charge_fits(held, limits)) passed.fetch_add(1);
        }
        std::this_thread::yield();
        {
          std::lock_guard lock(held_mutex);
          held -= charge;
        }
        account.give_back(charge);
        done.fetch_add(1);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 24);
  EXPECT_EQ(passed.load(), 24);
  EXPECT_EQ(account.jobs(), 0u);
}

TEST(MemoryAccount, AnAvifEncodersOwnProcessCountsOnlyWhereTheLimitIsShared) {
  // A posterized PNG of 12 megapixels (the pool's 7 workers) and an AVIF of it: under
  // an address space leaving 700 MiB the AVIF's encoder, its planes, aom's memory
  // and its threads are in a process of its own, which the limit counts alone, so
  // both go together; under a cgroup that leaves 500 MiB the two processes share the
  // room and the AVIF waits for the PNG.
  const JobShape picture = photo(4000, 3000);
  const Settings png = make(Format::Png, Method::Posterize), avif = make(Format::Avif);
  const JobLimits address_space = address_space_leaving(700 * kMiB);
  const JobLimits cgroup =
      job_limits(kMachine, {52 * kMiB + 256 * kMiB + 500 * kMiB, std::nullopt, std::nullopt},
                 footprint(kIdleVirtual, kIdleData));
  struct Case {
    const char* what;
    const JobLimits& limits;
    bool together;
  };
  for (const Case& c : {Case{"--as", address_space, true}, Case{"cgroup", cgroup, false}}) {
    ASSERT_FALSE(job_refusal(picture, png, c.limits).has_value()) << c.what;
    ASSERT_FALSE(job_refusal(picture, avif, c.limits).has_value()) << c.what;
    const JobCharge first = job_charge(picture, png, c.limits), second = job_charge(picture, avif, c.limits);
    EXPECT_GT(second.elsewhere, second.bytes / 2) << c.what << ": most of it is the encoder's";
    MemoryAccount account(c.limits);
    ASSERT_TRUE(MemoryAccountSeam::try_reserve(account, first, {})) << c.what;
    EXPECT_EQ(MemoryAccountSeam::try_reserve(account, second, {}), c.together) << c.what;
    if (c.together) account.give_back(second);
    account.give_back(first);
    EXPECT_TRUE(MemoryAccountSeam::try_reserve(account, second, {})) << c.what << ": alone";
    account.give_back(second);
    EXPECT_EQ(account.jobs(), 0u) << c.what;
  }
}

TEST(MemoryAccount, TheRoomIsMeasuredAgainWhenNoJobHoldsAny) {
  // After a first job the process maps more (the pool's threads stay, malloc keeps
  // what it freed): 476 MiB here, as a server under a 2 GiB address space did. The
  // next job is checked against what is left then; while a job holds room the
  // measure is not taken (it would count that job twice). What the account counts
  // itself (the document) is taken out of the measure.
  uint64_t mapped = kIdleVirtual;
  std::vector<uint64_t> counted_apart;
  const uint64_t size = 2 * kGiB;
  auto measure = [&](uint64_t counted) {
    counted_apart.push_back(counted);
    return job_limits(kMachine, {std::nullopt, size, std::nullopt},
                          footprint(mapped - std::min(mapped, counted), kIdleData));
  };
  MemoryAccount account(measure(0), measure);
  const JobShape picture = photo(4000, 3000);
  const Settings webp = make(Format::Webp, Method::Posterize);
  const JobLimits fresh = account.limits();
  ASSERT_FALSE(job_refusal(picture, webp, fresh).has_value());

  const JobCharge charge = job_charge(picture, webp, fresh);
  ASSERT_TRUE(account.reserve(charge, {}, {}));
  mapped += 600 * kMiB;  // the job at work
  EXPECT_EQ(account.limits().render_bytes, fresh.render_bytes) << "not measured while the job holds room";
  account.give_back(charge);
  mapped = kIdleVirtual + 476 * kMiB;  // what stays after it
  const JobLimits after = account.limits();
  EXPECT_EQ(after.render_bytes, (size - mapped) / 10 * 9 / kMiB * kMiB);
  EXPECT_LT(after.render_bytes, fresh.render_bytes);
  EXPECT_TRUE(job_refusal(photo(7000, 5000), webp, after).has_value()) << "a job that no longer fits is refused";
  EXPECT_FALSE(job_refusal(photo(7000, 5000), webp, fresh).has_value()) << "though it fitted the first measure";

  account.set_document(100 * kMiB);
  (void)account.limits();
  EXPECT_EQ(counted_apart.back(), 100 * kMiB);
}

TEST(MemoryAccount, WaitingJobsAreLetInInTheOrderTheyAsked) {
  // A bound of 100: a job of 30 holds room, one of 80 asks and waits, then one of 30
  // asks: it would fit now, but waits behind the 80, which goes first.
  MemoryAccount account(bounded_limits(100));
  ASSERT_TRUE(MemoryAccountSeam::try_reserve(account, 30, {}));
  auto big = std::async(std::launch::async, [&] { return account.reserve(80, {}, {}); });
  ASSERT_TRUE(wait_until([&] { return account.waiting() == 1; }));
  auto small = std::async(std::launch::async, [&] { return account.reserve(30, {}, {}); });
  ASSERT_TRUE(wait_until([&] { return account.waiting() == 2; }));
  EXPECT_FALSE(MemoryAccountSeam::try_reserve(account, 30, {})) << "nor does a job that does not wait go ahead";
  EXPECT_EQ(account.jobs(), 30u);
  account.give_back(30);
  EXPECT_TRUE(big.get());
  EXPECT_EQ(account.jobs(), 80u);
  EXPECT_EQ(small.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  account.give_back(80);
  EXPECT_TRUE(small.get());
  account.give_back(30);

  // A waiter that gives up lets the next one in.
  ASSERT_TRUE(MemoryAccountSeam::try_reserve(account, 60, {}));
  std::atomic<bool> wanted{true};
  auto gives_up = std::async(std::launch::async, [&] { return account.reserve(80, [&] { return wanted.load(); }, {}); });
  ASSERT_TRUE(wait_until([&] { return account.waiting() == 1; }));
  auto next = std::async(std::launch::async, [&] { return account.reserve(40, {}, {}); });
  ASSERT_TRUE(wait_until([&] { return account.waiting() == 2; }));
  wanted = false;
  account.wake();
  EXPECT_FALSE(gives_up.get());
  EXPECT_TRUE(next.get());
  EXPECT_EQ(account.jobs(), 100u);
}

TEST(MemoryAccount, AJobWaitingForTheEncoderHoldsNoOneUp) {
  // An AVIF job that waits only for the encoder keeps no place in line.
  MemoryAccount account(bounded_limits(100));
  ASSERT_TRUE(account.reserve(10, {}, {}, /*with_encoder=*/true));
  auto avif = std::async(std::launch::async, [&] { return account.reserve(10, {}, {}, true); });
  ASSERT_TRUE(wait_until([&] { return account.waiting() == 1; }));
  EXPECT_TRUE(MemoryAccountSeam::try_reserve(account, 50, {}));
  account.give_back(60);
  account.give_back_encoder();
  EXPECT_TRUE(avif.get());
}

}  // namespace
// A replaced document's bytes (60 of document 1) beside the open one (30 of
// document 2), in a bound of 100: a job waits only for room that another running
// job's end gives back. The bytes the asking job views are its own: with nothing else
// in its way it goes ahead, or is refused where the open document stands in its way.
TEST(MemoryAccount, AJobNeverWaitsForTheBytesItViewsItself) {
  using Outcome = MemoryAccount::Outcome;
  struct Case {
    const char* what;
    uint64_t viewing, asks, running;  // running: bytes another job holds meanwhile
    bool waits;                       // until the running job (or the bytes' own view) gives back
    Outcome outcome;
  };
  const Case cases[] = {
      {"its own replaced document, too little room beside the open one", 1, 20, 0, false, Outcome::NoRoom},
      {"its own replaced document, room enough", 1, 5, 0, false, Outcome::Taken},
      {"beside another job: waits for it, then is refused", 1, 20, 5, true, Outcome::NoRoom},
      {"the open document, beside bytes another job views", 2, 20, 0, true, Outcome::Taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryAccount account(bounded_limits(100));
    account.set_document(30, 2);
    account.hold_kept(60, 1);
    if (c.running) {
      ASSERT_TRUE(account.reserve(c.running, {}, {}));
    }
    auto asked = std::async(std::launch::async, [&] { return account.admit({JobCharge{c.asks}, false, c.viewing}, {}, {}); });
    if (c.waits) {
      ASSERT_TRUE(wait_until([&] { return account.waiting() == 1; }));
      EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      if (c.running) account.give_back(c.running);
      else account.give_back(JobCharge{60}, 1);  // the other job's view of document 1 goes
    }
    const MemoryAccount::Admission admitted = asked.get();
    EXPECT_EQ(admitted.outcome, c.outcome);
    if (admitted.outcome == Outcome::NoRoom) {
      EXPECT_EQ(admitted.in_the_way, 30u);
    }
    if (admitted.outcome == Outcome::Taken) account.give_back(admitted.bytes);
    if (!c.waits || c.running) account.give_back(JobCharge{60}, 1);
    EXPECT_EQ(account.jobs(), 0u);
    EXPECT_EQ(account.waiting(), 0u);
  }
}

}  // namespace lumenfold
