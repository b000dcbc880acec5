// The launcher with its settings window, end to end: the real launcher,
// window module and stand-in host in a bundle, a preloaded helper standing
// in for the player's click.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/bundle_fixture.h"

namespace {

const char *kSettings = R"({"settings": [
  {"env": "TQ_VSYNC", "kind": "toggle", "label": "Vsync", "note": "", "default": "1",
   "level": "basic"},
  {"env": "TQ_SCALE", "kind": "range", "label": "Scale", "note": "", "default": "0.5",
   "min": 0.25, "max": 1}]})";

// A bundle with the window module in Contents/Frameworks.
struct WindowBundle : BundleFixture {
  WindowBundle() {
    copy_file(std::string(TQ_LIB_DIR) + "/libtqwindow.so", contents + "/Frameworks/libtqwindow.so",
              0755);
    write_file(tq + "/launcher.json", kSettings);
  }
  // Runs the launcher with a display (offscreen unless `extra` names one) and
  // the helper that presses `button`.
  RunResult press(const std::string &button, std::map<std::string, std::string> extra = {}) {
    extra.emplace("QT_QPA_PLATFORM", "offscreen");
    extra["LD_PRELOAD"] = TQ_PRESS_PRELOAD;
    extra["TQ_TEST_PRESS"] = button;
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    extra["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    return launch({}, extra);
  }
};

TEST(SettingsWindow, PlayExportsTheSettingsToTheHost) {
  WindowBundle b;
  RunResult r = b.press("Play", {{"TQ_SCALE", "0.75"}, {"TQ_ENV_LAUNCH_KEYS", "ignored"}});
  ASSERT_EQ(r.status, 0) << r.output << b.log();
  std::map<std::string, std::string> env = b.host_env();
  EXPECT_EQ(env["TQ_VSYNC"], "1");
  EXPECT_EQ(env["TQ_SCALE"], "0.5");  // not a TQSettings rule: not fixed, exported
  std::string log = b.log();
  EXPECT_NE(log.find("launcher: 2 settings shown\n"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: TQ_VSYNC=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: the host exited with 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[RED]"), std::string::npos) << log;
}

// The window finds the player's earlier choices in the preference store of
// the bundle's identifier, which it reads from Info.plist itself.
TEST(SettingsWindow, ThePlayersStoredChoiceComesBack) {
  WindowBundle b;
  make_dirs(b.home + "/Library/Preferences");
  write_file(b.home + "/Library/Preferences/com.example.testgame.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>launcher.TQ_VSYNC</key><string>0</string></dict></plist>
)");
  RunResult r = b.press("Play");
  ASSERT_EQ(r.status, 0) << r.output << b.log();
  EXPECT_EQ(b.host_env()["TQ_VSYNC"], "0") << b.log();
}

TEST(SettingsWindow, LaunchEnvironmentKeepsAFixedSetting) {
  WindowBundle b;
  plist_t rules = plist_new_array();
  plist_t rule = plist_new_dict();
  plist_dict_set_item(rule, "env", plist_new_string("TQ_SCALE"));
  plist_array_append_item(rules, rule);
  b.set_node("TQSettings", rules);
  b.write_info();
  RunResult r = b.press("Play", {{"TQ_SCALE", "0.75"}});
  ASSERT_EQ(r.status, 0) << b.log();
  EXPECT_EQ(b.host_env()["TQ_SCALE"], "0.75");
  EXPECT_NE(b.log().find("launcher: TQ_SCALE kept at 0.75 (launch environment)\n"),
            std::string::npos)
      << b.log();
}

TEST(SettingsWindow, QuitStartsNothing) {
  WindowBundle b;
  RunResult r = b.press("Quit");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(b.record));
  EXPECT_NE(b.log().find("launcher: quit without starting the game\n"), std::string::npos);
}

// Without a window system that can be used the game starts; Qt, left to
// try one that fails, would end the process instead.
TEST(SettingsWindow, NoDisplayOrNoModuleStartsTheGame) {
  const std::map<std::string, std::string> no_display[] = {
      {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}},
      {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "wayland-9"}},
      {{"DISPLAY", ":77"}, {"WAYLAND_DISPLAY", "wayland-0"}},
      {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
      {{"QT_QPA_PLATFORM", "nosuch"}},
      {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":77"}},
  };
  for (const auto &env : no_display) {
    WindowBundle b;
    RunResult r = b.launch({}, env);
    std::string shown;
    for (const auto &[k, v] : env) shown += k + "=" + v + " ";
    ASSERT_EQ(r.status, 0) << shown << r.output << b.log();
    EXPECT_NE(b.log().find("launcher: no settings window (no display"), std::string::npos)
        << shown << b.log();
    EXPECT_TRUE(exists(b.record)) << shown;
  }

  // The first entry of a list that works is the one used.
  WindowBundle listed;
  RunResult shown = listed.press("Play", {{"QT_QPA_PLATFORM", "nosuch;offscreen"}});
  ASSERT_EQ(shown.status, 0) << listed.log();
  EXPECT_NE(listed.log().find("launcher: 2 settings shown\n"), std::string::npos) << listed.log();

  WindowBundle missing;
  remove_tree(missing.contents + "/Frameworks");
  RunResult r = missing.launch({}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(missing.log().find("launcher: no settings window ("), std::string::npos);
  EXPECT_TRUE(exists(missing.record));
}

// Whether the launcher process maps any Qt library while its host runs.
void check_maps(int pid, void *ctx) {
  auto *b = static_cast<BundleFixture *>(ctx);
  for (int i = 0; i < 500 && !exists(b->record); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libQt6"), std::string::npos);
  EXPECT_EQ(maps.find("libtqwindow"), std::string::npos);
}

TEST(SettingsWindow, LaunchWithoutTheWindowLoadsNoToolkit) {
  WindowBundle b;
  RunResult r = b.launch({"--no-launcher"}, {{"TQHOST_WAIT", "1"}}, check_maps, &b);
  EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// A settings file that cannot be read never stops the game: the window is
// not shown, the saved choices apply, the host starts.
TEST(SettingsWindow, HostileSettingsFilesStartTheGame) {
  struct Case {
    const char *name;
    std::string text;
  };
  const Case cases[] = {
      {"truncated", std::string(kSettings).substr(0, 120)},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"huge", "{\"settings\": [" + std::string(16 << 20, ' ') + "]"},
      {"not UTF-8", "{\"settings\": [{\"env\": \"\xff\xfe\"}]}"},
      {"empty", ""},
  };
  for (const Case &c : cases) {
    WindowBundle b;
    write_file(b.tq + "/launcher.json", c.text);
    RunResult r = b.launch({}, {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(r.status, 0) << c.name << r.output;
    EXPECT_NE(b.log().find("[RED] launcher: tq/launcher.json cannot be read; starting the game\n"),
              std::string::npos)
        << c.name << b.log();
    EXPECT_TRUE(exists(b.record)) << c.name;
  }
}

// A settings file that is not a regular file, a FIFO or a link to an
// endless device, is one that cannot be read: no window, the game starts.
TEST(SettingsWindow, ASettingsFileThatIsNoRegularFileStartsTheGame) {
  for (const char *kind : {"fifo", "endless"}) {
    WindowBundle b;
    std::string file = b.tq + "/launcher.json";
    remove_tree(file);
    if (std::string(kind) == "fifo")
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    else
      ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0);
    RunResult r;
    EXPECT_FALSE(waited_on_fifo(file,
                                [&] {
                                  r = b.launch({}, {{"QT_QPA_PLATFORM", "offscreen"}});
                                }))
        << kind << ": the launcher waited on the FIFO";
    EXPECT_EQ(r.status, 0) << kind << r.output;
    EXPECT_EQ(b.log().find("settings shown"), std::string::npos) << kind << b.log();
    EXPECT_TRUE(exists(b.record)) << kind;
  }
}

}  // namespace
