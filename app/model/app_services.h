// The process-wide shared instances and the view-model's real dependencies.
#pragma once

#include "app/model/generation_model.h"

#include <QSettings>

namespace AppServices {

// The application's settings store (user scope, "Pictorel").
QSettings& settings();

// Modal dialogs need widgets, which this layer does not use: the shell
// installs them at launch. Without them every chooser answers "cancelled".
struct Dialogs {
  FolderChooser chooseFolder;
  LoRAFileChooser chooseLoRAFiles;
  SaveLocationChooser chooseSaveLocation;
};
void setDialogs(Dialogs dialogs);
const Dialogs& dialogs();

// `dependencies` with every empty member filled with the real one.
GenerationModelDependencies completed(GenerationModelDependencies dependencies);

}  // namespace AppServices
