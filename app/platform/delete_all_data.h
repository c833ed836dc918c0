// Removal of everything the application has stored: its data folder, its
// cache folder, its temporary images, the folders its file dialogs
// remembered, its notifications and its settings. Links are never
// followed, entries of other users are left alone, and the first thing that
// cannot be removed ends the routine with a message naming it.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct DataLocations {
  QString data;                // the "Vorn 2" folder
  QString cache;               // the application's cache folder; empty: skipped
  QString temporary;           // the application's temporary folder; empty: skipped
  // Qt's own file-dialog settings (its history of chosen folders); empty:
  // skipped.
  QString fileDialogSettings;
};

// The real places: the "Vorn 2" data folder, the cache folder named after
// the application's identifier (skipped without one), the private
// temporary folder, and "QtProject.conf" in the user's configuration folder.
DataLocations defaultDataLocations();

// File operations, injectable so tests can make one fail.
struct DataDeletionOperations {
  // Removes a file or folder without following links; a missing entry is no
  // error. False with `error` set on failure.
  std::function<bool(const QString& path, QString* error)> removeEntry;
  // The names directly inside a folder, hidden ones left out; nothing when
  // the folder cannot be listed.
  std::function<std::optional<QStringList>(const QString& folder)> listEntries;
  // Something exists at the path (a dangling link counts).
  std::function<bool(const QString& path)> exists;
  // The entry itself (not a link's target) belongs to the current user.
  std::function<bool(const QString& path)> isOwnedByCurrentUser;
  std::function<void()> removeNotifications;
};

DataDeletionOperations defaultDataDeletionOperations();

// Runs the steps in order; returns the message of the first failure, or
// nothing when everything was removed. Settings are cleared only after all
// files are gone.
std::optional<QString> deleteAllData(const DataLocations& locations, QSettings& settings,
                                     const DataDeletionOperations& operations = defaultDataDeletionOperations());

// A temporary image or sidecar of the application: "vorn2-" then anything,
// extension png or json in any case.
bool isTemporaryImageName(const QString& fileName);
