// Preloaded into a launcher under test: once the settings window shows, it
// clicks the button whose text TQ_TEST_PRESS names ("Play" or "Quit").
#include <cstdlib>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

namespace {

void press_when_shown() {
  const char *text = getenv("TQ_TEST_PRESS");
  if (!text) return;
  auto *poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, poll, [poll, label = QString::fromUtf8(text)] {
    for (QWidget *window : QApplication::topLevelWidgets()) {
      if (window->objectName() != "launcherWindow" || !window->isVisible()) continue;
      for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->text() != label) continue;
        poll->stop();
        button->click();
        return;
      }
    }
  });
  poll->start(10);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(press_when_shown)
