// The preference store: types, atomic replacement, concurrent writers and
// unreadable files.

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "tests/test_util.h"

namespace {

const char kDomain[] = "com.example.prefs";

std::string writer_key(int writer, int key) {
  char buf[32];
  snprintf(buf, sizeof buf, "w%d.%d", writer, key);
  return buf;
}

class Preferences : public testing::Test {
 protected:
  void SetUp() override { setenv("HOME", tmp.path().c_str(), 1); }
  std::string store() const { return preference_path(kDomain); }
  TempDir tmp;
};

TEST_F(Preferences, ValuesKeepTheirTypes) {
  EXPECT_EQ(preference_get(kDomain, "a").type, PrefType::none);
  ASSERT_TRUE(preference_set_string(kDomain, "launcher.TQ_X", "0.50"));
  ASSERT_TRUE(preference_set_bool(kDomain, "window.show", false));
  Pref s = preference_get(kDomain, "launcher.TQ_X");
  EXPECT_EQ(s.type, PrefType::string);
  EXPECT_EQ(s.text, "0.50");
  Pref b = preference_get(kDomain, "window.show");
  EXPECT_EQ(b.type, PrefType::boolean);
  EXPECT_FALSE(b.flag);
  ASSERT_TRUE(preference_remove(kDomain, "launcher.TQ_X"));
  ASSERT_TRUE(preference_remove(kDomain, "never.set"));
  EXPECT_EQ(preference_get(kDomain, "launcher.TQ_X").type, PrefType::none);
  EXPECT_EQ(store(), tmp.path() + "/Library/Preferences/com.example.prefs.plist");

  // A text the store cannot hold whole is refused, not cut short.
  errno = 0;
  EXPECT_FALSE(preference_set_string(kDomain, "launcher.TQ_X", std::string("a\0b", 3)));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(preference_get(kDomain, "launcher.TQ_X").type, PrefType::none);
}

TEST_F(Preferences, ReadsIntegersAndRealsWrittenByOthers) {
  write_file(store(),
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
             "<key>i</key><integer>-3</integer><key>r</key><real>0.25</real>"
             "<key>d</key><dict/></dict></plist>");
  Pref i = preference_get(kDomain, "i");
  EXPECT_EQ(i.type, PrefType::integer);
  EXPECT_EQ(i.integer, -3);
  Pref r = preference_get(kDomain, "r");
  EXPECT_EQ(r.type, PrefType::real);
  EXPECT_EQ(r.real, 0.25);
  EXPECT_EQ(preference_get(kDomain, "d").type, PrefType::other);
}

// A locale whose decimal separator is a comma, generated into the given
// folder when the system has none; "" when it cannot be had.
std::string comma_locale(const std::string &dir) {
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (locale_t l = newlocale(LC_ALL_MASK, name, locale_t(0))) {
      freelocale(l);
      return name;
    }
  }
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  setenv("LOCPATH", dir.c_str(), 1);
  return "de_DE.UTF-8";
}

// The settings window runs in the player's locale. A number that another
// writer keeps in the store reads the same there, and a change to another
// key leaves it as it was.
TEST_F(Preferences, NumbersOfOthersSurviveAChangeInALocaleWithADecimalComma) {
  TempDir locales;
  std::string name = comma_locale(locales.path());
  if (name.empty()) GTEST_SKIP() << "no locale with a decimal comma on this system";
  write_file(store(),
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
             "<key>r</key><real>0.25</real></dict></plist>");
  ASSERT_TRUE(setlocale(LC_ALL, name.c_str()));
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  EXPECT_EQ(preference_get(kDomain, "r").real, 0.25);
  EXPECT_TRUE(preference_set_bool(kDomain, "window.show", false));
  setlocale(LC_ALL, "C");
  Pref r = preference_get(kDomain, "r");
  EXPECT_EQ(r.type, PrefType::real);
  EXPECT_EQ(r.real, 0.25) << read_file(store());
  EXPECT_EQ(preference_get(kDomain, "window.show").type, PrefType::boolean);
}

TEST_F(Preferences, UnreadableStoreReadsEmptyAndIsNeverOverwritten) {
  for (const char *text : {"not a plist", "<plist><array/></plist>", ""}) {
    write_file(store(), text);
    EXPECT_EQ(preference_get(kDomain, "a").type, PrefType::none);
    EXPECT_FALSE(preference_set_string(kDomain, "a", "b"));
    EXPECT_EQ(read_file(store()), text);
  }
}

// A store that cannot be read is named with the reason, once however often
// it is met, so that choices that seem forgotten have an explanation.
TEST_F(Preferences, AnUnreadableStoreIsNamedOnceWithItsReason) {
  struct Case {
    const char *domain;
    const char *text;  // nullptr: a folder in the store's place
    const char *why;
  } cases[] = {
      {"com.example.garbage", "not a plist", "not a property list"},
      {"com.example.empty", "", "an empty file"},
      {"com.example.array", "<plist><array/></plist>", "not a dictionary"},
      {"com.example.folder", nullptr, "not a regular file"},
  };
  for (const Case &c : cases) {
    std::string path = preference_path(c.domain);
    if (c.text)
      write_file(path, c.text);
    else
      make_dirs(path);
    testing::internal::CaptureStderr();
    preference_get(c.domain, "launcher.TQ_X");
    EXPECT_FALSE(preference_set_string(c.domain, "launcher.TQ_X", "1"));
    EXPECT_FALSE(preference_remove(c.domain, "launcher.TQ_Y"));
    preference_get(c.domain, "window.show");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[RED] launcher: the preferences in " + path + " cannot be read (" + c.why +
                  "); the file is left as it is and nothing is stored in it\n")
        << c.domain;
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(preference_set_string(kDomain, "launcher.TQ_X", "1"));
  EXPECT_EQ(preference_get(kDomain, "launcher.TQ_X").text, "1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a sound store is not named";
}

// Removing what is not stored changes nothing, so it neither fails where the
// store cannot be written nor makes a store where there was none.
TEST_F(Preferences, RemovingAChoiceThatIsNotStoredWritesNothing) {
  std::string lock = store() + ".lock";
  make_dirs(lock);  // the store can be read, not written
  EXPECT_TRUE(preference_remove(kDomain, "launcher.TQ_X"));
  EXPECT_FALSE(exists(store()));
  const std::string text =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>launcher.TQ_Y</key><string>2</string></dict></plist>";
  write_file(store(), text);
  EXPECT_TRUE(preference_remove(kDomain, "launcher.TQ_X"));
  EXPECT_FALSE(preference_remove(kDomain, "launcher.TQ_Y")) << "a stored choice needs the lock";
  EXPECT_EQ(read_file(store()), text);
  rmdir(lock.c_str());
  EXPECT_TRUE(preference_remove(kDomain, "launcher.TQ_Y"));
  EXPECT_EQ(preference_get(kDomain, "launcher.TQ_Y").type, PrefType::none);
}

TEST_F(Preferences, NoStoreWithoutHomeOrUsableDomain) {
  for (const char *domain : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(preference_path(domain), "") << domain;
    EXPECT_FALSE(preference_set_bool(domain, "k", true)) << domain;
  }
  unsetenv("HOME");
  EXPECT_EQ(preference_path(kDomain), "");
}

TEST_F(Preferences, ConcurrentWritersKeepEveryChange) {
  constexpr int kWriters = 6, kKeys = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < kKeys; k++)
        ok &= preference_set_string(kDomain, writer_key(w, k).c_str(), "v");
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int w = 0; w < kWriters; w++)
    for (int k = 0; k < kKeys; k++)
      EXPECT_EQ(preference_get(kDomain, writer_key(w, k).c_str()).text, "v");
  // Only the store and its lock file remain: no temporary files.
  EXPECT_EQ(run_program({"/bin/ls", "-A", tmp.path() + "/Library/Preferences"}, {}).output,
            "com.example.prefs.plist\ncom.example.prefs.plist.lock\n");
}

}  // namespace
