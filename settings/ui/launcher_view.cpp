/*
 * Builds the settings window's content once, then only shows, hides and refreshes it. The
 * constructor puts together the header, the scrolling form and the bottom bar. It then registers
 * refresh as a model observer, which the destructor removes. In the form, the basic sections,
 * cloud section, disclosure, advanced sections and reset section follow in that order. refresh
 * sets their visibility from the disclosure and the model. Layout and resize events on the form's
 * content and viewport schedule a single deferred measure, which passes through fit how much
 * taller the window must grow.
 */
#include "settings/ui/launcher_view.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "settings/ui/cloud_saves_section.h"
#include "settings/ui/form_parts.h"
#include "settings/ui/setting_row.h"

namespace {

QString qs(const std::string &text) {
  return QString::fromStdString(text);
}

}  // namespace

LauncherView::LauncherView(LauncherModel &m, Done done, Fit fit, LauncherStore store,
                           const LauncherHeader &h, QWidget *parent)
    : QWidget(parent),
      m_(m),
      done_(std::move(done)),
      fit_(std::move(fit)),
      store_(std::move(store)) {
  // header() reads this least width to work out its room, so it must be set before header is
  // built.
  setMinimumWidth(520);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header(h));
  column->addWidget(form(), 1);
  column->addWidget(bottomBar());
  // Return and Enter click Play through a shortcut, even while another control has focus.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto *shortcut = new QShortcut(QKeySequence(key), this);
    // play_ exists here only because bottomBar ran on the line above.
    connect(shortcut, &QShortcut::activated, play_, &QPushButton::click);
  }
  observer_ = m_.observe([this] { refresh(); });
  // The first refresh applies the disclosure state and the model before the view is shown.
  refresh();
}

LauncherView::~LauncherView() {
  m_.unobserve(observer_);
}

QSize LauncherView::sizeHint() const {
  // The width is pinned at 560 whatever the form's own hint, and the height is left to the layout.
  return QSize(560, QWidget::sizeHint().height());
}

QWidget *LauncherView::header(const LauncherHeader &h) {
  auto *box = new QWidget(this);
  auto *line = new QHBoxLayout(box);
  line->setContentsMargins(20, 20, 20, 0);
  line->setSpacing(12);
  auto *icon = new QLabel(box);
  icon->setFixedSize(64, 64);
  icon->setPixmap(h.icon.pixmap(64, 64));
  icon->setScaledContents(true);
  line->addWidget(icon);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  // A long name takes more lines, never more width, even with no space
  // in it: the texts have the window's least width less the icon's column.
  const int room = minimumWidth() - line->contentsMargins().left() -
                   line->contentsMargins().right() - icon->width() - line->spacing();
  auto *title = plainLabel(QString(), box);
  title->setObjectName("title");
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  big.setWeight(QFont::DemiBold);
  title->setFont(big);
  // The big font is set before wrapping because breakableWords measures with the label's metrics.
  // At the least width of 520, room is 520 − 20 − 20 − 64 − 12 = 404 pixels.
  setWrappedText(title, h.name ? qs(*h.name) : tr("Game"), room);
  auto *version = plainLabel(QString(), box);
  version->setObjectName("version");
  setWrappedText(version, tr("Version ") + (h.version ? qs(*h.version) : QStringLiteral("1.0")),
                 room);
  version->setForegroundRole(QPalette::PlaceholderText);
  texts->addWidget(title);
  texts->addWidget(version);
  line->addLayout(texts, 1);
  return box;
}

QWidget *LauncherView::form() {
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // With no horizontal scrolling, the content takes the viewport's width, and wrapped text grows
  // taller instead.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto *content = new QWidget(scroll_);
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(20, 12, 20, 12);
  column->setSpacing(14);
  addSections(content, true);
  cloud_ = new CloudSavesSection(store_.folder, store_.fixedFolder, content);
  column->addWidget(cloud_);
  auto *disclosure = new FormGroup(QString(), content);
  disclose_ = new DisclosureButton(tr("Advanced settings"), disclosure);
  // The stored state is set before toggled is connected, so restoring it does not write the store
  // back.
  disclose_->setChecked(store_.advanced.get());
  disclosure->rows()->addWidget(disclose_);
  column->addWidget(disclosure);
  connect(disclose_, &QToolButton::toggled, this, [this](bool open) {
    store_.advanced.set(open);
    refresh();
  });
  addSections(content, false);
  column->addWidget(resetSection(content));
  column->addStretch(1);
  scroll_->setWidget(content);
  // The content is watched for size-hint changes and the viewport for window resizes; both lead to
  // measureSoon.
  content->installEventFilter(this);
  scroll_->viewport()->installEventFilter(this);
  return scroll_;
}

void LauncherView::addSections(QWidget *content, bool basic) {
  for (const std::string &title : m_.sections(basic)) {
    auto *group = new FormGroup(qs(title), content);
    for (const Setting &s : m_.settings()) {
      // Each setting goes only in the group whose title and basic flag both match. rows_ keeps
      // every row for refresh.
      if (s.sectionTitle() != title || s.basic() != basic) continue;
      auto *row = new SettingRow(s, m_, group);
      group->rows()->addWidget(row);
      rows_.push_back(row);
    }
    content->layout()->addWidget(group);
    sections_.push_back(Section{title, basic, group});
  }
}

QWidget *LauncherView::resetSection(QWidget *content) {
  resetSection_ = new QWidget(content);
  auto *column = new QVBoxLayout(resetSection_);
  column->setContentsMargins(0, 0, 0, 0);
  auto *group = new FormGroup(QString(), resetSection_);
  reset_ = new QPushButton(tr("Reset to tested defaults"), group);
  auto *line = new QHBoxLayout;
  line->addWidget(reset_);
  line->addStretch(1);
  group->rows()->addLayout(line);
  column->addWidget(group);
  column->addWidget(
      footer(tr("Brings back all settings this game was tested with."), resetSection_));
  // reset only changes the model; the observer's refresh then updates the rows and disables this
  // button.
  connect(reset_, &QPushButton::clicked, this, [this] { m_.reset(); });
  return resetSection_;
}

QWidget *LauncherView::bottomBar() {
  auto *bar = new QWidget(this);
  auto *line = new QHBoxLayout(bar);
  line->setContentsMargins(20, 20, 20, 20);
  show_ = new QCheckBox(tr("Show this window at launch"), bar);
  show_->setChecked(store_.show.get());
  connect(show_, &QCheckBox::toggled, this, [this](bool on) {
    // A state that could not be stored is not what the next launch reads.
    if (store_.show.set(on)) return;
    // The blocker keeps the revert from firing toggled again and retrying the store.
    QSignalBlocker block(show_);
    show_->setChecked(store_.show.get());
  });
  quit_ = new QPushButton(tr("Quit"), bar);
  // With autoDefault off, focusing Quit does not make it take Enter from Play.
  quit_->setAutoDefault(false);
  play_ = new QPushButton(tr("Play"), bar);
  play_->setDefault(true);
  connect(quit_, &QPushButton::clicked, this, [this] { done_(false); });
  connect(play_, &QPushButton::clicked, this, [this] { done_(true); });
  line->addWidget(show_);
  line->addStretch(1);
  line->addWidget(quit_);
  line->addWidget(play_);
  return bar;
}

void LauncherView::refresh() {
  bool advanced = disclose_->isChecked();
  for (const Section &section : sections_)
    section.group->setVisible((section.basic || advanced) &&
                              !m_.rows(section.title, section.basic).empty());
  for (SettingRow *row : rows_) row->refresh();
  resetSection_->setVisible(advanced);
  // reset is enabled only while the model reports a change from the defaults.
  reset_->setEnabled(m_.changed());
}

bool LauncherView::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) measureSoon();
  return QWidget::eventFilter(watched, event);
}

// Layouts settle in several passes; measure once they have.
void LauncherView::measureSoon() {
  // Any number of events in one pass lead to a single measurement.
  if (measurePending_) return;
  measurePending_ = true;
  QTimer::singleShot(0, this, [this] {
    measurePending_ = false;
    measure();
  });
}

// How much taller the window must become for the whole form to show
// (negative when it has room to spare).
void LauncherView::measure() {
  QWidget *content = scroll_->widget();
  int width = scroll_->viewport()->width();
  // The height is taken at the viewport's width, because wrapped labels grow taller as the width
  // shrinks.
  int height =
      content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  QMargins margins = scroll_->contentsMargins();
  // With content 900 high, zero margins and a viewport 600 high, extra is 300; a 500-high content
  // gives -100.
  double extra = height + margins.top() + margins.bottom() - scroll_->viewport()->height();
  // lastExtra_ starts empty, so the first measure always reports. After that, only a changed value
  // reaches fit.
  if (lastExtra_ == extra) return;
  lastExtra_ = extra;
  if (fit_) fit_(extra);
}
