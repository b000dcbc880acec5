/*
 * Builds the form's pieces: plain-text labels, word wrapping that can split any word too wide for
 * a given pixel width, group boxes whose header is elided to the box's width with the whole header
 * in a tool tip, dimmed footers, and a disclosure button. breakableWords walks the text in runs of
 * breaking spaces and of other characters, and puts zero-width spaces between the grapheme
 * clusters of any run wider than the room. setWrappedText feeds it the label's own metrics.
 * FormGroup keeps its header as written and elides it again on every resize.
 */
#include "settings/ui/form_parts.h"

#include <QHelpEvent>
#include <QLabel>
#include <QStyleOptionGroupBox>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTextBoundaryFinder>
#include <QToolTip>
#include <QVBoxLayout>

QLabel *plainLabel(const QString &text, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

namespace {

// A space where a line may break. The no-break spaces count as space to
// QChar::isSpace() but join the words on either side into one.
bool breakingSpace(QChar c) {
  return c.isSpace() && c != QChar(0x00A0) && c != QChar(0x2007) && c != QChar(0x202F);
}

}  // namespace

QString breakableWords(const QString &text, const QFontMetrics &metrics, int room) {
  QString out;
  // j is set by the inner loop. Each pass takes one whole run of breaking spaces or of other
  // characters, so i moves on by at least one character.
  for (qsizetype i = 0, j; i < text.size(); i = j) {
    const bool space = breakingSpace(text.at(i));
    for (j = i; j < text.size() && breakingSpace(text.at(j)) == space;) ++j;
    const QString run = text.mid(i, j - i);
    // Space runs and words that fit pass unchanged; with room 100, a word 140 pixels wide falls
    // through to the splitting below.
    if (space || metrics.horizontalAdvance(run) <= room) {
      out += run;
      continue;
    }
    // Grapheme boundaries keep accented letters and combined symbols in one piece. toNextBoundary
    // gives -1 past the last boundary, which ends the loop.
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, run);
    qsizetype from = 0;
    for (qsizetype to = characters.toNextBoundary(); to > 0; to = characters.toNextBoundary()) {
      // No break goes before the first cluster, so "abc" becomes a, zero-width space, b,
      // zero-width space, c.
      if (from > 0) out += QChar(0x200B);
      out += run.mid(from, to - from);
      from = to;
    }
  }
  return out;
}

void setWrappedText(QLabel *label, const QString &text, int room) {
  label->setWordWrap(true);
  label->setText(breakableWords(text, label->fontMetrics(), room));
  label->setAccessibleName(text);
}

QString literalTitle(QString text) {
  return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

FormGroup::FormGroup(const QString &title, QWidget *parent)
    : QGroupBox(literalTitle(title), parent), header_(title), rows_(new QVBoxLayout(this)) {
  rows_->setSpacing(10);
}

QSize FormGroup::minimumSizeHint() const {
  // The width comes from QWidget, which leaves out the title's width, so a long header cannot
  // widen the form; the height still comes from QGroupBox.
  return QSize(QWidget::minimumSizeHint().width(), QGroupBox::minimumSizeHint().height());
}

void FormGroup::resizeEvent(QResizeEvent *event) {
  QGroupBox::resizeEvent(event);
  if (header_.isEmpty()) return;
  QStyleOptionGroupBox option;
  initStyleOption(&option);
  // The frame is measured with an empty title, so only the box's own chrome is taken off the
  // width.
  option.text.clear();
  int frame = style()->sizeFromContents(QStyle::CT_GroupBox, &option, QSize(), this).width();
  // One space's width is kept back as a margin after the header.
  int room = width() - frame - fontMetrics().horizontalAdvance(QLatin1Char(' '));
  QString shown = literalTitle(fontMetrics().elidedText(header_, Qt::ElideRight, room));
  // When the elided header equals the current title, neither the title nor the tool tip is set
  // again.
  if (shown == title()) return;
  setTitle(shown);
  // A header cut short can still be read whole. A tool tip is taken for
  // rich text when it looks like it, so the header is escaped inside one.
  setToolTip(shown == literalTitle(header_)
                 ? QString()
                 : QStringLiteral("<span>") + header_.toHtmlEscaped() + QStringLiteral("</span>"));
}

// The tool tip belongs to the header, not to the rows under it.
bool FormGroup::event(QEvent *event) {
  if (event->type() == QEvent::ToolTip && !toolTip().isEmpty()) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    QRect label =
        style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this);
    // Outside the header's label rectangle, the event is consumed and any tool tip showing is
    // hidden, so the rows show no header tool tip.
    if (!label.contains(static_cast<QHelpEvent *>(event)->pos())) {
      QToolTip::hideText();
      event->ignore();
      return true;
    }
  }
  return QGroupBox::event(event);
}

QLabel *footer(const QString &text, QWidget *parent) {
  auto *label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setContentsMargins(8, 0, 8, 0);
  QFont small = label->font();
  // The footer text is 0.85 of the label's point size, so 13 pt becomes 11.05 pt.
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

DisclosureButton::DisclosureButton(const QString &text, QWidget *parent) : QToolButton(parent) {
  setText(text);
  setCheckable(true);
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setArrowType(Qt::RightArrow);
  // toggled also fires on setChecked from code, so the arrow always matches the checked state.
  connect(this, &QToolButton::toggled, this,
          [this](bool open) { setArrowType(open ? Qt::DownArrow : Qt::RightArrow); });
}

// Drawn without the pressed look that a checked tool button has.
void DisclosureButton::paintEvent(QPaintEvent *) {
  QStylePainter painter(this);
  QStyleOptionToolButton option;
  initStyleOption(&option);
  option.state &= ~(QStyle::State_On | QStyle::State_Sunken);
  painter.drawComplexControl(QStyle::CC_ToolButton, option);
}
