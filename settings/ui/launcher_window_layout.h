// Where the settings window goes when its content asks for more or less
// height. Rectangles are in screen points with y growing upwards: y is the
// bottom edge and y + height the top.
#pragma once

struct LayoutRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double top() const { return y + height; }
};

namespace LauncherWindowLayout {

// The frame grown (or shrunk) by extraHeight: it keeps its left edge and
// width and its top, moved down only when it lies above the visible frame's
// top, and never reaches below the visible frame's bottom.
LayoutRect fitted(const LayoutRect &frame, double extraHeight, const LayoutRect &visible);

}  // namespace LauncherWindowLayout
