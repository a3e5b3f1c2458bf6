// The update feed of this build: the release manifest's address on the code host,
// the public key that verifies downloads, and the HTTPS client the framework's
// updater uses.
#pragma once

#include <string>

#include "framework/updater.h"

namespace lumenfold {

// The manifest's path on the code host.
inline constexpr const char* kUpdateManifestPath =
    "/api/v4/projects/the-marrowgate%2Flumenfold/packages/generic/lumenfold/latest/latest.json";

// The build's settings (CMake: LUMENFOLD_CODE_HOST, LUMENFOLD_UPDATE_PUBKEY), with
// the product's user-agent. When `for_tests` is set (the application was started
// for tests), LUMENFOLD_TEST_UPDATE_ENDPOINT, LUMENFOLD_TEST_UPDATE_PUBKEY and
// LUMENFOLD_TEST_CA_FILE replace the address, the key and the certificate store.
framework::UpdaterSettings update_settings(bool for_tests);

// The updater's HTTPS client on the application's shared set-up; `ca_file` empty:
// the system's certificate store.
framework::Fetcher https_fetcher(std::string ca_file);

}  // namespace lumenfold
