/*
 * Tests how RangeSteps turns a range setting's optional min, max and step into a slider of count
 * steps from min to max. Missing or non-positive values fall back to 0 to 1 by 0.05. When the
 * steps would exceed a million, the step is widened to a multiple of itself, and the last step
 * always lands on the upper bound. text() must produce two-decimal text that the setting itself
 * accepts. Reversed bounds give no slider, and rangeValue reads non-numeric text as the upper
 * bound.
 */
#include "settings/ui/range_steps.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

// Builds a range setting; a nullopt argument leaves that bound or step unset, so the RangeSteps
// defaults apply.
Setting range(std::optional<double> min, std::optional<double> max, std::optional<double> step) {
  Setting s;
  s.env = "R";
  s.kind = "range";
  s.min = min;
  s.max = max;
  s.step = step;
  return s;
}

TEST(RangeSteps, DefaultsToZeroToOneByFiveHundredths) {
  RangeSteps r = RangeSteps::of(range(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(r.min, 0);
  EXPECT_EQ(r.max, 1);
  EXPECT_EQ(r.step, 0.05);
  EXPECT_EQ(r.count, 20);
  // Index 10 of 20 steps of 0.05 is 0.5, and text() always writes two decimals.
  EXPECT_EQ(r.text(r.valueAt(10)), "0.50");
  EXPECT_EQ(r.text(r.valueAt(20)), "1.00");
  // A step of zero or below falls back to the same 0.05 as a missing step.
  EXPECT_EQ(RangeSteps::of(range(0, 1, 0)).step, 0.05);
  EXPECT_EQ(RangeSteps::of(range(0, 1, -1)).step, 0.05);
}

TEST(RangeSteps, StepsReachTheUpperBound) {
  // (1 − 0.5) / 0.3 is about 1.67, so there are two steps: 0.5, then 0.8, then a last step cut
  // short so that it lands exactly on 1.0.
  RangeSteps r = RangeSteps::of(range(0.5, 1, 0.3));
  EXPECT_EQ(r.count, 2);
  EXPECT_DOUBLE_EQ(r.valueAt(1), 0.8);
  EXPECT_EQ(r.valueAt(2), 1.0);
  EXPECT_EQ(r.indexOf(0.79), 1);
  // Values outside the range clamp: anything below min maps to index 0, while infinity and NaN map
  // to count.
  EXPECT_EQ(r.indexOf(-5), 0);
  EXPECT_EQ(r.indexOf(INFINITY), 2);
  EXPECT_EQ(r.indexOf(NAN), 2);

  // Two million steps of 0.05: the slider goes by multiples of the step
  // and its end is still the upper bound.
  RangeSteps wide = RangeSteps::of(range(0, 100000, std::nullopt));
  EXPECT_LE(wide.count, 1000000);
  // 100000 / 0.05 would be two million steps, so the step is doubled to 0.1, which gives exactly
  // one million.
  EXPECT_EQ(wide.step, 0.1);
  EXPECT_EQ(wide.text(wide.valueAt(wide.count)), "100000.00");
  EXPECT_EQ(wide.indexOf(100000), wide.count);
  RangeSteps vast = RangeSteps::of(range(0, 1e300, 1e-10));
  EXPECT_LE(vast.count, 1000000);
  EXPECT_EQ(vast.valueAt(vast.count), 1e300);
}

TEST(RangeSteps, StoredTextStaysWithinTheBounds) {
  // 0.333 would store as "0.33", which the setting refuses.
  Setting s = range(0.333, 0.667, 0.1);
  RangeSteps r = RangeSteps::of(s);
  struct Case {
    double value;
    const char *text;
  } cases[] = {{0.333, "0.34"}, {0.667, "0.66"}, {0.5, "0.50"}, {0.433, "0.43"}};
  for (const Case &c : cases) {
    EXPECT_EQ(r.text(c.value), c.text) << c.value;
    // With max 0.667, plain rounding would produce "0.67", which lies above the bound; the text is
    // rounded toward the inside of the range instead.
    EXPECT_TRUE(s.accepts(r.text(c.value))) << c.value;
  }
  for (int i = 0; i <= r.count; i++) EXPECT_TRUE(s.accepts(r.text(r.valueAt(i)))) << i;
}

TEST(RangeSteps, ReversedBoundsHaveNoSlider) {
  // Min above max marks the steps invalid and leaves count at zero.
  RangeSteps r = RangeSteps::of(range(1, 0, 0.1));
  EXPECT_FALSE(r.valid());
  EXPECT_EQ(r.count, 0);
}

TEST(RangeSteps, TextThatIsNoNumberReadsAsTheUpperBound) {
  EXPECT_EQ(rangeValue(range(0, 0.8, 0.1), ""), 0.8);
  // With no max, the upper bound is the default 1.0.
  EXPECT_EQ(rangeValue(range(0, std::nullopt, 0.1), "abc"), 1.0);
  EXPECT_EQ(rangeValue(range(0, 0.8, 0.1), "0.25"), 0.25);
}

}  // namespace
