// The machine's physical memory, from /proc/meminfo.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumenfold {

// MemTotal of /proc/meminfo in bytes (kibibytes times 1024, saturating); 0 when the
// line is missing or its value is not a number.
uint64_t total_memory_from_meminfo(std::string_view meminfo);
uint64_t total_memory();

}  // namespace lumenfold
