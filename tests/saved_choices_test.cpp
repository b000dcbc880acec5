// The saved choices and the cloud-saves folder on the launch path without a
// window.

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/bundle_info.h"
#include "platform/preferences.h"
#include "settings/saved_choices.h"
#include "tests/test_util.h"

namespace {

// This domain is both the default bundle identifier and the preferences domain the choices are
// read from.
const char kDomain[] = "com.example.saved";

// A bundle whose Info.plist holds the given TQSettings, and a home of its own.
class SavedChoices : public testing::Test {
 protected:
  // Each test gets its own HOME. Both launch variables are cleared so no outer value takes
  // precedence over a saved one.
  void SetUp() override {
    setenv("HOME", (tmp / "home").c_str(), 1);
    unsetenv("TQ_SAVED_CHOICES");
    unsetenv("TQ_SAVE_SYNC");
    rules_ = plist_new_array();
  }
  void TearDown() override { plist_free(rules_); }

  // Also gives the rule numeric bounds of 0 to 100. "50" is still refused, so a list of values
  // takes precedence over bounds.
  void rule_values(const char *env, std::initializer_list<const char *> values) {
    plist_t rule = plist_new_dict();
    plist_dict_set_item(rule, "env", plist_new_string(env));
    plist_t list = plist_new_array();
    for (const char *v : values) plist_array_append_item(list, plist_new_string(v));
    plist_dict_set_item(rule, "values", list);
    plist_dict_set_item(rule, "min", plist_new_real(0));
    plist_dict_set_item(rule, "max", plist_new_real(100));
    plist_array_append_item(rules_, rule);
  }
  // Either bound may be null and then stays out of the rule. A non-null plist value passes into
  // the rule dictionary.
  void rule_range(const char *env, plist_t min, plist_t max) {
    plist_t rule = plist_new_dict();
    plist_dict_set_item(rule, "env", plist_new_string(env));
    if (min) plist_dict_set_item(rule, "min", min);
    if (max) plist_dict_set_item(rule, "max", max);
    plist_array_append_item(rules_, rule);
  }
  // Writes the Info.plist and runs saved_choices; returns what it logged.
  std::string run(const char *identifier = kDomain) {
    // rules_ is copied, so the fixture's array remains its own to free in TearDown. A null
    // identifier leaves CFBundleIdentifier out.
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "TQSettings", plist_copy(rules_));
    if (identifier) plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string(identifier));
    char *xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(info, &xml, &len);
    write_file(tmp / "Contents/Info.plist", std::string(xml, len));
    free(xml);
    plist_free(info);
    bundle_info_open((tmp / "Contents").c_str());
    testing::internal::CaptureStderr();
    saved_choices();
    cloud_saves_folder();
    // Both launch steps log to stderr, so this returns their combined lines in call order.
    return testing::internal::GetCapturedStderr();
  }
  static std::string env(const char *name) {
    const char *v = getenv(name);
    // "<unset>" tells an unset variable apart from an empty one.
    return v ? v : "<unset>";
  }

  TempDir tmp;
  plist_t rules_;
};

// A listed value must match exactly, case included. A ranged value must be decimal text inside the
// inclusive 0.5 to 1 bounds. Space, hex floats, nan and empty text are refused, but "1e0" is
// accepted.
TEST_F(SavedChoices, OfferedValuesAndRanges) {
  struct Case {
    const char *saved;
    bool used;
  };
  const Case listed[] = {{"a", true}, {"A", false}, {"50", false}};
  const Case ranged[] = {{"0.5", true},   {"1", true},     {"0.75", true},    {"0.49", false},
                         {"0.5 ", false}, {" 0.5", false}, {"0x1p-1", false}, {"nan", false},
                         {"", false},     {"1e0", true},   {"abc", false}};
  int n = 0;
  std::string want;
  // Builds the one line expected for each case, accepted or refused, in rule order.
  auto expect_line = [&](const std::string &name, const Case &c) {
    want += c.used ? "launcher: env " + name + "=" + c.saved + " (saved choice)\n"
                   : "launcher: saved choice " + name + "=" + c.saved +
                         " ignored: this build does not offer it\n";
  };
  for (const Case &c : listed) {
    std::string name = "V" + std::to_string(n++);
    rule_values(name.c_str(), {"a", "b"});
    ASSERT_TRUE(preference_set_string(kDomain, ("launcher." + name).c_str(), c.saved));
    expect_line(name, c);
  }
  for (const Case &c : ranged) {
    std::string name = "V" + std::to_string(n++);
    // The bounds mix a real and an unsigned integer, and both count as numbers.
    rule_range(name.c_str(), plist_new_real(0.5), plist_new_uint(1));
    ASSERT_TRUE(preference_set_string(kDomain, ("launcher." + name).c_str(), c.saved));
    expect_line(name, c);
  }
  EXPECT_EQ(run(), want);
  // Restarts the count to rebuild the same names V0, V1 and so on for the environment checks.
  n = 0;
  for (const Case &c : listed)
    EXPECT_EQ(env(("V" + std::to_string(n++)).c_str()), c.used ? c.saved : "<unset>");
  for (const Case &c : ranged)
    EXPECT_EQ(env(("V" + std::to_string(n++)).c_str()), c.used ? c.saved : "<unset>");
}

// A lone minimum, or bounds given as strings, leaves the rule offering nothing, so the stored "1"
// is refused.
TEST_F(SavedChoices, RuleWithoutListOrBoundsOffersNothing) {
  rule_range("ONLY_MIN", plist_new_real(0), nullptr);
  rule_range("TEXT_BOUNDS", plist_new_string("0"), plist_new_string("9"));
  preference_set_string(kDomain, "launcher.ONLY_MIN", "1");
  preference_set_string(kDomain, "launcher.TEXT_BOUNDS", "1");
  EXPECT_EQ(run(),
            "launcher: saved choice ONLY_MIN=1 ignored: this build does not offer it\n"
            "launcher: saved choice TEXT_BOUNDS=1 ignored: this build does not offer it\n");
}

// 255 bytes is accepted once listed. A 256-byte string or a bool is refused for its length or type
// before the list is consulted. MISSING has nothing stored and logs nothing.
TEST_F(SavedChoices, ValueLengthAndType) {
  rule_values("LEN255", {"x"});
  rule_values("LEN256", {"x"});
  rule_values("NUMBER", {"x"});
  rule_values("MISSING", {"x"});
  std::string v255(255, 'v'), v256(256, 'v');
  // The first rule is LEN255's, so the 255-byte value joins its list.
  plist_t values255 = plist_dict_get_item(plist_array_get_item(rules_, 0), "values");
  plist_array_append_item(values255, plist_new_string(v255.c_str()));
  preference_set_string(kDomain, "launcher.LEN255", v255);
  preference_set_string(kDomain, "launcher.LEN256", v256);
  preference_set_bool(kDomain, "launcher.NUMBER", true);
  EXPECT_EQ(run(),
            "launcher: env LEN255=" + v255 +
                " (saved choice)\n"
                "launcher: saved choice for LEN256 ignored: not a string of at most 255 bytes\n"
                "launcher: saved choice for NUMBER ignored: not a string of at most 255 bytes\n");
}

// setenv refuses these names; the log must not claim they were set.
TEST_F(SavedChoices, NameThatCannotBeSetIsReportedNotClaimed) {
  // setenv fails with EINVAL for a name that is empty or contains "=". The log reports the error,
  // and nothing named "BAD" is set.
  rule_values("BAD=NAME", {"1"});
  rule_values("", {"1"});
  preference_set_string(kDomain, "launcher.BAD=NAME", "1");
  preference_set_string(kDomain, "launcher.", "1");
  EXPECT_EQ(run(),
            "launcher: saved choice BAD=NAME=1 not used: cannot set BAD=NAME: Invalid argument\n"
            "launcher: saved choice =1 not used: cannot set : Invalid argument\n");
  EXPECT_EQ(env("BAD"), "<unset>");
}

// An existing variable wins even when empty; the saved choice is not applied and is only reported.
TEST_F(SavedChoices, EnvironmentWinsEvenWhenEmpty) {
  rule_values("PRESET", {"a"});
  preference_set_string(kDomain, "launcher.PRESET", "a");
  setenv("PRESET", "", 1);
  EXPECT_EQ(run(),
            "launcher: saved choice PRESET=a not used: PRESET= is set (environment or env.txt)\n");
  EXPECT_EQ(env("PRESET"), "");
}

// Only the exact text "0" switches the feature off. X is unset before each later run, or the
// previous run's value would win.
TEST_F(SavedChoices, SwitchedOffOnlyByExactlyZero) {
  rule_values("X", {"a"});
  preference_set_string(kDomain, "launcher.X", "a");
  setenv("TQ_SAVED_CHOICES", "0", 1);
  EXPECT_EQ(run(), "launcher: saved choices ignored (TQ_SAVED_CHOICES=0)\n");
  EXPECT_EQ(env("X"), "<unset>");
  for (const char *value : {"00", ""}) {
    setenv("TQ_SAVED_CHOICES", value, 1);
    unsetenv("X");
    EXPECT_EQ(run(), "launcher: env X=a (saved choice)\n") << value;
  }
}

// A missing identifier, or one that cannot name a store, gives silence. A refused choice is left
// stored.
TEST_F(SavedChoices, NothingWithoutIdentifierAndNothingStored) {
  rule_values("X", {"a"});
  preference_set_string(kDomain, "launcher.X", "zzz");
  EXPECT_EQ(run(nullptr), "");
  EXPECT_EQ(run("a/b"), "") << "an identifier that cannot name a store";
  run();
  EXPECT_EQ(preference_get(kDomain, "launcher.X").text, "zzz") << "a refused choice stays stored";
}

// A stored folder fills TQ_SAVE_SYNC only when it is unset, and any preset, empty included, wins.
// 1023 characters are accepted, while 1024 are not.
TEST_F(SavedChoices, CloudSavesFolder) {
  struct Case {
    const char *preset;  // TQ_SAVE_SYNC at launch, nullptr: unset
    std::string stored;
    const char *want;
  };
  const Case cases[] = {
      {nullptr, "/cloud/folder", "/cloud/folder"},
      {nullptr, "", "<unset>"},
      {"", "/cloud/folder", ""},
      {"offline", "/cloud/folder", "offline"},
      {nullptr, std::string(1023, 'f'), nullptr},
      {nullptr, std::string(1024, 'f'), "<unset>"},
  };
  for (const Case &c : cases) {
    if (c.preset)
      setenv("TQ_SAVE_SYNC", c.preset, 1);
    else
      unsetenv("TQ_SAVE_SYNC");
    preference_set_string(kDomain, "cloudSaves.folder", c.stored);
    std::string log = run();
    // A null want means the stored text itself is expected.
    std::string want = c.want ? c.want : c.stored;
    EXPECT_EQ(env("TQ_SAVE_SYNC"), want);
    bool set_here = !c.preset && want != "<unset>";
    // A log line appears only when this launch set the variable.
    EXPECT_EQ(log, set_here ? "launcher: cloud saves through " + want + "\n" : "");
  }
  unsetenv("TQ_SAVE_SYNC");
  // A stored value that is not a string is ignored without a log line.
  preference_set_bool(kDomain, "cloudSaves.folder", true);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(env("TQ_SAVE_SYNC"), "<unset>");
}

}  // namespace
