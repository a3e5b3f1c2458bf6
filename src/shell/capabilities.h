// The facts the pages ask for with `capabilities`: platform, memory, HEIC and AVIF.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/machine_memory.h"
#include "pipeline/os_decode.h"

namespace lumenfold {

// {"platform":"linux","imageOptim":false,"totalMemory":..,"openHeic":..,"openAvif":..}
nlohmann::ordered_json capabilities_json(uint64_t total_memory, const HeifCapabilities& heif);

}  // namespace lumenfold
