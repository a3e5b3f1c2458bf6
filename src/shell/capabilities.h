// The facts the pages ask for with `capabilities`: platform, memory, HEIC and AVIF.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/os_decode.h"

namespace lumenfold {

// MemTotal of /proc/meminfo in bytes (kibibytes times 1024, saturating); 0 when the
// line is missing or its value is not a number.
uint64_t total_memory_from_meminfo(std::string_view meminfo);
uint64_t total_memory();

// {"platform":"linux","imageOptim":false,"totalMemory":..,"openHeic":..,"openAvif":..}
nlohmann::ordered_json capabilities_json(uint64_t total_memory, const HeifCapabilities& heif);

}  // namespace lumenfold
