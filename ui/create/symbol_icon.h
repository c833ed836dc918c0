// Icons of the Create workspace and the shell, looked up by the symbol names
// the views use ("sparkles", "wand.and.stars", …).
#pragma once

#include <QIcon>
#include <QString>

QIcon symbolIcon(const QString& name);

class QWidget;

// The small information button with its popover text.
QWidget* makeInfoButton(const QString& message, QWidget* parent);
