// The command access list of the pages: which plugin commands each window label
// may call, and the opener's URL scope, resolved from the plugins' permission sets.
// Headless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumenfold::framework {

struct Grant {
  std::vector<std::string> windows;  // glob patterns of window labels
  std::vector<std::string> webviews;
};

struct AccessEntry {
  std::string key;  // "plugin:window|set_theme"
  std::vector<Grant> grants;
};

struct AccessList {
  std::vector<AccessEntry> entries;  // sorted by key
  std::vector<std::string> opener_url_scope;
};

// Builds the list from an application's capability: permission references
// ("core:menu:default", "core:window:allow-center", "process:allow-restart") for
// the given window labels. The application hands the result to the framework in
// its Context.
AccessList resolve_capability(const std::vector<std::string>& permissions,
                              const std::vector<std::string>& windows);

std::size_t grant_count(const AccessList& list);
// A plugin call is allowed when its key is listed, the caller's label matches a
// window pattern of one of its grants, and the caller is a page of our own origin.
bool plugin_call_allowed(const AccessList& list, std::string_view key, std::string_view label,
                         bool local);
bool glob_match(std::string_view pattern, std::string_view text);
// Whether the opener may open the URL ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_url_allowed(const AccessList& list, std::string_view url);

}  // namespace lumenfold::framework
