// Pickers and sliders in a scrolling column take the wheel only while they
// have focus; otherwise the wheel passes to the column, which scrolls, so
// that scrolling past a control never changes a setting.
//
//   WheelGuard::guard(picker);
#pragma once

class QWidget;

namespace WheelGuard {
// Also gives the control strong focus, so that the wheel alone never
// focuses it.
void guard(QWidget* control);
}  // namespace WheelGuard
