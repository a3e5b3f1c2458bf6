// The libcurl set-up every HTTPS request of the application shares.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumenfold {

// The most of a response body the application keeps in memory, by kind of reply.
// A longer body ends the exchange as a failure, whether its length was announced
// or it simply keeps arriving.
// A document such as a release's change history (a few hundred KiB today).
inline constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;
// An endpoint's JSON answer: a handful of fields. Parsed, a hostile one grows
// dozens of times its size, so the bound is far below a document's.
inline constexpr std::size_t kMaxJsonReplyBytes = 64 * 1024;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// A handle for `url` that speaks HTTPS only, checks the peer's certificate and
// host name (against `ca_file` when it is not empty, else the system store),
// never raises signals and gives up after `timeout_ms`. Null when libcurl could
// not create one.
CurlHandle https_handle(const std::string& url, const std::string& ca_file, long timeout_ms);

// ---- one request whose reply is read into memory -----------------------------------

struct HttpsRequest {
  std::string url;
  std::string ca_file;     // as for https_handle
  std::string user_agent;  // empty: libcurl sends none
  long timeout_ms = 0;     // the whole exchange, from connecting until the body is read
  std::size_t max_body_bytes = 0;  // one of the bounds above
  bool follow_redirects = false;   // to HTTPS addresses only, at most 10
  bool read_every_status = false;  // also read the body of a response outside 2xx
  // A POST of this JSON text (Content-Type "application/json"); a GET when none.
  // The text must outlive the call.
  std::optional<std::string_view> post_json;
};

struct HttpsReply {
  // The final response's status once its headers have arrived; 0 when none did
  // (a redirect chain that never ends has no final response).
  long status = 0;
  std::string body;   // what was read of the final response's body
  // Empty when the exchange completed, a body left unread for its status
  // included; else why it did not: the HTTP client's description of the
  // failure, or "the response is larger than {the bound}", e.g. "… than 4 MiB".
  std::string error;
};

HttpsReply https_exchange(const HttpsRequest& request);

// ---- a GET streamed piece by piece ----------------------------------------------------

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
  long status = 0;    // the final response's status, as for HttpsReply
  std::string error;  // empty when the server answered; else why the transfer failed or stopped
};

// A GET over HTTPS that follows redirects to HTTPS addresses only; the body of a
// 2xx response is streamed to `stream`, any other body is not read.
HttpsAnswer https_get_streamed(const HttpsGet& request, const HttpsStream& stream);

}  // namespace lumenfold
