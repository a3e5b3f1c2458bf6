// Where a run started for tests (LUMENFOLD_AUTOMATION=1) sends its network requests
// instead of the build's hosts, and which certificate it trusts. Any other run
// ignores these variables.
#pragma once

#include <functional>
#include <string>

namespace lumenfold {

// Each text is empty when not overridden.
struct TestOverrides {
  bool started_for_tests = false;  // LUMENFOLD_AUTOMATION=1
  std::string contact_endpoint;    // LUMENFOLD_TEST_CONTACT_ENDPOINT: "https://host:port" of "/api/contact"
  std::string code_host;           // LUMENFOLD_TEST_CODE_HOST: "https://host:port" serving CHANGELOG.md
  std::string update_endpoint;     // LUMENFOLD_TEST_UPDATE_ENDPOINT: the release manifest's full address
  std::string update_pubkey;       // LUMENFOLD_TEST_UPDATE_PUBKEY: Base64 minisign public key
  std::string ca_file;             // LUMENFOLD_TEST_CA_FILE: PEM certificates trusted instead of the system's
};

// The overrides from an environment lookup (null for an unset variable); all
// empty unless LUMENFOLD_AUTOMATION is exactly "1".
TestOverrides read_test_overrides(const std::function<const char*(const char*)>& lookup);

// This process's overrides, read from its environment once.
const TestOverrides& test_overrides();

}  // namespace lumenfold
