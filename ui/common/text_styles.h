// Fonts of the platform's text styles, derived from the body font a widget
// already has, and monospaced (tabular) digits for numbers that change in
// place or stand in columns.
#pragma once

#include <QFont>

namespace TextStyles {

// The "title 3" style: 15 points where the body is 13, semibold.
QFont title3(QFont body);
// Whether every digit 0 to 9 of a font advances by the same width.
bool hasTabularDigits(const QFont& font);
// The font itself when its digits are tabular, else the same size and
// weight in an installed family whose digits are (Qt offers no switch for
// the font's own tabular figures).
QFont monospacedDigits(const QFont& font);

}  // namespace TextStyles
