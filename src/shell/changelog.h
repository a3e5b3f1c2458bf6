// The change history of a release: "CHANGELOG.md" at the release's tag on the
// maker's code host, fetched over HTTPS for the update prompt.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/test_overrides.h"

namespace lumenfold {

struct ChangelogSource {
  std::string origin;   // "https://host", no path; the file's path is appended
  std::string ca_file;  // tests only: a certificate trusted instead of the system's store
  long timeout_ms = 15000;  // the whole exchange, headers and body
};

// The build's code host (CMake: LUMENFOLD_CODE_HOST), verified against the system's
// store, unless the test program's overrides name another host and certificate.
ChangelogSource default_changelog_source(const TestOverrides& overrides);

// Non-empty and only ASCII letters, digits, "." and "-".
bool is_version_text(std::string_view version);

// "/the-marrowgate/lumenfold/-/raw/v{version}/CHANGELOG.md" on the origin.
std::string changelog_url(const ChangelogSource& source, std::string_view version);

// The file's text (invalid UTF-8 replaced), or one of the user-facing refusals:
// "not a version number", "could not load the changelog: {}", "could not load the
// changelog ({status})", "could not read the changelog: {}", "the changelog was not returned".
// A file over kMaxDocumentBytes (net/https.h) is not read further: "could not read
// the changelog: the response is larger than 4 MiB".
// Blocks for up to the time limit: never call it on the UI thread.
Result<std::string> fetch_changelog(std::string_view version, const ChangelogSource& source);

// "404 Not Found": the code and its standard reason phrase.
std::string http_status_text(long code);

}  // namespace lumenfold
