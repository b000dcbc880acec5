// The launch settings that the settings window offers, as read from the
// bundle's tq/launcher.json.
//
// The file is one JSON object whose "settings" array lists the settings in
// the order the window shows them. Each setting object carries:
//
//   "env"      string, required   the variable the setting controls; its id
//   "kind"     string, required   "choice", "range", "toggle" or any other text
//   "label"    string, required   the row's title
//   "note"     string, required   text under the title; "" for none
//   "default"  string, required   the tested value (a string for every kind)
//   "section"  string             section title; "Game" when absent
//   "needs"    string             KEY=VALUE visibility condition
//   "level"    string             "basic" for the main list, else advanced
//   "base"     {"docked": [W, H], "handheld": [W, H]}   sizes a range scales
//   "options"  [[value, label, ...], ...]               entries of a choice
//   "min", "max", "step"  numbers                       bounds of a range
//   "on", "off"  strings                                values of a toggle
//
// A null optional key counts as absent. A missing or null required key, or a
// value of the wrong JSON type anywhere, makes the whole file unreadable, as
// does an "options" entry with fewer than two strings (it could be neither
// shown nor chosen). Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Setting {
  struct Base {
    std::vector<int64_t> docked;
    std::vector<int64_t> handheld;
  };

  std::string env;
  std::string kind;
  std::string label;
  std::string note;
  std::string def;
  std::optional<std::string> section;
  std::optional<std::string> needs;
  std::optional<std::string> level;
  std::optional<Base> base;
  std::optional<std::vector<std::vector<std::string>>> options;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> step;
  std::optional<std::string> on;
  std::optional<std::string> off;

  const std::string &id() const { return env; }
  std::string sectionTitle() const { return section.value_or("Game"); }
  bool basic() const { return level && *level == "basic"; }
  std::string onValue() const { return on.value_or("1"); }
  std::string offValue() const { return off.value_or("0"); }

  // Whether value counts as the tested value: numerically within 1e-6 for a
  // "range", text equality for every other kind.
  bool isDefault(const std::string &value) const;
  // Whether value is one this setting may take (see the kinds in the .cpp).
  bool accepts(const std::string &value) const;
};

struct SettingsFile {
  std::vector<Setting> settings;

  // Decodes the bytes of tq/launcher.json. On failure returns nullopt and,
  // when why is given, says what was wrong and where in the file
  // ("settings[2].default: not a string"; "not valid JSON" alone for the
  // whole file). The file's own name is the caller's to give.
  static std::optional<SettingsFile> decode(std::string_view bytes, std::string *why = nullptr);
};

// Reads a number in the POSIX locale, whatever the process locale: the whole
// text must be consumed, and a text that is empty or starts with white space
// has none. Accepts what strtod accepts (signs, exponents, inf, nan, hex).
std::optional<double> parseNumber(const std::string &text);
