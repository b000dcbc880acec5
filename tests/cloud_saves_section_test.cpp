/*
 * Tests the Qt section that shows and edits the stored Cloud Saves folder preference. `SetUp`
 * removes the key so each test starts Off. `open` builds the section in a window, bound to the
 * test domain and key. `buttons` and `button` find its push buttons. `choose` drives the modal
 * folder chooser from a zero-delay timer, because clicking the choose button returns only after
 * the dialog closes. The tests check the value text, which buttons are visible, how iCloud Drive
 * paths are shown, and what is stored on turning off, cancelling and accepting.
 */
#include "settings/ui/cloud_saves_section.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/preferences.h"

namespace {

// A preference domain and key used only by these tests, so real settings are not touched.
const char *kDomain = "org.example.cloudtest";
const char *kKey = "cloudSaves.folder";

class CloudSavesSectionTest : public testing::Test {
 protected:
  void SetUp() override { preference_remove(kDomain, kKey); }

  // Calling `open` again replaces `window_`, destroying the previous window and its section along
  // with it. A `fixed` folder is only shown, with the suffix " (env.txt)" and no buttons, and the
  // stored value stays as it is.
  void open(std::optional<std::string> fixed = std::nullopt) {
    window_ = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(window_.get());
    section_ = new CloudSavesSection(StoredText(kDomain, kKey, ""), fixed, window_.get());
    layout->addWidget(section_);
    window_->resize(560, 200);
    window_->show();
  }

  // The texts of the buttons that show.
  QStringList buttons() const {
    QStringList texts;
    for (QPushButton *b : section_->findChildren<QPushButton *>())
      if (b->isVisibleTo(section_)) texts << b->text();
    return texts;
  }
  // Matches visible and hidden buttons alike; returns nullptr when no button has that text.
  QPushButton *button(const QString &text) const {
    for (QPushButton *b : section_->findChildren<QPushButton *>())
      if (b->text() == text) return b;
    return nullptr;
  }
  static std::string stored() { return preference_get(kDomain, kKey).text; }

  // Clicks the choose button and hands the open chooser to act.
  void choose(std::function<void(QFileDialog *)> act) {
    bool seen = false;
    // The timer fires inside the dialog's own event loop, after the dialog has become the active
    // modal widget. An ASSERT failure here leaves only the lambda.
    QTimer::singleShot(0, [&] {
      auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
      ASSERT_TRUE(dialog);
      seen = true;
      act(dialog);
    });
    // The first button found is taken to be the choose button.
    section_->findChildren<QPushButton *>().first()->click();
    // Checked after the click so a chooser that never opened fails the test.
    EXPECT_TRUE(seen);
  }

  std::unique_ptr<QWidget> window_;
  CloudSavesSection *section_ = nullptr;
};

TEST_F(CloudSavesSectionTest, OffWithOnlyTheChooseButton) {
  open();
  EXPECT_EQ(section_->valueText(), "Off");
  EXPECT_EQ(buttons(), QStringList{"Choose a folder…"});
}

TEST_F(CloudSavesSectionTest, StoredFolderCanBeTurnedOff) {
  preference_set_string(kDomain, kKey, "/srv/saves");
  open();
  EXPECT_EQ(section_->valueText(), "/srv/saves");
  EXPECT_EQ(buttons(), (QStringList{"Choose a different folder…", "Turn off"}));
  button("Turn off")->click();
  // Turning off stores an empty string rather than removing the key; cancelling, below, leaves no
  // value at all.
  EXPECT_EQ(preference_get(kDomain, kKey).type, PrefType::string);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(section_->valueText(), "Off");
  EXPECT_EQ(buttons(), QStringList{"Choose a folder…"});
}

TEST_F(CloudSavesSectionTest, ShownNamesPlacesInICloudDrive) {
  const std::string &drive = CloudSavesSection::drive();
  EXPECT_EQ(drive, std::string(getenv("HOME")) + "/Library/Mobile Documents/com~apple~CloudDocs");
  struct Case {
    std::string path, shown;
  } cases[] = {
      {drive, "iCloud Drive"},
      {drive + "/", "iCloud Drive"},
      {drive + "/A//B/", "iCloud Drive \u203a A \u203a B"},
      {drive + "Other/A", drive + "Other/A"},
      {"/srv/saves", "/srv/saves"},
      {"", ""},
  };
  // The drive prefix becomes "iCloud Drive" and the folders below it are joined with › with empty
  // parts dropped, e.g. `drive + "/A//B/"` shows as "iCloud Drive › A › B". `drive + "Other/A"`
  // stays as it is because the prefix must end at a separator.
  for (const Case &c : cases) EXPECT_EQ(CloudSavesSection::shown(c.path), c.shown) << c.path;
}

TEST_F(CloudSavesSectionTest, FixedFolderIsOnlyShown) {
  preference_set_string(kDomain, kKey, "/srv/saves");
  open(CloudSavesSection::drive() + "/Game");
  EXPECT_EQ(section_->valueText(), "iCloud Drive \u203a Game (env.txt)");
  EXPECT_TRUE(buttons().isEmpty());
  // An empty fixed folder still shows the suffix and hides the buttons.
  open("");
  EXPECT_EQ(section_->valueText(), " (env.txt)");
  EXPECT_TRUE(buttons().isEmpty());
  EXPECT_EQ(stored(), "/srv/saves");
}

TEST_F(CloudSavesSectionTest, ChooserStartsInICloudDriveAndCancelKeepsTheFolder) {
  std::string drive = CloudSavesSection::drive();
  // The folder must exist so the chooser can select it.
  ASSERT_EQ(std::system(("mkdir -p '" + drive + "/Game'").c_str()), 0);
  open();
  choose([&](QFileDialog *dialog) {
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), drive);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Use for Cloud Saves");
    EXPECT_EQ(dialog->windowTitle(),
              "The folder the iPhone app chose in its launcher's Cloud saves");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly));  // folders can be created
    dialog->reject();
  });
  EXPECT_EQ(preference_get(kDomain, kKey).type, PrefType::none);
  EXPECT_EQ(section_->valueText(), "Off");
  choose([&](QFileDialog *dialog) {
    dialog->selectFile(QString::fromStdString(drive + "/Game"));
    // Accept is called through the meta-object system, as the tests call a dialog slot by name.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  EXPECT_EQ(stored(), drive + "/Game");
  EXPECT_EQ(section_->valueText(), "iCloud Drive \u203a Game");
  choose([&](QFileDialog *dialog) {
    // Once a folder is stored, the chooser starts there instead of at the drive root.
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), drive + "/Game");
    dialog->reject();
  });
  EXPECT_EQ(stored(), drive + "/Game");
}

TEST_F(CloudSavesSectionTest, LongPathKeepsItsEndVisible) {
  std::string path = "/very" + std::string(300, 'x') + "/the-end";
  preference_set_string(kDomain, kKey, path);
  open();
  // Narrowing the window and handling events forces the label to shorten its text.
  window_->resize(300, 200);
  QCoreApplication::processEvents();
  QLabel *value = nullptr;
  for (QLabel *l : section_->findChildren<QLabel *>())
    if (l->toolTip().contains(QString::fromStdString(path))) value = l;
  ASSERT_TRUE(value);
  // The start of the path is cut off, so the end stays visible while the tooltip holds the full
  // path.
  EXPECT_TRUE(value->text().endsWith("/the-end")) << value->text().toStdString();
  EXPECT_LT(value->text().size(), int(path.size()));
}

}  // namespace
