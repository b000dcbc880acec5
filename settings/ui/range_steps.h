// The slider of a "range" setting: whole steps from the lower to the upper
// bound, and the two-decimal text that a slider position stores.
#pragma once

#include <string>

#include "settings/settings_file.h"

struct RangeSteps {
  double min = 0;
  double max = 1;
  double step = 0.05;
  int count = 20;  // the last step's index; the slider runs from 0 to count

  // The bounds of a setting: min or 0, max or 1, step or 0.05 (a step that
  // is not a positive number also falls back to 0.05). A range of more than
  // a million steps goes in whole multiples of the step.
  static RangeSteps of(const Setting &s);

  // False when the lower bound lies above the upper one: no slider fits.
  bool valid() const { return min <= max; }
  // The value at a step, never beyond the upper bound.
  double valueAt(int index) const;
  // The step nearest to a value; NaN goes to the last step.
  int indexOf(double value) const;
  // The value as stored: two decimals with a point. A text that would fall
  // outside the bounds becomes the nearest two-decimal value inside them.
  std::string text(double value) const;
};

// The slider's reading of a setting's text: the number, or the upper bound
// (1 without one) when the text is not a number.
double rangeValue(const Setting &s, const std::string &text);
