// The command access list: the plugins' permission sets resolved from an
// application's capability, the check of each plugin call, and the opener's URL scope.
#include "framework/capability.h"

#include <algorithm>
#include <map>
#include <set>

namespace lumenfold::framework {

namespace {

// One plugin's permission data: the plugin name the command keys use, the
// commands of its default set, and the scopes its default set carries.
struct Manifest {
  // The middle part of a command key, as in "plugin:window|title". It can differ from the table's
  // key, which is "core:window" for that plugin, and it is empty for "core", whose defaults only
  // nest other sets.
  std::string plugin;
  std::vector<std::string> defaults;     // command names, or "set:<full name>" for nested sets
  // Reaches the access list only through the default set; a permission for a single command adds
  // no URL pattern.
  std::vector<std::string> default_url_scope;
  std::map<std::string, std::string> special;  // permission id -> command (exceptions to the naming rule)
};

// Built on first use and not changed afterwards, so references to its entries stay valid while
// nested sets are resolved. The keys are what a permission has before its last colon.
const std::map<std::string, Manifest>& manifests() {
  static const std::map<std::string, Manifest> table = {
      {"core",
       {"",
        {"set:core:path:default", "set:core:event:default", "set:core:window:default",
         "set:core:webview:default", "set:core:app:default", "set:core:image:default",
         "set:core:resources:default", "set:core:menu:default", "set:core:tray:default"},
        {},
        {}}},
      {"core:app",
       {"app",
        {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
         "remove_listener", "supports_multiple_windows"},
        {},
        {}}},
      {"core:event", {"event", {"listen", "unlisten", "emit", "emit_to"}, {}, {}}},
      {"core:image", {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}, {}}},
      {"core:menu",
       {"menu",
        {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
         "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
         "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
         "is_checked", "set_checked", "set_icon"},
        {},
        {}}},
      {"core:path",
       {"path",
        {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
         "is_absolute", "resolve_external_bin"},
        {},
        {}}},
      {"core:resources", {"resources", {"close"}, {}, {}}},
      {"core:tray",
       {"tray",
        {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_templated",
         "set_icon_with_as_template", "set_native_icon", "set_show_menu_on_left_click",
         "set_show_menu_on_right_click", "show_menu"},
        {},
        {}}},
      {"core:webview",
       {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}, {}, {}}},
      {"core:window",
       {"window",
        {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
         "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
         "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
         "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
         "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
         "internal_toggle_maximize"},
        {},
        {}}},
      {"dialog", {"dialog", {"message", "save", "open"}, {}, {{"allow-ask", "message"}, {"allow-confirm", "message"}}}},
      {"opener", {"opener", {"open_url", "reveal_item_in_dir"}, {"mailto:*", "tel:*", "http://*", "https://*"}, {}}},
      {"os", {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {}, {}}},
      {"process", {"process", {"exit", "restart"}, {}, {}}},
      {"updater", {"updater", {"check", "download", "install", "download_and_install"}, {}, {}}},
      {"window-state", {"window-state", {"filename", "restore_state", "save_window_state"}, {}, {}}},
  };
  return table;
}

// Collects the outcome of all permissions of one capability. The grants sit in an ordered map
// because plugin_call_allowed later does a binary search over the entries made from it.
struct Resolver {
  std::map<std::string, std::vector<Grant>> grants;
  std::vector<std::string> scope;
  // Copied into the list of each command added, so its windows must be filled in before the first
  // add_reference.
  Grant grant;

  // Grants aren't merged: a command allowed both by a default set and by its own permission gets
  // two, and grant_count counts both.
  void add_command(const Manifest& manifest, const std::string& command) {
    grants["plugin:" + manifest.plugin + "|" + command].push_back(grant);
  }

  // Adds a plugin's default commands and URL patterns, calling itself for nested sets. The
  // recursion ends because the sets that "core" names list only commands. An unknown key adds
  // nothing.
  void add_set(const std::string& manifest_key, std::set<std::string>& seen_sets) {
    auto it = manifests().find(manifest_key);
    if (it == manifests().end()) return;
    const Manifest& manifest = it->second;
    for (const auto& entry : manifest.defaults) {
      if (entry.rfind("set:", 0) == 0) {
        // Dropping the four characters of "set:" and cutting at the last colon leaves "core:menu",
        // the table key for the nested call.
        std::string full = entry.substr(4);  // "core:menu:default"
        add_set(full.substr(0, full.rfind(':')), seen_sets);
      } else {
        add_command(manifest, entry);
      }
    }
    for (const auto& url : manifest.default_url_scope) {
      // A pattern is kept once, in the order first met, even when the same default set is named
      // twice.
      if (std::find(scope.begin(), scope.end(), url) == scope.end()) scope.push_back(url);
    }
  }

  // Turns one permission into grants: "core:window:allow-set-title" splits into "core:window" and
  // "allow-set-title" and ends as the key "plugin:window|set_title". A reference without a colon,
  // with an unknown plugin or with a name of another form adds nothing.
  void add_reference(const std::string& reference) {
    // The last colon is the one that counts, since table keys such as "core:window" hold a colon
    // themselves.
    std::size_t colon = reference.rfind(':');
    if (colon == std::string::npos) return;
    std::string manifest_key = reference.substr(0, colon);
    std::string name = reference.substr(colon + 1);
    if (name == "default") {
      std::set<std::string> seen;
      add_set(manifest_key, seen);
      return;
    }
    auto it = manifests().find(manifest_key);
    if (it == manifests().end()) return;
    // The exceptions go before the naming rule: "dialog:allow-ask" has to grant message, where the
    // rule would give ask.
    auto special = it->second.special.find(name);
    if (special != it->second.special.end()) {
      add_command(it->second, special->second);
    } else if (name.rfind("allow-", 0) == 0) {
      // The command isn't looked up in the plugin's defaults, so one outside the default set, such
      // as set_title of the window plugin, can be granted by name.
      std::string command = name.substr(6);
      std::replace(command.begin(), command.end(), '-', '_');
      add_command(it->second, command);
    }
  }
};

}  // namespace

// Every permission gets the same window patterns. Permissions that resolve to nothing are passed
// over without an error.
AccessList resolve_capability(const std::vector<std::string>& permissions,
                              const std::vector<std::string>& windows) {
  Resolver resolver;
  resolver.grant.windows = windows;
  for (const auto& reference : permissions) resolver.add_reference(reference);
  AccessList list;
  // Walking the map gives entries in ascending key order with each key once, which the lookup in
  // plugin_call_allowed relies on.
  for (auto& [key, grants] : resolver.grants) list.entries.push_back({key, std::move(grants)});
  list.opener_url_scope = std::move(resolver.scope);
  return list;
}

std::size_t grant_count(const AccessList& list) {
  std::size_t count = 0;
  for (const auto& entry : list.entries) count += entry.grants.size();
  return count;
}

// The pattern must cover the whole text, not just a part of it. Comparison is by byte and
// case-sensitive, so '?' stands for one byte.
bool glob_match(std::string_view pattern, std::string_view text) {
  // '*' matches any run, '?' one character; iterative with one backtrack point.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run starts; the run is empty at first and grows only
      // after a later mismatch.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again behind it. With "*ab" on "aab",
      // the b fails at index 1, so mark goes from 0 to 1 and "ab" then matches the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A call passes when it is local, its key is listed exactly and at least one window pattern of at
// least one grant fits the label. An unlisted key or a grant without windows refuses.
bool plugin_call_allowed(const AccessList& list, std::string_view key, std::string_view label, bool local) {
  if (!local) return false;
  // Needs entries sorted by key, as resolve_capability leaves them; an unsorted list could miss a
  // granted command.
  auto it = std::lower_bound(list.entries.begin(), list.entries.end(), key,
                             [](const AccessEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == list.entries.end() || it->key != key) return false;
  for (const auto& grant : it->grants) {
    for (const auto& pattern : grant.windows) {
      if (glob_match(pattern, label)) return true;
    }
  }
  return false;
}

// One fitting pattern is enough, and an empty scope refuses every URL.
bool opener_url_allowed(const AccessList& list, std::string_view url) {
  for (const auto& pattern : list.opener_url_scope) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace lumenfold::framework
