/*
 * Checks two parts of the access rules: resolving permission names into entries for a set of
 * window labels, and matching text against wildcard patterns.
 */
#include <gtest/gtest.h>

#include <map>

#include "framework/capability.h"

namespace fw = lumenfold::framework;

namespace {

// The framework's own small set of windows; the application's are the shell's.
const std::vector<std::string> kLabels = {"main", "about", "settings"};

}  // namespace

// The entries stay the same while the grant count rises by 22, so repeated references are counted
// but add no new key.
TEST(AccessList, SecondMenuReferenceChangesNothingAllowed) {
  std::vector<std::string> base = {"core:default", "dialog:default", "process:allow-restart"};
  auto once = fw::resolve_capability(base, kLabels);
  base.push_back("core:menu:default");
  auto twice = fw::resolve_capability(base, kLabels);
  ASSERT_EQ(once.entries.size(), twice.entries.size());
  for (std::size_t i = 0; i < once.entries.size(); ++i) EXPECT_EQ(once.entries[i].key, twice.entries[i].key);
  EXPECT_EQ(fw::grant_count(twice), fw::grant_count(once) + 22);
}

TEST(GlobMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text: a*b*c fails on axxbyy for lack of a final c, while * also
  // matches nothing.
  const Case cases[] = {
      {"main", "main", true},  {"main", "main ", false}, {"ma*", "main", true}, {"*", "", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"?ain", "main", true}, {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
