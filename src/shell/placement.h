// Window placement arithmetic of the shell, in logical pixels: centring a window on
// the main window and placing the filename tokens palette beside its field.
// Headless: the shell measures the windows and monitors and hands the numbers in.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace lumenfold {

struct Area {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const { return x <= px && px < x + width && y <= py && py < y + height; }
};

using Point = std::pair<double, double>;

// Nearest integer, halves away from zero.
double round_half_away(double value);

// The position that centres a width x height window on a frame at (x, y) of
// frame_width x frame_height; no clamping to a monitor.
Point center_on(const Area& frame, double width, double height);

// The caller window of the palette: its inner position in physical pixels and
// its scale factor.
struct CallerWindow {
  double inner_x = 0, inner_y = 0;
  double scale = 1;
};

struct PalettePlacement {
  std::optional<Point> position;  // none: centred on the screen
  double width = 280, height = 500;
};

inline constexpr double kPaletteWidth = 280, kPaletteHeight = 500;
inline constexpr double kPaletteMinWidth = 220, kPaletteMinHeight = 240;

// The saved geometry (x, y, w, h) when it is large enough and both its top test
// points lie on a monitor; else beside the field (left, top, right, bottom, in the
// caller's page) on the field's monitor; else no position.
PalettePlacement place_filename_tokens(const std::optional<std::array<double, 4>>& saved,
                                       const std::optional<std::array<double, 4>>& field,
                                       const std::optional<CallerWindow>& caller,
                                       const std::vector<Area>& monitors);

}  // namespace lumenfold
