#include "settings/ui/form_parts.h"

#include <QLabel>
#include <QVBoxLayout>

FormGroup::FormGroup(const QString &title, QWidget *parent)
    : QGroupBox(title, parent), rows_(new QVBoxLayout(this)) {
  rows_->setSpacing(10);
}

QLabel *footer(const QString &text, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setContentsMargins(8, 0, 8, 0);
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}
