/*
 * Tests the launcher model, which takes settings decoded from JSON and a preferences domain, and
 * works out each setting's starting value from the environment, saved choices and defaults. On
 * apply it exports the values to the environment and stores or removes saved choices. Settings
 * named in the launch or file key lists are fixed: they keep their environment value and are left
 * out of changed(). Each test starts with HOME at a fresh temporary folder, the key-list, opt-out
 * and setting variables unset, and no saved choices. Stderr is captured where the exact log lines
 * matter.
 */
#include "settings/launcher_model.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/preferences.h"

namespace {

// Saved choices live in this domain under "launcher." plus the variable name, the key the helpers
// below build.
const char *kDomain = "org.example.modeltest";

// TQ_A is a basic toggle with no section, and TQ_B is a choice that needs TQ_A=1. TQ_C is a range
// from 0.5 to 1 with default 0.8. TQ_D's default "auto" is not a number, which makes it count as
// changed wherever it is not fixed.
const char *kFile = R"({"settings": [
  {"env": "TQ_A", "kind": "toggle", "label": "A", "note": "", "default": "1", "level": "basic"},
  {"env": "TQ_B", "kind": "choice", "label": "B", "note": "", "default": "lo", "section": "Video",
   "options": [["lo", "Low"], ["hi", "High"]], "needs": "TQ_A=1", "level": "basic"},
  {"env": "TQ_C", "kind": "range", "label": "C", "note": "", "default": "0.8", "min": 0.5,
   "max": 1, "section": "Video"},
  {"env": "TQ_D", "kind": "range", "label": "D", "note": "", "default": "auto", "min": 0,
   "max": 1, "section": "Audio"}]})";

class LauncherModelTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable array ending in XXXXXX and fills in the name in place.
    char dir[] = "/tmp/tq-model-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    home_ = dir;
    setenv("HOME", dir, 1);
    for (const char *name : {"TQ_ENV_LAUNCH_KEYS", "TQ_ENV_FILE_KEYS", "TQ_SAVED_CHOICES",
                             "TQ_OPMODE", "TQ_A", "TQ_B", "TQ_C", "TQ_D"})
      unsetenv(name);
    // Choices saved by an earlier test in the same domain would otherwise become this test's
    // starting values.
    for (const char *name : {"TQ_A", "TQ_B", "TQ_C", "TQ_D"}) forget(name);
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  // Decodes anew on each call, so every model gets its own copy of the list.
  static std::vector<Setting> settings() { return SettingsFile::decode(kFile)->settings; }
  // Searches the model's own settings, so the reference lives as long as the model does; an
  // unknown name throws, which fails the test.
  static const Setting &find(const LauncherModel &m, const std::string &env) {
    for (const Setting &s : m.settings())
      if (s.env == env) return s;
    throw std::runtime_error("no setting " + env);
  }
  static void save(const char *env, const std::string &value) {
    ASSERT_TRUE(preference_set_string(kDomain, (std::string("launcher.") + env).c_str(), value));
  }
  static void forget(const char *env) {
    preference_remove(kDomain, (std::string("launcher.") + env).c_str());
  }
  static Pref saved(const char *env) {
    return preference_get(kDomain, (std::string("launcher.") + env).c_str());
  }
  // "(unset)" tells an unset variable apart from one set to the empty string.
  static std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "(unset)";
  }

  std::string home_;
};

// Only single spaces split a list: leading, trailing and doubled spaces give no empty names, and a
// tab does not split, so "TQ_C\tTQ_D" is one name. fixed() is the union of both lists, and with no
// file list it equals fromLaunch().
TEST_F(LauncherModelTest, KeyListsSplitAtSingleSpaces) {
  setenv("TQ_ENV_LAUNCH_KEYS", " TQ_A  TQ_B ", 1);
  setenv("TQ_ENV_FILE_KEYS", "TQ_C\tTQ_D", 1);
  LauncherModel m(settings(), kDomain);
  EXPECT_EQ(m.fromLaunch(), (std::set<std::string>{"TQ_A", "TQ_B"}));
  EXPECT_EQ(m.fixed(), (std::set<std::string>{"TQ_A", "TQ_B", "TQ_C\tTQ_D"}));
  unsetenv("TQ_ENV_FILE_KEYS");
  LauncherModel n(settings(), kDomain);
  EXPECT_EQ(n.fixed(), n.fromLaunch());
}

// changed() is true because TQ_A's saved "0" differs from its default "1".
TEST_F(LauncherModelTest, StartingValuesByLayer) {
  save("TQ_A", "0");                                    // accepted
  save("TQ_B", "medium");                               // not offered: default
  save("TQ_C", "0.80");                                 // accepted, counts as the default
  preference_set_bool(kDomain, "launcher.TQ_D", true);  // wrong type: default
  LauncherModel m(settings(), kDomain);
  EXPECT_EQ(m.values(), (std::map<std::string, std::string>{
                            {"TQ_A", "0"}, {"TQ_B", "lo"}, {"TQ_C", "0.80"}, {"TQ_D", "auto"}}));
  EXPECT_TRUE(m.changed());
}

// TQ_A, TQ_C and TQ_D are fixed through the file key list. TQ_B sits at its default, so nothing
// counts as changed.
TEST_F(LauncherModelTest, FixedSettingTakesTheEnvironmentAndStaysPut) {
  save("TQ_A", "0");
  setenv("TQ_ENV_FILE_KEYS", "TQ_A TQ_C TQ_D", 1);
  setenv("TQ_A", "banana", 1);  // taken as it is, without accepts
  LauncherModel m(settings(), kDomain);
  EXPECT_EQ(m.value(find(m, "TQ_A")), "banana");
  EXPECT_EQ(m.value(find(m, "TQ_C")), "0.8");  // fixed but unset: default
  EXPECT_FALSE(m.changed());
  // Reset leaves a fixed setting at its environment value.
  m.reset();
  EXPECT_EQ(m.value(find(m, "TQ_A")), "banana");
  testing::internal::CaptureStderr();
  m.apply();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("launcher: TQ_A kept at banana (env file)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: TQ_C kept at 0.8 (env file)\n"), std::string::npos) << log;
  EXPECT_EQ(env("TQ_A"), "banana");
  // A fixed setting that was unset stays unset after apply; its default only shows in the model.
  EXPECT_EQ(env("TQ_C"), "(unset)");
  EXPECT_EQ(saved("TQ_A").text, "0");  // fixed settings keep their saved choice
}

// A variable name that holds "=" or a zero byte names no variable: nothing
// is set or stored for it, and cut at the zero byte it does not reach the
// fixed variable of that name.
// A name or value that a variable cannot hold whole (cut at a zero byte it
// would name a fixed variable, or be a value the setting does not offer) is
// refused, and nothing of it is set or stored.
TEST_F(LauncherModelTest, ANameOrValueThatCannotBeSetWholeIsNotSet) {
  setenv("TQ_ENV_LAUNCH_KEYS", "TQ_A", 1);
  setenv("TQ_A", "launch", 1);
  std::string file = R"({"settings": [
    {"env": "TQ_A\u0000x", "kind": "toggle", "label": "A", "note": "", "default": "1"},
    {"env": "A=B", "kind": "toggle", "label": "B", "note": "", "default": "1"},
    {"env": "TQ_Z", "kind": "choice", "label": "Z", "note": "", "default": "c",
     "options": [["a\u0000b", "AB"], ["c", "C"]]}]})";
  auto decoded = SettingsFile::decode(file);
  ASSERT_TRUE(decoded);
  LauncherModel m(decoded->settings, kDomain);
  // The length 3 keeps the zero byte; built from the literal alone, the string would stop after
  // "a".
  m.setValue("TQ_Z", std::string("a\0b", 3));
  testing::internal::CaptureStderr();
  m.apply();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("TQ_A"), "launch");
  EXPECT_EQ(env("A"), "(unset)");
  EXPECT_EQ(env("TQ_Z"), "(unset)");
  EXPECT_EQ(saved("TQ_A").type, PrefType::none);
  EXPECT_EQ(saved("A=B").type, PrefType::none);
  EXPECT_EQ(saved("TQ_Z").type, PrefType::none);
  // sizeof counts the array's final terminator, so the "- 1" drops it and keeps the zero byte
  // inside the name.
  const char cut[] = "[RED] launcher: cannot set TQ_A\0x: Invalid argument\n";
  EXPECT_EQ(log, std::string(cut, sizeof cut - 1) +
                     "[RED] launcher: cannot set A=B: Invalid argument\n"
                     "[RED] launcher: cannot set TQ_Z: Invalid argument\n");

  // Back at such a default, the stored choice is still forgotten.
  std::string back = R"({"settings": [
    {"env": "TQ_Z", "kind": "choice", "label": "Z", "note": "", "default": "a\u0000b",
     "options": [["a\u0000b", "AB"], ["c", "C"]]}]})";
  auto reset = SettingsFile::decode(back);
  ASSERT_TRUE(reset);
  // A saved "c" differs from the default, so the model starts away from the default until reset.
  save("TQ_Z", "c");
  LauncherModel r(reset->settings, kDomain);
  r.reset();
  testing::internal::CaptureStderr();
  r.apply();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[RED] launcher: cannot set TQ_Z: Invalid argument\n");
  EXPECT_EQ(saved("TQ_Z").type, PrefType::none);
  EXPECT_EQ(env("TQ_Z"), "(unset)");
}

// Apply exports every setting that is not fixed, replacing the inherited TQ_B, and logs in list
// order. "(changed)" marks only the value it stores. TQ_C's "0.80" equals the default 0.8 and
// TQ_B's saved "gone" is not an option, so both saved entries are removed.
TEST_F(LauncherModelTest, ApplyExportsEverythingAndStoresOnlyChanges) {
  save("TQ_C", "0.80");
  save("TQ_B", "gone");
  setenv("TQ_ENV_LAUNCH_KEYS", "TQ_D", 1);
  setenv("TQ_D", "0.3", 1);
  setenv("TQ_B", "inherited", 1);
  LauncherModel m(settings(), kDomain);
  m.setValue("TQ_A", "0");
  testing::internal::CaptureStderr();
  m.apply();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "launcher: TQ_A=0 (changed)\n"
            "launcher: TQ_B=lo\n"
            "launcher: TQ_C=0.80\n"
            "launcher: TQ_D kept at 0.3 (launch environment)\n");
  EXPECT_EQ(env("TQ_A"), "0");
  EXPECT_EQ(env("TQ_B"), "lo");
  EXPECT_EQ(env("TQ_C"), "0.80");
  EXPECT_EQ(saved("TQ_A").text, "0");
  EXPECT_EQ(saved("TQ_B").type, PrefType::none);
  EXPECT_EQ(saved("TQ_C").type, PrefType::none);
}

// Reset logs once and notifies observers once. It moves values to the defaults, but saved choices
// change only on apply.
TEST_F(LauncherModelTest, ResetTouchesNoSavedChoiceUntilPlay) {
  save("TQ_A", "0");
  save("TQ_D", "0.5");
  LauncherModel m(settings(), kDomain);
  int notified = 0;
  m.observe([&] { notified++; });
  testing::internal::CaptureStderr();
  m.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "launcher: settings reset to the game's defaults\n");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(saved("TQ_A").text, "0");
  EXPECT_EQ(m.value(find(m, "TQ_A")), "1");
  EXPECT_TRUE(m.changed());  // TQ_D's default "auto" is no number
  testing::internal::CaptureStderr();
  m.apply();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved("TQ_A").type, PrefType::none);
  // A range whose default is not a number never counts as its default.
  EXPECT_EQ(saved("TQ_D").text, "auto");
}

// With TQ_SAVED_CHOICES=0, saved values are not read, and apply still exports but neither stores
// nor removes a choice. Only the exact text "0" switches this on; "00" and the empty string do
// not.
TEST_F(LauncherModelTest, SavedChoicesSwitchedOff) {
  save("TQ_A", "0");
  setenv("TQ_SAVED_CHOICES", "0", 1);
  testing::internal::CaptureStderr();
  LauncherModel m(settings(), kDomain);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "launcher: saved choices ignored (TQ_SAVED_CHOICES=0)\n");
  EXPECT_TRUE(m.ignoreSaved());
  EXPECT_EQ(m.value(find(m, "TQ_A")), "1");
  m.setValue("TQ_B", "hi");
  testing::internal::CaptureStderr();
  m.apply();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("TQ_B"), "hi");
  EXPECT_EQ(saved("TQ_A").text, "0");
  EXPECT_EQ(saved("TQ_B").type, PrefType::none);
  for (const char *other : {"00", ""}) {
    setenv("TQ_SAVED_CHOICES", other, 1);
    EXPECT_FALSE(LauncherModel(settings(), kDomain).ignoreSaved()) << other;
  }
}

// Ranges compare as numbers with a tolerance: 0.8000001 still counts as 0.8, and 0.85 does not.
// TQ_D is fixed here, so its non-numeric default does not count.
TEST_F(LauncherModelTest, ChangedIgnoresFixedSettings) {
  setenv("TQ_ENV_FILE_KEYS", "TQ_D", 1);
  LauncherModel m(settings(), kDomain);
  EXPECT_FALSE(m.changed());
  m.setValue("TQ_C", "0.8000001");
  EXPECT_FALSE(m.changed());
  m.setValue("TQ_C", "0.85");
  EXPECT_TRUE(m.changed());
  setenv("TQ_ENV_LAUNCH_KEYS", "TQ_A", 1);
  setenv("TQ_A", "0", 1);
  LauncherModel fixed(settings(), kDomain);
  EXPECT_FALSE(fixed.changed());
}

// Settings with no section fall under "Game", and sections are listed in order of first use.
// sections(true) gives those of basic settings and sections(false) the rest. A "needs" that names
// no setting, or has no "=", hides nothing. "E=x=y" splits at its first "=", so F shows while E is
// exactly "x=y".
TEST_F(LauncherModelTest, SectionsAndVisibility) {
  auto list = SettingsFile::decode(R"({"settings": [
    {"env": "A", "kind": "toggle", "label": "", "note": "", "default": "1", "level": "basic"},
    {"env": "B", "kind": "toggle", "label": "", "note": "", "default": "1", "level": "basic",
     "section": "Video", "needs": "A=1"},
    {"env": "C", "kind": "toggle", "label": "", "note": "", "default": "1", "level": "basic",
     "needs": "NOBODY=1"},
    {"env": "D", "kind": "toggle", "label": "", "note": "", "default": "1", "level": "basic",
     "section": "Audio", "needs": "no equals sign"},
    {"env": "E", "kind": "toggle", "label": "", "note": "", "default": "x=y", "section": "Video"},
    {"env": "F", "kind": "toggle", "label": "", "note": "", "default": "1", "section": "Video",
     "needs": "E=x=y"}]})")
                  ->settings;
  LauncherModel m(list, kDomain);
  EXPECT_EQ(m.sections(true), (std::vector<std::string>{"Game", "Video", "Audio"}));
  EXPECT_EQ(m.sections(false), (std::vector<std::string>{"Video"}));
  auto ids = [](const std::vector<Setting> &rows) {
    std::string out;
    for (const Setting &s : rows) out += s.env;
    return out;
  };
  EXPECT_EQ(ids(m.rows("Game")), "AC");
  EXPECT_EQ(ids(m.rows("Video")), "BEF");
  EXPECT_EQ(ids(m.rows("Video", true)), "B");
  EXPECT_EQ(ids(m.rows("Video", false)), "EF");
  m.setValue("A", "0");
  EXPECT_EQ(ids(m.rows("Video", true)), "");
  m.setValue("A", "1");
  EXPECT_EQ(ids(m.rows("Video", true)), "B");
  m.setValue("E", "x");
  EXPECT_EQ(ids(m.rows("Video", false)), "E");
}

// Percentages round half away from zero, so 0.125 gives 13 % and -0.125 gives -13 %. With a
// two-number base and TQ_OPMODE not set, the docked size is used: 1920×0.667=1280.64 gives 1281
// and 1080×0.667=720.36 gives 720. A three-number base shows no size.
TEST_F(LauncherModelTest, RangeLabel) {
  auto list = SettingsFile::decode(R"({"settings": [
    {"env": "P", "kind": "range", "label": "", "note": "", "default": "1"},
    {"env": "S", "kind": "range", "label": "", "note": "", "default": "1",
     "base": {"docked": [1920, 1080], "handheld": [1280, 720]}},
    {"env": "T", "kind": "range", "label": "", "note": "", "default": "1",
     "base": {"docked": [1920, 1080, 1], "handheld": [1280, 720, 1]}}]})")
                  ->settings;
  LauncherModel m(list, kDomain);
  const Setting &p = list[0], &s = list[1], &t = list[2];
  EXPECT_EQ(m.rangeLabel(p, 0.125), "13 %");
  EXPECT_EQ(m.rangeLabel(p, -0.125), "-13 %");
  EXPECT_EQ(m.rangeLabel(p, 0.667), "67 %");
  EXPECT_EQ(m.rangeLabel(s, 0.667), "1281 \u00d7 720 (67 %)");
  EXPECT_EQ(m.rangeLabel(t, 0.5), "50 %");
  // "0" picks the handheld base, 1280×0.5=640 by 720×0.5=360, and "1" the docked one.
  m.setValue("TQ_OPMODE", "0");
  EXPECT_EQ(m.rangeLabel(s, 0.5), "640 \u00d7 360 (50 %)");
  m.setValue("TQ_OPMODE", "1");
  EXPECT_EQ(m.rangeLabel(s, 0.5), "960 \u00d7 540 (50 %)");
  // Values that are not finite or are far out of range give an empty label.
  EXPECT_EQ(m.rangeLabel(p, NAN), "");
  EXPECT_EQ(m.rangeLabel(p, INFINITY), "");
  EXPECT_EQ(m.rangeLabel(p, 1e300), "");
}

// A binding writes the value as given, without checking it against the options, and notifies
// observers. Neither the environment nor saved choices change until apply.
TEST_F(LauncherModelTest, BindingWritesUncheckedAndNotifies) {
  LauncherModel m(settings(), kDomain);
  std::vector<std::string> seen;
  int id = m.observe([&] { seen.push_back(m.values().at("TQ_B")); });
  auto b = m.binding(find(m, "TQ_B"));
  EXPECT_EQ(b.get(), "lo");
  b.set("nonsense");
  EXPECT_EQ(b.get(), "nonsense");
  m.unobserve(id);
  b.set("hi");
  EXPECT_EQ(seen, (std::vector<std::string>{"nonsense"}));
  EXPECT_EQ(env("TQ_B"), "(unset)");
  EXPECT_EQ(saved("TQ_B").type, PrefType::none);
}

}  // namespace
