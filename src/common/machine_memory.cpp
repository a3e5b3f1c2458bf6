// The machine's physical memory: the MemTotal line of /proc/meminfo.
#include "common/machine_memory.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace lumenfold {

uint64_t total_memory_from_meminfo(std::string_view meminfo) {
  size_t start = 0;
  while (start < meminfo.size()) {
    size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != "MemTotal") continue;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const size_t word_end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, word_end);
    if (word.empty()) return 0;
    uint64_t kib = 0;
    bool saturated = false;
    for (char c : word) {
      if (c < '0' || c > '9') return 0;
      const uint64_t digit = uint64_t(c - '0');
      if (kib > (std::numeric_limits<uint64_t>::max() - digit) / 10) saturated = true;
      else kib = kib * 10 + digit;
    }
    if (saturated || kib > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
    return kib * 1024;
  }
  return 0;
}

uint64_t total_memory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  return total_memory_from_meminfo(text.str());
}

}  // namespace lumenfold
