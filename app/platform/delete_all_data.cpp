/*
 * Deletes the application's stored files and then its settings, stopping at the first failure. The
 * default locations and operations are built separately and handed to deleteAllData, which does
 * its file work mostly through those callbacks. An empty location means that its step is skipped.
 * Settings come last, so a run that fails on a file leaves them untouched.
 */
#include "app/platform/delete_all_data.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include "app/platform/app_paths.h"
#include "app/platform/file_safety.h"

namespace {

QString cannotRemove(const QString& path, const QString& reason) {
  QString text = QStringLiteral("“%1” could not be removed.").arg(QDir::toNativeSeparators(path));
  if (!reason.isEmpty()) text += QLatin1Char(' ') + reason;
  return text;
}

// A base folder must be absolute and not the file-system root, so a missing
// home folder never turns into a relative or sweeping removal.
bool isUsableFolder(const QString& path) {
  // The path is cleaned before the comparison, so a spelling such as "/home/.." is recognised as
  // the root too.
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) return false;
  return QDir::cleanPath(path) != QStringLiteral("/");
}

}  // namespace

DataLocations defaultDataLocations() {
  DataLocations locations;
  locations.data = AppPaths::dataFolder();
  const QString identifier = QGuiApplication::desktopFileName();
  const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  // With an empty identifier the path would be the cache folder shared by all the user's
  // applications, and a slash would make it point deeper than one folder, so in both cases the
  // cache stays empty and is skipped.
  if (!identifier.isEmpty() && !identifier.contains(QLatin1Char('/')) && isUsableFolder(caches)) {
    locations.cache = caches + QLatin1Char('/') + identifier;
  }
  // This call creates the folder when it is missing, so asking for the locations can already touch
  // the disk.
  locations.temporary = AppPaths::temporaryFolder();
  // QFileDialog keeps its history in Qt's own settings file.
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (isUsableFolder(config)) locations.fileDialogSettings = config + QStringLiteral("/QtProject.conf");
  return locations;
}

DataDeletionOperations defaultDataDeletionOperations() {
  DataDeletionOperations operations;
  operations.removeEntry = [](const QString& path, QString* error) { return FileSafety::removeEntry(path, error); };
  operations.listEntries = [](const QString& folder) -> std::optional<QStringList> {
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable()) return std::nullopt;
    // QDir::Hidden is not given, so dot names are left out; QDir::System adds special files and
    // dangling links, which would otherwise be missed.
    return dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  };
  operations.exists = [](const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
  };
  operations.isOwnedByCurrentUser = [](const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return info.st_uid == ::geteuid();
  };
  operations.removeNotifications = [] {};
  return operations;
}

bool isTemporaryImageName(const QString& fileName) {
  if (!fileName.startsWith(QLatin1String(AppPaths::kTemporaryImagePrefix))) return false;
  // Only the part after the last dot counts: "vorn2-a.b.PNG" matches, "vorn2-a.png.bak" does not.
  // The prefix is compared with case, so "Vorn2-a.png" does not match either.
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  return suffix == QLatin1String("png") || suffix == QLatin1String("json");
}

std::optional<QString> deleteAllData(const DataLocations& locations, QSettings& settings,
                                     const DataDeletionOperations& operations) {
  // An empty result means go on, either because nothing was there or because it was removed; a
  // text is the message that ends the whole routine.
  const auto removeIfExists = [&](const QString& path) -> std::optional<QString> {
    if (!operations.exists(path)) return std::nullopt;
    QString error;
    if (operations.removeEntry(path, &error)) return std::nullopt;
    return cannotRemove(path, error);
  };

  // 1. The data folder: images, sidecars, LoRA copies, presets, checkpoint.
  if (isUsableFolder(locations.data)) {
    if (auto failure = removeIfExists(locations.data)) return failure;
  }
  // 2. The cache folder.
  if (isUsableFolder(locations.cache)) {
    if (auto failure = removeIfExists(locations.cache)) return failure;
  }
  // Without a temporary folder both steps are skipped. The generated folder is removed whole,
  // while entries beside it must pass the name and owner tests below.
  if (isUsableFolder(locations.temporary)) {
    // 3. The folder of generated temporary images.
    const QString generated =
        locations.temporary + QLatin1Char('/') + QLatin1String(AppPaths::kGeneratedTemporaryFolderName);
    if (auto failure = removeIfExists(generated)) return failure;
    // 4. Temporary images and sidecars directly inside; other users' entries stay.
    if (const auto names = operations.listEntries(locations.temporary)) {
      for (const QString& name : *names) {
        if (name.startsWith(QLatin1Char('.')) || !isTemporaryImageName(name)) continue;
        const QString path = locations.temporary + QLatin1Char('/') + name;
        // The owner is checked before removal so that another user's entry is passed over instead
        // of ending the run with an error. The type is not checked: a folder named "vorn2-a.png"
        // goes as well.
        if (!operations.exists(path) || !operations.isOwnedByCurrentUser(path)) continue;
        if (auto failure = removeIfExists(path)) return failure;
      }
    }
  }
  // The folders the file dialogs remember; a folder of that name is not Qt's.
  if (isUsableFolder(locations.fileDialogSettings) && !QFileInfo(locations.fileDialogSettings).isDir()) {
    if (auto failure = removeIfExists(locations.fileDialogSettings)) return failure;
  }
  // 5. Notifications.
  if (operations.removeNotifications) operations.removeNotifications();
  // 6, 7. Settings.
  settings.clear();
  // Writes the cleared state out now instead of leaving it to a later pass of the event loop.
  settings.sync();
  return std::nullopt;
}
