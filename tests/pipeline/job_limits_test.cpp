// The job's bound under the limits set on the process: what each leaves beside the
// process counts as a machine of that size, a job sets aside what the threads it
// starts take of it, and a limit that leaves no room is named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/machine_memory.h"
#include "pipeline/document.h"
#include "pipeline/job_memory.h"
#include "job_settings.h"

namespace lumenfold {
namespace {

using testing::MatchesRegex;
using namespace job_settings;

// A server as it idles (the footprint of its /proc/self/status) on 8 processors: 7
// workers of the pool (4 MiB stacks), 7 of aom's for each plane and libwebp's one
// or two (8 MiB stacks, the stack limit's).
JobThreadFacts eight_processors(uint64_t malloc_arenas = UINT64_MAX) {
  JobThreadFacts facts;
  facts.pool_most = 7;
  facts.aom_workers = 7;
  facts.pool_stack = 4 * kMiB;
  facts.thread_stack = 8 * kMiB;
  facts.malloc_arenas = malloc_arenas;
  return facts;
}

ProcessFootprint idle_server(const JobThreadFacts& facts = eight_processors()) {
  return process_footprint_from_status(
      "Name:\tlumenfold\nVmPeak:\t  454324 kB\nVmSize:\t  454324 kB\nVmHWM:\t   52424 kB\nVmRSS:\t   52424 kB\n"
      "VmData:\t  178888 kB\nVmStk:\t     132 kB\nThreads:\t2\n",
      facts);
}

constexpr uint64_t kIdleVirtual = 454324ull * 1024, kIdleData = 178888ull * 1024, kIdleResident = 52424ull * 1024;
constexpr uint64_t kMachine = 23 * kGiB + 512 * kMiB;

TEST(JobLimits, AProcessLimitCountsAsAMachineOfWhatItLeavesAndNoBoundPassesIt) {
  const ProcessFootprint idle = idle_server();
  EXPECT_EQ(idle.resident, kIdleResident);
  EXPECT_EQ(idle.virtual_size, kIdleVirtual);
  EXPECT_EQ(idle.data, kIdleData);
  // The render bound here is a job's that starts no thread: what a decode may take.
  struct Case {
    const char* what;
    ProcessMemoryLimits limits;
    uint64_t bound_mib;
    uint64_t info_mib;
  };
  const Case cases[] = {
      {"no limit: the machine's quarter", {}, 6016, 600},
      {"a cgroup larger than the machine", {64 * kGiB, std::nullopt, std::nullopt}, 6016, 600},
      {"a cgroup of 8 GiB: a quarter of what it leaves beside the process",
       {8 * kGiB, std::nullopt, std::nullopt}, (8 * kGiB - kIdleResident - 256 * kMiB) / 4 / kMiB, 600},
      {"a cgroup of 2 GiB: the floor, which it leaves room for", {2 * kGiB, std::nullopt, std::nullopt}, 1400, 600},
      {"a cgroup of 1 GiB: all it leaves, less than the floor", {kGiB, std::nullopt, std::nullopt},
       (kGiB - kIdleResident - 256 * kMiB) / kMiB, 600},
      {"a cgroup of 512 MiB: the image_info bound too", {512 * kMiB, std::nullopt, std::nullopt},
       (512 * kMiB - kIdleResident - 256 * kMiB) / kMiB, (512 * kMiB - kIdleResident - 256 * kMiB) / kMiB},
      {"an address space of 3 GiB, as prlimit --as=3G sets it: the floor", {std::nullopt, 3 * kGiB, std::nullopt},
       1400, 600},
      {"an address space of 2 GiB: the floor, which it leaves room for", {std::nullopt, 2 * kGiB, std::nullopt},
       1400, 600},
      {"an address space of 1.5 GiB: what it leaves, less a tenth for allocations never touched whole",
       {std::nullopt, 1536 * kMiB, std::nullopt}, (1536 * kMiB - kIdleVirtual) / 10 * 9 / kMiB, 600},
      {"an address space of 40 GiB: a quarter of it beside the process", {std::nullopt, 40 * kGiB, std::nullopt},
       6016, 600},
      {"an address space of 16 GiB", {std::nullopt, 16 * kGiB, std::nullopt},
       (16 * kGiB - kIdleVirtual) / 10 * 9 / 4 / kMiB, 600},
      {"a data limit of 12 GiB, the tightest of three", {20 * kGiB, 30 * kGiB, 12 * kGiB},
       (12 * kGiB - kIdleData) / 10 * 9 / 4 / kMiB, 600},
      {"an address space smaller than the process already is", {std::nullopt, 256 * kMiB, std::nullopt}, 0, 0},
  };
  for (const Case& c : cases) {
    const JobLimits limits = job_limits(kMachine, c.limits, idle);
    EXPECT_EQ(limits.render_bytes, c.bound_mib * kMiB) << c.what;
    EXPECT_EQ(limits.info_bytes, c.info_mib * kMiB) << c.what;
  }
  // Under an address space of 3 GiB a 100-megapixel photograph to AVIF is refused
  // before any work, in the usual words.
  const JobLimits capped = job_limits(kMachine, {std::nullopt, 3 * kGiB, std::nullopt},
                                          idle_server(eight_processors(malloc_arenas_within(3 * kGiB - kIdleVirtual))));
  EXPECT_THAT(job_refusal(photo(11547, 8660), make(Format::Avif), capped).value_or(""),
              MatchesRegex("Couldn't encode as AVIF: AVIF is limited to [0-9]+ megapixels \\(this image has "
                           "100.0\\); resize it or choose PNG\\."));
  // A machine whose memory is unknown takes the process's limit as its memory.
  EXPECT_EQ(job_limits(0, {16 * kGiB, std::nullopt, std::nullopt}, {}).render_bytes, 4032 * kMiB);
}

TEST(JobLimits, ASmallJobSetsAsideOnlyTheThreadsItStartsUnderTheProcesssLimits) {
  // 64 x 64 under the limits a server was refused every job at or let only 29 MiB
  // (17 threads set aside whatever the job: 17 stacks, and 8 arenas of 64 MiB or
  // 40 MiB a thread). A job sets aside the stacks of the threads it starts: the
  // pool's 7 for the quantizer and the PNG optimizer, aom's 7 a plane, libwebp's one
  // or two; under the address-space limit an arena of 64 MiB for each while the
  // process may make more (a quarter of what the limit leaves: 2 under 1 GiB, 3
  // under 1.4 GB), the pool's allocator 8 MiB a worker; under the data limit what
  // their arenas hold (the pool's 8 MiB a worker, aom's and libwebp's 4 MiB a
  // thread at this size). Less a tenth. aom's threads are in the AVIF encoder's own
  // process, which these limits count alone: an AVIF job sets none aside here. A PNG
  // job's threads, the pool's 7 and its own, each map a strong compressor of the
  // optimizer's (8 MiB, and 2 MiB more while it is mapped) under both limits.
  constexpr uint64_t kCompressors = 8 * 10 * kMiB;
  const uint64_t data_800m = 838860800 - kIdleData, data_1g = kGiB - kIdleData;
  const uint64_t as_1g = kGiB - kIdleVirtual, as_1400m = 1400000000 - kIdleVirtual;
  ASSERT_EQ(malloc_arenas_within(as_1g), 2u);
  ASSERT_EQ(malloc_arenas_within(as_1400m), 3u);
  const JobShape opaque = photo(64, 64);
  JobShape clear = opaque;
  clear.opaque = false;
  struct Case {
    const char* what;
    ProcessMemoryLimits limits;
    uint64_t left;
    const JobShape& shape;
    Settings settings;
    uint64_t taken;  // by the job's threads
  };
  const Case cases[] = {
      {"--data=800M, quantized to PNG", {std::nullopt, std::nullopt, 838860800}, data_800m, clear, make(Format::Png),
       7 * (4 + 8) * kMiB + kCompressors},
      {"--data=800M, AVIF with transparency", {std::nullopt, std::nullopt, 838860800}, data_800m, clear,
       make(Format::Avif), 0},
      {"--data=800M, opaque AVIF", {std::nullopt, std::nullopt, 838860800}, data_800m, opaque, make(Format::Avif),
       0},
      {"--data=800M, lossy WebP with transparency", {std::nullopt, std::nullopt, 838860800}, data_800m, clear,
       lossy_webp(), 2 * (8 + 4) * kMiB},
      {"--data=800M, posterized to lossless WebP: no thread", {std::nullopt, std::nullopt, 838860800}, data_800m,
       clear, make(Format::Webp, Method::Posterize), 0},
      {"--data=1G, quantized to PNG", {std::nullopt, std::nullopt, kGiB}, data_1g, clear, make(Format::Png),
       7 * (4 + 8) * kMiB + kCompressors},
      {"--data=1G, quantized and resized to lossless WebP at the best compression",
       {std::nullopt, std::nullopt, kGiB}, data_1g, clear, resized(at(make(Format::Webp), Compression::Best), 32, 32),
       7 * (4 + 8) * kMiB + (8 + 4) * kMiB},
      {"--as=1G, quantized to PNG", {std::nullopt, kGiB, std::nullopt}, as_1g, clear, make(Format::Png),
       7 * (4 + 8) * kMiB + 2 * 64 * kMiB + kCompressors},
      {"--as=1G, AVIF with transparency", {std::nullopt, kGiB, std::nullopt}, as_1g, clear, make(Format::Avif), 0},
      {"--as=1400000000, quantized to PNG", {std::nullopt, 1400000000, std::nullopt}, as_1400m, clear,
       make(Format::Png), 7 * (4 + 8) * kMiB + 3 * 64 * kMiB + kCompressors},
      {"--as=1400000000, AVIF with transparency", {std::nullopt, 1400000000, std::nullopt}, as_1400m, clear,
       make(Format::Avif), 0},
  };
  for (const Case& c : cases) {
    const uint64_t arenas = c.limits.address_space ? malloc_arenas_within(c.left) : UINT64_MAX;
    const JobLimits limits = job_limits(kMachine, c.limits, idle_server(eight_processors(arenas)));
    // An AVIF job's bound counts its encoder's bytes (under 1 MiB here) beside the room.
    EXPECT_EQ(job_bound(c.shape, c.settings, limits) / kMiB, (c.left - c.taken) / 10 * 9 / kMiB) << c.what;
    EXPECT_EQ(limits.render_bytes, c.left / 10 * 9 / kMiB * kMiB) << c.what;
    EXPECT_EQ(job_refusal(c.shape, c.settings, limits), std::nullopt) << c.what;
  }
}

TEST(JobLimits, APngJobSetsAsideTheCompressorsItsThreadsHaveYetToMake) {
  // A server whose pool has started (its 7 workers are in its footprint) under an
  // address space that leaves it 20 MiB: 64 x 64 posterized to PNG. Each of the
  // job's threads that keeps no strong compressor yet maps one at its first
  // compression (10 MiB while it is made); those kept are in the footprint. The job
  // runs with the workers whose compressors fit, and fits with none but its own
  // thread's.
  JobThreadFacts started = eight_processors(0);
  started.pool_started = 7;
  const ProcessMemoryLimits limits{std::nullopt, kIdleVirtual + 20 * kMiB, std::nullopt};
  const JobShape small = photo(64, 64);
  const Settings posterize = make(Format::Png, Method::Posterize);
  struct Case {
    uint64_t kept;
    uint64_t workers;  // the job runs with
    uint64_t set_aside_mib;
  };
  const Case cases[] = {
      {0, 0, 10},  // its own thread's; a worker's would pass half the room
      {1, 0, 0},   // kept by one thread, which may be any of them
      {2, 1, 0},
      {8, 7, 0},   // kept by every thread: all the workers
  };
  for (const Case& c : cases) {
    JobThreadFacts facts = started;
    facts.compressors_kept = c.kept;
    const JobLimits fitted = job_limits(kMachine, limits, idle_server(facts));
    EXPECT_EQ(std::min<uint64_t>(job_pool_workers(small, posterize, fitted), 7), c.workers) << c.kept << " kept";
    JobShape shape = small;
    shape.pool_workers = c.workers;
    EXPECT_EQ(job_bound(shape, posterize, fitted) / kMiB, (20 - c.set_aside_mib) * kMiB / 10 * 9 / kMiB)
        << c.kept << " kept";
    EXPECT_EQ(job_refusal(small, posterize, fitted), std::nullopt) << c.kept << " kept";
  }
  // With a worker and none kept, the two compressors take all the room.
  JobShape one = small;
  one.pool_workers = 1;
  EXPECT_EQ(job_bound(one, posterize, job_limits(kMachine, limits, idle_server(started))), 0u);
}

TEST(JobLimits, ALimitThatLeavesNoRoomIsNamed) {
  // An address space smaller than the process already is: nothing at all, whatever
  // the job, the decode included.
  const JobLimits none = job_limits(kMachine, {std::nullopt, 256 * kMiB, std::nullopt}, idle_server());
  EXPECT_EQ(job_refusal(photo(64, 64), make(Format::Png), none).value_or(""),
            "Couldn't compress the image: the process's address-space limit (RLIMIT_AS) of 256 MiB leaves no memory "
            "for this job beside what the process and the job's threads hold");
  EXPECT_EQ(job_decode_detail(JobKind::Render, none),
            "the process's address-space limit (RLIMIT_AS) of 256 MiB leaves no memory for a job beside what the "
            "process holds");
  EXPECT_EQ(job_decode_detail(JobKind::Info, none), job_decode_detail(JobKind::Render, none));
  // A data limit that leaves the process 50 MiB: a job of no thread of its own goes
  // ahead, and so does one that runs with fewer of the pool's workers than the 7 it
  // would start; one whose own threads take it all (aom's) is refused in
  // the limit's name, resize first, with the choices that would go through.
  const JobLimits tight =
      job_limits(kMachine, {std::nullopt, std::nullopt, kIdleData + 50 * kMiB}, idle_server());
  EXPECT_EQ(tight.render_bytes, 45 * kMiB);
  EXPECT_EQ(job_refusal(photo(64, 64), make(Format::Webp, Method::Posterize), tight), std::nullopt);
  EXPECT_EQ(job_refusal(photo(64, 64), resized(make(Format::Png), 32, 32), tight), std::nullopt);
  EXPECT_LT(job_pool_workers(photo(64, 64), resized(make(Format::Png), 32, 32), tight), 7u);
  EXPECT_EQ(job_pool_workers(photo(64, 64), resized(make(Format::Png), 32, 32), job_limits(kMachine, {}, idle_server())), UINT64_MAX)
      << "all of them where they fit";
  // AVIF's own threads are in its encoder's process, which has the limit to itself:
  // the resize's pool runs with the workers that fit, the encode goes.
  EXPECT_EQ(job_refusal(photo(64, 64), resized(make(Format::Avif), 32, 32), tight), std::nullopt);
  // A data limit of 100 MiB leaves a fresh encoder process 92 MiB. aom works a small
  // picture with one thread beside the caller for each plane, which fits; a picture
  // of half a megapixel with transparency keeps 7 busy for each of two planes, and
  // those 14 threads (8 MiB stacks, 4 MiB of data) pass it.
  const JobLimits hundred = job_limits(kMachine, {std::nullopt, std::nullopt, 100 * kMiB},
                                       process_footprint_from_status("VmSize:\t 40960 kB\nVmData:\t 20480 kB\n",
                                                                     eight_processors()));
  JobShape clear = photo(64, 64);
  clear.opaque = false;
  EXPECT_EQ(job_refusal(clear, resized(make(Format::Avif), 32, 32), hundred), std::nullopt);
  JobShape clear_large = photo(1000, 1000);
  clear_large.opaque = false;
  EXPECT_EQ(job_refusal(clear_large, resized(make(Format::Avif), 700, 700), hundred).value_or(""),
            "Couldn't resize to 700 x 700: the process's data limit (RLIMIT_DATA) of 100 MiB leaves no memory for the "
            "AVIF encoder beside what its process and its threads hold; choose PNG with another method or WebP.");
  // Where a limit leaves a MiB or more, the usual words, with the job's own bound.
  EXPECT_THAT(job_refusal(photo(2000, 2000), make(Format::Webp, Method::Posterize), tight).value_or(""),
              MatchesRegex("Couldn't encode as WebP: .*|Couldn't compress the image: the job would need about [0-9]+ "
                           "MiB of memory, more than the 45 MiB one job may use"));
  // A bound that holds no whole megapixel of an encoder leaves its smaller pictures
  // to their own need: opaque AVIF at 64 x 64 under a data limit of 120 MiB, which
  // leaves the encoder's process 28 MiB at a megapixel, beside aom's 7 threads (84 MiB).
  const JobLimits slim = job_limits(kMachine, {std::nullopt, std::nullopt, 120 * kMiB},
                                    process_footprint_from_status("VmSize:\t 40960 kB\nVmData:\t 20480 kB\n",
                                                                  eight_processors()));
  ASSERT_EQ(slim.opaque.avif, 0u);
  EXPECT_EQ(job_refusal(photo(64, 64), make(Format::Avif), slim), std::nullopt);
  EXPECT_EQ(job_refusal(photo(1000, 1000), make(Format::Avif), slim).value_or(""),
            "Couldn't compress the image: the AVIF encoder would need about 39 MiB of memory, more than the 25 MiB "
            "its process may use; resize it or choose PNG with another method or WebP with another method.")
      << "the encoder's 28 MiB, less a tenth";
  // A resize to the picture's own size resizes nothing: the job is not told that the
  // resize failed, and a smaller size is what would go.
  EXPECT_EQ(job_refusal(photo(1000, 1000), resized(make(Format::Avif), 1000, 1000), slim).value_or(""),
            "Couldn't compress the image: the AVIF encoder would need about 39 MiB of memory, more than the 25 MiB "
            "its process may use; resize it smaller or choose PNG with another method or WebP with another method.");
}

TEST(JobLimits, AnAvifJobIsChargedWhatThisProcessHoldsAndItsEncoderFitsItsOwnProcess) {
  // Under the address-space and data limits a server starts under, this process
  // holds an AVIF job's pixels, their copy and the conversion's strips; the encoder's
  // process (a fresh one of 32 MiB of address space, 8 MiB of data) holds the
  // planes, aom's memory and aom's threads under the same limit, alone. On 8 and 15
  // processors, 64 x 64 and a megapixel, opaque or not, go through; 12 megapixels
  // with transparency pass what the encoder's process may hold under the data
  // limits (its 7 or 14 threads for each of two planes) and are refused by AVIF's
  // pixel limit there, naming what goes.
  JobThreadFacts fifteen = eight_processors();
  fifteen.pool_most = fifteen.aom_workers = 14;
  const ProcessMemoryLimits limits[] = {{std::nullopt, std::nullopt, 400 * kMiB},
                                        {std::nullopt, std::nullopt, 500 * kMiB},
                                        {std::nullopt, 500 * kMiB, std::nullopt},
                                        {std::nullopt, 600 * kMiB, std::nullopt}};
  const Settings avif = make(Format::Avif);
  for (const JobThreadFacts& facts : {eight_processors(), fifteen})
    for (const ProcessMemoryLimits& process : limits) {
      const uint64_t arenas = process.address_space ? malloc_arenas_within(*process.address_space - kIdleVirtual)
                                                    : UINT64_MAX;
      JobThreadFacts capped = facts;
      capped.malloc_arenas = arenas;
      const JobLimits job = job_limits(kMachine, process, idle_server(capped));
      const std::string what = fmt::format("{} aom workers, --{}={} MiB", facts.aom_workers,
                                           process.data ? "data" : "as", process.data.value_or(0) / kMiB +
                                                                             process.address_space.value_or(0) / kMiB);
      for (auto [width, height] : {std::pair{64u, 64u}, {1000u, 1000u}}) {
        JobShape shape = photo(width, height);
        for (bool opaque : {true, false}) {
          shape.opaque = opaque;
          EXPECT_EQ(job_refusal(shape, avif, job), std::nullopt) << what << ", " << width << (opaque ? " opaque" : "");
          const JobCharge charge = job_charge(shape, avif, job);
          EXPECT_TRUE(charge_fits(charge, job)) << what;
          EXPECT_EQ(charge.threads, JobCharge{}.threads) << what << ": aom's threads are the encoder's";
          EXPECT_LE(charge.bytes - charge.elsewhere, 3 * 4 * uint64_t(width) * height + 2 * kMiB) << what;
        }
      }
      JobShape large = photo(4000, 3000);
      large.opaque = false;
      if (process.data) {
        // (EveryChoiceARefusalNamesGoesThrough tries what it names.)
        EXPECT_THAT(job_refusal(large, avif, job).value_or(""),
                    MatchesRegex("Couldn't encode as AVIF: AVIF with transparency is limited to [1-9] megapixels "
                                 "\\(this image has 12\\.0\\); resize it or choose PNG.*\\."))
            << what;
      }
    }
  // Without a limit that counts each process alone, the job's bound holds both, as
  // the machine's and a cgroup's memory do: the limits are as they were.
  const JobLimits machine = job_limits(4 * kGiB, {}, idle_server());
  EXPECT_EQ(machine.opaque.avif, 36'000'000u);
  const JobCharge whole = job_charge(photo(4000, 3000), avif, machine);
  EXPECT_EQ(whole.bytes, 40 * 12'000'000u);
}

// The choices a refusal names after "; resize it or choose" or "; choose": "PNG",
// "WebP", "AVIF", "another compression", "another method", and whether it says
// "resize it".
struct Named {
  bool resize = false;
  bool smaller = false;  // "resize it smaller"
  std::vector<std::string> choices;
};

Named named_in(const std::string& refusal) {
  Named named;
  const size_t semicolon = refusal.rfind("; ");
  if (semicolon == std::string::npos) return named;
  std::string tail = refusal.substr(semicolon + 2);
  if (!tail.empty() && tail.back() == '.') tail.pop_back();
  if (tail.starts_with("resize it")) {
    named.resize = true;
    tail = tail.substr(std::string("resize it").size());
    named.smaller = tail.starts_with(" smaller");
    if (named.smaller) tail = tail.substr(std::string(" smaller").size());
    if (tail.starts_with(" or ")) tail = tail.substr(4);
  }
  if (!tail.starts_with("choose ")) return named;
  tail = tail.substr(7);
  for (size_t at = 0; at <= tail.size();) {
    size_t end = std::min(tail.find(", ", at), tail.find(" or ", at));
    named.choices.push_back(tail.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + (tail.compare(end, 2, ", ") == 0 ? 2 : 4);
  }
  return named;
}

Settings make_method(Settings settings, Method method) {
  settings.method = method;
  return settings;
}

TEST(JobLimits, EveryChoiceARefusalNamesGoesThrough) {
  // Pictures of every size class, opaque and not, each format, method and
  // compression, under limits as tight as a server starts under and a small machine:
  // each refusal by the bound names what would go through, and each named choice
  // does (under the same limits, for the same picture).
  const ProcessMemoryLimits tight_limits[] = {
      {std::nullopt, kIdleVirtual + 120 * kMiB, std::nullopt},
      {std::nullopt, kIdleVirtual + 600 * kMiB, std::nullopt},
      {std::nullopt, std::nullopt, kIdleData + 100 * kMiB},
      {std::nullopt, std::nullopt, kIdleData + 400 * kMiB},
      // The limits a server starts under, which AVIF's encoder process has to itself.
      {std::nullopt, 500 * kMiB, std::nullopt},
      {std::nullopt, 600 * kMiB, std::nullopt},
      {std::nullopt, std::nullopt, 250 * kMiB},
      {std::nullopt, std::nullopt, 400 * kMiB},
      {std::nullopt, std::nullopt, 500 * kMiB},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  std::vector<JobShape> pictures;
  for (auto [width, height] : {std::pair{64u, 64u}, {1000u, 1000u}, {4000u, 3000u}, {11000u, 11000u}}) {
    JobShape shape = photo(width, height);
    pictures.push_back(shape);
    shape.opaque = false;
    pictures.push_back(shape);
  }
  std::vector<Settings> asked;
  for (Format format : {Format::Png, Format::Webp, Format::Avif})
    for (Method method : {Method::Quantize, Method::Posterize, Method::Lossy})
      for (Compression compression : kCompressions) asked.push_back(at(make(format, method), compression));
  for (Compression compression : kCompressions) asked.push_back(lossy_webp(compression));
  // Resized, to a size of its own and within WebP's sides.
  for (Format format : {Format::Png, Format::Webp, Format::Avif}) {
    asked.push_back(resized(make(format), 1000, 750));
    asked.push_back(resized(make(format), 16384, 16));
  }
  int refusals = 0, named = 0;
  for (const ProcessMemoryLimits& process : tight_limits) {
    const JobLimits limits = job_limits(4 * kGiB, process, idle_server());
    for (const JobShape& shape : pictures) {
      for (const Settings& settings : asked) {
        const auto refusal = job_refusal(shape, settings, limits);
        if (!refusal) continue;
        ++refusals;
        const std::string what = std::to_string(shape.width) + (shape.opaque ? " opaque " : " ") +
                                 render_key(settings) + ": " + *refusal;
        const Named choices = named_in(*refusal);
        // "resize it" to a job that resizes already is "resize it smaller"; a smaller
        // size goes through: half the sides where the bound refuses, and where an
        // encoder's limit does, half or a quarter of them, and so on.
        EXPECT_EQ(choices.smaller, choices.resize && settings.resize.has_value()) << what;
        const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
        if (choices.resize && refusal->find("would need about") != std::string::npos) {
          EXPECT_FALSE(job_refusal(shape, resized(settings, width / 2, height / 2), limits).has_value()) << what;
        } else if (choices.resize) {
          bool goes = false;
          for (uint32_t w = width / 2, h = height / 2; !goes && w > 0 && h > 0; w /= 2, h /= 2)
            goes = !job_refusal(shape, resized(settings, w, h), limits).has_value();
          EXPECT_TRUE(goes) << what;
        }
        for (const std::string& choice : choices.choices) {
          ++named;
          bool goes = false;
          if (choice == "another compression") {
            for (Compression compression : kCompressions)
              goes = goes || !job_refusal(shape, at(settings, compression), limits).has_value();
          } else if (choice == "another method") {
            for (Method method : kMethods)
              goes = goes || !job_refusal(shape, make_method(settings, method), limits).has_value();
          } else {
            Settings other = settings;
            other.format = choice.starts_with("PNG") ? Format::Png : choice.starts_with("WebP") ? Format::Webp : Format::Avif;
            if (choice.ends_with(" with another method")) {
              for (Method method : kMethods)
                goes = goes || !job_refusal(shape, make_method(other, method), limits).has_value();
            } else {
              goes = !job_refusal(shape, other, limits).has_value();
            }
          }
          EXPECT_TRUE(goes) << what << " (" << choice << ")";
        }
        // A refusal that names nothing has nothing to name: no other format, with
        // any method, nor another method goes.
        if (choices.choices.empty()) {
          for (Format format : {Format::Png, Format::Webp, Format::Avif})
            for (Method method : kMethods) {
              Settings other = make_method(settings, method);
              other.format = format;
              EXPECT_TRUE(format == settings.format || job_refusal(shape, other, limits).has_value())
                  << what << " (" << json_name(format) << " " << json_name(method) << ")";
            }
          if (settings.format != Format::Avif && !settings.lossy) {
            for (Method method : kMethods)
              EXPECT_TRUE(method == settings.method || job_refusal(shape, make_method(settings, method), limits))
                  << what << " (" << json_name(method) << ")";
          }
        }
      }
    }
  }
  EXPECT_GT(refusals, 50);
  EXPECT_GT(named, 50);
}

// The figure a refusal names after "more than the", and whose it is: the job's ("one
// job may use") or its AVIF encoder's process's ("its process may use"); 0 where it
// names a limit that leaves no memory.
struct Allowance {
  bool encoder = false;
  uint64_t mib = 0;
};

std::optional<Allowance> allowance_in(const std::string& refusal) {
  std::smatch match;
  static const std::regex figure("more than the ([0-9]+) MiB (one job|its process) may use");
  if (std::regex_search(refusal, match, figure)) return Allowance{match[2] == "its process", std::stoull(match[1])};
  if (refusal.find("leaves no memory for the AVIF encoder") != std::string::npos) return Allowance{true, 0};
  if (refusal.find("leaves no memory for this job") != std::string::npos) return Allowance{false, 0};
  return std::nullopt;
}

TEST(JobLimits, ARefusalsAllowanceIsWithinTheLimitAndRisesWithIt) {
  // A 12-megapixel photograph to AVIF under a data limit of 150 MiB was told of more
  // than the 435 MiB one job may use (its encoder's process's bytes counted as room
  // here), under 200 MiB of 21 MiB (what the encoder's process has beside aom's 14
  // threads, in the same words). Under each kind of limit, at sizes from 100 MiB to
  // 4 GiB, every refusal's allowance is at most the limit, and the larger limit
  // names the same allowance or a larger one, for the job and for its encoder's
  // process alike; so does the decode's.
  JobThreadFacts fifteen = eight_processors();
  fifteen.pool_most = fifteen.aom_workers = 14;
  std::vector<JobShape> pictures{photo(4000, 3000), photo(1000, 1000), photo(8000, 6000)};
  pictures.push_back(pictures[0]);
  pictures.back().opaque = false;
  std::vector<Settings> asked;
  for (Format format : {Format::Png, Format::Webp, Format::Avif})
    for (Method method : {Method::Quantize, Method::Posterize}) {
      asked.push_back(make(format, method));
      asked.push_back(resized(make(format, method), 1000, 750));
    }
  asked.push_back(lossy_webp(Compression::Best));
  asked.push_back(at(make(Format::Webp), Compression::Best));
  enum Kind { Cgroup, AddressSpace, Data };
  int told = 0;
  for (const JobThreadFacts& facts : {eight_processors(), fifteen})
    for (Kind kind : {Cgroup, AddressSpace, Data}) {
      std::vector<JobLimits> sweep;
      std::vector<uint64_t> sizes;
      for (uint64_t size = 100 * kMiB; size <= 4 * kGiB; size = size * 9 / 8) {
        ProcessMemoryLimits process;
        JobThreadFacts capped = facts;
        if (kind == Cgroup) process.cgroup = size;
        if (kind == AddressSpace) {
          process.address_space = size;
          capped.malloc_arenas = malloc_arenas_within(size > kIdleVirtual ? size - kIdleVirtual : 0);
        }
        if (kind == Data) process.data = size;
        // The footprint of a server started under the limit: what the idle one holds,
        // or less of a small limit.
        const ProcessFootprint footprint = process_footprint_from_status(
            fmt::format("VmRSS:\t 40960 kB\nVmSize:\t {} kB\nVmData:\t {} kB\n", std::min(kIdleVirtual, size / 2) / 1024,
                        std::min(kIdleData, size / 4) / 1024),
            capped);
        sweep.push_back(job_limits(4 * kGiB, process, footprint));
        sizes.push_back(size);
      }
      const std::string limit = kind == Cgroup ? "cgroup" : kind == AddressSpace ? "--as" : "--data";
      uint64_t decode_before = 0;
      for (size_t i = 0; i < sweep.size(); ++i) {
        const std::string detail = job_decode_detail(JobKind::Render, sweep[i]);
        const auto decode = allowance_in(detail.substr(0, detail.find("one job may use")) + "one job may use");
        const uint64_t decode_mib = decode ? decode->mib : 0;
        EXPECT_LE(decode_mib * kMiB, sizes[i]) << limit << " " << sizes[i] / kMiB << ": " << detail;
        EXPECT_GE(decode_mib, decode_before) << limit << " " << sizes[i] / kMiB << ": " << detail;
        decode_before = decode_mib;
      }
      for (const JobShape& shape : pictures)
        for (const Settings& settings : asked) {
          uint64_t before[2] = {0, 0};  // the job's, its encoder's
          for (size_t i = 0; i < sweep.size(); ++i) {
            const auto refusal = job_refusal(shape, settings, sweep[i]);
            const auto allowance = refusal ? allowance_in(*refusal) : std::nullopt;
            if (!allowance) continue;
            ++told;
            const std::string what = fmt::format("{} aom workers, {} {} MiB, {} x {}{} {}: {}", facts.aom_workers,
                                                 limit, sizes[i] / kMiB, shape.width, shape.height,
                                                 shape.opaque ? "" : " with transparency", render_key(settings),
                                                 *refusal);
            EXPECT_LE(allowance->mib * kMiB, sizes[i]) << what;
            EXPECT_GE(allowance->mib, before[allowance->encoder]) << what;
            before[allowance->encoder] = allowance->mib;
          }
        }
    }
  EXPECT_GT(told, 100);
}

}  // namespace
}  // namespace lumenfold
