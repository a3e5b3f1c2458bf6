/*
 * Checks two sets of text helpers: one turns a menu accelerator into a GDK key and modifier mask,
 * the other joins paths, takes them apart and completes them with an extension. Where a path has
 * no parent or no extension, the helper fails instead of returning an empty text.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "framework/menu.h"
#include "framework/paths.h"

namespace fw = lumenfold::framework;

TEST(Accelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned modifiers;
  };
  // A letter gives the lower-case key even with Shift, which shows only in the mask:
  // "CmdOrCtrl+Shift+S" is `GDK_KEY_s` with control and shift.
  const Case cases[] = {
      {"CmdOrCtrl+O", GDK_KEY_o, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Shift+S", GDK_KEY_s, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Ctrl+Alt+Shift+Super+F12", GDK_KEY_F12, GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK},
      {"CmdOrCtrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
      {"CmdOrCtrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
      {"CmdOrCtrl+0", GDK_KEY_0, GDK_CONTROL_MASK},
      {"Alt+`", GDK_KEY_grave, GDK_MOD1_MASK},
      {"Ctrl+\\", GDK_KEY_backslash, GDK_CONTROL_MASK},
      {"Shift+PageDown", GDK_KEY_Page_Down, GDK_SHIFT_MASK},
      {"Backspace", GDK_KEY_BackSpace, 0},
      {"Space", GDK_KEY_space, 0},
      {"Ctrl+[", GDK_KEY_bracketleft, GDK_CONTROL_MASK},
      {"Ctrl+'", GDK_KEY_apostrophe, GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    auto parsed = fw::parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
  }
  // Refused are a missing key, an unknown modifier or key name, F0 and F100, and names in the
  // wrong case.
  for (const char* bad : {"", "Ctrl+", "Hyper+K", "Ctrl+F0", "Ctrl+F100", "Ctrl+Foo", "ctrl+k"}) {
    EXPECT_FALSE(fw::parse_accelerator(bad)) << bad;
  }
}

TEST(Paths, JoinDirnameBasenameExtname) {
  EXPECT_EQ(fw::path_join({"/home/u", "pics", "a.png"}), "/home/u/pics/a.png");
  // An absolute part discards everything before it.
  EXPECT_EQ(fw::path_join({"/home/u", "/abs", "b"}), "/abs/b");
  EXPECT_EQ(fw::path_join({"rel", "b"}), "rel/b");
  EXPECT_EQ(*fw::path_dirname("/home/u/a.png"), "/home/u");
  // The trailing slash is ignored, so `dir` is the last name and its parent is returned.
  EXPECT_EQ(*fw::path_dirname("/home/u/dir/"), "/home/u");
  EXPECT_EQ(*fw::path_dirname("/a"), "/");
  EXPECT_FALSE(fw::path_dirname("/").ok());
  EXPECT_EQ(*fw::path_basename("/home/u/a.png"), "a.png");
  EXPECT_EQ(*fw::path_basename("/home/u/a.png", ".png"), "a");
  EXPECT_EQ(*fw::path_extname("/home/u/photo.final.JPG"), "JPG");
  EXPECT_FALSE(fw::path_extname("/home/u/README").ok());
  // A leading dot belongs to the name, and in the next line the dot is in a directory; neither
  // starts an extension.
  EXPECT_FALSE(fw::path_extname("/home/u/.hidden").ok());
  EXPECT_FALSE(fw::path_extname("/home/u.d/file").ok());
  // "." is dropped, ".." takes `b` away, and the trailing slash goes.
  EXPECT_EQ(fw::path_normalize("/a/./b/../c/"), "/a/c");
}

TEST(Paths, SaveAnswerGetsTheFilterExtensionOnlyWhenItHasNone) {
  // "photo." already ends in a dot and gets no second one, ".hidden" counts as having no
  // extension, and an empty filter extension adds nothing, not even a dot.
  const struct {
    const char* chosen;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/home/u/photo-optimized", "png", "/home/u/photo-optimized.png"},
      {"/home/u/photo.", "webp", "/home/u/photo.webp"},
      {"/home/u/.hidden", "png", "/home/u/.hidden.png"},
      {"/home/u.d/file", "avif", "/home/u.d/file.avif"},
      {"/home/u/photo.webp", "png", "/home/u/photo.webp"},
      {"/home/u/photo.jpg", "png", "/home/u/photo.jpg"},
      {"/home/u/photo", "", "/home/u/photo"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::path_with_default_extension(c.chosen, c.ext), c.expected) << c.chosen;
}
