// Where the application keeps its data: the "Vorn 2" folder in the user's
// data location with its three subfolders, and a private temporary folder.
#pragma once

#include <QString>

namespace AppPaths {

// <XDG data home>/"Vorn 2".
QString dataFolder();
// "Generations": generated images and their sidecars.
QString generationsFolder();
// "LoRAs": imported adapter copies and "presets.json".
QString loraFolder();
// "Vorn 2 Brisk Q8": the downloaded checkpoint.
QString defaultCheckpointFolder();

// The application's temporary folder: a per-user folder that only the user
// can enter (inside the user's runtime folder), created on first use with
// mode 0700. Empty when no such folder can be made safely.
QString temporaryFolder();

// Names used inside the temporary folder by earlier runs.
inline constexpr char kGeneratedTemporaryFolderName[] = "com.tolvane.vorn2-generated";
inline constexpr char kTemporaryImagePrefix[] = "vorn2-";

}  // namespace AppPaths
