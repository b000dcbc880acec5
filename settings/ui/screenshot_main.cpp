// tqwindow_screenshot SETTINGS.json OUT.png [NAME VERSION]: draws the
// settings window over a settings file, advanced settings disclosed, into a
// PNG. Run it on the offscreen platform (QT_QPA_PLATFORM=offscreen).
#include <cstdio>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QStyle>
#include <QToolButton>

#include "settings/ui/launcher_shell.h"
#include "settings/ui/launcher_view.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: %s SETTINGS.json OUT.png [NAME VERSION]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string why;
  std::optional<SettingsFile> file = SettingsFile::decode(bytes.str(), &why);
  if (!in || !file) {
    fprintf(stderr, "%s: cannot be read: %s\n", argv[1], why.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  std::string name = argc == 5 ? argv[3] : "Game";
  LauncherHeader header{name, argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt,
                        QApplication::style()->standardIcon(QStyle::SP_DesktopIcon)};
  Launcher launcher(std::make_unique<LauncherModel>(file->settings, ""));
  launcher.open(name, header,
                LauncherStore{StoredFlag("", "", true), StoredFlag("", "", false),
                              StoredText("", "", ""), std::nullopt});
  launcher.window()->findChild<LauncherView *>()->advancedButton()->click();
  // Let the window follow its content's height through a few layout passes.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!launcher.window()->grab().save(argv[2])) {
    fprintf(stderr, "%s: cannot be written\n", argv[2]);
    return 1;
  }
  launcher.finish(false);
  return 0;
}
