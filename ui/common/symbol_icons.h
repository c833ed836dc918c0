// The application's own monochrome symbols (icons/*.svg in icons.qrc), named
// like the system images the views ask for ("trash", "info.circle", ...) and
// drawn in a colour taken from the palette at paint time, so they follow the
// dark and the light palette. An unknown name gives a visible placeholder.
//
//   button->setIcon(SymbolIcons::icon("trash"));
//   label->setPixmap(SymbolIcons::pixmap("photo", 16, SymbolRole::secondary, palette()));
#pragma once

#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>

enum class SymbolRole { primary, secondary, accent, destructive, onAccent, link };

namespace SymbolIcons {

// An icon whose colour follows the palette of the widget that paints it
// (through the painter's device) or the application palette.
QIcon icon(const QString& name, SymbolRole role = SymbolRole::primary);
// A fixed pixmap of `size` x `size` points in the role's colour of `palette`.
QPixmap pixmap(const QString& name, int size, SymbolRole role, const QPalette& palette, qreal devicePixelRatio = 1.0);
// Whether a drawing of that name exists.
bool has(const QString& name);
QStringList names();
// The colour a role stands for in a palette.
QColor color(SymbolRole role, const QPalette& palette);

}  // namespace SymbolIcons
