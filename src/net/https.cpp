// The libcurl set-up shared by every HTTPS request of the application: the
// handle, the transfer with its status and body callbacks, and the two ways of
// taking a reply (read into memory within a bound, or streamed).
#include "net/https.h"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace lumenfold {

CurlHandle https_handle(const std::string& url, const std::string& ca_file, long timeout_ms) {
  // curl_easy_init would initialise the library itself, but not thread-safely.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  return handle;
}

namespace {

bool success(long status) { return status >= 200 && status <= 299; }

struct Transfer {
  CURL* curl = nullptr;
  const HttpsStream* stream = nullptr;
  bool follow_redirects = true;
  bool read_every_status = false;
  long status = 0;            // the latest response's
  bool headers_done = false;  // the latest response's headers have all arrived
  bool started = false;       // its body is wanted and on_start agreed
  bool stopped = false;       // a callback stopped the transfer
};

// Whether the body of a response with this status is read. Interim responses
// ("100 Continue") never are, nor redirects that are being followed.
bool body_wanted(const Transfer& transfer) {
  const long status = transfer.status;
  if (success(status)) return true;
  if (!transfer.read_every_status || status < 200) return false;
  return !(transfer.follow_redirects && status >= 300 && status <= 399);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response: the first, the next after a redirect, or after "100 Continue".
    transfer->status = 0;
    transfer->headers_done = false;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        transfer->status = transfer->status * 10 + (line[i] - '0');
    }
  } else if ((line == "\r\n" || line == "\n") && !transfer->headers_done) {
    transfer->headers_done = true;
    if (transfer->started || !body_wanted(*transfer)) return size * count;
    transfer->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> known;
    if (length >= 0) known = static_cast<std::uint64_t>(length);
    if (transfer->stream->on_start && !transfer->stream->on_start(known)) {
      transfer->stopped = true;
      return 0;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Only a started response's body is wanted; the others end the transfer.
  if (!transfer->started) return 0;
  if (transfer->stream->on_data && !transfer->stream->on_data(data, size * count)) {
    transfer->stopped = true;
    return 0;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stream->keep_going && !transfer->stream->keep_going()) {
    transfer->stopped = true;
    return 1;
  }
  return 0;
}

// Runs the transfer set up on `c` with the callbacks above and tells how it ended.
HttpsAnswer perform(CURL* c, Transfer& transfer) {
  char detail[CURL_ERROR_SIZE] = {0};
  if (transfer.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (transfer.stream->keep_going) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(c);
  HttpsAnswer answer;
  // A redirect chain that never ends is a failure of the client, not a status.
  if (transfer.headers_done && code != CURLE_TOO_MANY_REDIRECTS) answer.status = transfer.status;
  if (transfer.stopped) {
    answer.error = "the transfer was stopped";
  } else if (code == CURLE_WRITE_ERROR && answer.status != 0 && !transfer.started) {
    // A status whose body is not wanted: answered, its body left unread.
  } else if (code != CURLE_OK) {
    answer.error = detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
  }
  return answer;
}

// "4 MiB", "64 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

HttpsReply https_exchange(const HttpsRequest& request) {
  HttpsReply reply;
  CurlHandle curl = https_handle(request.url, request.ca_file, request.timeout_ms);
  if (!curl) {
    reply.error = "the HTTP client could not be created";
    return reply;
  }
  CURL* c = curl.get();
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_slist* headers = nullptr;
  if (request.post_json) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Large bodies would otherwise wait for a "100 Continue" first.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_json->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_json->size()));
  }

  // The bound holds before anything is kept: an announced length over it stops the
  // transfer at once, and a body without one stops where it passes the bound.
  bool too_large = false;
  HttpsStream stream;
  stream.on_start = [&](std::optional<std::uint64_t> length) {
    too_large = length && *length > request.max_body_bytes;
    return !too_large;
  };
  stream.on_data = [&](const char* data, std::size_t size) {
    too_large = size > request.max_body_bytes - reply.body.size();
    if (!too_large) reply.body.append(data, size);
    return !too_large;
  };
  Transfer transfer{c, &stream, request.follow_redirects, request.read_every_status};
  HttpsAnswer answer = perform(c, transfer);
  curl_slist_free_all(headers);

  reply.status = answer.status;
  reply.error = too_large ? "the response is larger than " + size_text(request.max_body_bytes) : answer.error;
  return reply;
}

HttpsAnswer https_get_streamed(const HttpsGet& request, const HttpsStream& stream) {
  CurlHandle curl = https_handle(request.url, request.ca_file, request.timeout_ms);
  if (!curl) return {0, "the HTTP client could not be created"};
  CURL* c = curl.get();
  if (request.idle_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, request.idle_timeout_ms / 1000));
  }
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  Transfer transfer{c, &stream};
  return perform(c, transfer);
}

}  // namespace lumenfold
