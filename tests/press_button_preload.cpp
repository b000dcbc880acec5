// Preloaded into a launcher under test: once the settings window is drawn,
// it clicks the button whose text TQ_TEST_PRESS names ("Play" or "Quit").
// With TQ_TEST_SHOWN_FILE it first writes there the moment of the window's
// first paint, in nanoseconds of CLOCK_MONOTONIC, for benchmarks.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>

namespace {

bool is_launcher_window(QObject *object) {
  auto *widget = qobject_cast<QWidget *>(object);
  return widget && widget->window()->objectName() == "launcherWindow";
}

void record_now(const char *path) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (FILE *f = fopen(path, "we")) {
    fprintf(f, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fclose(f);
  }
}

void press(QWidget *window, const QString &label) {
  for (QPushButton *button : window->findChildren<QPushButton *>())
    if (button->text() == label) button->click();
}

class Presser : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (done_ || event->type() != QEvent::Paint || !is_launcher_window(watched))
      return QObject::eventFilter(watched, event);
    done_ = true;
    if (const char *path = getenv("TQ_TEST_SHOWN_FILE")) record_now(path);
    QWidget *window = static_cast<QWidget *>(watched)->window();
    QString label = QString::fromUtf8(getenv("TQ_TEST_PRESS"));
    QTimer::singleShot(0, window, [window, label] { press(window, label); });
    return QObject::eventFilter(watched, event);
  }

 private:
  bool done_ = false;
};

void install() {
  if (!getenv("TQ_TEST_PRESS")) return;
  QCoreApplication *app = QCoreApplication::instance();
  app->installEventFilter(new Presser(app));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
