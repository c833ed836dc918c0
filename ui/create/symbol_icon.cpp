#include "ui/create/symbol_icon.h"

#include <QHash>

QIcon symbolIcon(const QString& name) {
  // Desktop theme names standing in for the symbols.
  static const QHash<QString, QString> themeNames = {
      {"square.and.arrow.down", "document-save"},
      {"xmark", "process-stop"},
      {"wand.and.stars", "tools-check-spelling"},
      {"sparkles", "starred"},
      {"rectangle", "view-restore"},
      {"timer", "alarm"},
      {"memorychip", "media-flash"},
      {"photo.badge.plus", "insert-image"},
      {"clock", "appointment-soon"},
      {"clock.arrow.circlepath", "document-open-recent"},
      {"arrow.down.doc", "document-open"},
      {"trash", "user-trash"},
      {"text.alignleft", "format-justify-left"},
      {"xmark.circle", "edit-clear"},
      {"aspectratio", "zoom-fit-best"},
      {"square.resize", "view-fullscreen"},
      {"tray.and.arrow.down", "folder-download"},
      {"arrow.down.circle", "go-down"},
      {"arrow.down.circle.fill", "go-down"},
      {"arrow.triangle.2.circlepath", "view-refresh"},
      {"plus.square.on.square", "edit-copy"},
      {"minus.circle", "list-remove"},
      {"plus", "list-add"},
      {"exclamationmark.triangle.fill", "dialog-warning"},
      {"internaldrive", "drive-harddisk"},
      {"chevron.right", "go-next"},
      {"arrow.counterclockwise", "edit-undo"},
      {"info.circle", "dialog-information"},
  };
  return QIcon::fromTheme(themeNames.value(name, name));
}

#include <QToolButton>

#include "ui/create/create_format.h"

QWidget* makeInfoButton(const QString& message, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QStringLiteral("infoButton"));
  button->setIcon(symbolIcon(QStringLiteral("info.circle")));
  button->setAutoRaise(true);
  button->setToolTip(plainToolTip(message));
  button->setAccessibleName(QStringLiteral("More information"));
  return button;
}
