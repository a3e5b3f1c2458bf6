// The update feed's build settings and the HTTPS client handed to the framework's
// updater.
#include "shell/updates.h"

#include <fmt/format.h>

#include "config/config.h"
#include "net/https.h"

#ifndef LUMENFOLD_CODE_HOST
// A definition from the build wins over this default. The manifest path begins with a slash, so
// the host must not end with one.
#define LUMENFOLD_CODE_HOST "https://gitlab.com"
#endif
#ifndef LUMENFOLD_UPDATE_PUBKEY
#define LUMENFOLD_UPDATE_PUBKEY ""
#endif

namespace lumenfold {

namespace fw = framework;

fw::Fetcher https_fetcher(std::string ca_file) {
  // The closure owns its copy of the certificate path, so the fetcher can outlive the caller's
  // string.
  return [ca_file = std::move(ca_file)](const fw::FetchRequest& request, const fw::FetchSink& sink) -> fw::Result<long> {
    HttpsStream stream;
    stream.on_start = sink.on_start;
    stream.on_data = [&sink](const char* data, std::size_t size) {
      // A sink without on_data answers true for every chunk; otherwise its own answer is passed
      // back to the stream.
      return !sink.on_data || sink.on_data(reinterpret_cast<const std::uint8_t*>(data), size);
    };
    stream.keep_going = sink.keep_going;
    HttpsAnswer answer = https_get_streamed(
        {request.url, ca_file, request.user_agent, request.timeout_ms, request.idle_timeout_ms}, stream);
    // Only a non-empty error becomes a failure; any status is returned as a value for the caller
    // to judge.
    if (!answer.error.empty()) return fw::fail(answer.error);
    return answer.status;
  };
}

fw::UpdaterSettings update_settings(const TestOverrides& overrides) {
  fw::UpdaterSettings settings;
  settings.endpoint = std::string(LUMENFOLD_CODE_HOST) + kUpdateManifestPath;
  settings.public_key = LUMENFOLD_UPDATE_PUBKEY;
  settings.user_agent = fmt::format("{}/{} ({}; {}) updater", kProductName, kVersion, "Linux", architecture_name());
  // Each override applies separately, and this one replaces the whole address, host and path
  // together.
  if (!overrides.update_endpoint.empty()) settings.endpoint = overrides.update_endpoint;
  if (!overrides.update_pubkey.empty()) settings.public_key = overrides.update_pubkey;
  settings.fetcher = https_fetcher(overrides.ca_file);
  return settings;
}

}  // namespace lumenfold
