// The test program's switches, read from its environment. LUMENFOLD_AUTOMATION=1
// starts a run for tests; only then do the other LUMENFOLD_TEST_* variables count.
#pragma once

#include <functional>

#include "config/test_overrides.h"

namespace lumenfold {

// The overrides from an environment lookup (null for an unset variable):
//   LUMENFOLD_AUTOMATION            "1" exactly: automation, and the variables below
//   LUMENFOLD_TEST_CONTACT_ENDPOINT contact_endpoint
//   LUMENFOLD_TEST_CODE_HOST        code_host
//   LUMENFOLD_TEST_UPDATE_ENDPOINT  update_endpoint
//   LUMENFOLD_TEST_UPDATE_PUBKEY    update_pubkey
//   LUMENFOLD_TEST_CA_FILE          ca_file
//   LUMENFOLD_TEST_DIALOGS          dialog_answers
//   LUMENFOLD_TEST_AVIF_ENCODER     "abort", "crash" or "kill" exactly: avif_encoder
// LUMENFOLD_CONSOLE (set, any value) turns on console_messages in any run of the
// test program, for looking into a page.
TestOverrides read_test_switches(const std::function<const char*(const char*)>& lookup);

}  // namespace lumenfold
