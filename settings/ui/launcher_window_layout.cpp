#include "settings/ui/launcher_window_layout.h"

namespace LauncherWindowLayout {

LayoutRect fitted(const LayoutRect &frame, double extraHeight, const LayoutRect &visible) {
  // Comparisons written so that an undecided one (NaN) keeps the frame's own.
  double top = visible.top() < frame.top() ? visible.top() : frame.top();
  double room = top - visible.y;
  double wanted = frame.height + extraHeight;
  double height = room < wanted ? room : wanted;
  return LayoutRect{frame.x, top - height, frame.width, height};
}

}  // namespace LauncherWindowLayout
