// The process's memory limits as the kernel states them: the limit files of its
// cgroup found from /proc/self/cgroup and /proc/self/mountinfo, and their values.
#include "common/machine_memory.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumenfold {
namespace {

using Files = std::vector<std::string>;

// A host of cgroup v1 with the v2 hierarchy mounted beside it (no controllers there).
constexpr std::string_view kHybridMounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupLimitFiles, TheGroupAndEachAncestorUpToTheMountUnderV1AndV2) {
  struct Case {
    const char* what;
    std::string_view proc_cgroup;
    std::string_view mountinfo;
    Files files;
  };
  // An expected path is the mount point, then the group's path with the mount's root taken off its
  // front, then the limit file's name, repeated for each parent up to the mount point. With root
  // /docker/f00d and group /docker/f00d/my app, /my app is left, so two files result. The root
  // must end at a whole path component, which is why /docker/f00dbeef yields nothing. In mountinfo
  // a space is written as the octal escape \040.
  const Case cases[] = {
      {"v2: a service slice, its ancestors up to the root",
       "0::/user.slice/app.service\n",
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       {"/sys/fs/cgroup/user.slice/app.service/memory.max", "/sys/fs/cgroup/user.slice/memory.max",
        "/sys/fs/cgroup/memory.max"}},
      {"v1: the memory controller's hierarchy, not the others'",
       "4:memory:/jobs/a1\n3:cpu,cpuacct:/other\n0::/\n", kHybridMounts,
       {"/sys/fs/cgroup/memory/jobs/a1/memory.limit_in_bytes", "/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/unified/memory.max"}},
      {"v1: memory mounted together with another controller",
       "5:cpu,memory:/box\n",
       "40 31 0:38 / /cg rw - cgroup cgroup rw,cpu,memory\n",
       {"/cg/box/memory.limit_in_bytes", "/cg/memory.limit_in_bytes"}},
      {"a container: its own group is the mount's root, nothing above it is seen",
       "0::/docker/f00d\n",
       "700 650 0:26 /docker/f00d /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
       {"/sys/fs/cgroup/memory.max"}},
      {"a group below the mount's root, a path with an escaped space",
       "0::/docker/f00d/my app\n",
       "700 650 0:26 /docker/f00d /mnt/c\\040g rw - cgroup2 cgroup2 rw\n",
       {"/mnt/c g/my app/memory.max", "/mnt/c g/memory.max"}},
      {"a root that only starts like the group's path", "0::/docker/f00dbeef\n",
       "700 650 0:26 /docker/f00d /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {}},
      {"no memory hierarchy mounted", "4:memory:/a\n0::/b\n",
       "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", {}},
      {"unreadable texts", "", "", {}},
      {"lines that are not what they should be", "garbage\n0:\n4:memory:relative\n", "nonsense - cgroup2\n", {}},
  };
  // Vectors compare in order, so the nearest group must come first and its ancestors after it.
  for (const Case& c : cases) EXPECT_EQ(cgroup_limit_files(c.proc_cgroup, c.mountinfo), c.files) << c.what;
}

TEST(CgroupLimitFiles, ValuesAreBytesAndMaxIsNone) {
  // The v1 value is 2^63 - 4096, the largest signed 64-bit number rounded down to a 4 KiB page,
  // while 2^62 - 1 still counts as a real limit. Text that is negative, overflows 64 bits or has a
  // unit after the digits gives no limit, not a partial number such as 12.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"3221225472\n", 3221225472},
      {"9223372036854771712\n", std::nullopt},  // v1's "no limit"
      {"4611686018427387903\n", 4611686018427387903u},
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"-1\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
      {"12 kB\n", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(cgroup_limit_from_text(text), value) << text;
}

TEST(ProcessMemoryLimits, TheResourceLimitsAreReadAsSet) {
  // Each limit is set to what the process maps now and 64 GiB more, so that its next
  // mapping still fits: a sanitizer's shadow memory alone maps terabytes, which count
  // against both limits.
  struct Case {
    int resource;
    const char* mapped;  // the line of /proc/self/status the kernel holds to the limit
    std::optional<uint64_t> ProcessMemoryLimits::*read;
  };
  const Case cases[] = {{RLIMIT_DATA, "VmData", &ProcessMemoryLimits::data},
                        {RLIMIT_AS, "VmSize", &ProcessMemoryLimits::address_space}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapped);
    rlimit before{};
    ASSERT_EQ(getrlimit(c.resource, &before), 0);
    const std::optional<uint64_t> mapped = proc_kib_field(read_proc_text("/proc/self/status"), c.mapped);
    ASSERT_TRUE(mapped.has_value());
    // Only the soft limit changes. The hard limit is passed back as it was, because a process
    // without privileges could not raise it again after lowering it.
    const rlimit set{*mapped + (64ull << 30), before.rlim_max};
    // setrlimit refuses a soft limit above the hard one, so the check cannot run there; the skip
    // leaves the whole test, not just this round of the loop.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < set.rlim_cur) GTEST_SKIP() << "a lower hard limit";
    ASSERT_EQ(setrlimit(c.resource, &set), 0);
    const ProcessMemoryLimits limits = process_memory_limits();
    // Put back before the comparison, so that neither a failure report nor the next case runs
    // under the lowered limit.
    ASSERT_EQ(setrlimit(c.resource, &before), 0);
    EXPECT_EQ(limits.*c.read, uint64_t(set.rlim_cur));
  }
}

TEST(OutOfMemoryKills, CountsAreReadFromTheKernelsTexts) {
  const std::string_view vmstat = "pgfault 123\noom_kill 7\noom_kill_extra x\n";
  // Names are matched whole: `oom_kill_extra` must not be taken for `oom_kill`, and a bare `oom`
  // finds neither.
  EXPECT_EQ(counter_field(vmstat, "oom_kill"), 7u);
  EXPECT_EQ(counter_field(vmstat, "pgfault"), 123u);
  EXPECT_EQ(counter_field(vmstat, "oom"), std::nullopt);
  EXPECT_EQ(counter_field("oom_kill x1\n", "oom_kill"), std::nullopt);
  // Here the wanted name follows one that begins with the same letters, and its own line has no
  // line break at the end.
  EXPECT_EQ(counter_field("oom_kill_disable 0\nunder_oom 0\noom_kill 2", "oom_kill"), 2u);  // v1's oom_control

  // The group's own count only: v2's memory.events already counts its subgroups.
  EXPECT_EQ(cgroup_oom_kill_files("0::/user.slice/app.service\n",
                                  "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"),
            Files{"/sys/fs/cgroup/user.slice/app.service/memory.events"});
  // v1 and v2 keep the count in differently named files, and both groups are listed here. The
  // extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(cgroup_oom_kill_files("4:memory:/jobs/a1\n3:cpu,cpuacct:/other\n0::/\n", kHybridMounts),
            (Files{"/sys/fs/cgroup/memory/jobs/a1/memory.oom_control", "/sys/fs/cgroup/unified/memory.events"}));
}

TEST(OutOfMemoryKills, OnlyACountReadBothTimesThatGrewTellsOfOne) {
  using Count = std::optional<uint64_t>;
  struct Case {
    Count before, after;
    bool killed;
  };
  // A kill is reported only for two known counts with the second larger; a count that fell, as
  // from 3 to 2, proves nothing.
  const Case cases[] = {
      {0, 0, false}, {0, 1, true}, {7, 9, true}, {std::nullopt, 1, false},  // unread before: no telling
      {0, std::nullopt, false}, {std::nullopt, std::nullopt, false}, {3, 2, false},
  };
  for (const Case& c : cases) {
    // 99 only marks a missing count in the trace; no case uses it as a real one.
    SCOPED_TRACE(::testing::Message() << c.before.value_or(99) << "->" << c.after.value_or(99));
    EXPECT_EQ(out_of_memory_kill_between(c.before, c.after), c.killed);
  }
}

}  // namespace
}  // namespace lumenfold
