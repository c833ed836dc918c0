#include "ui/common/plain_text.h"

#include <QLabel>

namespace PlainText {

QString toolTip(const QString& text) {
  if (text.isEmpty()) return {};
  QString escaped = text.toHtmlEscaped();
  escaped.replace("\r\n", "<br>");
  escaped.replace('\n', "<br>");
  escaped.replace('\r', "<br>");
  return "<qt>" + escaped + "</qt>";
}

QString actionText(const QString& text) {
  QString result = text;
  result.replace('&', "&&");
  result.replace('\t', ' ');
  return result;
}

void setLabelText(QLabel* label, const QString& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
}

}  // namespace PlainText
