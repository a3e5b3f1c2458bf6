// The two schemes the web views load from: the application's scheme serving the
// embedded pages, and "ipc" carrying the pages' commands in and their replies out.
#include <fmt/format.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "framework/trace.h"
#include "gref.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

// Hands a buffer to GLib without copying it.
template <typename Buffer>
GBytes* bytes_taking(Buffer buffer) {
  auto* heap = new Buffer(std::move(buffer));
  return g_bytes_new_with_free_func(heap->data(), heap->size(),
                                    [](gpointer p) { delete static_cast<Buffer*>(p); }, heap);
}

// The trace's note of a step on a command's road; a note that can't be made is left
// out, never the answer.
template <typename... Args>
void note(fmt::format_string<Args...> text, Args&&... args) noexcept {
  if (!tracing()) return;
  try {
    trace(fmt::format(text, std::forward<Args>(args)...));
  } catch (...) {
  }
}

// Answers the request; takes `bytes`.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type, const char* origin,
                    GBytes* bytes, const std::string* policy = nullptr) {
  gsize size = g_bytes_get_size(bytes);
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response =
      GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  if (origin && *origin) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_bytes_unref(bytes);
}

// A reply's bytes with what stays alive as long as they do.
struct KeptReply {
  Bytes bytes;
  std::shared_ptr<void> keep_alive;
  const std::uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
};

void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type, const char* origin,
                    const void* data, std::size_t size, const std::string* policy = nullptr) {
  finish_request(request, status, content_type, origin, g_bytes_new(data, size), policy);
}

// A body of text that lives as long as the program: it needs no memory of ours.
GBytes* lasting_text(std::string_view text) { return g_bytes_new_static(text.data(), text.size()); }

// The texts of answers that could not be made, made before they are needed.
constexpr char kCallUnread[] = "Couldn't read the command: it ran out of memory.";
constexpr char kCallNotStarted[] = "Couldn't start the command: it ran out of memory.";
constexpr char kCallFailed[] = "Couldn't start the command: it failed unexpectedly.";
constexpr char kAnswerUnmade[] = "Couldn't answer the command: it ran out of memory.";
constexpr char kNoAnswer[] = "the command ended without an answer";

// An answer on its way to WebKit, made with the responder while the call is read (on
// the UI thread), so that sending it needs no allocation of ours that can fail. It
// holds the request's reference, let go of on the UI thread, where WebKit's objects
// live.
struct Delivery {
  GRef<WebKitURISchemeRequest> request;
  std::string origin;
  std::string command;
  guint status = 0;
  const char* type = nullptr;  // a text that lives as long as the program
  GBytes* body = nullptr;
  int shared = -1;  // a sealed memory file holding the body, offered to the page first

  ~Delivery() {
    if (body) g_bytes_unref(body);
    if (shared >= 0) close(shared);
  }
};

// On the UI thread: the answer to WebKit, with the token the page took a shared
// reply under when it did.
void finish_delivery(std::unique_ptr<Delivery> delivery, const std::optional<std::string>& token) noexcept {
  GBytes* taken = nullptr;
  if (token) {
    try {
      taken = bytes_taking(std::string(*token));
    } catch (...) {
      // The page has the bytes, but the token can't be sent: the body carries them
      // after all, and the page drops its copy when no response names it.
    }
  }
  note("{} {}", token ? "taken by the page" : "refused by the page", delivery->command);
  if (taken) finish_request(delivery->request.get(), 200, kSharedReplyType, delivery->origin.c_str(), taken);
  else finish_request(delivery->request.get(), delivery->status, delivery->type, delivery->origin.c_str(),
                      std::exchange(delivery->body, nullptr));
  delivery->request.reset();
  note("finished {}", delivery->command);
}

gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  if (delivery->shared >= 0) {
    // The page gets the bytes from the web-process extension and the response names
    // them by token; when the page does not take them, they go in the body after all.
    note("offered {}", delivery->command);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(delivery->request.get());
    Delivery* offered = delivery.get();
    const int fd = std::exchange(delivery->shared, -1);
    if (offer_shared_reply(view, fd, [offered](const std::optional<std::string>& token) {
          finish_delivery(std::unique_ptr<Delivery>(offered), token);
        })) {
      (void)delivery.release();
      return G_SOURCE_REMOVE;
    }
  }
  finish_delivery(std::move(delivery), std::nullopt);
  return G_SOURCE_REMOVE;
}

class SchemeResponder final : public Responder {
 public:
  // `shared_replies`: the web processes take large replies through shared memory.
  SchemeResponder(WebKitURISchemeRequest* request, std::string origin, std::string command, bool shared_replies)
      : delivery_(new Delivery{GRef<WebKitURISchemeRequest>::add_ref(request), std::move(origin), std::move(command)}),
        hand_off_(g_idle_source_new()),
        shared_replies_(shared_replies) {
    // The hand-off to the UI thread is made with the responder, before the work: an
    // answer made can always be handed on.
    g_source_set_priority(hand_off_, G_PRIORITY_DEFAULT);
    g_source_set_callback(hand_off_, deliver, delivery_.get(), nullptr);
  }
  ~SchemeResponder() override {
    if (!answered_) send(400, "text/plain", lasting_text(kNoAnswer));
    if (prepared_body_) g_bytes_unref(prepared_body_);
    if (hand_off_) g_source_unref(hand_off_);
  }
  // Each answer is made before the request is marked answered: an answer that can't
  // be made leaves the request to the words of the failure, never unanswered.
  void resolve(const Json& value) override {
    if (answered_) return;
    GBytes* body = nullptr;
    try {
      note("answer {}", delivery_->command);
      body = bytes_taking(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (...) {
      return refuse(kAnswerUnmade);
    }
    send(200, "application/json", body);
  }
  void resolve_bytes(Bytes bytes, std::shared_ptr<void> keep_alive) override {
    if (answered_) return;
    note("answer {} {} bytes", delivery_->command, bytes.size());
    int shared = -1;
    GBytes* body = nullptr;
    try {
      if (shared_replies_ && bytes.size() >= kSharedReplyMinBytes) {
        shared = shared_memory_holding(bytes.data(), bytes.size());
        note("shared memory written {}", delivery_->command);
      }
      body = bytes_taking(KeptReply{std::move(bytes), std::move(keep_alive)});
    } catch (...) {
      if (shared >= 0) close(shared);
      return refuse(kAnswerUnmade);
    }
    send(200, "application/octet-stream", body, shared);
  }
  void reject(const std::string& text) override {
    if (answered_) return;
    note("reject {}", delivery_->command);
    GBytes* body = nullptr;
    try {
      body = bytes_taking(std::string(text));
    } catch (...) {
      return refuse(kAnswerUnmade);
    }
    send(400, "text/plain; charset=utf-8", body);
  }
  bool prepare(const Json& value) noexcept override {
    GBytes* body = nullptr;
    try {
      body = bytes_taking(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (...) {
      return false;
    }
    if (prepared_body_) g_bytes_unref(prepared_body_);
    prepared_body_ = body;
    return true;
  }
  void send_prepared() noexcept override {
    if (!prepared_body_) return;
    if (delivery_) note("answer {}", delivery_->command);
    send(200, "application/json", std::exchange(prepared_body_, nullptr));
  }
  // Rejects with `text`, which lives as long as the program, unless answered already.
  void refuse(std::string_view text) noexcept { send(400, "text/plain; charset=utf-8", lasting_text(text)); }

 private:
  // Hands the answer (`body`, taken) to the UI thread, unless another was sent first;
  // the request is marked answered here, once its answer is made.
  void send(guint status, const char* type, GBytes* body, int shared = -1) noexcept {
    if (answered_.exchange(true)) {
      g_bytes_unref(body);
      if (shared >= 0) close(shared);
      return;
    }
    Delivery* delivery = delivery_.release();
    delivery->status = status;
    delivery->type = type;
    delivery->body = body;
    delivery->shared = shared;
    g_source_attach(hand_off_, nullptr);
    g_source_unref(std::exchange(hand_off_, nullptr));
  }
  std::unique_ptr<Delivery> delivery_;
  GSource* hand_off_;                // calls deliver with delivery_ on the UI thread
  GBytes* prepared_body_ = nullptr;  // the answer prepare made
  bool shared_replies_ = false;
  std::atomic<bool> answered_{false};
};

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  auto stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

// How far a call got: once it has its responder, every answer goes through it; before,
// the request is answered directly. `refusal` is what a failure now answers.
struct CallRoad {
  std::shared_ptr<SchemeResponder> responder;
  std::string_view refusal = kCallUnread;
};

// Reads the call, checks it and hands it to its handler, which answers it.
void take_call(AppImpl& impl, WebKitURISchemeRequest* request, CallRoad& road) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* origin = impl.origin.c_str();

  auto known = impl.view_labels.find(view);
  if (known == impl.view_labels.end() || !origin_header || impl.origin != origin_header) {
    static const char kText[] = "the call does not come from a page of this application";
    finish_request(request, 403, "text/plain", origin, kText, sizeof kText - 1);
    return;
  }
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish_request(request, 204, "text/plain", origin, "", 0);
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0) {
    static const char kText[] = "commands are sent with POST";
    finish_request(request, 405, "text/plain", origin, kText, sizeof kText - 1);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  bool local = uri && std::string_view(uri).rfind(impl.origin + "/", 0) == 0;

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  if (!command.empty() && command[0] == '/') command.erase(0, 1);

  note("received {}", command);
  Invoke call;
  call.command = command;
  call.label = known->second;
  road.responder = std::make_shared<SchemeResponder>(request, impl.origin, command, impl.shared_replies);
  call.responder = road.responder;
  std::string body = read_body(request);
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  if (type && std::strcmp(type, "application/octet-stream") == 0) {
    call.args.raw_bytes = true;
  } else {
    // Read and checked here, on the UI thread, before the call is copied into a task.
    auto args = read_call_body(body);
    if (!args) {
      call.responder->reject(args.error());
      return;
    }
    call.args = std::move(*args);
  }
  road.refusal = kCallNotStarted;

  if (command.rfind("plugin:", 0) == 0) {
    std::size_t bar = command.find('|');
    std::string plugin = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string name = bar == std::string::npos ? "" : command.substr(bar + 1);
    if (!plugin_call_allowed(*impl.ctx.access, command, call.label, local)) {
      std::string permission = name;
      std::replace(permission.begin(), permission.end(), '_', '-');
      call.responder->reject(fmt::format("{}.{} not allowed. Permissions associated with this command: {}:allow-{}",
                                         plugin, name, plugin, permission));
      return;
    }
    dispatch_plugin(impl, call, plugin, name);
    return;
  }
  bool handled = (local && handle_dropped_files_command(impl, call)) ||
                 (local && handle_clipboard_command(impl, call)) ||
                 (impl.ctx.automation && handle_test_command(impl, call)) ||
                 (impl.invoke && impl.invoke(*impl.app, call));
  if (!handled) call.responder->reject(fmt::format("Command {} not found", command));
}

// WebKit calls this from C: nothing may pass through it. A call that fails while it is
// read or handed on is answered in words, and the program goes on.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  CallRoad road;
  std::string_view refusal;
  try {
    take_call(*impl, request, road);
    return;
  } catch (const std::bad_alloc&) {
    refusal = road.refusal;
  } catch (const std::length_error&) {
    refusal = road.refusal;
  } catch (...) {
    refusal = kCallFailed;
  }
  if (road.responder) road.responder->refuse(refusal);
  else finish_request(request, 400, "text/plain; charset=utf-8", impl->origin.c_str(), lasting_text(refusal));
}

// Serves the page or asset at the request's path.
void serve_asset(AppImpl& impl, WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  if (std::size_t query = path.find('?'); query != std::string::npos) path.resize(query);
  auto bytes = impl.ctx.assets ? asset_bytes(*impl.ctx.assets, path) : std::nullopt;
  if (!bytes) {
    static const char kText[] = "Not Found";
    finish_request(request, 404, "text/plain", "", kText, sizeof kText - 1);
    return;
  }
  std::string type(mime_type_for(path));
  if (is_page_path(path)) {
    std::string policy = page_policy(impl.ctx.policy, page_script_hashes(*impl.ctx.assets, path));
    finish_request(request, 200, (type + "; charset=utf-8").c_str(), "", bytes->data(), bytes->size(), &policy);
  } else {
    finish_request(request, 200, type.c_str(), "", bytes->data(), bytes->size());
  }
}

// WebKit calls this from C: a page that can't be served is answered in words.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    serve_asset(*static_cast<AppImpl*>(data), request);
  } catch (...) {
    static constexpr std::string_view kText = "Couldn't serve the page: it ran out of memory.";
    finish_request(request, 500, "text/plain; charset=utf-8", "", lasting_text(kText));
  }
}

}  // namespace

void register_schemes(AppImpl& impl) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  for (const char* scheme : {impl.ctx.app_scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(impl.web_context, impl.ctx.app_scheme.c_str(), on_app_request, &impl,
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl.web_context, "ipc", on_ipc_request, &impl, nullptr);
}

}  // namespace lumenfold::framework
