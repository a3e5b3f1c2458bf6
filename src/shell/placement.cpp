// Placement arithmetic: centring on the main window and placing the tokens palette
// beside its field or where it was last.
#include "shell/placement.h"

#include <algorithm>
#include <cmath>

namespace lumenfold {

namespace {

constexpr double kGap = 12;
constexpr double kTestInset = 20;
constexpr double kTestDrop = 10;

bool on_some_monitor(const std::vector<Area>& monitors, double x, double y) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const Area& m) { return m.contains(x, y); });
}

}  // namespace

double round_half_away(double value) { return std::round(value); }

Point center_on(const Area& frame, double width, double height) {
  return {round_half_away(frame.x + (frame.width - width) * 0.5), round_half_away(frame.y + (frame.height - height) * 0.5)};
}

PalettePlacement place_filename_tokens(const std::optional<std::array<double, 4>>& saved,
                                       const std::optional<std::array<double, 4>>& field,
                                       const std::optional<CallerWindow>& caller, const std::vector<Area>& monitors) {
  if (saved) {
    const auto [x, y, w, h] = *saved;
    // Both test points sit inside the top edge, and the right and bottom borders of a monitor
    // count as outside. On a single monitor spanning 0 to 1920, a palette saved at x 1900 tests
    // 1920, fails and is placed afresh.
    if (w >= kPaletteMinWidth && h >= kPaletteMinHeight && !monitors.empty() &&
        on_some_monitor(monitors, x + kTestInset, y + kTestDrop) &&
        on_some_monitor(monitors, x + w - kTestInset, y + kTestDrop))
      return {Point{x, y}, w, h};
  }

  PalettePlacement placement;
  if (!caller || monitors.empty() || caller->scale <= 0) return placement;
  // Without a field the box collapses to the window's inner top-left corner. The box is already
  // logical, so only the window position is divided by the scale.
  const std::array<double, 4> box = field.value_or(std::array<double, 4>{0, 0, 0, 0});
  const double wx = caller->inner_x / caller->scale, wy = caller->inner_y / caller->scale;
  const double left = wx + box[0], top = wy + box[1], right = wx + box[2];

  // The first monitor stands in when the field's corner lies on none.
  const Area* monitor = &monitors.front();
  for (const Area& m : monitors)
    if (m.contains(left, top)) {
      monitor = &m;
      break;
    }
  const Area& m = *monitor;
  // The left side is preferred: a field at 400 gives 108, while one at 200 gives -92, off a
  // monitor starting at 0, and flips to the right.
  double x = left - kGap - kPaletteWidth;
  if (x < m.x) x = right + kGap;
  // Raising the upper bound to m.x keeps the left edge visible on a monitor narrower than the
  // palette.
  x = std::min(std::max(x, m.x), std::max(m.x + m.width - kPaletteWidth, m.x));
  const double y = std::min(std::max(top, m.y), std::max(m.y + m.height - kPaletteHeight, m.y));
  placement.position = Point{round_half_away(x), round_half_away(y)};
  return placement;
}

}  // namespace lumenfold
