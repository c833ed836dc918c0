// The two palettes of the application (dark and light, both on the Fusion
// style with the application's own drawing of control boundaries, see
// AppStyle) and the few surface colours the views paint themselves: the
// glass of pills and badges, the under-page fill behind thumbnails, the
// control background behind an image.
//
// Every colour a view shows comes from a palette role. The roles keep these
// contrasts in both themes, enabled and disabled (WCAG 2 contrast ratios):
// text roles at least 4.5:1 against the backgrounds they are drawn on, and
// Mid (the boundary of every control and indicator) and Highlight (the fill
// of a selected segment, a checked box, a prominent button) at least 3:1
// against Window and Base.
#pragma once

#include <QColor>
#include <QPalette>

class QApplication;
class QWidget;

enum class AppTheme { light, dark };

namespace AppPalette {

QPalette palette(AppTheme theme);
// Sets the application's style and the theme's palette on the application.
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
// The text and symbol colour of a destructive action ("Delete All Data…").
QColor destructive(const QPalette& palette);
// Draws the widget's enabled text in `colour` (its text roles of the active
// and inactive groups); disabled, it reads like any other disabled control.
void useTextColour(QWidget* widget, const QColor& colour);

// WCAG 2 relative luminance of an opaque colour, and the contrast ratio of
// two colours (1 to 21).
double relativeLuminance(const QColor& color);
double contrastRatio(const QColor& a, const QColor& b);

}  // namespace AppPalette
