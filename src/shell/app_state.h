// The desktop application's managed state: the open document and its render
// counter, the file named on the command line, and the update flag.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/document.h"

namespace lumenfold {

// The fields in their order: render_seq, document, next_doc_id (the image
// commands' part), then pending_open and update_ready (with the wait for the
// main page to install that update on quit).
struct AppState : DocumentState {
  std::mutex pending_open_mutex;
  std::optional<std::string> pending_open;  // the path's bytes as the system gave them
  // The file the page opened as the document of this id (under pending_open_mutex).
  std::optional<std::pair<uint64_t, std::string>> opened_file;
  std::atomic<bool> update_ready{false};
  // The main window's page is loaded again after its web process ended: the new page
  // keeps the choices the last one stored instead of taking the defaults, until it
  // has taken its pending open.
  std::atomic<bool> page_restored{false};
  // A quit waits for the main page to install the ready update (up to a limit).
  std::atomic<bool> update_install_wait{false};
};

// The file to open at start-up: the first argument that is empty or does not begin
// with "-", when it names a regular file (links followed); later arguments are
// never looked at.
std::optional<std::string> find_startup_file(const std::vector<std::string>& arguments);

// Stores the file named on the command line (byte for byte).
void store_pending_open(AppState& state, std::string path);
// The stored path once (invalid UTF-8 replaced), then null.
nlohmann::ordered_json take_pending_open(AppState& state);

// Notes the file an open made the document `id` of.
void note_opened_file(AppState& state, uint64_t id, std::string path);
// After the main window lost its page: the open document's file becomes the file to
// open, which the new page takes and opens again.
void reopen_opened_file(AppState& state);

}  // namespace lumenfold
