// One setting of the form: its label block and the control its kind asks
// for. Each control reads its value from the model, writes back from its own
// change signal, and refreshes under a signal blocker when the model changes.
#pragma once

#include <QWidget>

#include "settings/launcher_model.h"

class QLabel;

// The control of one kind of setting.
class BoundControl : public QWidget {
 public:
  using QWidget::QWidget;
  // Shows the model's current value without writing anything back.
  virtual void refresh() = 0;
};

class SettingRow : public QWidget {
  Q_OBJECT

 public:
  SettingRow(const Setting &s, LauncherModel &m, QWidget *parent = nullptr);

  const Setting &setting() const { return s_; }
  // The line under the label: the setting's note, and for a fixed setting
  // where its value comes from.
  QString note() const;
  // Shows or hides the row by the model's visibility and refreshes its
  // control.
  void refresh();

 private:
  Setting s_;
  LauncherModel &m_;
  BoundControl *control_;
};

// The label block shared by the controls: the title and, when there is one,
// the note in a smaller, dimmed font.
QWidget *settingLabel(const QString &label, const QString &note, QWidget *parent);
