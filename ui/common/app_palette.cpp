/*
 * Builds the QPalette of each theme from a fixed colour table and installs it together with
 * AppStyle. The surface colours keep no theme of their own: each one looks at the palette it is
 * handed, either through isDark or by reading a role, so it follows whatever palette the widget
 * has at that moment. The contrast functions at the end are plain arithmetic on two colours and
 * depend on neither theme.
 */
#include "ui/common/app_palette.h"

#include <QApplication>
#include <QWidget>

#include <cmath>

#include "ui/common/app_style.h"

namespace AppPalette {

namespace {

// The colours of one theme, by what they are for.
struct ThemeColours {
  // colours() fills these fields by position, and all of them are QColor, so a field moved or
  // inserted here without the same change in both lists still compiles and shifts the colours
  // silently.
  QColor window, base, alternateBase, text, secondary, button, disabledButton, disabledText;
  QColor boundary, accent, onAccent, disabledAccent, disabledOnAccent, link;
  QColor light, midlight, dark, toolTipBase;
};

ThemeColours colours(AppTheme theme) {
  if (theme == AppTheme::dark) {
    return {QColor(0x1F, 0x20, 0x23), QColor(0x16, 0x17, 0x19), QColor(0x24, 0x25, 0x28), QColor(0xEC, 0xEC, 0xEE),
            QColor(0xA0, 0xA1, 0xA7), QColor(0x34, 0x35, 0x3A), QColor(0x2A, 0x2B, 0x2F), QColor(0x99, 0x9A, 0xA0),
            QColor(0x85, 0x86, 0x8C), QColor(0x2D, 0x6F, 0xD8), QColor(0xFF, 0xFF, 0xFF), QColor(0x85, 0x86, 0x8C),
            QColor(0x1F, 0x20, 0x23), QColor(0x5A, 0xA2, 0xFF), QColor(0x3A, 0x3B, 0x40), QColor(0x2E, 0x2F, 0x33),
            QColor(0x10, 0x10, 0x12), QColor(0x33, 0x34, 0x38)};
  }
  return {QColor(0xF3, 0xF3, 0xF5), QColor(0xFF, 0xFF, 0xFF), QColor(0xF7, 0xF7, 0xF9), QColor(0x1D, 0x1D, 0x1F),
          QColor(0x63, 0x63, 0x68), QColor(0xFF, 0xFF, 0xFF), QColor(0xF7, 0xF7, 0xF9), QColor(0x5E, 0x5E, 0x63),
          QColor(0x86, 0x86, 0x8B), QColor(0x17, 0x69, 0xE0), QColor(0xFF, 0xFF, 0xFF), QColor(0x86, 0x86, 0x8B),
          QColor(0xFF, 0xFF, 0xFF), QColor(0x15, 0x60, 0xC4), QColor(0xFF, 0xFF, 0xFF), QColor(0xE4, 0xE4, 0xE8),
          QColor(0xA0, 0xA0, 0xA5), QColor(0xFF, 0xFF, 0xF2)};
}

// Undoes the sRGB transfer curve for a channel between 0 and 1, because luminance is a weighted
// sum of linear light. A channel of 0.5 gives about 0.214.
double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

QPalette palette(AppTheme theme) {
  const ThemeColours c = colours(theme);
  QPalette p;
  // Active and inactive get the same colours, so a window does not change its look when it loses
  // the focus. Only the disabled group differs.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor text = disabled ? c.disabledText : c.text;
    p.setColor(group, QPalette::Window, c.window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, c.base);
    p.setColor(group, QPalette::AlternateBase, c.alternateBase);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, disabled ? c.disabledButton : c.button);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Highlight, disabled ? c.disabledAccent : c.accent);
    p.setColor(group, QPalette::HighlightedText, disabled ? c.disabledOnAccent : c.onAccent);
    p.setColor(group, QPalette::PlaceholderText, disabled ? c.disabledText : c.secondary);
    p.setColor(group, QPalette::ToolTipBase, c.toolTipBase);
    p.setColor(group, QPalette::ToolTipText, c.text);
    p.setColor(group, QPalette::Link, disabled ? c.disabledText : c.link);
    p.setColor(group, QPalette::LinkVisited, disabled ? c.disabledText : c.link);
    p.setColor(group, QPalette::Light, c.light);
    p.setColor(group, QPalette::Midlight, c.midlight);
    // Mid is the boundary of every control and indicator; it stays as
    // strong on a disabled control, whose text is what fades.
    p.setColor(group, QPalette::Mid, c.boundary);
    p.setColor(group, QPalette::Dark, c.dark);
    p.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
  }
  return p;
}

// The environment is compared in lower case after the argument is set, so "Dark" works too; an
// unset or different value leaves the caller's theme. The application takes ownership of the
// style.
void apply(QApplication& app, AppTheme theme) {
  const QByteArray wanted = qgetenv("PICTOREL_THEME").toLower();
  if (wanted == "dark") theme = AppTheme::dark;
  if (wanted == "light") theme = AppTheme::light;
  app.setStyle(new AppStyle);
  app.setPalette(palette(theme));
}

// Uses HSL lightness, the mean of the largest and smallest channel: the dark window gives 33 and
// the light one 244, both far from the limit of 128.
bool isDark(const QPalette& p) { return p.color(QPalette::Window).lightness() < 128; }

QColor glassFill(const QPalette& p) {
  return isDark(p) ? QColor(0x2A, 0x2B, 0x2F, 232) : QColor(0xFF, 0xFF, 0xFF, 235);
}

QColor glassStroke(const QPalette& p) {
  return isDark(p) ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 30);
}

QColor underPageBackground(const QPalette& p) {
  return isDark(p) ? QColor(0x2A, 0x2B, 0x2F) : QColor(0xE3, 0xE3, 0xE8);
}

QColor controlBackground(const QPalette& p) { return p.color(QPalette::Base); }

// Without a group argument the palette's current group decides, so a disabled widget's palette
// yields the disabled text colour.
QColor secondaryText(const QPalette& p) { return p.color(QPalette::PlaceholderText); }

QColor separator(const QPalette& p) { return isDark(p) ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 28); }

QColor destructive(const QPalette& p) { return isDark(p) ? QColor(0xFF, 0x7A, 0x7A) : QColor(0xC4, 0x00, 0x1A); }

// Three roles are set because different widgets take their text from different ones. The disabled
// group is left out so that the widget still fades.
void useTextColour(QWidget* widget, const QColor& colour) {
  QPalette p = widget->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) p.setColor(group, role, colour);
  }
  widget->setPalette(p);
}

double relativeLuminance(const QColor& color) {
  const QColor rgb = color.toRgb();
  return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// Sorting the two luminances makes the argument order irrelevant. White on black gives (1 + 0.05)
// / (0 + 0.05) = 21, equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace AppPalette
