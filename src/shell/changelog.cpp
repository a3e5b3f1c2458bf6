// The change history of a release version, downloaded over HTTPS from the code host.
#include "shell/changelog.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "config/test_overrides.h"
#include "net/https.h"

#ifndef LUMENFOLD_CODE_HOST
// Used only when the build defines no host of its own. Leave off a trailing slash: changelog_url
// puts one after the origin.
#define LUMENFOLD_CODE_HOST "https://gitlab.com"
#endif

namespace lumenfold {

ChangelogSource default_changelog_source(const TestOverrides& overrides) {
  // An override of the host and one of the certificate file act independently; the limit is 15
  // seconds either way.
  return {overrides.code_host.empty() ? LUMENFOLD_CODE_HOST : overrides.code_host, overrides.ca_file, 15000};
}

// Keeps the version within one path segment, since changelog_url inserts it unescaped:
// "1.4.0-beta" passes, while "1.4/x", "1.4?x" and "1.4%2F" are refused at their first character
// outside the set. The explicit ranges keep the answer independent of the locale.
bool is_version_text(std::string_view version) {
  if (version.empty()) return false;
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Does not check the version, so callers run is_version_text first. The "v" is added here: "1.4.0"
// gives "v1.4.0", and "v1.4.0" would ask for "vv1.4.0".
std::string changelog_url(const ChangelogSource& source, std::string_view version) {
  return fmt::format("{}/the-marrowgate/lumenfold/-/raw/v{}/CHANGELOG.md", source.origin, version);
}

Result<std::string> fetch_changelog(std::string_view version, const ChangelogSource& source) {
  if (!is_version_text(version)) return fail(std::string("not a version number"));

  HttpsRequest request;
  request.url = changelog_url(source, version);
  request.ca_file = source.ca_file;
  request.timeout_ms = source.timeout_ms;
  request.max_body_bytes = kMaxDocumentBytes;
  request.follow_redirects = true;
  HttpsReply reply = https_exchange(request);
  // Status 0 means there is no HTTP status to report, so the error text is all there is to tell.
  if (reply.status == 0) return fail(fmt::format("could not load the changelog: {}", reply.error));
  // Tested before reply.error, so a 404 that also carries an error is still told as "404 Not
  // Found".
  if (reply.status < 200 || reply.status >= 300)
    return fail(fmt::format("could not load the changelog ({})", http_status_text(reply.status)));
  // A success status with an error is refused too, so a body cut short is never returned as the
  // whole history.
  if (!reply.error.empty()) return fail(fmt::format("could not read the changelog: {}", reply.error));

  std::string text = utf8_lossy(reply.body);
  // A success status alone does not prove this is the file: an HTML page sent with 200 fails here.
  // Trimming serves only the test; the text returned keeps its outer white space.
  if (!trim_unicode_white_space(text).starts_with("# Changelog")) return fail(std::string("the changelog was not returned"));
  return text;
}

std::string http_status_text(long code) {
  const char* reason = "";
  switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 418: reason = "I'm a teapot"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    default: break;
  }
  // A code outside the table gives the bare number, such as "599", with no trailing space.
  return reason[0] ? fmt::format("{} {}", code, reason) : fmt::format("{}", code);
}

}  // namespace lumenfold
