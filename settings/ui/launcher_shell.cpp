#include "settings/ui/launcher_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/bundle_info.h"
#include "platform/file_util.h"
#include "platform/preferences.h"
#include "platform/self_path.h"
#include "settings/ui/form_parts.h"
#include "settings/ui/launcher_view.h"

#include <xcb/xcb.h>

namespace {

void log_line(const std::string &line) {
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

std::optional<std::string> info(const char *key) {
  char buf[4096];
  plist_t value = bundle_info_value(key);
  if (!value || !plist_value_string(value, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

// The settings file is small; a larger one, or anything but a regular file
// (a FIFO, an endless device), is one that cannot be read.
constexpr off_t kMaxSettingsFile = 64 << 20;

// Reads the whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string &path) {
  std::string bytes;
  if (read_small_file(path.c_str(), kMaxSettingsFile, &bytes) != 0) return std::nullopt;
  return bytes;
}

// C/Resources of the bundle whose C/MacOS holds this executable, or "".
std::string main_resources() {
  char contents[4096];
  if (!bundle_contents(contents, sizeof contents)) return "";
  std::string resources = std::string(contents) + "/Resources";
  struct stat st;
  return stat(resources.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? resources : "";
}

// Whether an X server answers where the xcb platform would connect.
bool x_server_answers() {
  xcb_connection_t *c = xcb_connect(nullptr, nullptr);
  bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok;
}

// The platform for the window: Qt ends the process when the one it tries
// cannot start, so the launcher picks one that it knows works and names it
// to Qt. That is the first entry of QT_QPA_PLATFORM ("a;b", each
// "name[:options]") that works here, or xcb when the variable is unset;
// "" when none works.
std::string window_platform() {
  const char *list = getenv("QT_QPA_PLATFORM");
  if (!list || !*list) return x_server_answers() ? "xcb" : "";
  std::string entries = list;
  for (size_t start = 0; start <= entries.size();) {
    size_t end = entries.find(';', start);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(start, end - start);
    std::string name = entry.substr(0, entry.find(':'));
    for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "offscreen" || name == "minimal" || (name == "xcb" && x_server_answers()))
      return entry;
    start = end + 1;
  }
  return "";
}

// The application object for the window: the process's own when it has
// one, else a new one on `platform`. The process locale is put back when it
// goes.
class Application {
 public:
  explicit Application(const std::string &platform)
      : locale_(setlocale(LC_ALL, nullptr)), platform_(platform) {
    argv_[2] = platform_.data();
    if (!QApplication::instance()) owned_ = std::make_unique<QApplication>(argc_, argv_);
  }
  ~Application() {
    owned_.reset();
    setlocale(LC_ALL, locale_.c_str());
  }

 private:
  std::string locale_, platform_;
  int argc_ = 3;
  char name_[9] = "launcher";
  char option_[10] = "-platform";
  char *argv_[4] = {name_, option_, nullptr, nullptr};
  std::unique_ptr<QApplication> owned_;
};

QIcon bundle_icon(const std::string &resources) {
  if (std::optional<std::string> name = info("CFBundleIconFile")) {
    for (const char *ext : {"", ".png", ".icns"}) {
      QPixmap image(QString::fromStdString(resources + "/" + *name + ext));
      if (!image.isNull()) return QIcon(image);
    }
  }
  return QApplication::style()->standardIcon(QStyle::SP_DesktopIcon);
}

std::optional<std::string> env(const char *name) {
  const char *v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Whether "window.show" is stored as false and no modifier is held.
bool window_off(const std::string &domain) {
  if (domain.empty()) return false;
  Pref show = preference_get(domain.c_str(), "window.show");
  if (show.type != PrefType::boolean || show.flag) return false;
  return !(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
}

// Decodes tq/launcher.json; nullopt with the reason logged when it yields no
// settings.
std::optional<SettingsFile> settings_file(const std::string &bytes) {
  std::string why;
  std::optional<SettingsFile> file = SettingsFile::decode(bytes, &why);
  if (file && file->settings.empty()) why = "settings: empty";
  if (file && !file->settings.empty()) return file;
  log_line("[RED] launcher: tq/launcher.json: " + why + "\n");
  log_line("[RED] launcher: tq/launcher.json cannot be read; starting the game\n");
  return std::nullopt;
}

}  // namespace

extern "C" int tq_mac_launcher(void) {
  return tqMacLauncher();
}

int tqMacLauncher() {
  std::string resources = main_resources();
  return resources.empty() ? 2 : launcherShellRun(resources);
}

int launcherShellRun(const std::string &resources) {
  std::optional<std::string> bytes = read_file(resources + "/tq/launcher.json");
  if (!bytes) return 2;
  std::optional<SettingsFile> file = settings_file(*bytes);
  if (!file) return 2;
  std::string platform = QApplication::instance() ? "" : window_platform();
  if (!QApplication::instance() && platform.empty()) {
    log_line("launcher: no settings window (no display can be reached)\n");
    return 2;
  }
  Application app(platform);
  const char *id = bundle_identifier();
  std::string domain = id ? id : "";
  if (window_off(domain)) {
    log_line("launcher: settings window off (hold Option at launch to show it)\n");
    return 2;
  }
  size_t count = file->settings.size();
  Launcher launcher(std::make_unique<LauncherModel>(std::move(file->settings), domain));
  log_line("launcher: " + std::to_string(count) + " settings shown\n");
  LauncherHeader header{info("CFBundleName"), info("CFBundleShortVersionString"),
                        bundle_icon(resources)};
  LauncherStore store{StoredFlag(domain, "window.show", true),
                      StoredFlag(domain, "window.advanced", false),
                      StoredText(domain, "cloudSaves.folder", ""), env("TQ_SAVE_SYNC")};
  launcher.open(info("CFBundleName").value_or("Game"), header, std::move(store));
  launcher.run();
  if (launcher.play()) {
    launcher.model().apply();
    return 1;
  }
  log_line("launcher: quit without starting the game\n");
  return 0;
}

Launcher::Launcher(std::unique_ptr<LauncherModel> model) : model_(std::move(model)) {}

Launcher::~Launcher() = default;

void Launcher::open(const std::string &title, const LauncherHeader &header, LauncherStore store) {
  QString name = QString::fromStdString(title);
  owned_ = std::make_unique<QWidget>();
  window_ = owned_.get();
  window_->setObjectName("launcherWindow");
  window_->setWindowTitle(name);
  auto *column = new QVBoxLayout(window_);
  column->setContentsMargins(0, 0, 0, 0);
  auto *bar = new QMenuBar(window_);
  QMenu *menu = bar->addMenu(literalTitle(name));
  menu->addAction(QObject::tr("Close Window"), QKeySequence(Qt::CTRL | Qt::Key_W), window_,
                  &QWidget::close);
  menu->addAction(QObject::tr("Quit ") + literalTitle(name), QKeySequence(Qt::CTRL | Qt::Key_Q),
                  this, [this] { finish(false); });
  column->setMenuBar(bar);
  QPointer<Launcher> self(this);
  auto done = [self](bool play) {
    if (self) self->finish(play);
  };
  auto fit = [self](double extra) {
    if (self) self->fit(extra);
  };
  column->addWidget(new LauncherView(*model_, done, fit, std::move(store), header, window_));
  window_->setMinimumSize(520, 0);
  window_->resize(560, 660 + bar->sizeHint().height());
  window_->installEventFilter(this);
  place();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// The top centre of the screen's available area.
void Launcher::place() {
  QScreen *screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect visible = screen->availableGeometry();
  window_->move(visible.center().x() - window_->frameGeometry().width() / 2, visible.top());
}

void Launcher::run() {
  if (window_) loop_.exec();
}

void Launcher::finish(bool play) {
  if (!window_) return;
  QWidget *window = window_;
  window_ = nullptr;
  play_ = play;
  window->removeEventFilter(this);
  window->hide();
  // Let the hidden window leave the screen before the game starts.
  QCoreApplication::processEvents();
  loop_.quit();
}

bool Launcher::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window_ && event->type() == QEvent::Close) finish(false);
  return QObject::eventFilter(watched, event);
}

void Launcher::fit(double extraHeight) {
  if (!window_ || !window_->screen()) return;
  QRect frame = window_->frameGeometry();
  LayoutRect visible = toLayout(window_->screen()->availableGeometry());
  LayoutRect fitted = LauncherWindowLayout::fitted(toLayout(frame), extraHeight, visible);
  if (!(std::fabs(fitted.height - frame.height()) > 0.5)) return;
  QRect target = fromLayout(fitted);
  QRect inner = window_->geometry();
  int decoration = frame.height() - inner.height();
  window_->setGeometry(inner.x(), inner.y() + (target.top() - frame.top()), inner.width(),
                       target.height() - decoration);
}

LayoutRect toLayout(const QRect &r) {
  return LayoutRect{double(r.x()), -double(r.y() + r.height()), double(r.width()),
                    double(r.height())};
}

QRect fromLayout(const LayoutRect &r) {
  int height = int(std::lround(r.height));
  return QRect(int(std::lround(r.x)), int(std::lround(-r.top())), int(std::lround(r.width)),
               height);
}
