/*
 * Runs launcherShellRun end to end against a fake bundle and checks its result: 2 where no window
 * shows, 1 after Play, 0 after quitting. Each test writes its own tq/launcher.json and can check
 * the captured log. The suite opens a bundle whose Info.plist gives only an identifier, and each
 * test gets a new Resources folder with cleared preferences and variables. run() blocks in the
 * shell's event loop, so a polling timer acts on the window once it shows. A guard timer closes
 * any window the test leaves open.
 */
#include "settings/ui/launcher_shell.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "platform/bundle_info.h"
#include "platform/preferences.h"
#include "settings/ui/launcher_view.h"

namespace {

// The same text goes into the bundle's CFBundleIdentifier, and the tests read the shell's stored
// choices back from this domain.
const char *kDomain = "org.example.shelltest";

const char *kFile = R"({"settings": [
  {"env": "TQ_SHELL_A", "kind": "toggle", "label": "A", "note": "", "default": "1",
   "level": "basic"},
  {"env": "TQ_SHELL_B", "kind": "choice", "label": "B", "note": "", "default": "x",
   "options": [["x", "X"], ["y", "Y"]]}]})";

// Binary mode writes the text byte for byte; the stream closes at the end of the statement.
void write(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A bundle whose Info.plist has an identifier and no name; each test writes
// its own tq/launcher.json into a fresh Resources folder.
class LauncherShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/tq-shell-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    contents_ = dir;
    write(contents_ + "/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>" +
              std::string(kDomain) + "</string></dict></plist>\n");
    // A test that opens another bundle must reopen this one afterwards.
    bundle_info_open(contents_.c_str());
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + contents_ + "'").c_str()); }

  void SetUp() override {
    // The counter gives every test its own folder, so a settings file written by one test is never
    // read by the next; suite teardown removes them all.
    resources_ = contents_ + "/Resources" + std::to_string(next_++);
    ASSERT_EQ(std::system(("mkdir -p '" + resources_ + "/tq'").c_str()), 0);
    for (const char *key : {"window.show", "window.advanced", "launcher.TQ_SHELL_A"})
      preference_remove(kDomain, key);
    unsetenv("TQ_SHELL_A");
    unsetenv("TQ_SHELL_B");
  }

  void settings(const std::string &json) { write(resources_ + "/tq/launcher.json", json); }

  // Runs the shell; once its window shows, act is called with it.
  int run(std::function<void(QWidget *)> act, std::string *log = nullptr) {
    bool acted = false;
    QTimer poll;
    poll.setInterval(5);
    // Fires every 5 ms while the shell's loop runs. The acted flag makes act run once, even though
    // the timer keeps firing after the window shows.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget *window = nullptr;
      for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "launcherWindow" && w->isVisible()) window = w;
      if (!window || acted) return;
      acted = true;
      act(window);
    });
    poll.start();
    QTimer guard;  // a window the test left open fails instead of hanging
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
      ADD_FAILURE() << "the window was left open";
      for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "launcherWindow") w->close();
    });
    // After 20 seconds every launcher window is closed, so launcherShellRun returns and the test
    // fails rather than hanging.
    guard.start(20000);
    testing::internal::CaptureStderr();
    int result = launcherShellRun(resources_);
    std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return result;
  }

  // Presses keys once the window takes them.
  static void keys(QWidget *window, const QKeySequence &sequence) {
    // Key events only reach a window once it is active.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keySequence(window, sequence);
  }

  static QPushButton *button(QWidget *window, const QString &text) {
    for (QPushButton *b : window->findChildren<QPushButton *>())
      if (b->text() == text) return b;
    return nullptr;
  }

  static std::string contents_;
  static int next_;
  std::string resources_;
};

std::string LauncherShellTest::contents_;
int LauncherShellTest::next_ = 0;

TEST_F(LauncherShellTest, NoSettingsFileMeansNoWindowSilently) {
  std::string log;
  EXPECT_EQ(run([](QWidget *) { FAIL(); }, &log), 2);
  EXPECT_EQ(log, "");
}

// The log says once which file it is and what is wrong with it.
TEST_F(LauncherShellTest, UnreadableOrEmptyFileMeansNoWindow) {
  // Each bad file logs its reason and then the fallback line, and no window shows.
  const struct {
    const char *json, *why;
  } cases[] = {
      {R"({"settings": []})", "settings: empty"},
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"settings": [{"env": "A"}]})", "settings[0].kind: missing"},
  };
  for (const auto &c : cases) {
    settings(c.json);
    std::string log;
    EXPECT_EQ(run([](QWidget *) { FAIL(); }, &log), 2) << c.json;
    EXPECT_EQ(log, std::string("[RED] launcher: tq/launcher.json: ") + c.why +
                       "\n[RED] launcher: tq/launcher.json cannot be read; starting the game\n");
  }
}

TEST_F(LauncherShellTest, PlayAppliesTheChoices) {
  settings(kFile);
  std::string log;
  int result = run(
      [](QWidget *window) {
        // With no CFBundleName in Info.plist, "Game" stands in for the title.
        EXPECT_EQ(window->windowTitle(), "Game");
        EXPECT_EQ(window->width(), 560);
        for (QCheckBox *box : window->findChildren<QCheckBox *>())
          if (box->accessibleName() == "A") box->click();  // TQ_SHELL_A off
        // Return triggers Play, so the shell returns 1 after applying the choices.
        keys(window, QKeySequence(Qt::Key_Return));
      },
      &log);
  EXPECT_EQ(result, 1);
  EXPECT_NE(log.find("launcher: 2 settings shown\n"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: TQ_SHELL_A=0 (changed)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: TQ_SHELL_B=x\n"), std::string::npos) << log;
  EXPECT_STREQ(getenv("TQ_SHELL_A"), "0");
  EXPECT_EQ(preference_get(kDomain, "launcher.TQ_SHELL_A").text, "0");
}

TEST_F(LauncherShellTest, QuitAndTheCloseButtonStartNothing) {
  settings(kFile);
  std::vector<std::function<void(QWidget *)>> ways = {
      [](QWidget *w) { button(w, "Quit")->click(); },
      [](QWidget *w) { w->close(); },
      [](QWidget *w) { keys(w, QKeySequence(Qt::CTRL | Qt::Key_W)); },
      [](QWidget *w) { keys(w, QKeySequence(Qt::CTRL | Qt::Key_Q)); },
      [](QWidget *w) {
        button(w, "Quit")->click();
        // Play after Quit must start nothing, because the window has already finished.
        button(w, "Play")->click();  // the window is already finished
      },
  };
  for (size_t i = 0; i < ways.size(); i++) {
    std::string log;
    EXPECT_EQ(run(ways[i], &log), 0) << i;
    EXPECT_NE(log.find("launcher: quit without starting the game\n"), std::string::npos) << log;
    EXPECT_EQ(getenv("TQ_SHELL_A"), nullptr) << i;
  }
}

TEST_F(LauncherShellTest, MenuNamesTheTitle) {
  settings(kFile);
  EXPECT_EQ(run([](QWidget *w) {
              QStringList items;
              for (QAction *menu : w->findChild<QMenuBar *>()->actions())
                for (QAction *item : menu->menu()->actions()) items << item->text();
              EXPECT_EQ(items, (QStringList{"Close Window", "Quit Game"}));
              w->close();
            }),
            0);
}

// A title with "&" shows it in the menu; it marks no keyboard shortcut.
TEST_F(LauncherShellTest, MenuShowsAnAmpersandInTheTitle) {
  // A separate folder keeps the suite's Info.plist intact. In the XML, "&amp;" reads back as "&".
  std::string named = contents_ + "/named";
  ASSERT_EQ(std::system(("mkdir -p '" + named + "'").c_str()), 0);
  write(named + "/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" +
            std::string(kDomain) +
            "</string><key>CFBundleName</key><string>Tom &amp; Jerry</string></dict></plist>\n");
  bundle_info_open(named.c_str());
  settings(kFile);
  EXPECT_EQ(run([](QWidget *w) {
              QAction *menu = w->findChild<QMenuBar *>()->actions().value(0);
              ASSERT_NE(menu, nullptr);
              // The title's "&" is doubled, so Qt shows it as an ampersand and makes no mnemonic
              // of it.
              EXPECT_EQ(menu->text(), "Tom && Jerry");
              EXPECT_TRUE(QKeySequence::mnemonic(menu->text()).isEmpty());
              QAction *quit = menu->menu()->actions().value(1);
              ASSERT_NE(quit, nullptr);
              EXPECT_EQ(quit->text(), "Quit Tom && Jerry");
              EXPECT_TRUE(QKeySequence::mnemonic(quit->text()).isEmpty());
              w->close();
            }),
            0);
  // Later tests expect the bundle with no name.
  bundle_info_open(contents_.c_str());
}

TEST_F(LauncherShellTest, WindowOffUnlessTheModifierIsHeld) {
  settings(kFile);
  preference_set_bool(kDomain, "window.show", false);
  std::string log;
  EXPECT_EQ(run([](QWidget *) { FAIL(); }, &log), 2);
  EXPECT_EQ(log, "launcher: settings window off (hold Option at launch to show it)\n");

  // Alt held: the window shows.
  QWindow key_window;
  key_window.show();
  // queryKeyboardModifiers must report Alt before the run, or the check below would not test the
  // modifier.
  QTest::keyPress(&key_window, Qt::Key_Alt, Qt::AltModifier);
  ASSERT_TRUE(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
  EXPECT_EQ(run([](QWidget *w) { w->close(); }), 0);
  QTest::keyRelease(&key_window, Qt::Key_Alt, Qt::NoModifier);

  // A stored value that is not a boolean does not turn the window off.
  preference_set_string(kDomain, "window.show", "no");
  EXPECT_EQ(run([](QWidget *w) { w->close(); }), 0);
}

TEST_F(LauncherShellTest, FitChangesOnlyBeyondHalfAPoint) {
  // The Launcher is built directly with an empty model and domain, so fit can be checked without
  // running the shell.
  Launcher launcher(std::make_unique<LauncherModel>(std::vector<Setting>{}, ""));
  launcher.open("T", LauncherHeader{},
                LauncherStore{StoredFlag("", "", true), StoredFlag("", "", false),
                              StoredText("", "", ""), std::nullopt});
  QWidget *w = launcher.window();
  w->setGeometry(100, 100, 560, 400);
  QRect before = w->geometry();
  // A change under half a point leaves the geometry as it is; 50 grows the height by 50 and keeps
  // the top.
  launcher.fit(0.4);
  EXPECT_EQ(w->geometry(), before);
  launcher.fit(50);
  EXPECT_EQ(w->geometry().height(), before.height() + 50);
  EXPECT_EQ(w->geometry().top(), before.top());
  launcher.fit(100000);  // never below the screen's available area
  EXPECT_LE(w->frameGeometry().bottom(), w->screen()->availableGeometry().bottom());
  // finish(false) closes the window without starting the game.
  launcher.finish(false);
}

}  // namespace
