// The facts of the capabilities command: platform, memory, and whether HEIC and
// AVIF can be opened.
#include "shell/capabilities.h"

namespace lumenfold {

nlohmann::ordered_json capabilities_json(uint64_t memory, const HeifCapabilities& heif) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["platform"] = "linux";
  reply["imageOptim"] = false;
  reply["totalMemory"] = memory;
  reply["openHeic"] = heif.heic;
  reply["openAvif"] = heif.avif;
  return reply;
}

}  // namespace lumenfold
