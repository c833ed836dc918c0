// Pictorel: turns a text prompt into an image on this machine.
#include <QApplication>
#include <QSettings>

#include "ui/common/app_palette.h"
#include "ui/shell/pictorel_app.h"

#ifndef PICTOREL_VERSION
#define PICTOREL_VERSION "0.1.0"
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pictorel"));
  QApplication::setOrganizationName(QStringLiteral("Pictorel"));
  QApplication::setApplicationVersion(QStringLiteral(PICTOREL_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("com.tolvane.pictorel"));
  AppPalette::apply(app);

  QSettings settings;
  PictorelAppOptions options;
  // A folder holding the built-in image adapter, for trying the application
  // with a synthetic checkpoint of other widths.
  options.resourceDirectory = qEnvironmentVariable("PICTOREL_RESOURCE_DIR");
  PictorelApp pictorel(settings, std::move(options));
  pictorel.openMainWindow();
  return QApplication::exec();
}
