// User text (prompts, file names, LoRA and preset names, paths, error texts)
// shown exactly as written: never read as rich text, never as a mnemonic.
#pragma once

#include <QString>

class QLabel;

namespace PlainText {

// A tooltip that shows `text` literally (rich-text markers escaped, line
// breaks kept). An empty text gives an empty tooltip.
QString toolTip(const QString& text);
// A button, action or menu text that shows `text` literally: '&' doubled,
// tabs (the shortcut column of a menu) turned into spaces.
QString actionText(const QString& text);
// A label forced to plain text.
void setLabelText(QLabel* label, const QString& text);

}  // namespace PlainText
