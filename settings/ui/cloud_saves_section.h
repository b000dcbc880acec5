// The cloud-saves part of the form: where the save is exchanged with the
// phone build, and buttons to choose that folder or turn cloud saves off.
// While TQ_SAVE_SYNC is set for the launch, the section only shows it.
#pragma once

#include <optional>
#include <string>

#include <QWidget>

#include "settings/stored_value.h"

class QLabel;
class QPushButton;
class HeadElidedLabel;

class CloudSavesSection : public QWidget {
  Q_OBJECT

 public:
  // folder is the stored choice ("" for off); fixed the value of
  // TQ_SAVE_SYNC when the launch sets it.
  CloudSavesSection(StoredText folder, std::optional<std::string> fixed, QWidget *parent = nullptr);

  // The iCloud Drive root in the user's home, worked out once.
  static const std::string &drive();
  // A path for display: inside iCloud Drive as "iCloud Drive › A › B",
  // anything else unchanged.
  static std::string shown(const std::string &path);

  // The value text in full (the label may cut its head off).
  QString valueText() const;

 private:
  void choose();
  void turnOff();
  void refresh();

  StoredText folder_;
  std::optional<std::string> fixed_;
  HeadElidedLabel *value_;
  QPushButton *choose_;
  QPushButton *off_;
};
