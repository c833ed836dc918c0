// The two palettes of the application (dark and light, both on the Fusion
// style) and the few surface colours the views paint themselves: the glass
// of pills and badges, the under-page fill behind thumbnails, the control
// background behind an image.
#pragma once

#include <QColor>
#include <QPalette>

class QApplication;

enum class AppTheme { light, dark };

namespace AppPalette {

QPalette palette(AppTheme theme);
// Sets the Fusion style and the theme's palette on the application.
// PICTOREL_THEME=dark|light overrides `theme`.
void apply(QApplication& app, AppTheme theme = AppTheme::light);
// Whether a palette is a dark one (light text on a dark window).
bool isDark(const QPalette& palette);

QColor glassFill(const QPalette& palette);
QColor glassStroke(const QPalette& palette);
QColor underPageBackground(const QPalette& palette);
QColor controlBackground(const QPalette& palette);
QColor secondaryText(const QPalette& palette);
QColor separator(const QPalette& palette);

}  // namespace AppPalette
