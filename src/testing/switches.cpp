// The test program's switches: the environment read into the run's overrides.
#include "testing/switches.h"

#include <cstring>
#include <string>

namespace lumenfold {

TestOverrides read_test_switches(const std::function<const char*(const char*)>& lookup) {
  TestOverrides overrides;
  // Presence decides, so LUMENFOLD_CONSOLE=0 turns it on too. Read before the automation check,
  // which can return early.
  overrides.console_messages = lookup("LUMENFOLD_CONSOLE") != nullptr;
  const char* automation = lookup("LUMENFOLD_AUTOMATION");
  if (!automation || std::strcmp(automation, "1") != 0) return overrides;
  // Building a std::string from null is undefined, so an unset variable becomes an empty text. The
  // value is copied, as the pointer from an environment lookup need not stay valid.
  auto text = [&](const char* name) {
    const char* value = lookup(name);
    return std::string(value ? value : "");
  };
  overrides.automation = true;
  overrides.contact_endpoint = text("LUMENFOLD_TEST_CONTACT_ENDPOINT");
  overrides.code_host = text("LUMENFOLD_TEST_CODE_HOST");
  overrides.update_endpoint = text("LUMENFOLD_TEST_UPDATE_ENDPOINT");
  overrides.update_pubkey = text("LUMENFOLD_TEST_UPDATE_PUBKEY");
  overrides.ca_file = text("LUMENFOLD_TEST_CA_FILE");
  overrides.dialog_answers = text("LUMENFOLD_TEST_DIALOGS");
  const std::string avif_encoder = text("LUMENFOLD_TEST_AVIF_ENCODER");
  using End = TestOverrides::AvifEncoderEnd;
  // An unset or unknown word, also one in other case such as "Kill", ends in Encodes, the plain
  // run.
  overrides.avif_encoder = avif_encoder == "abort"   ? End::Aborts
                           : avif_encoder == "crash" ? End::Crashes
                           : avif_encoder == "kill"  ? End::IsKilled
                                                     : End::Encodes;
  return overrides;
}

}  // namespace lumenfold
