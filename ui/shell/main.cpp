// Pictorel: turns a text prompt into an image on this machine.
#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QSettings>

#include <cstdio>

#include "app/model/app_services.h"
#include "app/stores/generated_image_store.h"
#include "app/platform/single_instance.h"

#include "ui/common/app_palette.h"
#include "ui/shell/launch_environment.h"
#include "ui/shell/pictorel_app.h"

#ifndef PICTOREL_VERSION
#define PICTOREL_VERSION "0.1.0"
#endif

namespace {

// The view-model's modal choosers, as file dialogs over the active window.
// Qt's own dialog, since a desktop's native one ignores the accept label.
void installDialogs() {
  AppServices::Dialogs dialogs;
  dialogs.chooseFolder = [](const QString& title, const QString& confirm,
                            const QString& start) -> std::optional<QString> {
    QFileDialog dialog(QApplication::activeWindow(), title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::Accept, confirm);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
  };
  dialogs.chooseLoRAFiles = [](const QString& title, const QString& confirm) -> std::optional<QStringList> {
    QFileDialog dialog(QApplication::activeWindow(), title);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(QStringLiteral("Vorn 2 LoRA (*.safetensors)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::Accept, confirm);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedFiles();
  };
  dialogs.chooseSaveLocation = [](const SavePanelRequest& request) -> std::optional<QString> {
    QFileDialog dialog(QApplication::activeWindow(), request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(request.nameFilters);
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.selectFile(request.suggestedName);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::Accept, request.confirmLabel);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
  };
  AppServices::setDialogs(std::move(dialogs));
}

}  // namespace

int main(int argc, char** argv) {
  useCachedLocalTimeZone();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pictorel"));
  QApplication::setOrganizationName(QStringLiteral("Pictorel"));
  QApplication::setApplicationVersion(QStringLiteral(PICTOREL_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("com.tolvane.pictorel"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/com.tolvane.pictorel.svg")));

  // One instance per user: a second start brings the running window forward
  // and ends before it touches any file.
  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Claim::activatedRunning:
      return 0;
    case SingleInstance::Claim::runningElsewhere:
      std::fputs("Pictorel is already running.\n", stderr);
      return 0;
    case SingleInstance::Claim::primary:
      break;
  }
  if (!instance.isExclusive()) {
    std::fputs("Pictorel could not make sure that it runs only once (no session bus, no lock file).\n", stderr);
  }

  AppPalette::apply(app);
  installDialogs();

  QSettings settings;
  PictorelAppOptions options;
  options.instance = &instance;
  // A folder holding the built-in image adapter, for trying the application
  // with a synthetic checkpoint of other widths.
  options.resourceDirectory = qEnvironmentVariable("PICTOREL_RESOURCE_DIR");
  PictorelApp pictorel(settings, std::move(options));
  pictorel.openMainWindow();
  return QApplication::exec();
}
