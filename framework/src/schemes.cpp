// The two schemes the web views load from: the application's scheme serving the
// embedded pages, and "ipc" carrying the pages' commands in and their replies out.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <optional>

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

// Answers the request; takes `bytes`.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type,
                    std::string_view origin, GBytes* bytes, const std::string* policy = nullptr) {
  gsize size = g_bytes_get_size(bytes);
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response =
      GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  if (!origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(origin).c_str());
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

void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type,
                    std::string_view origin, const void* data, std::size_t size,
                    const std::string* policy = nullptr) {
  finish_request(request, status, content_type, origin, g_bytes_new(data, size), policy);
}

class SchemeResponder final : public Responder {
 public:
  SchemeResponder(AppImpl* impl, WebKitURISchemeRequest* request, std::string origin, std::string command)
      : impl_(impl),
        request_(GRef<WebKitURISchemeRequest>::add_ref(request)),
        origin_(std::move(origin)),
        command_(std::move(command)) {}
  ~SchemeResponder() override {
    if (!answered_.exchange(true)) send(400, "text/plain", bytes_taking(std::string("the command ended without an answer")));
    else if (request_) release();
  }
  void resolve(const Json& value) override {
    if (answered_.exchange(true)) return;
    trace("answer " + command_);
    send(200, "application/json", bytes_taking(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  void resolve_bytes(Bytes bytes, std::shared_ptr<void> keep_alive) override {
    if (answered_.exchange(true)) return;
    trace(fmt::format("answer {} {} bytes", command_, bytes.size()));
    if (impl_->shared_replies && bytes.size() >= kSharedReplyMinBytes) {
      const int fd = shared_memory_holding(bytes.data(), bytes.size());
      trace("shared memory written " + command_);
      if (fd >= 0) {
        send_shared(fd, bytes_taking(KeptReply{std::move(bytes), std::move(keep_alive)}));
        return;
      }
    }
    send(200, "application/octet-stream", bytes_taking(KeptReply{std::move(bytes), std::move(keep_alive)}));
  }
  void reject(const std::string& text) override {
    if (answered_.exchange(true)) return;
    trace("reject " + command_);
    send(400, "text/plain; charset=utf-8", bytes_taking(text));
  }

 private:
  // The request is let go of on the UI thread, where WebKit's objects live: its
  // reference travels to the queued work, which adopts it again.
  void send(guint status, const char* type, GBytes* body) {
    WebKitURISchemeRequest* request = request_.release();
    std::string origin = origin_;
    std::string content_type = type;
    impl_->app->run_on_ui_thread([request, status, content_type, origin, body, command = command_] {
      auto held = GRef<WebKitURISchemeRequest>::adopt(request);
      finish_request(held.get(), status, content_type.c_str(), origin, body);
      held.reset();
      trace("finished " + command);
    });
  }
  // The page gets the bytes from the web-process extension and the response names
  // them by token; when the page does not take them, they go in the body after all.
  void send_shared(int fd, GBytes* body) {
    WebKitURISchemeRequest* request = request_.release();
    std::string origin = origin_;
    impl_->app->run_on_ui_thread([request, origin, fd, body, command = command_] {
      trace("offered " + command);
      offer_shared_reply(webkit_uri_scheme_request_get_web_view(request), fd,
                         [request, origin, body, command](std::optional<std::string> token) {
                           trace((token ? "taken by the page " : "refused by the page ") + command);
                           auto held = GRef<WebKitURISchemeRequest>::adopt(request);
                           if (token) {
                             finish_request(held.get(), 200, kSharedReplyType, origin,
                                            bytes_taking(std::move(*token)));
                             g_bytes_unref(body);
                           } else {
                             finish_request(held.get(), 200, "application/octet-stream", origin, body);
                           }
                           held.reset();
                           trace("finished " + command);
                         });
    });
  }
  void release() {
    WebKitURISchemeRequest* request = request_.release();
    impl_->app->run_on_ui_thread([request] { GRef<WebKitURISchemeRequest>::adopt(request).reset(); });
  }
  AppImpl* impl_;
  GRef<WebKitURISchemeRequest> request_;
  std::string origin_;
  std::string command_;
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

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);

  auto known = impl->view_labels.find(view);
  if (known == impl->view_labels.end() || origin != impl->origin) {
    static const char kText[] = "the call does not come from a page of this application";
    finish_request(request, 403, "text/plain", impl->origin, kText, sizeof kText - 1);
    return;
  }
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish_request(request, 204, "text/plain", impl->origin, "", 0);
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0) {
    static const char kText[] = "commands are sent with POST";
    finish_request(request, 405, "text/plain", impl->origin, kText, sizeof kText - 1);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  bool local = uri && std::string_view(uri).rfind(impl->origin + "/", 0) == 0;

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  if (!command.empty() && command[0] == '/') command.erase(0, 1);

  trace("received " + command);
  Invoke call;
  call.command = command;
  call.label = known->second;
  call.responder = std::make_shared<SchemeResponder>(impl, request, impl->origin, command);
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

  if (command.rfind("plugin:", 0) == 0) {
    std::size_t bar = command.find('|');
    std::string plugin = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string name = bar == std::string::npos ? "" : command.substr(bar + 1);
    if (!plugin_call_allowed(*impl->ctx.access, command, call.label, local)) {
      std::string permission = name;
      std::replace(permission.begin(), permission.end(), '_', '-');
      call.responder->reject(fmt::format("{}.{} not allowed. Permissions associated with this command: {}:allow-{}",
                                         plugin, name, plugin, permission));
      return;
    }
    dispatch_plugin(*impl, call, plugin, name);
    return;
  }
  bool handled = (local && handle_dropped_files_command(*impl, call)) ||
                 (local && handle_clipboard_command(*impl, call)) ||
                 (impl->ctx.automation && handle_test_command(*impl, call)) ||
                 (impl->invoke && impl->invoke(*impl->app, call));
  if (!handled) call.responder->reject(fmt::format("Command {} not found", command));
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  if (std::size_t query = path.find('?'); query != std::string::npos) path.resize(query);
  auto bytes = impl->ctx.assets ? asset_bytes(*impl->ctx.assets, path) : std::nullopt;
  if (!bytes) {
    static const char kText[] = "Not Found";
    finish_request(request, 404, "text/plain", "", kText, sizeof kText - 1);
    return;
  }
  std::string type(mime_type_for(path));
  if (is_page_path(path)) {
    std::string policy = page_policy(impl->ctx.policy, page_script_hashes(*impl->ctx.assets, path));
    finish_request(request, 200, (type + "; charset=utf-8").c_str(), "", bytes->data(), bytes->size(), &policy);
  } else {
    finish_request(request, 200, type.c_str(), "", bytes->data(), bytes->size());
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
