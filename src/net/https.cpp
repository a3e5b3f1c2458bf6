// The libcurl set-up shared by every HTTPS request of the application.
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

}  // namespace lumenfold

namespace lumenfold {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpsStream* stream = nullptr;
  long status = 0;
  bool started = false;
  bool stopped = false;
};

bool success(long status) { return status >= 200 && status <= 299; }

size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response: the first, the next after a redirect, or after "100 Continue".
    transfer->status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        transfer->status = transfer->status * 10 + (line[i] - '0');
    }
  } else if ((line == "\r\n" || line == "\n") && success(transfer->status) && !transfer->started) {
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

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Only a started (2xx) response's body is wanted; the others end the transfer.
  if (!transfer->started || !success(transfer->status)) return 0;
  if (transfer->stream->on_data && !transfer->stream->on_data(data, size * count)) {
    transfer->stopped = true;
    return 0;
  }
  return size * count;
}

int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stream->keep_going && !transfer->stream->keep_going()) {
    transfer->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpsAnswer https_get_streamed(const HttpsGet& request, const HttpsStream& stream) {
  HttpsAnswer answer;
  CurlHandle curl = https_handle(request.url, request.ca_file, request.timeout_ms);
  if (!curl) {
    answer.error = "the HTTP client could not be created";
    return answer;
  }
  Transfer transfer{curl.get(), &stream};
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (request.idle_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, request.idle_timeout_ms / 1000));
  }
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  answer.status = transfer.status;
  if (transfer.stopped) {
    answer.error = "the transfer was stopped";
  } else if (code == CURLE_WRITE_ERROR && !success(transfer.status) && transfer.status != 0) {
    // A refused status: answered, its body left unread.
  } else if (code != CURLE_OK) {
    answer.error = detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
  }
  return answer;
}

}  // namespace lumenfold
