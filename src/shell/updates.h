// The update feed of this build: the release manifest's address on the code host,
// the public key that verifies downloads, and the HTTPS client the framework's
// updater uses.
#pragma once

#include <string>

#include "config/test_overrides.h"
#include "framework/updater.h"

namespace lumenfold {

// The manifest's path on the code host.
inline constexpr const char* kUpdateManifestPath =
    "/api/v4/projects/the-marrowgate%2Flumenfold/packages/generic/lumenfold/latest/latest.json";

// The build's settings (CMake: LUMENFOLD_CODE_HOST, LUMENFOLD_UPDATE_PUBKEY) with
// the product's user-agent; the test program's overrides may name another manifest
// address, key and trusted certificate.
framework::UpdaterSettings update_settings(const TestOverrides& overrides);

// The updater's HTTPS client on the application's shared set-up; `ca_file` empty:
// the system's certificate store.
framework::Fetcher https_fetcher(std::string ca_file);

}  // namespace lumenfold
