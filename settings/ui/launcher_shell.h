// The settings window's shell: decides whether the window is needed, runs it
// in its own event loop until the player plays or quits, and reports the
// decision to the launch sequence.
//
// Results: 0 the player quit, 1 the player chose to play (the choices are
// already in the environment), 2 no window was shown.
#pragma once

#include <memory>
#include <string>

#include <QEventLoop>
#include <QObject>
#include <QPointer>

#include "settings/launcher_model.h"
#include "settings/ui/launcher_window_layout.h"

class QWidget;
struct LauncherHeader;
struct LauncherStore;

extern "C" __attribute__((visibility("default"))) int tq_mac_launcher(void);

// The shell over the main bundle's Resources folder.
int tqMacLauncher();
// The shell over a given Resources folder.
int launcherShellRun(const std::string &resources);

// Owns the model and the window, and holds the player's decision.
class Launcher : public QObject {
 public:
  explicit Launcher(std::unique_ptr<LauncherModel> model);
  ~Launcher() override;

  // Creates, places and shows the window over the view.
  void open(const std::string &title, const LauncherHeader &header, LauncherStore store);
  // Runs the event loop until the window is finished.
  void run();
  // Ends the window once: later calls do nothing.
  void finish(bool play);
  // Grows or shrinks the window by extraHeight within the screen.
  void fit(double extraHeight);

  LauncherModel &model() { return *model_; }
  bool play() const { return play_; }
  QWidget *window() const { return window_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void place();

  std::unique_ptr<LauncherModel> model_;
  std::unique_ptr<QWidget> owned_;
  QWidget *window_ = nullptr;
  bool play_ = false;
  QEventLoop loop_;
};

// Converts between Qt's screen rectangles (y down) and the layout's (y up).
LayoutRect toLayout(const QRect &r);
QRect fromLayout(const LayoutRect &r);
