// The application's private state at work: finding windows by label, delivering
// events to the pages, and the close, destroy and exit requests.
#include <fmt/format.h>

#include "internal.h"

namespace lumenfold::framework {

std::string json_for_script(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 end a line in older script parsers; escape them.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

WindowRecord* AppImpl::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<WindowRecord*> AppImpl::require(const std::string& label) {
  if (WindowRecord* record = find(label)) return record;
  return fail(fmt::format("window not found: {}", label));
}

void AppImpl::deliver(WindowRecord& record, const std::string& script) {
  webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void AppImpl::emit_event_now(const std::string* target, const std::string& event, const Json& payload) {
  // The payload travels as JSON text that the page parses.
  std::string script = "window.__LUMENFOLD_INTERNALS__&&window.__LUMENFOLD_INTERNALS__.event({\"event\":" +
                       json_for_script(event) + ",\"id\":" + std::to_string(++event_ids) +
                       ",\"payload\":JSON.parse(" + json_for_script(json_for_script(payload)) + ")})";
  if (target) {
    if (WindowRecord* record = find(*target)) deliver(*record, script);
    return;
  }
  for (auto& [label, record] : windows) deliver(*record, script);
}

void AppImpl::request_close(const std::string& label) {
  if (!find(label)) return;
  if (window_handler) {
    Window window(app, label);
    WindowEvent event{WindowEventKind::CloseRequested, false};
    window_handler(*app, window, event);
    if (event.prevent) return;
  }
  // The handler may have closed windows itself: look the window up again.
  WindowRecord* record = find(label);
  if (!record) return;
  if (record->listened.count("lumenfold://close-requested")) {
    // The page decides: it destroys the window unless its handler prevents it.
    emit_event_now(&label, "lumenfold://close-requested", nullptr);
    return;
  }
  destroy_window(label);
}

void AppImpl::destroy_window(const std::string& label) {
  if (WindowRecord* record = find(label)) {
    save_window_states(*this);  // while the window is still visible
    gtk_widget_destroy(record->window);
  }
}

void AppImpl::on_window_gone(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  view_labels.erase(it->second->view);
  windows.erase(it);
  try {
    send_window_event(*this, label, WindowEventKind::Destroyed);
  } catch (...) {
    // The handler's part is lost; the exit after the last window still comes.
  }
  if (windows.empty() && !exiting) request_exit(std::nullopt);
}

bool AppImpl::request_exit(std::optional<int> code) {
  if (exiting) return true;
  if (run_handler) {
    RunEvent event{RunEvent::ExitRequested, code, false};
    run_handler(*app, event);
    if (event.prevent && !windows.empty()) return false;
  }
  exiting = true;
  exit_code = code.value_or(0);
  restart_requested = code == kRestartExitCode;
  save_window_states(*this);
  if (loop) g_main_loop_quit(loop);
  return true;
}

}  // namespace lumenfold::framework
