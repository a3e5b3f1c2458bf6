// Contact support: reading the page's records, the details offered to it, the
// message checked and posted over HTTPS, and the support window.
#include "support/support.h"

#include <utility>

#include <fmt/format.h>

#include "common/record.h"
#include "common/text.h"
#include "config/test_overrides.h"
#include "net/https.h"

#ifndef LUMENFOLD_CONTACT_ENDPOINT
#define LUMENFOLD_CONTACT_ENDPOINT "https://brackwell.net"
#endif
#ifndef LUMENFOLD_SUPPORT_EMAIL
#define LUMENFOLD_SUPPORT_EMAIL "support@brackwell.net"
#endif

namespace lumenfold {

// ---------------------------------------------------------------------------
// Reading the page's records. The messages follow the command layer's own for
// every argument: "invalid type: {found}, expected {what}".

namespace {

// A name's position here is the index that read_record hands to the callback, so the order must
// match the targets array in read_screenshot.
constexpr const char* kScreenshotFields[] = {"name", "type", "data"};
constexpr const char* kContextFields[] = {"diagnostics", "docId"};
constexpr const char* kRequestFields[] = {"name", "email", "message", "screenshots", "details", "image"};

Result<Screenshot> read_screenshot(const Json& value) {
  Screenshot shot;
  auto read = read_record(value, {"Screenshot", kScreenshotFields, 3},
                          [&](size_t field, const Json& member) -> Result<void> {
                            std::string* targets[] = {&shot.name, &shot.type, &shot.data};
                            return store_field(*targets[field], read_string(member));
                          });
  if (!read.ok()) return fail(read.error());
  return shot;
}

Result<std::vector<Screenshot>> read_screenshots(const Json& value) {
  // Checked before the loop: iterating a JSON object would visit its member values, and null would
  // pass as an empty list.
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Screenshot> shots;
  shots.reserve(value.size());
  for (const auto& element : value) {
    auto shot = read_screenshot(element);
    if (!shot.ok()) return fail(shot.error());
    shots.push_back(std::move(shot).value());
  }
  return shots;
}

}  // namespace

Result<Context> read_context(const Json& value) {
  Context context;
  // The array form needs both fields; an object may leave docId out.
  auto read = read_record(value, {"Context", kContextFields, value.is_array() ? 2u : 1u},
                          [&](size_t field, const Json& member) -> Result<void> {
                            if (field == 0) return store_field(context.diagnostics, read_string(member));
                            return store_field(context.doc_id, read_optional_u64(member));
                          });
  if (!read.ok()) return fail(read.error());
  return context;
}

Result<Request> read_request(const Json& value) {
  Request request;
  // The first three names are required. The others keep the defaults of Request when the page
  // leaves them out: no screenshots, and details and image false.
  auto read = read_record(
      value, {"Request", kRequestFields, 3},
      [&](size_t field, const Json& member) -> Result<void> {
        switch (field) {
          case 0: return store_field(request.name, read_string(member));
          case 1: return store_field(request.email, read_string(member));
          case 2: return store_field(request.message, read_string(member));
          case 3: return store_field(request.screenshots, read_screenshots(member));
          case 4: return store_field(request.details, read_bool(member));
          // Index 5, image. A name added to kRequestFields needs a case of its own above, or its
          // value would be stored here.
          default: return store_field(request.image, read_bool(member));
        }
      });
  if (!read.ok()) return fail(read.error());
  return request;
}

// ---------------------------------------------------------------------------
// State and details.

void store_context(SupportState& state, Context context) {
  {
    std::lock_guard lock(state.mutex);
    std::swap(state.context, context);
  }
  // The previous text is released here, outside the lock.
}

Context copy_context(const SupportState& state) {
  // The return value is built before the guard lets go, so the copy is consistent. Callers go on
  // with the mutex free, and the document lookup, which takes its own lock, does not run inside
  // this one.
  std::lock_guard lock(state.mutex);
  return state.context;
}

namespace {

// The document the context names, when it is still the open one.
std::optional<SupportDocument> context_document(const Context& context,
                                                const DocumentLookup& lookup) {
  // Calling an empty std::function would throw, so a missing lookup counts as no document.
  if (!context.doc_id || !lookup) return std::nullopt;
  auto document = lookup(*context.doc_id);
  // Callers dereference bytes without a check; a document that came without any gets an empty
  // vector and reads as 0 bytes.
  if (document && !document->bytes) document->bytes = std::make_shared<const std::vector<uint8_t>>();
  return document;
}

}  // namespace

Json support_details(const AppInfo& app, const SupportState& state, const DocumentLookup& lookup) {
  Context context = copy_context(state);
  Json image = nullptr;
  if (auto document = context_document(context, lookup)) {
    uint64_t bytes = document->bytes->size();
    // The size is all that is needed from the file. Letting go of it now keeps this reply from
    // holding megabytes in memory if the document is closed meanwhile.
    document->bytes.reset();
    image = Json::object();
    image["format"] = document->format;
    image["width"] = document->width;
    image["height"] = document->height;
    image["bytes"] = bytes;
    // The same strict comparison as in build_contact_payload, so the page's hint and the later
    // refusal agree: 3000000 bytes pass, 3000001 do not.
    image["too_large"] = bytes > kMaxImageBytes;
  }
  Json reply = Json::object();
  reply["app_version"] = app.version;
  reply["os"] = app.os;
  reply["install_id"] = app.install_id;
  reply["diagnostics"] = std::move(context.diagnostics);
  reply["image"] = std::move(image);
  reply["max_image_bytes"] = kMaxImageBytes;
  reply["max_attached_bytes"] = kMaxAttachedBytes;
  return reply;
}

// ---------------------------------------------------------------------------
// The message.

std::string fallback_sentence(std::string_view support_email) {
  return fmt::format("Your message could not be sent. Please try again, or email {}.", support_email);
}

Result<std::string> build_contact_payload(const AppInfo& app, const SupportState& state,
                                          const DocumentLookup& lookup, const Request& request,
                                          std::string_view support_email) {
  // One snapshot serves the whole message: the document id and the diagnostics belong together
  // even when show_support replaces the stored context meanwhile.
  Context context = copy_context(state);
  if (request.screenshots.size() > kMaxScreenshots)
    return fail(fmt::format("At most {} screenshots can be sent.", kMaxScreenshots));

  // Kept apart from the payload until that has been serialized. Being set, not being non-empty,
  // decides whether an image is sent: a file of 0 bytes still yields an entry with empty data.
  std::optional<std::string> image_data;
  if (request.image) {
    auto document = context_document(context, lookup);
    if (!document)
      return fail(
          "The image isn't open any more, so it can't be sent. Untick it, or open it again and "
          "reopen Contact Support.");
    if (document->bytes->size() > kMaxImageBytes)
      return fail(fmt::format("The image is too large to send; untick it and email it to {} instead.",
                              support_email));
    image_data = base64_encode(
        std::string_view(reinterpret_cast<const char*>(document->bytes->data()), document->bytes->size()));
  }

  Json payload = Json::object();
  payload["source"] = "app";
  payload["name"] = std::string(trim_unicode_white_space(request.name));
  payload["email"] = std::string(trim_unicode_white_space(request.email));
  payload["message"] = std::string(trim_unicode_white_space(request.message));
  payload["app_version"] = app.version;
  payload["os"] = app.os;
  payload["install_id"] = app.install_id;
  payload["website"] = "";
  Json screenshots = Json::array();
  for (const auto& shot : request.screenshots) {
    Json entry = Json::object();
    entry["name"] = shot.name;
    entry["type"] = shot.type;
    entry["data"] = shot.data;
    screenshots.push_back(std::move(entry));
  }
  payload["screenshots"] = std::move(screenshots);
  // The trim serves the test alone: diagnostics with some content are sent untrimmed, and blank
  // ones leave the log key out. The move empties the local copy, not the shared state.
  if (request.details && !trim_unicode_white_space(context.diagnostics).empty())
    payload["log"] = std::move(context.diagnostics);
  // Texts from the page are valid UTF-8; replace rather than throw if one is not.
  std::string body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (image_data) {
    // Base64 needs no escaping: splice it in rather than run megabytes through
    // the serializer. The body ends with the payload's closing brace.
    body.pop_back();
    // The two pieces around the data come to 18 + 3 = 21 bytes, so 24 spares another allocation
    // while megabytes are appended.
    body.reserve(body.size() + image_data->size() + 24);
    // The comma is valid because the payload already has members. With the data TWFu the body ends
    // in ,"image":{"data":"TWFu"}} where the last brace replaces the one removed above.
    body += R"(,"image":{"data":")";
    body += *image_data;
    body += R"("}})";
  }
  return body;
}

// ---------------------------------------------------------------------------
// The HTTPS request.

ContactTarget default_contact_target(const TestOverrides& overrides) {
  ContactTarget target;
  target.endpoint = overrides.contact_endpoint.empty() ? LUMENFOLD_CONTACT_ENDPOINT : overrides.contact_endpoint;
  target.support_email = LUMENFOLD_SUPPORT_EMAIL;
  target.ca_file = overrides.ca_file;
  return target;
}

namespace {

// The reply body as JSON; null when it was cut short, is over the bound or is not
// one JSON value.
Json parse_reply(const HttpsReply& reply) {
  // Tested first, because a body cut short could still happen to parse, for example 12 out of 123.
  if (!reply.error.empty()) return nullptr;
  // A byte-order mark is not JSON.
  if (reply.body.rfind("\xEF\xBB\xBF", 0) == 0) return nullptr;
  // Without exceptions, a syntax error or text after the value gives a discarded value instead of
  // a throw. It becomes null, which post_contact treats like any other answer that is no object.
  Json value = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

}  // namespace

Result<void> post_contact(const std::string& body, const AppInfo& app, const ContactTarget& target) {
  HttpsRequest request;
  request.url = target.endpoint + "/api/contact";
  request.ca_file = target.ca_file;
  request.user_agent = fmt::format("Lumenfold/{} ({})", app.version, app.os);
  request.timeout_ms = target.timeout_ms;
  request.max_body_bytes = kMaxJsonReplyBytes;
  // A refusal with an error status can explain itself in its body; the "error" text read below
  // depends on that body.
  request.read_every_status = true;
  request.post_json = body;
  HttpsReply reply = https_exchange(request);
  std::string fallback = fallback_sentence(target.support_email);
  // A status without a finished body still counts as a response.
  if (reply.status == 0) return fail("There seems to be no connection. " + fallback);

  Json answer = parse_reply(reply);
  bool accepted = false;
  if (answer.is_object()) {
    auto ok = answer.find("ok");
    // The type is checked before the conversion, which throws on another type. So "ok": 1 or "ok":
    // "true" does not count as accepted.
    accepted = ok != answer.end() && ok->is_boolean() && ok->get<bool>();
  }
  // Both signs are needed: status 200 with "ok": false goes on to the error text, and so does
  // status 500 with "ok": true.
  if (reply.status >= 200 && reply.status <= 299 && accepted) return {};
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(fallback);
}

Result<void> post_support_request(const AppInfo& app, const SupportState& state,
                                  const DocumentLookup& lookup, const Request& request,
                                  const ContactTarget& target) {
  auto body = build_contact_payload(app, state, lookup, request, target.support_email);
  if (!body.ok()) return fail(body.error());
  return post_contact(body.value(), app, target);
}

// ---------------------------------------------------------------------------
// The window.

Result<void> show_support(SupportWindowHost& host, SupportState& state, Context context) {
  // Stored before the window is touched, so that a page that loads, or is refreshed by the event,
  // finds the new context. It stays stored even when the build fails.
  store_context(state, std::move(context));
  if (host.window_exists()) {
    host.unminimize();
    host.show();
    host.focus();
    host.emit_support_context();
    return {};
  }
  auto position = host.center_on_main(kSupportWindow.width, kSupportWindow.height);
  auto built = host.build(kSupportWindow, position);
  if (!built.ok()) return built;
  // The window is built hidden and its page is to show it; the timer brings it up if the page has
  // not done so.
  host.show_after_delay();
  return {};
}

}  // namespace lumenfold
