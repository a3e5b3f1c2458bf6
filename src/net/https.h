// The libcurl set-up every HTTPS request of the application shares.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace lumenfold {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// A handle for `url` that speaks HTTPS only, checks the peer's certificate and
// host name (against `ca_file` when it is not empty, else the system store),
// never raises signals and gives up after `timeout_ms`. Null when libcurl could
// not create one.
CurlHandle https_handle(const std::string& url, const std::string& ca_file, long timeout_ms);

}  // namespace lumenfold
