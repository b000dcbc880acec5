#include "settings/ui/launcher_view.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "platform/preferences.h"
#include "settings/ui/cloud_saves_section.h"
#include "settings/ui/form_parts.h"
#include "settings/ui/setting_row.h"

namespace {

const char *kDomain = "org.example.viewtest";

const char *kFile = R"({"settings": [
  {"env": "TQ_MODE", "kind": "toggle", "label": "Docked", "note": "", "default": "1",
   "level": "basic"},
  {"env": "TQ_QUALITY", "kind": "choice", "label": "Quality", "note": "", "default": "lo",
   "section": "Video", "level": "basic", "options": [["lo", "Low"], ["hi", "High"]]},
  {"env": "TQ_SCALE", "kind": "range", "label": "Scale", "note": "", "default": "1",
   "section": "Video", "level": "basic", "needs": "TQ_MODE=1"},
  {"env": "TQ_HIDDEN", "kind": "toggle", "label": "Hidden", "note": "", "default": "1",
   "section": "Empty", "level": "basic", "needs": "TQ_MODE=5"},
  {"env": "TQ_DEBUG", "kind": "toggle", "label": "Debug", "note": "", "default": "0",
   "section": "Debug"},
  {"env": "TQ_LOG", "kind": "toggle", "label": "Log", "note": "", "default": "0",
   "section": "Debug"},
  {"env": "TQ_CACHE", "kind": "toggle", "label": "Cache", "note": "", "default": "1",
   "section": "Storage"}]})";

// A view over the file above in a window of fixed size, recording what it
// reports through its callbacks.
class LauncherViewTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *key : {"window.show", "window.advanced", "cloudSaves.folder"})
      preference_remove(kDomain, key);
  }

  void open(const char *json = kFile, LauncherHeader header = {}) {
    window_.reset();  // the old view leaves the old model first
    model_ = std::make_unique<LauncherModel>(SettingsFile::decode(json)->settings, kDomain);
    window_ = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    LauncherStore store{StoredFlag(kDomain, "window.show", true),
                        StoredFlag(kDomain, "window.advanced", false),
                        StoredText(kDomain, "cloudSaves.folder", ""), std::nullopt};
    view_ = new LauncherView(
        *model_, [this](bool play) { done_.push_back(play); },
        [this](double extra) { fits_.push_back(extra); }, std::move(store), header, window_.get());
    layout->addWidget(view_);
    window_->resize(560, 400);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    QApplication::setActiveWindow(window_.get());
    settle();
  }

  void settle() {
    for (int i = 0; i < 5; i++) QCoreApplication::processEvents();
  }

  // The titles of the sections that show, top to bottom, "" for headerless ones.
  QStringList sections() const {
    QStringList titles;
    for (QGroupBox *g : view_->findChildren<QGroupBox *>())
      if (g->isVisibleTo(view_)) titles << g->title();
    return titles;
  }

  SettingRow *row(const std::string &env) const {
    for (SettingRow *r : view_->rows())
      if (r->setting().env == env) return r;
    return nullptr;
  }

  std::unique_ptr<LauncherModel> model_;
  std::unique_ptr<QWidget> window_;
  LauncherView *view_ = nullptr;
  std::vector<bool> done_;
  std::vector<double> fits_;
};

TEST_F(LauncherViewTest, ReturnPressesPlay) {
  open();
  QTest::keyClick(window_.get(), Qt::Key_Return);
  EXPECT_EQ(done_, std::vector<bool>{true});
}

TEST_F(LauncherViewTest, ReturnPlaysAlsoWithFocusInAControl) {
  open();
  row("TQ_QUALITY")->findChild<QComboBox *>()->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(done_, std::vector<bool>{true});
}

// Return in an open menu picks the highlighted option and closes the menu;
// it does not start the game as well. The keys go the way the window
// system delivers them, to the menu's own window.
TEST_F(LauncherViewTest, ReturnInAnOpenMenuOnlyPicksTheOption) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    open();
    done_.clear();
    QComboBox *box = row("TQ_QUALITY")->findChild<QComboBox *>();
    box->setFocus();
    box->showPopup();
    settle();
    QWidget *menu = QApplication::activePopupWidget();
    ASSERT_TRUE(menu);
    QTest::keyClick(menu->windowHandle(), Qt::Key_Down);
    QTest::keyClick(menu->windowHandle(), key);
    settle();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(model_->value(row("TQ_QUALITY")->setting()), "hi");
    EXPECT_TRUE(done_.empty()) << "the game started from the menu";
    // With the menu closed, Return is Play again.
    QTest::keyClick(QApplication::focusWidget(), key);
    EXPECT_EQ(done_, std::vector<bool>{true});
  }
}

TEST_F(LauncherViewTest, QuitReportsFalse) {
  open();
  QTest::mouseClick(view_->quitButton(), Qt::LeftButton);
  EXPECT_EQ(done_, std::vector<bool>{false});
}

TEST_F(LauncherViewTest, HeaderFallsBackToGameAndVersionOne) {
  open();
  EXPECT_EQ(view_->findChild<QLabel *>("title")->text(), "Game");
  EXPECT_EQ(view_->findChild<QLabel *>("version")->text(), "Version 1.0");
  LauncherHeader named{"Hollow", "2.3", QIcon()};
  open(kFile, named);
  EXPECT_EQ(view_->findChild<QLabel *>("title")->text(), "Hollow");
  EXPECT_EQ(view_->findChild<QLabel *>("version")->text(), "Version 2.3");
}

// Texts from the settings file and Info.plist show as they are written:
// markup is not drawn, and "&" marks no keyboard shortcut.
TEST_F(LauncherViewTest, OutsideTextsShowAsTheyAreWritten) {
  open(R"({"settings": [{"env": "A", "kind": "toggle", "label": "<b>Speed</b> boost",
    "note": "&lt;i&gt; <i>note</i>", "default": "0", "section": "Audio & Video",
    "level": "basic"}]})",
       LauncherHeader{"Tom & <b>Jerry</b>", "<i>2</i>", QIcon()});
  for (const QString &text : {QString("<b>Speed</b> boost"), QString("&lt;i&gt; <i>note</i>"),
                              QString("Tom & <b>Jerry</b>"), QString("Version <i>2</i>")}) {
    QLabel *shown = nullptr;
    for (QLabel *l : view_->findChildren<QLabel *>())
      if (l->text() == text) shown = l;
    ASSERT_NE(shown, nullptr) << text.toStdString();
    EXPECT_EQ(shown->textFormat(), Qt::PlainText) << text.toStdString();
  }
  QGroupBox *section = nullptr;
  for (QGroupBox *g : view_->findChildren<QGroupBox *>())
    if (QString(g->title()).replace("&&", "&") == "Audio & Video") section = g;
  ASSERT_NE(section, nullptr) << sections().join("|").toStdString();
  EXPECT_TRUE(QKeySequence::mnemonic(section->title()).isEmpty());
}

// Long texts from Info.plist and the settings file stay inside the window
// at its usual width: a long name wraps instead of being cut off, a long
// option label neither squeezes its setting's label into a narrow column
// nor pushes the form past the right edge, and neither does a long section
// header.
TEST_F(LauncherViewTest, LongTextsStayInsideTheWindow) {
  const QString name = "The Extraordinarily Long Adventure of a Game With a Long Bundle Name";
  open(R"({"settings": [{"env": "A", "kind": "choice", "label": "Rendering back end",
    "note": "Which graphics interface draws the game.", "default": "1", "level": "basic",
    "section": "Graphics and rendering options for players whose computers have older, slower or otherwise unusual hardware",
    "options": [["1", "An option label that is very long indeed, longer than anyone likes"],
                ["0", "Short"]]}]})",
       LauncherHeader{name.toStdString(), "1.0", QIcon()});
  QLabel *title = view_->findChild<QLabel *>("title");
  EXPECT_LE(title->mapTo(view_, QPoint(title->width(), 0)).x(), view_->width());
  EXPECT_GE(title->width(), title->minimumSizeHint().width()) << "the name is cut off";
  EXPECT_GE(title->height(), title->heightForWidth(title->width())) << "the name is cut off";

  auto *scroll = view_->findChild<QScrollArea *>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
  QLabel *label = nullptr;
  for (QLabel *l : row("A")->findChildren<QLabel *>())
    if (l->text() == "Rendering back end") label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_GE(label->width() * 3, row("A")->width()) << "label squeezed to " << label->width();
  // The long section header is cut short, the whole of it kept for reading
  // in its tool tip.
  QGroupBox *section = nullptr;
  for (QGroupBox *g : view_->findChildren<QGroupBox *>())
    if (g->title().startsWith("Graphics and rendering")) section = g;
  ASSERT_NE(section, nullptr);
  EXPECT_LE(section->mapTo(view_, QPoint(section->width(), 0)).x(), view_->width());
  const QString header =
      "Graphics and rendering options for players whose computers have older, slower or "
      "otherwise unusual hardware";
  EXPECT_TRUE(section->title().endsWith(QChar(0x2026))) << section->title().toStdString();
  EXPECT_TRUE(section->toolTip().contains(header)) << section->toolTip().toStdString();
  // It shows over the header only, not over the rows under it.
  auto tip_at = [&](QWidget *w) {
    QPoint at = w == section ? QPoint(30, 5) : QPoint(5, 5);
    QHelpEvent help(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  EXPECT_EQ(tip_at(row("A")), "");
  EXPECT_TRUE(tip_at(section).contains(header));
  // With room for it the header shows whole, and needs no tool tip.
  window_->resize(1200, 400);
  settle();
  EXPECT_EQ(section->title(), header);
  EXPECT_EQ(section->toolTip(), "");
}

// A name or version with no place to break (words joined by underscores,
// a build string) breaks between its letters instead of running past the
// window's right edge, at the window's usual width and at its least; it
// reads out as written.
TEST_F(LauncherViewTest, ANameWithNoPlaceToBreakStaysInsideTheWindow) {
  const QString name = "The_Extraordinarily_Long_Adventure_of_a_Game_With_No_Spaces_In_Its_Name";
  const QString version =
      "2.0-preview.20261217.build4711+0123456789abcdef0123456789abcdef0123456789abcdef";
  open(kFile, LauncherHeader{name.toStdString(), version.toStdString(), QIcon()});
  for (int width : {560, 520}) {
    window_->resize(width, 400);
    settle();
    for (const char *which : {"title", "version"}) {
      QLabel *label = view_->findChild<QLabel *>(which);
      EXPECT_LE(label->mapTo(view_, QPoint(label->width(), 0)).x(), view_->width())
          << which << " at " << width;
      EXPECT_GE(label->width(), label->minimumSizeHint().width()) << which << " is cut off";
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << which << " is cut off";
    }
  }
  QLabel *title = view_->findChild<QLabel *>("title");
  EXPECT_EQ(title->text().remove(QChar(0x200B)), name);
  EXPECT_EQ(title->accessibleName(), name);
  EXPECT_EQ(view_->findChild<QLabel *>("version")->accessibleName(), "Version " + version);
}

// Words joined by spaces that forbid a break between them (no-break, narrow
// no-break, figure space) are one word to the line breaker, however short
// each piece is, and must wrap like a name with no space at all.
TEST_F(LauncherViewTest, NamesJoinedByNoBreakSpacesStayInsideTheWindow) {
  for (char16_t glue : {u'\u00A0', u'\u202F', u'\u2007'}) {
    const QString name = QStringList(16, "Chapter").join(QChar(glue));
    open(kFile, LauncherHeader{name.toStdString(), std::nullopt, QIcon()});
    for (int width : {560, 520}) {
      window_->resize(width, 400);
      settle();
      QLabel *title = view_->findChild<QLabel *>("title");
      EXPECT_LE(title->mapTo(view_, QPoint(title->width(), 0)).x(), view_->width())
          << "joined by U+" << QString::number(glue, 16).toStdString() << " at " << width;
      EXPECT_GE(title->width(), title->minimumSizeHint().width())
          << "joined by U+" << QString::number(glue, 16).toStdString() << " is cut off";
    }
    EXPECT_EQ(view_->findChild<QLabel *>("title")->accessibleName(), name);
  }
}

TEST(BreakableWords, OnlyWordsWiderThanTheRoomGetPlacesToBreak) {
  const QFontMetrics metrics(QApplication::font());
  const QChar zw(0x200B);
  const int room = metrics.horizontalAdvance("abcdefghij");
  EXPECT_EQ(breakableWords("abc defghij  klm", metrics, room), "abc defghij  klm");
  EXPECT_EQ(breakableWords("abcdefghijklmnop", metrics, room).remove(zw), "abcdefghijklmnop");
  EXPECT_EQ(breakableWords("ab abcdefghijkl", metrics, room),
            QString("ab a%1b%1c%1d%1e%1f%1g%1h%1i%1j%1k%1l").arg(zw));
  // A letter with its combining accent stays one piece.
  const QString accented = QString("e%1").arg(QChar(0x0301)).repeated(12);
  const QStringList pieces = breakableWords(accented, metrics, room).split(zw);
  EXPECT_EQ(pieces.size(), 12);
  EXPECT_EQ(pieces.front(), QString("e%1").arg(QChar(0x0301)));
}

TEST_F(LauncherViewTest, SectionsWithoutVisibleRowsDoNotShow) {
  open();
  // Basic sections, the cloud section, the disclosure; "Empty" has no row.
  EXPECT_EQ(sections(), (QStringList{"Game", "Video", "", ""}));
  row("TQ_MODE")->findChild<QCheckBox *>()->click();
  EXPECT_FALSE(row("TQ_SCALE")->isVisibleTo(view_));
  EXPECT_TRUE(row("TQ_QUALITY")->isVisibleTo(view_));
}

TEST_F(LauncherViewTest, WithoutBasicSettingsTheFormStartsWithCloudSaves) {
  open(R"({"settings": [{"env": "A", "kind": "toggle", "label": "A", "note": "",
    "default": "0"}]})");
  QStringList titles = sections();
  ASSERT_FALSE(titles.isEmpty());
  EXPECT_EQ(titles.first(), "");
  EXPECT_TRUE(view_->cloudSection()->isVisibleTo(view_));
}

TEST_F(LauncherViewTest, AdvancedDisclosureShowsTheRestAndIsRemembered) {
  open();
  EXPECT_FALSE(view_->resetButton()->isVisibleTo(view_));
  EXPECT_FALSE(row("TQ_DEBUG")->isVisibleTo(view_));
  double collapsed = fits_.back();
  view_->advancedButton()->click();
  settle();
  EXPECT_EQ(sections(), (QStringList{"Game", "Video", "", "", "Debug", "Storage", ""}));
  EXPECT_TRUE(view_->resetButton()->isVisibleTo(view_));
  EXPECT_EQ(preference_get(kDomain, "window.advanced").flag, true);
  double expanded = fits_.back();
  EXPECT_GT(expanded, collapsed);
  view_->advancedButton()->click();
  settle();
  EXPECT_LT(fits_.back(), expanded);
  EXPECT_FALSE(row("TQ_DEBUG")->isVisibleTo(view_));
  EXPECT_EQ(preference_get(kDomain, "window.advanced").flag, false);
}

TEST_F(LauncherViewTest, ResetButtonFollowsChanged) {
  preference_set_bool(kDomain, "window.advanced", true);
  open();
  EXPECT_TRUE(view_->advancedButton()->isChecked());
  QPushButton *reset = view_->resetButton();
  EXPECT_FALSE(reset->isEnabled());
  row("TQ_DEBUG")->findChild<QCheckBox *>()->click();
  EXPECT_TRUE(reset->isEnabled());
  testing::internal::CaptureStderr();
  reset->click();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(reset->isEnabled());
  EXPECT_FALSE(row("TQ_DEBUG")->findChild<QCheckBox *>()->isChecked());
}

TEST_F(LauncherViewTest, ShowCheckboxOnlyStoresItsState) {
  open();
  QCheckBox *show = view_->showCheckBox();
  EXPECT_TRUE(show->isChecked());
  EXPECT_EQ(preference_get(kDomain, "window.show").type, PrefType::none);
  show->click();
  EXPECT_EQ(preference_get(kDomain, "window.show").type, PrefType::boolean);
  EXPECT_FALSE(preference_get(kDomain, "window.show").flag);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(done_.empty());
}

// The checkbox shows what the next launch will read: when its state cannot
// be stored, it goes back to the stored one.
TEST_F(LauncherViewTest, ShowCheckboxThatCannotBeStoredKeepsTheStoredState) {
  std::string lock = preference_path(kDomain) + ".lock";
  std::filesystem::remove(lock);
  std::filesystem::create_directories(lock);  // the store can be read, not written
  open();
  QCheckBox *show = view_->showCheckBox();
  EXPECT_TRUE(show->isChecked());
  testing::internal::CaptureStderr();
  show->click();
  std::string log = testing::internal::GetCapturedStderr();
  std::filesystem::remove(lock);
  EXPECT_NE(log.find("[RED] launcher: cannot store window.show: "), std::string::npos) << log;
  EXPECT_EQ(preference_get(kDomain, "window.show").type, PrefType::none);
  EXPECT_TRUE(show->isChecked()) << "shows a state that the next launch will not read";
  show->click();
  EXPECT_FALSE(show->isChecked());
  EXPECT_FALSE(preference_get(kDomain, "window.show").flag);
}

TEST_F(LauncherViewTest, ModelChangesKeepTheDraggedSliderAndTheFocus) {
  open();
  QSlider *slider = row("TQ_SCALE")->findChild<QSlider *>();
  slider->setFocus();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), slider);
  slider->setSliderDown(true);
  slider->setValue(10);
  EXPECT_EQ(model_->value(row("TQ_SCALE")->setting()), "0.50");
  model_->setValue("TQ_QUALITY", "hi");  // any other write rebuilds the view
  settle();
  EXPECT_EQ(row("TQ_SCALE")->findChild<QSlider *>(), slider);
  EXPECT_TRUE(slider->isSliderDown());
  EXPECT_EQ(slider->value(), 10);
  EXPECT_EQ(QApplication::focusWidget(), slider);
  slider->setSliderDown(false);
}

}  // namespace

namespace {

// A wheel turned over the form scrolls it: a slider or a menu that the
// pointer passes on the way keeps its value and leaves the wheel to the form
// (Qt hands an ignored wheel on to the scroll area). Once a control has the
// keyboard focus, the wheel changes it.
TEST_F(LauncherViewTest, TheWheelScrollsTheFormPastSlidersAndMenus) {
  open();
  for (const char *env : {"TQ_QUALITY", "TQ_SCALE"}) {
    SettingRow *r = row(env);
    QWidget *control = r->findChild<QComboBox *>();
    if (!control) control = r->findChild<QSlider *>();
    ASSERT_NE(control, nullptr) << env;
    std::string before = model_->value(r->setting());
    auto turn = [&] {
      QPoint at = control->rect().center();
      QWheelEvent wheel(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(control, &wheel);
      return wheel.isAccepted();
    };
    EXPECT_FALSE(turn()) << env;
    EXPECT_EQ(model_->value(r->setting()), before) << env;
    control->setFocus();
    settle();
    ASSERT_TRUE(control->hasFocus()) << env;
    EXPECT_TRUE(turn()) << env;
    EXPECT_NE(model_->value(r->setting()), before) << env;
  }
}

}  // namespace
