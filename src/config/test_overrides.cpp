// The test-only network overrides, read from the environment.
#include "config/test_overrides.h"

#include <cstdlib>
#include <cstring>

namespace lumenfold {

// The lookup is a parameter, so values can come from somewhere other than the process environment.
// Unless the switch is exactly "1", the record keeps its defaults and the other variables are not
// looked up.
TestOverrides read_test_overrides(const std::function<const char*(const char*)>& lookup) {
  TestOverrides overrides;
  const char* automation = lookup("LUMENFOLD_AUTOMATION");
  if (!automation || std::strcmp(automation, "1") != 0) return overrides;
  auto text = [&](const char* name) {
    // A null pointer can't make a std::string, so an unset variable becomes an empty text.
    const char* value = lookup(name);
    return std::string(value ? value : "");
  };
  overrides.started_for_tests = true;
  overrides.contact_endpoint = text("LUMENFOLD_TEST_CONTACT_ENDPOINT");
  overrides.code_host = text("LUMENFOLD_TEST_CODE_HOST");
  overrides.update_endpoint = text("LUMENFOLD_TEST_UPDATE_ENDPOINT");
  overrides.update_pubkey = text("LUMENFOLD_TEST_UPDATE_PUBKEY");
  overrides.ca_file = text("LUMENFOLD_TEST_CA_FILE");
  return overrides;
}

const TestOverrides& test_overrides() {
  // Filled once, on the first call, even with several threads; later changes to the environment
  // are not seen.
  static const TestOverrides overrides = read_test_overrides([](const char* name) { return std::getenv(name); });
  return overrides;
}

}  // namespace lumenfold
