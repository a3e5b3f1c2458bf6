// The libcurl set-up every HTTPS request of the application shares.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

struct HttpsGet {
  std::string url;
  std::string ca_file;     // as for https_handle
  std::string user_agent;  // empty: libcurl sends none
  long timeout_ms = 0;       // the whole exchange; 0: no limit
  long idle_timeout_ms = 0;  // give up when nothing arrives for this long; 0: no limit
};

// Where a streamed response goes. Each callback may stop the transfer by answering false.
struct HttpsStream {
  // The final response has a 2xx status; its body's length when the server gave it.
  std::function<bool(std::optional<std::uint64_t> content_length)> on_start;
  std::function<bool(const char* data, std::size_t size)> on_data;
  std::function<bool()> keep_going;  // polled while the transfer runs
};

struct HttpsAnswer {
  long status = 0;    // the final response's status
  std::string error;  // empty when the server answered; else why the transfer failed or stopped
};

// A GET over HTTPS that follows redirects to HTTPS addresses only; the body of a
// 2xx response is streamed to `stream`, any other body is not read.
HttpsAnswer https_get_streamed(const HttpsGet& request, const HttpsStream& stream);

}  // namespace lumenfold
