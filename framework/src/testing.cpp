// What only tests use (automation on): the WebDriver session's set-up, and the
// commands only tests can call: a JSON and a binary round trip, events sent from the
// native side, windows of any label, and the command trace.
#include <cstdio>

#include "framework/trace.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

// Switching automation on also starts the command trace and waits for WebKit to announce a
// session. That session is then given the application's name and version, and an existing window's
// view whenever it asks for one. Separately, page calls whose names start with "test_" are
// answered here through the call's responder. Both halves work on the same AppImpl, which the
// signal handlers hold as a plain pointer, so it must outlive them.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  // Prefers the window labelled "main", then the first in the container's order; null when no
  // window exists.
  if (WindowRecord* record = impl->find("main")) return record->view;
  if (!impl->windows.empty()) return impl->windows.begin()->second->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->ctx.product_name.c_str());
  // Parts that sscanf cannot read stay zero: "1.2" becomes 1.2.0, and "2.1.0-rc.1" becomes 2.1.0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(impl->ctx.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

}  // namespace

void allow_automation(AppImpl& impl) {
  set_tracing(true);
  webkit_web_context_set_automation_allowed(impl.web_context, TRUE);
  g_signal_connect(impl.web_context, "automation-started", G_CALLBACK(on_automation_started), &impl);
}

// True means the call was answered, even by a rejection. False leaves it unanswered, for names
// without the prefix and for unknown ones with it.
bool handle_test_command(AppImpl& impl, Invoke& call) {
  const std::string& name = call.command;
  if (name.rfind("test_", 0) != 0) return false;
  App& app = *impl.app;
  // Rejects with the error of the first failed result, in argument order; later failures are
  // dropped.
  auto reject_first = [&](auto&... results) {
    std::string error;
    ((error.empty() && !results ? (error = results.error(), 0) : 0), ...);
    call.responder->reject(error);
  };
  if (name == "test_echo") {
    call.responder->resolve(call.args.json);
  } else if (name == "test_bytes") {
    auto size = arg_u64(call.args, name, "size");
    if (!size) return reject_first(size), true;
    Bytes bytes(*size);
    // A pattern the page can recompute: bytes start 3, 10, 17, and wrap at 256, so index 36 gives
    // 255 and index 37 gives 6.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    call.responder->resolve_bytes(std::move(bytes));
  } else if (name == "test_emit") {
    auto event = arg_string(call.args, name, "event");
    auto target = arg_optional_string(call.args, name, "target");
    // A missing target is not a failure: `!target` is true only for an argument that could not be
    // read, while `*target` tells whether one was given.
    if (!event || !target) return reject_first(event, target), true;
    Json payload = call.args.json.contains("payload") ? call.args.json["payload"] : Json();
    if (*target) app.emit_to(**target, *event, payload);
    else app.emit(*event, payload);
    call.responder->resolve(nullptr);
  } else if (name == "test_trace") {
    // The clock's reading now, for lining the events up with the page's clock.
    Json events = Json::array();
    // Taking the trace empties it, so the next call returns only newer events. The clock is read
    // after this, so "now" is not earlier than the events returned.
    for (const TraceEvent& event : take_trace()) events.push_back(Json::array({event.ms, event.what}));
    call.responder->resolve(Json{{"now", monotonic_ms()}, {"events", std::move(events)}});
  } else if (name == "test_open_window") {
    auto label = arg_string(call.args, name, "label");
    auto url = arg_string(call.args, name, "url");
    if (!label || !url) return reject_first(label, url), true;
    WindowOptions options;
    options.label = *label;
    options.url = *url;
    options.title = *label;
    options.size = {400, 300};
    auto window = app.create_window(options);
    if (window) call.responder->resolve(nullptr);
    else call.responder->reject(window.error());
  } else {
    return false;
  }
  return true;
}

}  // namespace lumenfold::framework
