// What a crashed or killed run leaves behind in the data folders: the hidden
// files that writers use until their output is complete (the engine's PNG
// beside the output path, atomic writes of sidecars, watermarked images,
// LoRA copies and presets). Start-up removes them once no other instance can
// be using them; the view-model removes its own partial images as it starts,
// and the image store the temporary folder's leftovers.
#pragma once

#include <QString>

struct LeftoverFolders {
  QString generations;  // the images folder
  QString loras;        // the LoRA folder
};

// The application's own folders.
LeftoverFolders defaultLeftoverFolders();

// Removes every such file by its writer's name pattern. Only regular files
// of the current user directly inside the folders go (a link or a folder of
// that name stays); failures are ignored, nothing there is the user's data.
void removeTemporaryLeftovers(const LeftoverFolders& folders);
