#include "app/platform/app_paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace AppPaths {

QString dataFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
  return QDir::cleanPath(base + QStringLiteral("/Vorn 2"));
}

QString generationsFolder() { return dataFolder() + QStringLiteral("/Generations"); }

QString loraFolder() { return dataFolder() + QStringLiteral("/LoRAs"); }

QString defaultCheckpointFolder() { return dataFolder() + QStringLiteral("/Vorn 2 Brisk Q8"); }

namespace {

// A real directory (not a link) owned by us that nobody else may enter.
bool isPrivateDirectory(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 077) != 0 && ::chmod(QFile::encodeName(path).constData(), 0700) != 0) return false;
  return true;
}

}  // namespace

QString temporaryFolder() {
  // The runtime location is per user and checked by Qt for ownership and
  // mode 0700; our folder inside it is made private as well.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty() || !isPrivateDirectory(runtime)) return {};
  const QString folder = QDir::cleanPath(runtime + QStringLiteral("/Pictorel"));
  ::mkdir(QFile::encodeName(folder).constData(), 0700);
  return isPrivateDirectory(folder) ? folder : QString();
}

}  // namespace AppPaths
