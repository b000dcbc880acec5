#include "settings/ui/form_parts.h"

#include <QLabel>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QVBoxLayout>

QLabel *plainLabel(const QString &text, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString literalTitle(QString text) {
  return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

FormGroup::FormGroup(const QString &title, QWidget *parent)
    : QGroupBox(literalTitle(title), parent), rows_(new QVBoxLayout(this)) {
  rows_->setSpacing(10);
}

QLabel *footer(const QString &text, QWidget *parent) {
  auto *label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setContentsMargins(8, 0, 8, 0);
  QFont small = label->font();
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
