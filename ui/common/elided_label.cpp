/*
 * Keeps the whole string in _fullText and hands QLabel only the part that fits, so text() may
 * return the cut form. A new text, a resize and a font change all end in refreshShownText(), which
 * cuts again from the whole string, so a widened label gets its letters back.
 */
#include "ui/common/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Ignored lets a layout give any width, even one far below sizeHint().
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == _fullText && !this->text().isEmpty()) return;
  _fullText = text;
  setAccessibleName(text);
  refreshShownText();
  updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  const QMargins margins = contentsMargins();
  return QSize(metrics.horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(),
               metrics.height() + margins.top() + margins.bottom());
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  const QMargins margins = contentsMargins();
  // One pixel for the rounding of the advances, so a text that fits is never cut.
  return QSize(metrics.horizontalAdvance(_fullText) + 1 + margins.left() + margins.right(),
               metrics.height() + margins.top() + margins.bottom());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refreshShownText();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) refreshShownText();
}

void ElidedLabel::refreshShownText() {
  const int width = contentsRect().width();
  // Margins wider than the label make the width negative, hence the floor of 0.
  const QString shown = fontMetrics().elidedText(_fullText, Qt::ElideRight, std::max(0, width));
  // Setting an unchanged text would only ask the layout for another pass.
  if (shown != text()) QLabel::setText(shown);
}
