/*
 * Builds the light and dark palettes and derives the further colours that views paint with.
 * apply() settles the theme, which the environment can override, then installs the style and the
 * palette on the application. The colour helpers take a palette and no theme: some read a role
 * straight from it, the others ask isDark(), which judges by the window colour. A helper therefore
 * suits whatever palette it is handed, including one that is not the application's own.
 */
#include "ui/common/app_palette.h"

#include <QApplication>
#include <QStyleFactory>

namespace AppPalette {

QPalette palette(AppTheme theme) {
  QPalette p;
  const bool dark = theme == AppTheme::dark;
  const QColor window = dark ? QColor(0x1F, 0x20, 0x23) : QColor(0xF3, 0xF3, 0xF5);
  const QColor base = dark ? QColor(0x16, 0x17, 0x19) : QColor(0xFF, 0xFF, 0xFF);
  const QColor text = dark ? QColor(0xEC, 0xEC, 0xEE) : QColor(0x1D, 0x1D, 0x1F);
  const QColor secondary = dark ? QColor(0x9A, 0x9B, 0xA1) : QColor(0x6E, 0x6E, 0x73);
  const QColor button = dark ? QColor(0x3A, 0x3B, 0x41) : QColor(0xFF, 0xFF, 0xFF);
  const QColor accent = dark ? QColor(0x3B, 0x8E, 0xF5) : QColor(0x1A, 0x73, 0xE8);
  const QColor disabledText = dark ? QColor(0x5E, 0x5F, 0x64) : QColor(0xA8, 0xA8, 0xAD);

  // Both groups get the same colours, so a window does not change its look when it loses focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, dark ? QColor(0x24, 0x25, 0x28) : QColor(0xF7, 0xF7, 0xF9));
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, button);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Highlight, accent);
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    // This role also carries the secondary text colour: secondaryText() reads it back from here.
    p.setColor(group, QPalette::PlaceholderText, secondary);
    p.setColor(group, QPalette::ToolTipBase, dark ? QColor(0x33, 0x34, 0x38) : QColor(0xFF, 0xFF, 0xF2));
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::Link, accent);
    p.setColor(group, QPalette::Light, dark ? QColor(0x3A, 0x3B, 0x40) : QColor(0xFF, 0xFF, 0xFF));
    p.setColor(group, QPalette::Midlight, dark ? QColor(0x32, 0x33, 0x37) : QColor(0xE4, 0xE4, 0xE8));
    p.setColor(group, QPalette::Mid, dark ? QColor(0x45, 0x46, 0x4B) : QColor(0xC7, 0xC7, 0xCC));
    p.setColor(group, QPalette::Dark, dark ? QColor(0x10, 0x10, 0x12) : QColor(0xA0, 0xA0, 0xA5));
    p.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
  }
  // Surfaces keep their normal colours when disabled; the text roles and the highlight are muted.
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::Base, base);
  p.setColor(QPalette::Disabled, QPalette::Button, button);
  p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Highlight, dark ? QColor(0x3A, 0x3B, 0x40) : QColor(0xC7, 0xC7, 0xCC));
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, disabledText);
  p.setColor(QPalette::Disabled, QPalette::PlaceholderText, disabledText);
  return p;
}

void apply(QApplication& app, AppTheme theme) {
  // Lower-cased, so "Dark" works as well. An unset or different value keeps the theme the caller
  // asked for.
  const QByteArray wanted = qgetenv("PICTOREL_THEME").toLower();
  if (wanted == "dark") theme = AppTheme::dark;
  if (wanted == "light") theme = AppTheme::light;
  // create() returns null when the style is not available, and the current style then stays.
  // setStyle() takes ownership of the new one.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  app.setPalette(palette(theme));
}

// Lightness runs from 0 to 255. The window colours above give 33 for dark and 244 for light, far
// from the limit on either side.
bool isDark(const QPalette& p) { return p.color(QPalette::Window).lightness() < 128; }

QColor glassFill(const QPalette& p) {
  // The last number is the alpha: 205 and 210 of 255 let about a fifth of what lies behind show
  // through.
  return isDark(p) ? QColor(0x2A, 0x2B, 0x2F, 205) : QColor(0xFF, 0xFF, 0xFF, 210);
}

QColor glassStroke(const QPalette& p) {
  // A faint white line on dark and a faint black one on light, so the edge stands out against
  // either fill.
  return isDark(p) ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 30);
}

QColor underPageBackground(const QPalette& p) {
  return isDark(p) ? QColor(0x2A, 0x2B, 0x2F) : QColor(0xE3, 0xE3, 0xE8);
}

QColor controlBackground(const QPalette& p) { return p.color(QPalette::Base); }

QColor secondaryText(const QPalette& p) { return p.color(QPalette::PlaceholderText); }

QColor separator(const QPalette& p) { return isDark(p) ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 28); }

}  // namespace AppPalette
