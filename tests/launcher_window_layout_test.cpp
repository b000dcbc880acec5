/*
 * Checks LauncherWindowLayout::fitted on frames whose y grows upward, so top() is y plus height: a
 * change in height moves only the bottom, and the visible frame limits both ends, so with kVisible
 * a top of 900 comes down to 850.
 */
#include "settings/ui/launcher_window_layout.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using LauncherWindowLayout::fitted;

const LayoutRect kVisible{0, 50, 1000, 800};  // bottom 50, top 850

TEST(LauncherWindowLayout, GrowsAndShrinksDownwardKeepingTheTop) {
  LayoutRect f{100, 300, 560, 500};  // top 800
  LayoutRect grown = fitted(f, 40, kVisible);
  EXPECT_EQ(grown.x, 100);
  EXPECT_EQ(grown.width, 560);
  EXPECT_EQ(grown.height, 540);
  EXPECT_EQ(grown.top(), 800);
  LayoutRect shrunk = fitted(f, -200, kVisible);
  EXPECT_EQ(shrunk.height, 300);
  EXPECT_EQ(shrunk.top(), 800);
}

TEST(LauncherWindowLayout, NeverReachesBelowTheVisibleFrame) {
  LayoutRect f{0, 300, 560, 500};
  LayoutRect r = fitted(f, 10000, kVisible);
  EXPECT_EQ(r.height, 750);  // exactly the room between the top and the bottom
  EXPECT_EQ(r.y, 50);
}

TEST(LauncherWindowLayout, TopAboveTheVisibleFrameMovesDown) {
  LayoutRect f{0, 500, 560, 400};  // top 900, above 850
  LayoutRect r = fitted(f, 0, kVisible);
  EXPECT_EQ(r.top(), 850);
  EXPECT_EQ(r.height, 400);
}

// With NaN in the visible frame every comparison against it is false, so no limit applies: the top
// stays at 800 and 500 plus 20 gives 520.
TEST(LauncherWindowLayout, UndecidedComparisonsKeepTheFramesOwn) {
  LayoutRect f{0, 300, 560, 500};
  LayoutRect nan_visible{0, NAN, 1000, NAN};
  LayoutRect r = fitted(f, 20, nan_visible);
  EXPECT_EQ(r.top(), 800);
  EXPECT_EQ(r.height, 520);
}

}  // namespace
