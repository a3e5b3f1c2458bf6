// The application's one capability: its permission references and its windows.
#include "shell/access_list.h"

namespace lumenfold {

// Builds the access list from two literal lists, permission references and window labels, on the
// first call, then returns a reference to that same object for the rest of the program's run. Both
// lists are fixed in the code, so granting another command or adding a window label means editing
// them here.
const framework::AccessList& app_access_list() {
  static const framework::AccessList list = framework::resolve_capability(
      {"core:default", "core:menu:default", "core:window:allow-center", "core:window:allow-close",
       "core:window:allow-destroy", "core:window:allow-hide", "core:window:allow-request-user-attention",
       "core:window:allow-set-background-color", "core:window:allow-set-badge-label",
       "core:window:allow-set-focus", "core:window:allow-set-position", "core:window:allow-set-size",
       "core:window:allow-set-theme", "core:window:allow-set-title", "core:window:allow-show",
       "core:window:allow-start-dragging", "dialog:default", "opener:default", "os:default",
       "updater:default", "window-state:default", "process:allow-restart"},
      {"about", "changelog", "filename-help", "filename-tokens", "license", "main", "mcp-log", "settings",
       "setup", "support"});
  return list;
}

}  // namespace lumenfold
