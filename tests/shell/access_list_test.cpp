/*
 * Pins down the app's resolved access list from both ends: the table as it's built, and the
 * answers the framework's checks draw from it. One test counts keys and grants and looks into each
 * entry; the others put plugin calls and URLs to the same list. Both sides matter, because a key
 * added to the list by mistake shifts the counts even if no example call names it.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/access_list.h"

namespace fw = lumenfold::framework;
using lumenfold::app_access_list;

namespace {

// Compared whole with each grant's windows, so order counts as well as content; a new window label
// has to go in at its sorted place.
const std::vector<std::string> kLabels = {"about", "changelog", "filename-help", "filename-tokens", "license",
                                          "main", "mcp-log", "settings", "setup", "support"};

// Tallies entries by the plugin part of their key. A plugin with no entries is absent from the map
// rather than zero, so comparing maps also catches a plugin that appears or disappears.
std::map<std::string, int> keys_per_plugin(const fw::AccessList& list) {
  std::map<std::string, int> counts;
  for (const auto& entry : list.entries) {
    // The prefix "plugin:" is 7 characters, so the name runs from index 7 up to the bar:
    // "plugin:menu|x" has its bar at 11, and 11 - 7 = 4 characters give "menu".
    std::string plugin = entry.key.substr(7, entry.key.find('|') - 7);
    ++counts[plugin];
  }
  return counts;
}

}  // namespace

TEST(AccessList, ResolvesToTheExpectedKeysAndGrants) {
  const auto& list = app_access_list();
  EXPECT_EQ(list.entries.size(), 131u);
  // The 22 menu keys carry two grants each and the other 109 carry one: 44 + 109 = 153.
  EXPECT_EQ(fw::grant_count(list), 153u);
  std::map<std::string, int> expected = {
      {"app", 8},   {"dialog", 3},  {"event", 4}, {"image", 5},     {"menu", 22},     {"opener", 2},
      {"os", 7},    {"path", 9},    {"process", 1}, {"resources", 1}, {"tray", 16},   {"updater", 4},
      {"webview", 4}, {"window-state", 3}, {"window", 42}};
  EXPECT_EQ(keys_per_plugin(list), expected);
  for (const auto& entry : list.entries) {
    std::size_t grants = entry.key.rfind("plugin:menu|", 0) == 0 ? 2 : 1;
    EXPECT_EQ(entry.grants.size(), grants) << entry.key;
    for (const auto& grant : entry.grants) {
      EXPECT_EQ(grant.windows, kLabels) << entry.key;
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
}

// A call passes only if key, label and origin all fit. Having some commands granted doesn't open
// the rest of a plugin: window|set_theme passes from main, window|maximize doesn't, and key case
// matters.
TEST(AccessList, ChecksKeyLabelAndOrigin) {
  const auto& list = app_access_list();
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|set_theme", "main", true, true},
      {"plugin:window|set_theme", "filename-tokens", true, true},
      {"plugin:window|start_dragging", "about", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:dialog|message", "mcp-log", true, true},
      {"plugin:window|set_theme", "main", false, false},       // not our origin
      {"plugin:window|set_theme", "rogue", true, false},       // not one of the ten
      {"plugin:window|set_theme", "main2", true, false},       // labels match exactly
      {"plugin:window|set_theme", "", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|unminimize", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|set_always_on_top", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:os|hostname", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:webview|set_webview_zoom", "main", true, false},
      {"plugin:webview|print", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:app|app_show", "main", true, false},
      {"plugin:window|Set_theme", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::plugin_call_allowed(list, c.key, c.label, c.local), c.allowed) << c.key << " from " << c.label;
  }
}

TEST(AccessList, OpenerScopeAllowsWebMailAndPhoneOnly) {
  const auto& list = app_access_list();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/page", true}, {"http://example.org", true}, {"mailto:help@example.org", true},
      {"tel:+123456", true},              {"file:///etc/passwd", false}, {"ftp://example.org/x", false},
      {"javascript:alert(1)", false},     {"HTTPS://EXAMPLE.ORG", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::opener_url_allowed(list, c.url), c.allowed) << c.url;
}

