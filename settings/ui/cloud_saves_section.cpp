/*
 * Builds the settings window's cloud-saves row: a label showing the current folder and buttons to
 * choose a folder or turn it off. The folder lives in a StoredText and is written as soon as the
 * dialog is accepted or Turn off is pressed; refresh then rereads it and updates the label and
 * buttons. When fixed holds a folder from env.txt, that folder is shown instead and neither button
 * appears.
 */
#include "settings/ui/cloud_saves_section.h"

#include <cstdlib>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "settings/ui/form_parts.h"

// A one-line label that cuts its text at the head, so the end of a long
// path stays visible.
class HeadElidedLabel : public QLabel {
 public:
  explicit HeadElidedLabel(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
  // The tool tip is always rich text, so the path in it is escaped.
  void setFullText(const QString &text) {
    full_ = text;
    setToolTip(QStringLiteral("<span>") + text.toHtmlEscaped() + QStringLiteral("</span>"));
    elide();
  }
  const QString &fullText() const { return full_; }
  // A zero minimum width lets the row shrink below the text's width; elide then cuts the head to
  // fit.
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
  QSize sizeHint() const override {
    return QSize(fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height());
  }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Called on each resize and each text change, so the cut matches the current width.
  void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideLeft, width())); }
  QString full_;
};

CloudSavesSection::CloudSavesSection(StoredText folder, std::optional<std::string> fixed,
                                     QWidget *parent)
    : QWidget(parent), folder_(std::move(folder)), fixed_(std::move(fixed)) {
  auto *group = new FormGroup(QString(), this);
  auto *line = new QHBoxLayout;
  line->addWidget(new QLabel(tr("Cloud saves"), group));
  value_ = new HeadElidedLabel(group);
  value_->setForegroundRole(QPalette::PlaceholderText);
  value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // An Ignored horizontal policy keeps a long path from widening the window.
  value_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  line->addWidget(value_, 1);
  group->rows()->addLayout(line);
  choose_ = new QPushButton(group);
  off_ = new QPushButton(tr("Turn off"), group);
  // With a fixed folder the buttons are never put in a layout; choose_ is hidden here and off_ by
  // refresh.
  if (!fixed_) {
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(choose_);
    buttons->addWidget(off_);
    buttons->addStretch(1);
    group->rows()->addLayout(buttons);
  }
  choose_->setVisible(!fixed_);
  connect(choose_, &QPushButton::clicked, this, &CloudSavesSection::choose);
  connect(off_, &QPushButton::clicked, this, &CloudSavesSection::turnOff);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(group);
  column->addWidget(footer(tr("Choose the iCloud Drive folder the iPhone app uses for this game. "
                              "The save comes in when the game starts and goes out after each "
                              "save; a save that is replaced is kept in the save's -backups "
                              "folder."),
                           this));
  refresh();
}

const std::string &CloudSavesSection::drive() {
  // Computed once, from HOME, on the first call; a missing HOME leaves a path that starts at
  // /Library.
  static const std::string root = [] {
    const char *home = getenv("HOME");
    return std::string(home ? home : "") + "/Library/Mobile Documents/com~apple~CloudDocs";
  }();
  return root;
}

std::string CloudSavesSection::shown(const std::string &path) {
  const std::string &root = drive();
  // Only the root itself, or a path that continues it with a '/', is rewritten, so a sibling such
  // as ".../com~apple~CloudDocs2" stays as given.
  if (path.compare(0, root.size(), root) != 0) return path;
  if (path.size() > root.size() && path[root.size()] != '/') return path;
  std::string text = "iCloud Drive";
  size_t start = root.size();
  // Example: the root plus "/Games/TQ/" gives "iCloud Drive › Games › TQ"; empty pieces from
  // doubled or trailing slashes are dropped.
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) text += " \u203a " + path.substr(start, slash - start);
    start = slash + 1;
  }
  return text;
}

QString CloudSavesSection::valueText() const {
  return value_->fullText();
}

void CloudSavesSection::refresh() {
  std::string folder = folder_.get();
  // The fixed folder wins over the stored one, but the button text and Turn off still follow the
  // stored folder.
  if (fixed_)
    value_->setFullText(QString::fromStdString(shown(*fixed_)) + QStringLiteral(" (env.txt)"));
  else if (folder.empty())
    value_->setFullText(tr("Off"));
  else
    value_->setFullText(QString::fromStdString(shown(folder)));
  choose_->setText(folder.empty() ? tr("Choose a folder…") : tr("Choose a different folder…"));
  off_->setVisible(!fixed_ && !folder.empty());
}

void CloudSavesSection::choose() {
  std::string folder = folder_.get();
  QFileDialog dialog(window(), tr("The folder the iPhone app chose in its launcher's Cloud saves"),
                     QString::fromStdString(folder.empty() ? drive() : folder));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setLabelText(QFileDialog::Accept, tr("Use for Cloud Saves"));
  dialog.setObjectName("cloudSavesChooser");
  // A cancelled dialog, or one with no selection, leaves the stored folder as it was.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // The write's result is not checked here; refresh reads the store back, so a failed write still
  // shows the previous folder.
  folder_.set(dialog.selectedFiles().first().toStdString());
  refresh();
}

void CloudSavesSection::turnOff() {
  folder_.set("");
  refresh();
}
