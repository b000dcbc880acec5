/*
 * Decodes the launcher's JSON settings list into Setting values and answers questions about their
 * values. decode parses the bytes with exceptions off, checks the top-level shape, then hands each
 * array element to Reader::setting. That method chains required and optional readers and stops at
 * the first failure, and the Reader's why pointer carries a single path-qualified reason out.
 * parseNumber reads numbers in a fixed C locale, and isDefault and accepts build on it.
 */
#include "settings/settings_file.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Walks one decoded JSON document. Every reader returns false after it has
// recorded the first problem in `why`, so callers just stop.
class Reader {
 public:
  explicit Reader(std::string *why) : why_(why) {}

  // why_ may be null; the reason is then dropped, but the false still stops the caller.
  bool fail(const std::string &where, const char *problem) {
    if (why_) *why_ = where + ": " + problem;
    return false;
  }

  bool text(const json &j, const std::string &where, std::string *out) {
    if (!j.is_string()) return fail(where, "not a string");
    *out = j.get<std::string>();
    return true;
  }

  bool number(const json &j, const std::string &where, double *out) {
    if (!j.is_number()) return fail(where, "not a number");
    *out = j.get<double>();
    return true;
  }

  bool integer(const json &j, const std::string &where, int64_t *out) {
    // Unsigned JSON numbers above INT64_MAX are refused; a float such as 3.0 is taken as 3, while
    // 3.5 or 1e19 is not.
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return fail(where, "integer out of range");
      *out = int64_t(j.get<uint64_t>());
      return true;
    }
    if (j.is_number_integer()) {
      *out = j.get<int64_t>();
      return true;
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) return fail(where, "not an integer");
      *out = int64_t(d);
      return true;
    }
    return fail(where, "not an integer");
  }

  bool integers(const json &j, const std::string &where, std::vector<int64_t> *out) {
    if (!j.is_array()) return fail(where, "not an array of integers");
    for (size_t i = 0; i < j.size(); i++) {
      int64_t v = 0;
      if (!integer(j[i], where + "[" + std::to_string(i) + "]", &v)) return false;
      out->push_back(v);
    }
    return true;
  }

  // A required key: present and not null.
  bool required(const json &obj, const char *key, const std::string &where, std::string *out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fail(where + "." + key, "missing");
    return text(*it, where + "." + key, out);
  }

  // An optional key: absent or null leaves out empty.
  template <typename T, typename F>
  bool optional(const json &obj, const char *key, const std::string &where, std::optional<T> *out,
                F read) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // value starts value-initialized, and out is assigned only after a successful read, so a
    // failure leaves out untouched.
    T value{};
    // read is a pointer to a Reader member, so one template serves text, number, base and options.
    if (!(this->*read)(*it, where + "." + key, &value)) return false;
    *out = std::move(value);
    return true;
  }

  bool base(const json &j, const std::string &where, Setting::Base *out) {
    if (!j.is_object()) return fail(where, "not an object");
    // Both docked and handheld are required, but their lengths are not checked here; rangeLabel
    // ignores any that lacks two entries.
    for (auto [key, list] : {std::pair{"docked", &out->docked}, {"handheld", &out->handheld}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return fail(where + "." + key, "missing");
      if (!integers(*it, where + "." + key, list)) return false;
    }
    return true;
  }

  bool options(const json &j, const std::string &where,
               std::vector<std::vector<std::string>> *out) {
    if (!j.is_array()) return fail(where, "not an array");
    for (size_t i = 0; i < j.size(); i++) {
      std::string at = where + "[" + std::to_string(i) + "]";
      if (!j[i].is_array()) return fail(at, "not an array of strings");
      std::vector<std::string> entry;
      for (size_t k = 0; k < j[i].size(); k++) {
        std::string s;
        if (!text(j[i][k], at + "[" + std::to_string(k) + "]", &s)) return false;
        entry.push_back(std::move(s));
      }
      // Each entry needs at least a value and a label; any further strings are kept.
      if (entry.size() < 2) return fail(at, "needs a value and a label");
      out->push_back(std::move(entry));
    }
    return true;
  }

  bool setting(const json &j, const std::string &where, Setting *s) {
    if (!j.is_object()) return fail(where, "not an object");
    // The && chain evaluates in order, so the first missing or mistyped key in this order is the
    // one reported.
    return required(j, "env", where, &s->env) && required(j, "kind", where, &s->kind) &&
           required(j, "label", where, &s->label) && required(j, "note", where, &s->note) &&
           required(j, "default", where, &s->def) &&
           optional(j, "section", where, &s->section, &Reader::text) &&
           optional(j, "needs", where, &s->needs, &Reader::text) &&
           optional(j, "level", where, &s->level, &Reader::text) &&
           optional(j, "base", where, &s->base, &Reader::base) &&
           optional(j, "options", where, &s->options, &Reader::options) &&
           optional(j, "min", where, &s->min, &Reader::number) &&
           optional(j, "max", where, &s->max, &Reader::number) &&
           optional(j, "step", where, &s->step, &Reader::number) &&
           optional(j, "on", where, &s->on, &Reader::text) &&
           optional(j, "off", where, &s->off, &Reader::text);
  }

 private:
  std::string *why_;
};

locale_t posix_locale() {
  // Created once and reused, so strtod_l reads "1.5" the same under any process locale.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

bool starts_with_space(const std::string &text) {
  switch (text[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<double> parseNumber(const std::string &text) {
  // Leading white space is refused here because strtod would skip it silently.
  if (text.empty() || starts_with_space(text)) return std::nullopt;
  const char *begin = text.c_str();
  char *end = nullptr;
  double value = strtod_l(begin, &end, posix_locale());
  // Trailing text fails, so "1.5 " and "2px" give nullopt; a text with an embedded zero byte also
  // fails, since strtod stops at it.
  if (end != begin + text.size()) return std::nullopt;
  return value;
}

bool Setting::isDefault(const std::string &value) const {
  if (kind != "range") return value == def;
  // An unparsable text becomes NaN, and NaN makes the comparison false, so an unreadable value or
  // default never counts as the default; "1.0" against "1" does.
  double a = parseNumber(value).value_or(NAN);
  double b = parseNumber(def).value_or(NAN);
  return std::fabs(a - b) < 1e-6;
}

bool Setting::accepts(const std::string &value) const {
  // A choice value must equal the first string of an options entry; a toggle value must equal on
  // or off, which default to "1" and "0"; other kinds accept any text.
  if (kind == "choice") {
    if (!options) return false;
    for (const auto &entry : *options)
      if (!entry.empty() && entry[0] == value) return true;
    return false;
  }
  if (kind == "range") {
    // Hex forms are refused, and a range without both bounds accepts nothing; infinity and NaN
    // never pass.
    if (value.find_first_of("xX") != std::string::npos) return false;
    std::optional<double> n = parseNumber(value);
    if (!n || !std::isfinite(*n) || !min || !max) return false;
    return *n >= *min && *n <= *max;
  }
  if (kind == "toggle") return value == onValue() || value == offValue();
  return true;
}

std::optional<SettingsFile> SettingsFile::decode(std::string_view bytes, std::string *why) {
  // With exceptions disabled, a parse error gives a discarded value instead of throwing.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  Reader r(why);
  // A fault of the whole file has no place in it to name: the reason is
  // given alone, and the caller names the file.
  if (doc.is_discarded()) {
    if (why) *why = "not valid JSON";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    if (why) *why = "not a JSON object";
    return std::nullopt;
  }
  auto list = doc.find("settings");
  if (list == doc.end() || !list->is_array()) {
    // A null settings key reads as missing, and any other non-array as not an array.
    r.fail("settings", list == doc.end() || list->is_null() ? "missing" : "not an array");
    return std::nullopt;
  }
  SettingsFile file;
  for (size_t i = 0; i < list->size(); i++) {
    Setting s;
    if (!r.setting((*list)[i], "settings[" + std::to_string(i) + "]", &s)) return std::nullopt;
    file.settings.push_back(std::move(s));
  }
  return file;
}
