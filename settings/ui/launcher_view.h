// The settings window's content: a header with the icon, name and version,
// the form with the basic settings, the cloud-saves section, the advanced
// settings behind a disclosure, and the bar with "Quit" and "Play".
//
// The view rebuilds its state from the model on every change: sections and
// rows show and hide, the reset button follows `changed`. Widgets are never
// replaced, so the slider being dragged and the keyboard focus survive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QWidget>

#include "settings/launcher_model.h"
#include "settings/stored_value.h"

class CloudSavesSection;
class FormGroup;
class QAbstractButton;
class QCheckBox;
class QPushButton;
class QScrollArea;
class QToolButton;
class SettingRow;

struct LauncherHeader {
  std::optional<std::string> name;     // CFBundleName
  std::optional<std::string> version;  // CFBundleShortVersionString
  QIcon icon;
};

struct LauncherStore {
  StoredFlag show;                         // "window.show", default true
  StoredFlag advanced;                     // "window.advanced", default false
  StoredText folder;                       // "cloudSaves.folder", default ""
  std::optional<std::string> fixedFolder;  // TQ_SAVE_SYNC at launch
};

class LauncherView : public QWidget {
  Q_OBJECT

 public:
  using Done = std::function<void(bool play)>;
  using Fit = std::function<void(double extraHeight)>;

  LauncherView(LauncherModel &m, Done done, Fit fit, LauncherStore store,
               const LauncherHeader &header, QWidget *parent = nullptr);
  ~LauncherView() override;

  QPushButton *playButton() const { return play_; }
  QPushButton *quitButton() const { return quit_; }
  QPushButton *resetButton() const { return reset_; }
  QToolButton *advancedButton() const { return disclose_; }
  QCheckBox *showCheckBox() const { return show_; }
  CloudSavesSection *cloudSection() const { return cloud_; }
  const std::vector<SettingRow *> &rows() const { return rows_; }

  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  struct Section {
    std::string title;
    bool basic;
    FormGroup *group;
  };

  QWidget *header(const LauncherHeader &h);
  QWidget *form();
  QWidget *bottomBar();
  void addSections(QWidget *content, bool basic);
  QWidget *resetSection(QWidget *content);
  void refresh();
  void measureSoon();
  void measure();

  LauncherModel &m_;
  Done done_;
  Fit fit_;
  LauncherStore store_;
  int observer_;
  std::vector<Section> sections_;
  std::vector<SettingRow *> rows_;
  QScrollArea *scroll_ = nullptr;
  CloudSavesSection *cloud_ = nullptr;
  QToolButton *disclose_ = nullptr;
  QWidget *resetSection_ = nullptr;
  QPushButton *reset_ = nullptr;
  QCheckBox *show_ = nullptr;
  QPushButton *quit_ = nullptr;
  QPushButton *play_ = nullptr;
  std::optional<double> lastExtra_;
  bool measurePending_ = false;
};
