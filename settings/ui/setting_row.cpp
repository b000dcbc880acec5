#include "settings/ui/setting_row.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "settings/ui/form_parts.h"
#include "settings/ui/range_steps.h"

namespace {

QString qs(const std::string &text) {
  return QString::fromStdString(text);
}

// The row's label block on the left, the control's widget on the right.
QHBoxLayout *labelled(QWidget *owner, QWidget *label, QWidget *control) {
  auto *line = new QHBoxLayout(owner);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(label, 1);
  line->addWidget(control, 0, Qt::AlignVCenter);
  return line;
}

// A slider or a menu in the scrolling form: the wheel changes it only while
// it has the keyboard focus, else the wheel scrolls the form, so that no
// setting changes as it passes under the pointer. The wheel does not give
// it the focus either.
template <typename Control>
class FormControl : public Control {
 public:
  template <typename... Args>
  explicit FormControl(Args &&...args) : Control(std::forward<Args>(args)...) {
    this->setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void wheelEvent(QWheelEvent *event) override {
    if (this->hasFocus())
      Control::wheelEvent(event);
    else
      event->ignore();
  }
};

// A pull-down menu whose chosen label is wider than the menu shows it cut
// with "…", not cut off at the edge as if that were the whole label.
class MenuBox : public FormControl<QComboBox> {
 public:
  using FormControl::FormControl;
  // A disabled menu (a fixed setting) opens for nobody, also not for an
  // assistive technology's "show menu" action.
  void showPopup() override {
    if (isEnabled()) FormControl::showPopup();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // The label is drawn one pixel inside each side of the field.
    int room =
        style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
            .width() -
        2;
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, room);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
  }
};

// The widest a pull-down menu grows, in pixels: about half of the form's
// narrowest row.
constexpr int kMenuWidthMax = 240;

// A pull-down menu of the setting's options; picking one stores its value.
class ChoiceControl : public BoundControl {
 public:
  ChoiceControl(const Setting &s, LauncherModel &m, QWidget *label, QWidget *parent)
      : BoundControl(parent), value_(m.binding(s)), box_(new MenuBox(this)) {
    // The values stay as the file writes them: a value taken through the
    // menu's own text could come back changed (a leading U+FEFF is dropped).
    for (const auto &entry : s.options.value_or(std::vector<std::vector<std::string>>{})) {
      box_->addItem(qs(entry.size() > 1 ? entry[1] : entry[0]));
      values_.push_back(entry[0]);
    }
    box_->setAccessibleName(qs(s.label));
    // A long option label must not squeeze the setting's label into a
    // narrow column or widen the form past the window: the menu takes at
    // most about half of a row.
    box_->setMaximumWidth(kMenuWidthMax);
    labelled(this, label, box_);
    connect(box_, &QComboBox::currentIndexChanged, this, [this](int index) {
      if (!box_->isEnabled()) return refresh();  // a fixed setting keeps its value
      if (index >= 0 && size_t(index) < values_.size()) value_.set(values_[size_t(index)]);
    });
    box_->view()->installEventFilter(this);
  }
  void refresh() override {
    QSignalBlocker block(box_);
    auto it = std::find(values_.begin(), values_.end(), value_.get());
    box_->setCurrentIndex(it == values_.end() ? -1 : int(it - values_.begin()));
  }

 protected:
  // Return or Enter in the open menu picks the highlighted option and
  // closes the menu. The key is the menu's: taken here, it is not also the
  // window's Play once the menu has gone.
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::ShortcutOverride) {
      int key = static_cast<QKeyEvent *>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) event->accept();
    }
    return BoundControl::eventFilter(watched, event);
  }

 private:
  LauncherModel::Binding value_;
  QComboBox *box_;
  std::vector<std::string> values_;  // the options' values, in menu order
};

// The slider of a range row. Assistive technologies read its value as the
// row's value text ("50 %"), not as the index of the step it stands on.
class RangeSlider : public FormControl<QSlider> {
 public:
  using FormControl::FormControl;
  QString valueText;
};

class RangeSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit RangeSliderAccessible(RangeSlider *slider)
      : QAccessibleWidget(slider, QAccessible::Slider) {}
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? slider()->valueText : QAccessibleWidget::text(t);
  }
  void *interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QVariant currentValue() const override { return slider()->value(); }
  void setCurrentValue(const QVariant &value) override {
    if (slider()->isEnabled()) slider()->setValue(value.toInt());
  }
  QVariant maximumValue() const override { return slider()->maximum(); }
  QVariant minimumValue() const override { return slider()->minimum(); }
  QVariant minimumStepSize() const override { return slider()->singleStep(); }

 private:
  RangeSlider *slider() const { return static_cast<RangeSlider *>(widget()); }
};

QAccessibleInterface *rangeSliderAccessible(const QString &, QObject *object) {
  auto *slider = dynamic_cast<RangeSlider *>(object);
  return slider ? new RangeSliderAccessible(slider) : nullptr;
}

// A label line with the value text, over a slider of whole steps.
class RangeControl : public BoundControl {
 public:
  RangeControl(const Setting &s, LauncherModel &m, QWidget *label, QWidget *parent)
      : BoundControl(parent),
        s_(s),
        m_(m),
        steps_(RangeSteps::of(s)),
        text_(plainLabel(QString(), this)),
        slider_(new RangeSlider(Qt::Horizontal, this)) {
    static const bool readable = (QAccessible::installFactory(rangeSliderAccessible), true);
    (void)readable;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *line = new QHBoxLayout;
    line->addWidget(label, 1);
    line->addWidget(text_, 0, Qt::AlignVCenter);
    column->addLayout(line);
    column->addWidget(slider_);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setForegroundRole(QPalette::PlaceholderText);
    slider_->setRange(0, steps_.count);
    slider_->setEnabled(steps_.valid());
    slider_->setAccessibleName(qs(s.label));
    connect(slider_, &QSlider::valueChanged, this, [this](int index) {
      if (!slider_->isEnabled()) return refresh();  // a fixed setting keeps its value
      m_.setValue(s_.env, steps_.text(steps_.valueAt(index)));
    });
  }
  void refresh() override {
    double v = rangeValue(s_, m_.value(s_));
    QString label = qs(m_.rangeLabel(s_, v));
    slider_->valueText = label;
    QSignalBlocker block(slider_);
    if (!slider_->isSliderDown()) slider_->setValue(steps_.indexOf(v));
    text_->setText(label);
  }

 private:
  Setting s_;
  LauncherModel &m_;
  RangeSteps steps_;
  QLabel *text_;
  RangeSlider *slider_;
};

// An on/off switch: on exactly when the value is the setting's onValue.
class ToggleControl : public BoundControl {
 public:
  ToggleControl(const Setting &s, LauncherModel &m, QWidget *label, QWidget *parent)
      : BoundControl(parent), s_(s), value_(m.binding(s)), box_(new QCheckBox(this)) {
    box_->setAccessibleName(qs(s.label));
    labelled(this, label, box_);
    connect(box_, &QCheckBox::toggled, this, [this](bool on) {
      if (!box_->isEnabled()) return refresh();  // a fixed setting keeps its value
      value_.set(on ? s_.onValue() : s_.offValue());
    });
  }
  void refresh() override {
    QSignalBlocker block(box_);
    box_->setChecked(value_.get() == s_.onValue());
  }

 private:
  Setting s_;
  LauncherModel::Binding value_;
  QCheckBox *box_;
};

BoundControl *control_for(const Setting &s, LauncherModel &m, QWidget *label, QWidget *parent) {
  if (s.kind == "choice") return new ChoiceControl(s, m, label, parent);
  if (s.kind == "range") return new RangeControl(s, m, label, parent);
  return new ToggleControl(s, m, label, parent);
}

}  // namespace

QWidget *settingLabel(const QString &label, const QString &note, QWidget *parent) {
  auto *block = new QWidget(parent);
  auto *column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto *title = plainLabel(label, block);
  title->setWordWrap(true);
  column->addWidget(title);
  if (!note.isEmpty()) {
    auto *footnote = plainLabel(note, block);
    footnote->setObjectName("note");
    footnote->setWordWrap(true);
    QFont small = footnote->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    footnote->setFont(small);
    footnote->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(footnote);
  }
  return block;
}

SettingRow::SettingRow(const Setting &s, LauncherModel &m, QWidget *parent)
    : QWidget(parent), s_(s), m_(m) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  control_ = control_for(s_, m_, settingLabel(qs(s_.label), note(), nullptr), this);
  layout->addWidget(control_);
  setEnabled(!m_.fixed().count(s_.env));
  refresh();
}

QString SettingRow::note() const {
  if (!m_.fixed().count(s_.env)) return qs(s_.note);
  QString text = s_.note.empty() ? QString() : qs(s_.note) + QStringLiteral(" \u00b7 ");
  return text + (m_.fromLaunch().count(s_.env) ? tr("Set at launch") : tr("Set by an env file"));
}

void SettingRow::refresh() {
  if (parentWidget()) setVisible(m_.visible(s_));
  control_->refresh();
}
