// The reference for window_start_bench: the smallest Qt Widgets program
// that puts a window of the settings window's size on screen, with a "Quit"
// button that the preloaded helper presses.
#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setObjectName("launcherWindow");
  window.resize(560, 660);
  auto *layout = new QVBoxLayout(&window);
  auto *quit = new QPushButton("Quit", &window);
  layout->addWidget(quit);
  QObject::connect(quit, &QPushButton::clicked, &app, &QApplication::quit);
  window.show();
  return app.exec();
}
