// The memory this process may use: the machine's physical memory (/proc/meminfo),
// and the limits set on the process itself: its cgroup's memory limit and its
// address-space and data limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenfold {

// The text of a file of /proc, empty when it can't be read.
std::string read_proc_text(const char* path);

// The value of the line `key:   123 kB` of a /proc text such as meminfo or a
// process's status, in bytes: none without such a line or when its value is no
// number; the largest value when it would pass it.
std::optional<uint64_t> proc_kib_field(std::string_view text, std::string_view key);

// MemTotal of /proc/meminfo in bytes (kibibytes times 1024, saturating); 0 when the
// line is missing or its value is not a number.
uint64_t total_memory_from_meminfo(std::string_view meminfo);
uint64_t total_memory();

// The limit files of the process's memory cgroup and of each of its ancestors up to
// the root of the mount they are seen through (the kernel holds the group to the
// tightest of them): memory.max under cgroup v2, memory.limit_in_bytes under the v1
// memory controller, from the texts of /proc/self/cgroup and /proc/self/mountinfo.
// Empty when no memory hierarchy is mounted where the process's group can be seen.
std::vector<std::string> cgroup_limit_files(std::string_view proc_cgroup, std::string_view mountinfo);

// A limit file's value in bytes; none for "max" and v1's near 2^63 (no limit), or
// for text that is no number.
std::optional<uint64_t> cgroup_limit_from_text(std::string_view text);

// The limits set on a process, none where there is none.
struct ProcessMemoryLimits {
  std::optional<uint64_t> cgroup;         // the tightest memory limit of its cgroup and their ancestors
  std::optional<uint64_t> address_space;  // RLIMIT_AS
  std::optional<uint64_t> data;           // RLIMIT_DATA
};

// This process's, read now.
ProcessMemoryLimits process_memory_limits();

// The value of the line `key 123` of a counter text such as /proc/vmstat or a
// cgroup's memory.events; none without such a line or when its value is no number.
std::optional<uint64_t> counter_field(std::string_view text, std::string_view key);

// The files that count the out-of-memory kills in the process's own memory cgroup:
// memory.events under cgroup v2, memory.oom_control under the v1 controller.
std::vector<std::string> cgroup_oom_kill_files(std::string_view proc_cgroup, std::string_view mountinfo);

// The kernel's count of out-of-memory kills in the process's own cgroup (v2's
// memory.events counts kills of any kind, the machine's too, of its processes);
// none where unreadable. The machine's count (/proc/vmstat) is no record of this
// process's group: it grows for anyone's kill.
std::optional<uint64_t> group_out_of_memory_kills();

// Whether the kernel killed for want of memory between two readings: the count was
// read both times and grew.
bool out_of_memory_kill_between(std::optional<uint64_t> before, std::optional<uint64_t> after);

}  // namespace lumenfold
