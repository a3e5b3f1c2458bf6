// Semantic version numbers (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace lumenfold::framework {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata: kept, never compared
};

// Reads "1.2.3", "1.2.3-beta.2", "1.2.3+abc"; a single leading "v" (the release
// tags' spelling) is allowed. Anything else, leading zeros included, is refused
// with "… is not a valid version number …".
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` comes before, ranks with, or after `b`; build
// metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

// The canonical text, without a "v".
std::string semver_text(const SemVer& version);

}  // namespace lumenfold::framework
