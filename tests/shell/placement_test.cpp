// Centring on the main window and the tokens palette's placement.
#include <gtest/gtest.h>

#include "shell/placement.h"

namespace lumenfold {
namespace {

// Areas are x, y, width and height, in logical pixels.
const std::vector<Area> kOneScreen{{0, 0, 1920, 1080}};

TEST(CenterOn, MainFrameInLogicalPixels) {
  // main at (200, 100), 2360 x 1560 physical at scale 2.
  const Area frame{100, 50, 1180, 780};
  // Half the spare room goes on each side: 100 + (1180 - 560) / 2 = 410 and 50 + (780 - 640) / 2 =
  // 120.
  EXPECT_EQ(center_on(frame, 560, 640), (Point{410, 120}));
  EXPECT_EQ(center_on(frame, 600, 460), (Point{390, 210}));
  EXPECT_EQ(center_on({0, 0, 1181, 780}, 560, 640).first, 311) << "310.5 rounds away from zero";
  // A window larger than the frame gets negative spare room, (400 - 560) / 2 = -80, and is left
  // hanging over its edges.
  EXPECT_EQ(center_on({0, 0, 400, 300}, 560, 640), (Point{-80, -170})) << "no clamping";
  EXPECT_EQ(round_half_away(-2.5), -3);
}

// Saved geometry is used whole or not at all: if it is too small or a test point lies on no
// monitor, both size and position fall back to the place beside the field.
TEST(TokensPalette, SavedGeometryWhenLargeEnoughAndOnScreen) {
  struct Case {
    const char* what;
    std::array<double, 4> saved;
    bool kept;
  };
  const Case cases[] = {
      {"on screen", {100, 100, 300, 600}, true},
      {"width 219", {100, 100, 219, 600}, false},
      {"height 239", {100, 100, 300, 239}, false},
      {"right test point off every monitor", {1700, 100, 300, 600}, false},
      {"left test point off screen", {-30, 100, 300, 600}, false},
  };
  // At the origin with scale 1 the caller shifts nothing, so field coordinates are screen
  // coordinates here.
  const CallerWindow caller{0, 0, 1};
  for (const auto& c : cases) {
    PalettePlacement p = place_filename_tokens(c.saved, std::array<double, 4>{400, 50, 600, 70}, caller, kOneScreen);
    if (c.kept) {
      EXPECT_EQ(p.position, (Point{c.saved[0], c.saved[1]})) << c.what;
      EXPECT_EQ(p.width, c.saved[2]) << c.what;
      EXPECT_EQ(p.height, c.saved[3]) << c.what;
    } else {
      EXPECT_EQ(p.width, 280) << c.what;
      EXPECT_EQ(p.position, (Point{108, 50})) << c.what;
    }
  }
  // A right test point on a second monitor keeps it.
  const std::vector<Area> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(place_filename_tokens(std::array<double, 4>{1700, 100, 300, 600}, std::nullopt, caller, two).position,
            (Point{1700, 100}));
  // With no monitors a test point can't be on screen, and there is nowhere to fall back to either,
  // so even good saved geometry gives no position.
  EXPECT_FALSE(place_filename_tokens(std::array<double, 4>{100, 100, 300, 600}, std::nullopt, caller, {}).position);
}

// The field is left, top, right, bottom, relative to the caller's window. The palette, 280 x 500,
// goes 12 to its left: 400 - 12 - 280 = 108. If that is off the monitor it goes 12 to the right,
// 500 + 12 = 512, pulled back to fit: 1920 - 280 = 1640. On a monitor 200 wide that would be -80,
// so the left edge wins with 0.
TEST(TokensPalette, BesideTheFieldOnItsMonitor) {
  struct Case {
    const char* what;
    CallerWindow caller;
    std::optional<std::array<double, 4>> field;
    std::vector<Area> monitors;
    Point position;
  };
  const Case cases[] = {
      {"left of the field", {0, 0, 1}, std::array<double, 4>{400, 50, 600, 70}, kOneScreen, {108, 50}},
      {"window position divided by scale", {400, 200, 2}, std::array<double, 4>{200, 10, 300, 30}, kOneScreen, {108, 110}},
      {"right when no room on the left", {0, 0, 1}, std::array<double, 4>{200, 50, 500, 70}, kOneScreen, {512, 50}},
      {"right side clamped to the monitor", {0, 0, 1}, std::array<double, 4>{200, 50, 1800, 70}, kOneScreen, {1640, 50}},
      {"moved up from the bottom", {0, 0, 1}, std::array<double, 4>{400, 900, 600, 920}, kOneScreen, {108, 580}},
      {"narrow monitor", {0, 0, 1}, std::array<double, 4>{100, 10, 150, 30}, {{0, 0, 200, 1000}}, {0, 10}},
      {"no field counts as zeros", {0, 0, 1}, std::nullopt, kOneScreen, {12, 0}},
      {"field on the second monitor", {1920, 0, 1}, std::array<double, 4>{400, 50, 600, 70},
       {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {2028, 50}},
      {"rounded", {301, 0, 2}, std::array<double, 4>{400, 50.5, 600, 70}, kOneScreen, {259, 51}},
  };
  for (const auto& c : cases) {
    PalettePlacement p = place_filename_tokens(std::nullopt, c.field, c.caller, c.monitors);
    // Stops here if there is no position, since the next line dereferences it.
    ASSERT_TRUE(p.position) << c.what;
    EXPECT_EQ(*p.position, c.position) << c.what;
    EXPECT_EQ(p.width, 280);
    EXPECT_EQ(p.height, 500);
  }
  // The position needs both a caller and a monitor; a missing field alone doesn't prevent one.
  EXPECT_FALSE(place_filename_tokens(std::nullopt, std::nullopt, std::nullopt, kOneScreen).position) << "no caller";
  EXPECT_FALSE(place_filename_tokens(std::nullopt, std::nullopt, CallerWindow{}, {}).position) << "no monitor";
}

}  // namespace
}  // namespace lumenfold
