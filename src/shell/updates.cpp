// The update feed's build settings and the HTTPS client handed to the framework's
// updater.
#include "shell/updates.h"

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.h"
#include "net/https.h"

#ifndef LUMENFOLD_CODE_HOST
#define LUMENFOLD_CODE_HOST "https://gitlab.com"
#endif
#ifndef LUMENFOLD_UPDATE_PUBKEY
#define LUMENFOLD_UPDATE_PUBKEY ""
#endif

namespace lumenfold {

namespace fw = framework;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

fw::Fetcher https_fetcher(std::string ca_file) {
  return [ca_file = std::move(ca_file)](const fw::FetchRequest& request, const fw::FetchSink& sink) -> fw::Result<long> {
    HttpsStream stream;
    stream.on_start = sink.on_start;
    stream.on_data = [&sink](const char* data, std::size_t size) {
      return !sink.on_data || sink.on_data(reinterpret_cast<const std::uint8_t*>(data), size);
    };
    stream.keep_going = sink.keep_going;
    HttpsAnswer answer = https_get_streamed(
        {request.url, ca_file, request.user_agent, request.timeout_ms, request.idle_timeout_ms}, stream);
    if (!answer.error.empty()) return fw::fail(answer.error);
    return answer.status;
  };
}

fw::UpdaterSettings update_settings(bool for_tests) {
  fw::UpdaterSettings settings;
  settings.endpoint = std::string(LUMENFOLD_CODE_HOST) + kUpdateManifestPath;
  settings.public_key = LUMENFOLD_UPDATE_PUBKEY;
  settings.user_agent = fmt::format("{}/{} ({}; {}) updater", kProductName, kVersion, "Linux", architecture_name());
  std::string ca_file;
  if (for_tests) {
    if (auto endpoint = environment("LUMENFOLD_TEST_UPDATE_ENDPOINT"); !endpoint.empty()) settings.endpoint = endpoint;
    if (auto key = environment("LUMENFOLD_TEST_UPDATE_PUBKEY"); !key.empty()) settings.public_key = key;
    ca_file = environment("LUMENFOLD_TEST_CA_FILE");
  }
  settings.fetcher = https_fetcher(std::move(ca_file));
  return settings;
}

}  // namespace lumenfold
