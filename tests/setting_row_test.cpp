/*
 * Tests SettingRow, the widget that shows one setting of a LauncherModel. They check which control
 * it builds from the setting's kind (a menu for "choice", a slider for "range", a check box for
 * any other kind), and how values flow between that control and the model in both directions. They
 * also check what assistive technologies read from the row and may change, and how rows whose key
 * is named in TQ_ENV_LAUNCH_KEYS or TQ_ENV_FILE_KEYS are disabled and say why. Each test builds
 * its row through RowFixture, which sends every model change back to the row's refresh, so a test
 * changes the control to check one direction and calls the model's setValue to check the other.
 */
#include "settings/ui/setting_row.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A row over a one-setting model, inside a shown window.
struct RowFixture {
  // Decodes the setting into a one-setting file and stores `value` in the model before the row
  // exists, so the row starts from it; an empty `value` leaves the default in place. The observer
  // is registered last, so later setValue calls reach the row; without it, checks such as the
  // menu's index after setValue would fail. The lambda captures `this`, so a fixture must stay
  // where it was built.
  explicit RowFixture(const std::string &setting, const std::string &value = "") {
    auto file = SettingsFile::decode(R"({"settings": [)" + setting + "]}");
    EXPECT_TRUE(file);
    model = std::make_unique<LauncherModel>(file->settings, "");
    if (!value.empty()) model->setValue(model->settings()[0].env, value);
    window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(window.get());
    row = new SettingRow(model->settings()[0], *model, window.get());
    layout->addWidget(row);
    model->observe([this] { row->refresh(); });
    window->show();
  }
  // Returns the model's text as stored for the only setting, which may be a value that no option
  // or slider step holds.
  std::string value() const { return model->value(model->settings()[0]); }
  // Returns the first child of type T under the row, or null when the row built no such control
  // (AnyOtherKindIsAToggle relies on the null for QComboBox).
  template <typename T>
  T *control() const {
    return row->findChild<T *>();
  }
  // Collects the texts of every label in the row, which is where the note, the fixed reason and
  // the slider's value text are shown.
  QStringList labels() const {
    QStringList texts;
    for (QLabel *l : row->findChildren<QLabel *>()) texts << l->text();
    return texts;
  }

  // Declared before `window`, so it is destroyed after it: the window, and with it the row it
  // parents, goes first, and the row never outlives the model it refers to.
  std::unique_ptr<LauncherModel> model;
  std::unique_ptr<QWidget> window;
  SettingRow *row;
};

// The values "lo"/"hi" differ from the labels "Low"/"High", so a test can tell a stored value from
// shown text.
const char *kChoice = R"({"env": "C", "kind": "choice", "label": "Quality", "note": "",
  "default": "lo", "options": [["lo", "Low"], ["hi", "High"]]})";

// The default "lo" shows as "Low"; picking index 1 stores "hi", and setting "lo" in the model
// moves the menu back to index 0 through the fixture's observer.
TEST(SettingRow, ChoiceShowsOptionLabelsAndStoresValues) {
  RowFixture f(kChoice);
  QComboBox *box = f.control<QComboBox>();
  ASSERT_TRUE(box);
  ASSERT_EQ(box->count(), 2);
  EXPECT_EQ(box->itemText(1), "High");
  EXPECT_EQ(box->currentText(), "Low");
  box->setCurrentIndex(1);
  EXPECT_EQ(f.value(), "hi");
  f.model->setValue("C", "lo");
  EXPECT_EQ(box->currentIndex(), 0);
}

// Picking an option stores its value exactly as the settings file writes it,
// and the menu shows the option whose value the model holds, also for values
// that the toolkit's own text type would not keep as they are (a leading
// U+FEFF is dropped on the way in).
TEST(SettingRow, ChoiceStoresAndShowsTheOptionsValueExactly) {
  // The JSON escape in the second option decodes to the UTF-8 bytes held in `marked`. Option "q"
  // sits beside it, so a value that lost its leading mark would land on "Plain" at index 2 instead
  // of index 1.
  RowFixture f(R"({"env": "C", "kind": "choice", "label": "Q", "note": "", "default": "zz",
    "options": [["zz", "Zed"], ["\ufeffq", "Marked"], ["q", "Plain"]]})");
  QComboBox *box = f.control<QComboBox>();
  ASSERT_TRUE(box);
  const std::string marked = "\xef\xbb\xbfq";
  box->setCurrentIndex(1);
  EXPECT_EQ(f.value(), marked);
  EXPECT_TRUE(f.model->settings()[0].accepts(f.value()));
  box->setCurrentIndex(2);
  EXPECT_EQ(f.value(), "q");
  EXPECT_EQ(box->currentIndex(), 2);
  f.model->setValue("C", marked);
  EXPECT_EQ(box->currentIndex(), 1);
  f.model->setValue("C", "q");
  EXPECT_EQ(box->currentIndex(), 2);
}

// "medium" is no option's value: nothing is selected, and building the row does not replace the
// value in the model. A choice without options gets an empty menu.
TEST(SettingRow, ChoiceWithUnknownValueSelectsNothingAndWritesNothing) {
  RowFixture f(kChoice, "medium");
  EXPECT_EQ(f.control<QComboBox>()->currentIndex(), -1);
  EXPECT_EQ(f.value(), "medium");
  RowFixture bare(R"({"env": "C", "kind": "choice", "label": "Q", "note": "", "default": "x"})");
  EXPECT_EQ(bare.control<QComboBox>()->count(), 0);
}

// The menu is narrower than its longest option label: the chosen label is
// drawn whole when it fits, and cut with "…" when it does not, never cut
// off at the edge as if it were the whole label.
TEST(SettingRow, ChoiceShowsATooLongChosenLabelEndingInAnEllipsis) {
  const QString long_label = "An option label that is very long indeed, longer than anyone likes";
  const std::string setting = R"({"env": "C", "kind": "choice", "label": "Back end", "note": "",
    "default": "a", "options": [["a", ")" +
                              long_label.toStdString() + R"("], ["b", "Short"]]})";
  // Runs once with the long label chosen and once with the short one; for "b", elidedText returns
  // "Short" unchanged, so the reference menu shows the whole label.
  for (const char *value : {"a", "b"}) {
    RowFixture f(setting, value);
    f.window->resize(560, 100);
    QComboBox *box = f.control<QComboBox>();
    ASSERT_TRUE(box);
    // Lets the 560-pixel resize lay out the row before the edit field is measured.
    QCoreApplication::processEvents();
    QStyleOptionComboBox option;
    option.initFrom(box);
    // Width of the menu's text field, less 2 pixels, is the room the label is elided into.
    int room = box->style()
                   ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box)
                   .width() -
               2;
    // Without this the long label would fit, and the comparison below could not tell eliding from
    // clipping.
    ASSERT_LT(room, box->fontMetrics().horizontalAdvance(long_label)) << "the label fits";
    // The same menu showing only the text expected.
    QComboBox shown(f.window.get());
    shown.addItem(box->fontMetrics().elidedText(box->currentText(), Qt::ElideRight, room));
    shown.setGeometry(box->geometry());
    shown.show();
    // Compares the real menu's pixels with a reference menu at the same geometry that holds only
    // the elided text.
    EXPECT_TRUE(box->grab().toImage() == shown.grab().toImage()) << "the menu showing " << value;
  }
}

// With no bounds, the slider runs over 0..1 in steps of 0.05, so its positions are 0..20. PageUp
// moves ten positions: 10 × 0.05 stores "0.50" and shows "50 %". End goes to position 20, which
// stores "1.00".
TEST(SettingRow, SliderWithoutBoundsStoresTwoDecimals) {
  RowFixture f(R"({"env": "R", "kind": "range", "label": "Scale", "note": "", "default": "0"})");
  QSlider *slider = f.control<QSlider>();
  ASSERT_TRUE(slider);
  EXPECT_EQ(slider->minimum(), 0);
  EXPECT_EQ(slider->maximum(), 20);
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_PageUp);  // ten steps of 0.05
  EXPECT_EQ(f.value(), "0.50");
  EXPECT_TRUE(f.labels().contains("50 %"));
  QTest::keyClick(slider, Qt::Key_End);
  EXPECT_EQ(f.value(), "1.00");
}

// The default "" is no number, so the slider sits at its last position: (0.8 − 0) / 0.1 = 8, shown
// as "80 %". The model keeps "", because showing a position writes nothing.
TEST(SettingRow, SliderOfTextThatIsNoNumberSitsAtTheMaximum) {
  RowFixture f(R"({"env": "R", "kind": "range", "label": "S", "note": "", "default": "",
    "min": 0, "max": 0.8, "step": 0.1})");
  EXPECT_EQ(f.control<QSlider>()->value(), 8);
  EXPECT_TRUE(f.labels().contains("80 %"));
  EXPECT_EQ(f.value(), "");  // shown, not written
}

// Assistive technologies read a slider's value as the row's value text,
// the one shown beside it, not as the number of the step it stands on.
TEST(SettingRow, SliderReadsOutItsValueText) {
  // In the first case, 0.5 moves one 0.05 step to 55 %. In the second, the value text joins the
  // docked pair with the percentage, and the value is already at the maximum 1, so Key_Right
  // leaves the text as it is. In the third, the default is no number, so the slider sits at its
  // maximum and Key_Right does not change it.
  struct Case {
    const char *setting, *before, *after;
  } cases[] = {
      {R"({"env": "R", "kind": "range", "label": "Scale", "note": "", "default": "0.5"})", "50 %",
       "55 %"},
      {R"({"env": "R", "kind": "range", "label": "Scale", "note": "", "default": "1",
        "min": 0.5, "max": 1, "step": 0.25, "base": {"docked": [1920, 1080],
        "handheld": [1280, 720]}})",
       "1920 \u00d7 1080 (100 %)", "1920 \u00d7 1080 (100 %)"},
      {R"({"env": "R", "kind": "range", "label": "Scale", "note": "", "default": "",
        "min": 0, "max": 0.8, "step": 0.1})",
       "80 %", "80 %"},
  };
  for (const Case &c : cases) {
    RowFixture f(c.setting);
    QSlider *slider = f.control<QSlider>();
    ASSERT_TRUE(slider);
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(slider);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text(QAccessible::Name), "Scale");
    EXPECT_EQ(read->text(QAccessible::Value).toStdString(), c.before) << c.setting;
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(read->text(QAccessible::Value).toStdString(), c.after) << c.setting;
    // The value interface still reports the slider's position index; only the Value text is the
    // shown value text.
    ASSERT_TRUE(read->valueInterface());
    EXPECT_EQ(read->valueInterface()->currentValue().toInt(), slider->value());
  }
}

// The range starts at 0.333 with a step of 0.01. Home goes to the lowest position, which must
// store "0.34", since "0.33" would fall below the minimum and fail accepts().
TEST(SettingRow, SliderNearAnOddLowerBoundStoresAnAcceptedValue) {
  RowFixture f(R"({"env": "R", "kind": "range", "label": "S", "note": "", "default": "0.5",
    "min": 0.333, "max": 1, "step": 0.01})");
  QTest::keyClick(f.control<QSlider>(), Qt::Key_Home);
  EXPECT_EQ(f.value(), "0.34");
  EXPECT_TRUE(f.model->settings()[0].accepts(f.value()));
}

// "maybe" is neither "yes" nor "no": the box is unchecked and the text stays until a click. The
// first click stores "yes" and the second stores "no".
TEST(SettingRow, ToggleIsOnOnlyForItsOnValue) {
  RowFixture f(R"({"env": "T", "kind": "toggle", "label": "T", "note": "", "default": "0",
    "on": "yes", "off": "no"})",
               "maybe");
  QCheckBox *box = f.control<QCheckBox>();
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(f.value(), "maybe");
  box->click();
  EXPECT_EQ(f.value(), "yes");
  box->click();
  EXPECT_EQ(f.value(), "no");
}

// The misspelt kind is not "choice", so the row builds a check box. The box is checked because the
// default "1" equals the default on value.
TEST(SettingRow, AnyOtherKindIsAToggle) {
  RowFixture f(R"({"env": "T", "kind": "chioce", "label": "T", "note": "", "default": "1"})");
  ASSERT_TRUE(f.control<QCheckBox>());
  EXPECT_TRUE(f.control<QCheckBox>()->isChecked());
  EXPECT_FALSE(f.control<QComboBox>());
}

// Each case names T in one of the two key lists, and T=1 in the environment overrides the default
// "0". The shown note is the setting's own note and the reason joined by " · ", or the reason
// alone when the note is empty.
TEST(SettingRow, FixedRowsAreDisabledAndSayWhy) {
  struct Case {
    const char *launch, *files, *note, *shown;
  } cases[] = {
      {"T", "", "Own note", "Own note \u00b7 Set at launch"},
      {"", "T", "Own note", "Own note \u00b7 Set by an env file"},
      {"T", "", "", "Set at launch"},
      {"", "T", "", "Set by an env file"},
  };
  // The variables are set before each fixture is built. They are removed after the loop, so later
  // tests see no fixed keys.
  for (const Case &c : cases) {
    setenv("TQ_ENV_LAUNCH_KEYS", c.launch, 1);
    setenv("TQ_ENV_FILE_KEYS", c.files, 1);
    setenv("T", "1", 1);
    RowFixture f(std::string(R"({"env": "T", "kind": "toggle", "label": "Label", "default": "0",
      "note": ")") +
                 c.note + "\"}");
    EXPECT_FALSE(f.row->isEnabled());
    EXPECT_EQ(f.row->note().toStdString(), c.shown);
    EXPECT_TRUE(f.labels().contains(QString::fromUtf8(c.shown)));
    EXPECT_TRUE(f.control<QCheckBox>()->isChecked());  // the environment's value
  }
  unsetenv("TQ_ENV_LAUNCH_KEYS");
  unsetenv("TQ_ENV_FILE_KEYS");
  unsetenv("T");
}

// A fixed row takes no input from assistive technologies either: their
// actions on the menu and their value for the slider leave the
// environment's value in place.
TEST(SettingRow, FixedRowsTakeNoInputFromAssistiveTechnologies) {
  // Both C and R are fixed at launch, so the environment's "lo" and "0.50" stand in place of the
  // defaults.
  setenv("TQ_ENV_LAUNCH_KEYS", "C R", 1);
  setenv("C", "lo", 1);
  setenv("R", "0.50", 1);
  {
    RowFixture f(kChoice);
    QComboBox *box = f.control<QComboBox>();
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(read && read->actionInterface());
    read->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    QCoreApplication::processEvents();
    // The accessibility action may not open the menu at all. When it does, this picks "hi" through
    // the open list; either way the model must keep "lo".
    if (box->view()->isVisible()) {  // the open menu picks the other option
      box->view()->setCurrentIndex(box->model()->index(1, 0));
      QTest::keyClick(box->view(), Qt::Key_Return);
    }
    EXPECT_EQ(f.value(), "lo");
    EXPECT_EQ(box->currentIndex(), 0);
  }
  {
    RowFixture f(R"({"env": "R", "kind": "range", "label": "Scale", "note": "", "default": "1"})");
    QSlider *slider = f.control<QSlider>();
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(slider);
    ASSERT_TRUE(read && read->valueInterface());
    // Asks for position 3. The slider must stay at position 10, that is 0.50 / 0.05, and the model
    // must keep "0.50".
    read->valueInterface()->setCurrentValue(3);
    EXPECT_EQ(f.value(), "0.50");
    EXPECT_EQ(slider->value(), 10);
  }
  unsetenv("TQ_ENV_LAUNCH_KEYS");
  unsetenv("C");
  unsetenv("R");
}

// With an empty note and no fixed key, the row's only label is the setting's label; no empty note
// label is added.
TEST(SettingRow, UnfixedRowWithoutNoteShowsOnlyItsLabel) {
  RowFixture f(R"({"env": "T", "kind": "toggle", "label": "Label", "note": "", "default": "0"})");
  EXPECT_TRUE(f.row->isEnabled());
  EXPECT_EQ(f.labels(), QStringList{"Label"});
}

// B needs "A=1". Only B gets a row, but the model holds both settings, so changing A refreshes B
// through the observer and hides or shows it. The window is shown first, since isVisible is false
// for any widget in a hidden window.
TEST(SettingRow, HidesWhileItsConditionFails) {
  auto file = SettingsFile::decode(R"({"settings": [
    {"env": "A", "kind": "toggle", "label": "A", "note": "", "default": "1"},
    {"env": "B", "kind": "toggle", "label": "B", "note": "", "default": "1", "needs": "A=1"}]})");
  LauncherModel m(file->settings, "");
  QWidget window;
  auto *layout = new QVBoxLayout(&window);
  auto *b = new SettingRow(m.settings()[1], m, &window);
  layout->addWidget(b);
  m.observe([b] { b->refresh(); });
  window.show();
  EXPECT_TRUE(b->isVisible());
  m.setValue("A", "0");
  EXPECT_FALSE(b->isVisible());
  m.setValue("A", "1");
  EXPECT_TRUE(b->isVisible());
}

}  // namespace
