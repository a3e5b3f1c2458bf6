// Prints the settings record's initial values as one JSON object under the keys
// the pages use, for the test that holds them against the pages' factory defaults.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pipeline/settings.h"

int main() {
  using Json = nlohmann::ordered_json;
  const lumenfold::Settings s;
  const auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json out = Json::object();
  out["method"] = json_name(s.method);
  out["colors"] = s.colors;
  out["dither"] = s.dither;
  out["ditherLevel"] = s.dither_level;
  out["speed"] = s.speed;
  out["compression"] = json_name(s.compression);
  out["minQuality"] = s.min_quality;
  out["posterizeBits"] = s.posterize_bits;
  out["keepDpi"] = s.keep_dpi;
  out["levels"] = optional(s.levels);
  out["tolerance"] = optional(s.tolerance);
  out["format"] = json_name(s.format);
  out["lossy"] = s.lossy;
  out["quality"] = s.quality;
  out["trim"] = s.trim;
  out["resize"] = s.resize ? Json::array({s.resize->first, s.resize->second}) : Json(nullptr);
  std::puts(out.dump().c_str());
  return 0;
}
