// Building blocks of the grouped form: a section with an optional header,
// and the small dimmed text under a section.
#pragma once

#include <QGroupBox>
#include <QToolButton>

class QLabel;
class QVBoxLayout;

// Texts from the settings file, Info.plist and the player are shown as they
// are: a label of them takes no markup, and a title doubles "&", which Qt
// would otherwise take for the mark of a keyboard shortcut.
QLabel *plainLabel(const QString &text, QWidget *parent);
QString literalTitle(QString text);

// The text with a place to break in every word wider than room pixels in
// these metrics, so that a word-wrapped label of it never runs wider: a
// zero-width space between the characters of such a word. Other words still
// break only at spaces.
QString breakableWords(const QString &text, const QFontMetrics &metrics, int room);

// Shows text word-wrapped in label, in the label's own font, never wider
// than room: breakableWords of it, read out as written.
void setWrappedText(QLabel *label, const QString &text, int room);

// A section of the form. Its header never makes the form wider than the
// rows need: a header too long for the section's width ends in "…", and
// its tool tip holds the whole of it.
class FormGroup : public QGroupBox {
 public:
  FormGroup(const QString &title, QWidget *parent);
  QVBoxLayout *rows() const { return rows_; }
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  QString header_;  // as written, before eliding
  QVBoxLayout *rows_;
};

// A section footer: word-wrapped, smaller and dimmed.
QLabel *footer(const QString &text, QWidget *parent);

// A disclosure: a flat button with an arrow that points right while closed
// and down while open; its checked state is whether it is open.
class DisclosureButton : public QToolButton {
 public:
  DisclosureButton(const QString &text, QWidget *parent);

 protected:
  void paintEvent(QPaintEvent *event) override;
};
