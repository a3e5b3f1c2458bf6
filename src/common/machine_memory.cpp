// The memory this process may use: the MemTotal line of /proc/meminfo, the memory
// limit of its cgroup (v1 and v2) and its resource limits; the kernel's counts of
// out-of-memory kills.
#include "common/machine_memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

namespace lumenfold {

namespace {

// The lines of a text, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A path of mountinfo, whose spaces, tabs, line feeds and backslashes are written
// as three octal digits after a backslash.
std::string unescaped(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// A cgroup hierarchy as mounted: the group at its root and where it is seen.
struct CgroupMount {
  std::string root;
  std::string mount_point;
};

// The first mount of a v2 hierarchy (`v1_controller` empty) or of the v1 hierarchy
// that holds that controller, whose root holds `group`; the group's path below it.
std::optional<std::pair<CgroupMount, std::string>> mount_holding(std::string_view mountinfo, std::string_view group,
                                                                 std::string_view v1_controller) {
  for (std::string_view line : lines_of(mountinfo)) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v1_controller.empty() ? tail[0] != "cgroup2" : tail[0] != "cgroup") continue;
    if (!v1_controller.empty()) {
      const std::vector<std::string_view> options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), v1_controller) == options.end()) continue;
    }
    CgroupMount mount{unescaped(head[3]), unescaped(head[4])};
    // The group must lie at or below the mount's root, at a boundary of names.
    std::string_view below = group;
    if (mount.root != "/") {
      if (below.substr(0, mount.root.size()) != mount.root) continue;
      below.remove_prefix(mount.root.size());
      if (!below.empty() && below.front() != '/') continue;
    }
    return std::pair{std::move(mount), std::string(below)};
  }
  return std::nullopt;
}

// The limit file in the group's folder and in each folder above it up to the mount.
std::vector<std::string> limit_files_up(const std::string& mount_point, std::string_view below,
                                        std::string_view file_name) {
  std::vector<std::string> files;
  std::string base = mount_point;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string_view> names;
  for (std::string_view name : split(below, '/'))
    if (!name.empty() && name != "." && name != "..") names.push_back(name);
  for (size_t depth = names.size() + 1; depth-- > 0;) {
    std::string folder = base;
    for (size_t i = 0; i < depth; ++i) folder += "/" + std::string(names[i]);
    files.push_back(folder + "/" + std::string(file_name));
  }
  return files;
}

std::optional<uint64_t> read_limit_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return cgroup_limit_from_text(text);
}

std::optional<uint64_t> resource_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return uint64_t(limit.rlim_cur);
}

}  // namespace

std::string read_proc_text(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

std::optional<uint64_t> proc_kib_field(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    if (word.empty()) return std::nullopt;
    uint64_t kib = 0;
    bool saturated = false;
    for (char c : word) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = uint64_t(c - '0');
      if (kib > (std::numeric_limits<uint64_t>::max() - digit) / 10) saturated = true;
      else kib = kib * 10 + digit;
    }
    if (saturated || kib > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
    return kib * 1024;
  }
  return std::nullopt;
}

uint64_t total_memory_from_meminfo(std::string_view meminfo) { return proc_kib_field(meminfo, "MemTotal").value_or(0); }

uint64_t total_memory() { return total_memory_from_meminfo(read_proc_text("/proc/meminfo")); }

namespace {

// The files named `v2_name` or `v1_name` (under the v1 memory controller) of the
// process's memory cgroup and, with `ancestors`, of each group above it up to the
// mount's root.
std::vector<std::string> cgroup_memory_files(std::string_view proc_cgroup, std::string_view mountinfo,
                                             std::string_view v2_name, std::string_view v1_name, bool ancestors) {
  std::vector<std::string> files;
  for (std::string_view line : lines_of(proc_cgroup)) {
    // hierarchy-id:controllers:path, the path itself may hold colons
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (group.empty() || group.front() != '/') continue;
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    const std::vector<std::string_view> names = split(controllers, ',');
    if (!v2 && std::find(names.begin(), names.end(), "memory") == names.end()) continue;
    const auto mount = mount_holding(mountinfo, group, v2 ? "" : "memory");
    if (!mount) continue;
    std::vector<std::string> up = limit_files_up(mount->first.mount_point, mount->second, v2 ? v2_name : v1_name);
    if (!ancestors) up.resize(1);  // the group's own comes first
    for (std::string& file : up) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

std::vector<std::string> cgroup_limit_files(std::string_view proc_cgroup, std::string_view mountinfo) {
  return cgroup_memory_files(proc_cgroup, mountinfo, "memory.max", "memory.limit_in_bytes", true);
}

std::optional<uint64_t> cgroup_limit_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // cgroup v1 writes "no limit" as the largest page count it holds, near 2^63.
  if (value >= uint64_t(1) << 62) return std::nullopt;
  return value;
}

ProcessMemoryLimits process_memory_limits() {
  ProcessMemoryLimits limits;
  for (const std::string& file :
       cgroup_limit_files(read_proc_text("/proc/self/cgroup"), read_proc_text("/proc/self/mountinfo")))
    if (auto limit = read_limit_file(file)) limits.cgroup = std::min(limits.cgroup.value_or(*limit), *limit);
  limits.address_space = resource_limit(RLIMIT_AS);
  limits.data = resource_limit(RLIMIT_DATA);
  return limits;
}

std::optional<uint64_t> counter_field(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text)) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != key) continue;
    const std::string_view word = line.substr(space + 1);
    if (word.empty() || word.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + uint64_t(c - '0');
    }
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> cgroup_oom_kill_files(std::string_view proc_cgroup, std::string_view mountinfo) {
  return cgroup_memory_files(proc_cgroup, mountinfo, "memory.events", "memory.oom_control", false);
}

std::optional<uint64_t> group_out_of_memory_kills() {
  std::optional<uint64_t> kills;
  for (const std::string& file :
       cgroup_oom_kill_files(read_proc_text("/proc/self/cgroup"), read_proc_text("/proc/self/mountinfo")))
    if (auto count = counter_field(read_proc_text(file.c_str()), "oom_kill")) kills = kills.value_or(0) + *count;
  return kills;
}

bool out_of_memory_kill_between(std::optional<uint64_t> before, std::optional<uint64_t> after) {
  return before && after && *after > *before;
}

}  // namespace lumenfold
