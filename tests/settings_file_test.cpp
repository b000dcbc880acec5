/*
 * Tests SettingsFile::decode, which turns JSON text into a list of Setting, along with Setting's
 * accessors and the free function parseNumber. Decoding ignores unknown keys, treats null optional
 * keys as absent, and refuses the whole file, with a reason, on any missing required key or wrong
 * type. Most tests decode one setting built from kMinimal plus extra keys through one(). range()
 * instead fills a Setting by hand with no decoding, so it can make bounds the file format would
 * never produce.
 */
#include "settings/settings_file.h"

#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// One setting object wrapped into a whole file.
std::string file_with(const std::string &setting) {
  return R"({"settings": [)" + setting + "]}";
}

// Holds only the required keys and lacks its closing brace, so the text one() appends, starting
// with a comma, adds or repeats keys.
const char *kMinimal = R"({"env": "A", "kind": "toggle", "label": "L", "note": "", "default": "0")";

// Gives nullopt when the file is refused. A repeated key is read as its later value: AcceptsByKind
// passes a second "kind" of "choice", and the result accepts "b", which a toggle would refuse.
std::optional<Setting> one(const std::string &extra) {
  auto f = SettingsFile::decode(file_with(std::string(kMinimal) + extra + "}"));
  if (!f || f->settings.size() != 1) return std::nullopt;
  return f->settings[0];
}

// `def` defaults to "0.75", which lies inside every bound the tests pass.
Setting range(std::optional<double> min, std::optional<double> max, std::string def = "0.75") {
  Setting s;
  s.env = "R";
  s.kind = "range";
  s.def = def;
  s.min = min;
  s.max = max;
  return s;
}

// The top-level "other" key and the setting's "unknown" key are ignored. An option with a third
// element is kept whole, and on and off are read even for a choice. Without "section" the title is
// "Game", and without "level" the setting is not basic.
TEST(SettingsFileDecode, ReadsEveryField) {
  auto f = SettingsFile::decode(R"({"other": 1, "settings": [
    {"env": "TQ_SCALE", "kind": "range", "label": "Scale", "note": "n", "default": "0.5",
     "section": "Video", "needs": "TQ_X=1", "level": "basic",
     "base": {"docked": [1920, 1080], "handheld": [1280, 720]},
     "min": 0.25, "max": 1, "step": 0.05, "unknown": [1]},
    {"env": "TQ_LANG", "kind": "choice", "label": "Lang", "note": "", "default": "en",
     "options": [["en", "English", "extra"], ["fr", "Français"]], "on": "y", "off": "n"}]})");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->settings.size(), 2u);
  const Setting &a = f->settings[0];
  EXPECT_EQ(a.id(), "TQ_SCALE");
  EXPECT_EQ(a.kind, "range");
  EXPECT_EQ(a.label, "Scale");
  EXPECT_EQ(a.note, "n");
  EXPECT_EQ(a.def, "0.5");
  EXPECT_EQ(a.sectionTitle(), "Video");
  EXPECT_EQ(a.needs, "TQ_X=1");
  EXPECT_TRUE(a.basic());
  ASSERT_TRUE(a.base);
  EXPECT_EQ(a.base->docked, (std::vector<int64_t>{1920, 1080}));
  EXPECT_EQ(a.base->handheld, (std::vector<int64_t>{1280, 720}));
  EXPECT_EQ(a.min, 0.25);
  EXPECT_EQ(a.max, 1.0);
  EXPECT_EQ(a.step, 0.05);
  const Setting &b = f->settings[1];
  ASSERT_TRUE(b.options);
  EXPECT_EQ((*b.options)[1], (std::vector<std::string>{"fr", "Français"}));
  EXPECT_EQ((*b.options)[0].size(), 3u);
  EXPECT_EQ(b.onValue(), "y");
  EXPECT_EQ(b.offValue(), "n");
  EXPECT_FALSE(b.basic());
  EXPECT_EQ(b.sectionTitle(), "Game");
}

// Null counts as absent for each optional key: the section falls back to "Game", and on and off
// fall back to "1" and "0".
TEST(SettingsFileDecode, NullOptionalKeysAreAbsent) {
  auto s = one(R"(, "section": null, "needs": null, "level": null, "base": null,
      "options": null, "min": null, "max": null, "step": null, "on": null, "off": null)");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sectionTitle(), "Game");
  EXPECT_FALSE(s->needs || s->level || s->base || s->options || s->min || s->max || s->step);
  EXPECT_EQ(s->onValue(), "1");
  EXPECT_EQ(s->offValue(), "0");
}

TEST(SettingsFileDecode, EmptyNoteIsValid) {
  EXPECT_TRUE(one(""));
}

TEST(SettingsFileDecode, AnyWrongTypeOrMissingRequiredKeyRefusesTheWholeFile) {
  const char *bad[] = {
      R"({"settings": [{"env": "A", "kind": "toggle", "label": "L", "default": "0"}]})",
      R"({"settings": [{"env": "A", "kind": "toggle", "label": "L", "note": null, "default": "0"}]})",
      R"({"settings": [{"env": "A", "kind": "toggle", "label": "L", "note": "", "default": 0}]})",
      R"({"settings": [{"kind": "toggle", "label": "L", "note": "", "default": "0"}]})",
      R"({"settings": [{"env": 1, "kind": "toggle", "label": "L", "note": "", "default": "0"}]})",
      R"({"settings": {}})",
      R"({"settings": null})",
      R"({"other": []})",
      R"([])",
      R"({"settings": [1]})",
      R"({"settings": [)",
      "{\"settings\": [], \"x\": \"\xff\"}",
  };
  // Every refusal must also fill the reason. The list covers a missing or null note, a numeric
  // default, a missing or numeric env, settings that are no list, a root that is no object, a
  // truncated text, and a byte that is not valid UTF-8.
  for (const char *text : bad) {
    std::string why;
    EXPECT_FALSE(SettingsFile::decode(text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // "base" needs both lists of whole numbers that fit in int64_t, and 2^64 − 1 does not. Each
  // option must be a list of at least two strings.
  const char *bad_optional[] = {
      R"(, "min": "0")",
      R"(, "max": true)",
      R"(, "step": [1])",
      R"(, "section": 3)",
      R"(, "needs": {})",
      R"(, "level": 1)",
      R"(, "on": 1)",
      R"(, "off": false)",
      R"(, "base": [1, 2])",
      R"(, "base": {"docked": [1, 2]})",
      R"(, "base": {"docked": ["1", 2], "handheld": [1, 2]})",
      R"(, "base": {"docked": [1.5, 2], "handheld": [1, 2]})",
      R"(, "base": {"docked": [1, 2], "handheld": [18446744073709551615, 2]})",
      R"(, "options": [["a", 1]])",
      R"(, "options": ["a"])",
      R"(, "options": {"a": "b"})",
      R"(, "options": [["a"]])",
      R"(, "options": [[]])",
  };
  for (const char *extra : bad_optional) EXPECT_FALSE(one(extra)) << extra;
}

TEST(SettingsFileDecode, EmptySettingsListDecodes) {
  auto f = SettingsFile::decode(R"({"settings": []})");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->settings.empty());
}

// The lengths of the base lists are not checked: three numbers or none are carried as given.
TEST(SettingsFileDecode, BaseListsOfOtherLengthsAreCarried) {
  auto s = one(R"(, "base": {"docked": [1, 2, 3], "handheld": []})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->base->docked.size(), 3u);
  EXPECT_TRUE(s->base->handheld.empty());
}

// The comparison is case-sensitive: only "basic" makes a setting basic.
TEST(Setting, LevelMustBeExactlyBasic) {
  EXPECT_FALSE(one(R"(, "level": "Basic")")->basic());
  EXPECT_TRUE(one(R"(, "level": "basic")")->basic());
}

// A toggle accepts exactly its on and off values, so with on "yes" it refuses "1". A choice
// accepts option values, never labels, and one without options accepts nothing, not even "". Any
// other kind accepts anything. A range takes only whole-text finite decimal numbers within its
// bounds: "1e0" passes, while spaces, inf, nan, hex, "" and 1.0000001 fail, and a range with no
// maximum refuses even "0.75".
TEST(Setting, AcceptsByKind) {
  Setting toggle = *one("");
  Setting yes = *one(R"(, "on": "yes")");
  Setting choice = *one(R"(, "kind": "choice", "options": [["a", "Alpha"], ["b", "Beta"]])");
  Setting bare_choice = *one(R"(, "kind": "choice")");
  Setting other = *one(R"(, "kind": "text")");
  Setting r = range(0.5, 1.0);
  Setting no_max = range(0.5, std::nullopt, "0.75");
  struct Case {
    const Setting &s;
    const char *value;
    bool accepted;
  } cases[] = {
      {toggle, "1", true}, {toggle, "0", true},       {toggle, "yes", false},
      {yes, "yes", true},  {yes, "0", true},          {yes, "1", false},
      {choice, "b", true}, {choice, "Beta", false},   {bare_choice, "", false},
      {other, "", true},   {other, "anything", true}, {r, "0.5", true},
      {r, "1", true},      {r, "1e0", true},          {r, "0.49", false},
      {r, " 0.75", false}, {r, "0.75 ", false},       {r, "inf", false},
      {r, "nan", false},   {r, "0x1p-1", false},      {r, "0X1P-1", false},
      {r, "", false},      {r, "1.0000001", false},   {no_max, "0.75", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.s.accepts(c.value), c.accepted) << c.s.kind << " " << c.value;
}

// A range compares numerically with a small tolerance: 0.7500001 and "0.750" count as 0.75, but
// 0.751 does not. A default that is no number, like "auto", never matches, not even itself. A
// toggle compares text, so "0.0" is not "0".
TEST(Setting, IsDefaultByKind) {
  Setting r = range(0, 1, "0.75");
  EXPECT_TRUE(r.isDefault("0.7500001"));
  EXPECT_TRUE(r.isDefault("0.750"));
  EXPECT_FALSE(r.isDefault("0.751"));
  EXPECT_FALSE(r.isDefault("abc"));
  Setting auto_range = range(0, 1, "auto");
  EXPECT_FALSE(auto_range.isDefault("auto"));
  Setting toggle = *one("");
  EXPECT_TRUE(toggle.isDefault("0"));
  EXPECT_FALSE(toggle.isDefault("0.0"));
}

// parseNumber needs the whole text to be a number: any surrounding whitespace or comma refuses it.
// It accepts a sign, an exponent, hex ("0x10" gives 16), inf and nan. A string holding a NUL after
// "1" is refused, so it reads the string's full length, not up to the first NUL.
TEST(ParseNumber, WholeTextMustBeANumber) {
  struct Case {
    const char *text;
    std::optional<double> value;
  } cases[] = {
      {"0.5", 0.5},          {"-2", -2.0},          {"+1e2", 100.0},       {"0x10", 16.0},
      {"", std::nullopt},    {" 1", std::nullopt},  {"\t1", std::nullopt}, {"\n1", std::nullopt},
      {"\v1", std::nullopt}, {"\f1", std::nullopt}, {"\r1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(parseNumber(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isinf(*parseNumber("inf")));
  EXPECT_TRUE(std::isnan(*parseNumber("nan")));
  EXPECT_FALSE(
      parseNumber(std::string("1\0"
                              "5",
                              3)));
}

// A locale whose decimal separator is a comma, generated into a temporary
// folder when the system has none; empty when it cannot be had.
std::string comma_locale() {
  // newlocale only checks whether a locale exists, without changing the process locale; the locale
  // is freed at once.
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (locale_t l = newlocale(LC_ALL_MASK, name, locale_t(0))) {
      freelocale(l);
      return name;
    }
  }
  // Builds de_DE with localedef into a fresh folder and points LOCPATH there, so setlocale can
  // later find it.
  char dir[] = "/tmp/tq-locale-XXXXXX";
  if (!mkdtemp(dir)) return "";
  std::string cmd =
      std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return "";
  setenv("LOCPATH", dir, 1);
  return "de_DE.UTF-8";
}

// Switches the process to a decimal comma: parseNumber and the range checks still read "." and
// refuse ",". The locale is set back to "C" so that later tests parse under it.
TEST(ParseNumber, IgnoresTheProcessLocale) {
  std::string name = comma_locale();
  if (name.empty()) GTEST_SKIP() << "no locale with a decimal comma on this system";
  ASSERT_TRUE(setlocale(LC_ALL, name.c_str()));
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  EXPECT_EQ(parseNumber("0.5"), 0.5);
  EXPECT_FALSE(parseNumber("0,5"));
  Setting r = range(0.5, 1.0);
  EXPECT_TRUE(r.accepts("0.75"));
  EXPECT_TRUE(r.isDefault("0.75"));
  setlocale(LC_ALL, "C");
}

}  // namespace
