// Contact support: the support window's context, the details offered to its page
// and sending the user's message to the maker's contact endpoint.
//
// Headless: the desktop shell owns the window, the command wiring and the open
// document; it hands this module what it needs as plain values and callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/install_id.h"
#include "config/test_overrides.h"

namespace lumenfold {

// The largest image file that may be attached, in bytes (decimal, before Base64).
inline constexpr uint64_t kMaxImageBytes = 3000000;
// The largest total of screenshots and image together; enforced by the page only.
inline constexpr uint64_t kMaxAttachedBytes = 4000000;
inline constexpr size_t kMaxScreenshots = 3;

// What the user is asking about: the main page's diagnostics text and the id of
// the document that was open when the support window was asked for.
struct Context {
  std::string diagnostics;
  std::optional<uint64_t> doc_id;
};

// The managed state of the support window: one Context behind a mutex, held only
// to copy or replace it. Empty diagnostics and no document at start-up.
struct SupportState {
  mutable std::mutex mutex;
  Context context;
};

void store_context(SupportState& state, Context context);
Context copy_context(const SupportState& state);

// Reads the `context` argument of show_support from the page's JSON (object form
// or a two-element array). The error is the reader's message, e.g.
// "missing field `diagnostics`"; the command layer wraps it in its own refusal.
Result<Context> read_context(const nlohmann::ordered_json& value);

struct Screenshot {
  std::string name;
  std::string type;
  std::string data;  // Base64, forwarded exactly as received
};

struct Request {
  std::string name;
  std::string email;
  std::string message;
  std::vector<Screenshot> screenshots;
  bool details = false;
  bool image = false;
};

// Reads the `request` argument of send_support (object form or an array of up to
// six fields), with the same message conventions as read_context.
Result<Request> read_request(const nlohmann::ordered_json& value);

// The open document as far as support needs it. The bytes are the opened file's,
// shared with the document; a holder may keep them after the document is closed.
struct SupportDocument {
  std::string format;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// Looks at the open document under its lock and answers it only when one is open
// and its id equals the given one; the lock is released before returning. The
// shell implements it over AppState's document.
using DocumentLookup = std::function<std::optional<SupportDocument>(uint64_t doc_id)>;

// The body of support_details. `app` comes from app_info(), called before any lock.
// Takes SupportState's lock, then (only when a document id is stored) the lookup's.
nlohmann::ordered_json support_details(const AppInfo& app, const SupportState& state,
                                       const DocumentLookup& lookup);

// Where and how the message is sent. The shell fills it with
// default_contact_target(); tests point it at a local server.
struct ContactTarget {
  std::string endpoint;       // scheme and host; "/api/contact" is appended
  std::string support_email;  // named in two of the error texts
  // Tests only: a certificate file trusted instead of the system's store.
  std::string ca_file;
  // The limit for the whole request, from connecting until the body is read.
  long timeout_ms = 60000;
};

// The build's endpoint and support address (CMake: LUMENFOLD_CONTACT_ENDPOINT,
// LUMENFOLD_SUPPORT_EMAIL), verified against the system's certificate store, unless
// the test program's overrides name another endpoint and certificate.
ContactTarget default_contact_target(const TestOverrides& overrides);

// "Your message could not be sent. Please try again, or email {support_email}."
std::string fallback_sentence(std::string_view support_email);

// Checks the attachments and builds the compact JSON body that is posted, or
// answers the user-facing refusal. `app` comes from app_info().
Result<std::string> build_contact_payload(const AppInfo& app, const SupportState& state,
                                          const DocumentLookup& lookup, const Request& request,
                                          std::string_view support_email);

// Posts a prepared body and reads the endpoint's answer: success, the endpoint's
// "error" text, the fallback sentence, or the no-connection text. An answer over
// kMaxJsonReplyBytes (net/https.h) is not read further and counts as unreadable.
// Blocks for up to the target's time-out: run it on the blocking pool, never the
// UI thread.
Result<void> post_contact(const std::string& body, const AppInfo& app, const ContactTarget& target);

// The body of send_support: build_contact_payload, then post_contact.
Result<void> post_support_request(const AppInfo& app, const SupportState& state,
                                  const DocumentLookup& lookup, const Request& request,
                                  const ContactTarget& target);

// The support window as show_support builds it.
struct WindowSpec {
  const char* label;
  const char* page;
  const char* title;
  double width, height;          // inner size, logical pixels
  double min_width, min_height;  // no maximum
  bool minimizable;
  bool maximizable;
  bool visible;                  // created hidden; the page shows it
  bool file_drop_handler;        // off: dropped screenshots reach the page
};
inline constexpr WindowSpec kSupportWindow{"support", "support.html", "Contact Support", 560, 640,
                                           440, 420, false, false, false, false};

struct WindowPosition {
  double x = 0;
  double y = 0;
};

// The framework operations show_support needs; the desktop shell implements them.
class SupportWindowHost {
 public:
  virtual ~SupportWindowHost() = default;
  virtual bool window_exists() = 0;
  // Failures of these three and of the event are ignored by show_support.
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  // Sends "support-context" (null payload) to the window labelled "support".
  virtual void emit_support_context() = 0;
  // center_on_main for a window of the given inner size.
  virtual std::optional<WindowPosition> center_on_main(double width, double height) = 0;
  // Builds the window hidden; centred on its monitor when `position` is none.
  // The error is the framework's text.
  virtual Result<void> build(const WindowSpec& spec, std::optional<WindowPosition> position) = 0;
  // Arranges show_window_after_delay for the new window (a timer of the loop).
  virtual void show_after_delay() = 0;
};

// The body of show_support once `context` has been read: stores the context, then
// brings an existing window forward and refreshes its page, or builds a new one.
Result<void> show_support(SupportWindowHost& host, SupportState& state, Context context);


}  // namespace lumenfold
