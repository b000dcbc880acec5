#include "settings/ui/range_steps.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

constexpr int kMaxSteps = 1000000;

std::string two_decimals(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

double stored(double value) {
  return parseNumber(two_decimals(value)).value_or(NAN);
}

}  // namespace

RangeSteps RangeSteps::of(const Setting &s) {
  RangeSteps r;
  r.min = s.min.value_or(0);
  r.max = s.max.value_or(1);
  r.step = s.step && *s.step > 0 && std::isfinite(*s.step) ? *s.step : 0.05;
  double n = r.valid() ? std::ceil((r.max - r.min) / r.step - 1e-9) : 0;
  double span = r.max - r.min;
  if (n > kMaxSteps && std::isfinite(span)) {
    // More steps than a slider holds: whole multiples of the step (or, past
    // what a number holds, a millionth of the range), so that the last one
    // still reaches the upper bound.
    double times = std::ceil(n / kMaxSteps);
    r.step = std::isfinite(times) ? r.step * times : span / kMaxSteps;
    n = std::ceil(span / r.step - 1e-9);
  }
  r.count = int(std::clamp(n, 0.0, double(kMaxSteps)));
  return r;
}

double RangeSteps::valueAt(int index) const {
  double v = min + index * step;
  return v > max ? max : v;
}

int RangeSteps::indexOf(double value) const {
  if (std::isnan(value)) return count;
  double i = std::round((value - min) / step);
  return int(std::clamp(i, 0.0, double(count)));
}

std::string RangeSteps::text(double value) const {
  if (!valid() || !std::isfinite(value)) return two_decimals(value);
  // The nearest two-decimal values inside the bounds.
  double low = std::ceil(min * 100) / 100;
  if (stored(low) < min) low += 0.01;
  double high = std::floor(max * 100) / 100;
  if (stored(high) > max) high -= 0.01;
  double v = stored(value);
  if (v < min && low <= max) return two_decimals(low);
  if (v > max && high >= min) return two_decimals(high);
  return two_decimals(value);
}

double rangeValue(const Setting &s, const std::string &text) {
  if (std::optional<double> n = parseNumber(text)) return *n;
  return s.max.value_or(1);
}
