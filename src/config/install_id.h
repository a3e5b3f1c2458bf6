// The install identifier: a random version-4 UUID kept in "install-id", answered
// with the version and system texts as the application's facts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumenfold {

struct AppInfo {
  std::string version;
  std::string os;
  std::string install_id;
};
nlohmann::ordered_json to_json(const AppInfo& info);

// Reads "install-id", writing a fresh version-4 UUID when it holds none.
AppInfo app_info();

// Whether the text is a UUID in any usual written form (hyphenated, bare hex,
// braced, or after "urn:uuid:").
bool is_uuid_text(const std::string& text);
std::string random_uuid_v4();

}  // namespace lumenfold
