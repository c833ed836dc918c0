#include "app/lora_file_store.h"

#include "app/app_error.h"
#include "app/app_paths.h"
#include "app/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString standardized(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

AppError copyError(const QString& sourcePath, const QString& reason) {
  return AppError(QStringLiteral("“%1” could not be copied: %2").arg(QFileInfo(sourcePath).fileName(), reason));
}

// Copies the regular file at `sourcePath` to `targetPath`, which must not
// exist yet. The bytes go through the atomic writer, so a failed copy leaves
// nothing under the target's name.
void copyRegularFile(const QString& sourcePath, const QString& targetPath) {
  // Non-blocking open, so a FIFO cannot hang the copy; then only a regular
  // file is read (a device such as /dev/zero would never end).
  struct stat before {};
  if (::stat(QFile::encodeName(sourcePath).constData(), &before) != 0) {
    throw copyError(sourcePath, QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (!S_ISREG(before.st_mode)) throw copyError(sourcePath, QStringLiteral("it is not a regular file"));
  const int fd = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw copyError(sourcePath, QString::fromLocal8Bit(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw copyError(sourcePath, QStringLiteral("it is not a regular file"));
  }
  QFile source;
  if (!source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw copyError(sourcePath, source.errorString());
  }
  try {
    AtomicFile target(targetPath, AtomicFile::Replace::never);
    for (QByteArray chunk = source.read(1 << 20); !chunk.isEmpty(); chunk = source.read(1 << 20)) target.write(chunk);
    if (source.error() != QFileDevice::NoError) throw AppError(source.errorString());
    target.commit();
  } catch (const AppError& e) {
    throw copyError(sourcePath, e.localizedDescription());
  }
}

}  // namespace

LoRAFileStore::LoRAFileStore(const QString& rootPath) : _rootPath(standardized(rootPath)) { QDir().mkpath(_rootPath); }

LoRAFileStore::LoRAFileStore() : LoRAFileStore(AppPaths::loraFolder()) {}

LoRAFileStore& LoRAFileStore::shared() {
  static LoRAFileStore store;
  return store;
}

LoRAItem LoRAFileStore::importLoRA(const QString& sourcePath, double strength) {
  const QString target = _rootPath + u'/' + uuidText(QUuid::createUuid()) + QStringLiteral(".safetensors");
  copyRegularFile(sourcePath, target);
  LoRAItem item;
  item.id = QUuid::createUuid();
  item.path = target;
  item.displayName = QFileInfo(sourcePath).fileName();
  item.strength = strength;
  return item;
}

LoRAItem LoRAFileStore::importLoRA(const QUrl& source, double strength) {
  return importLoRA(source.isLocalFile() ? source.toLocalFile() : source.path(), strength);
}

std::optional<LoRAItem> LoRAFileStore::managedItem(const LoRAItem& item) {
  if (item.path.isEmpty()) return std::nullopt;
  const QString path = standardized(item.path);
  const bool inside = path.startsWith(_rootPath + u'/');
  // Only regular files count: a FIFO, a device or a folder is no adapter.
  const bool present = QFileInfo(path).isFile();
  if (!present) return std::nullopt;
  if (inside) return item;
  try {
    const LoRAItem copy = importLoRA(path, item.strength);
    LoRAItem resolved = item;
    resolved.path = copy.path;
    if (!resolved.displayName) resolved.displayName = QFileInfo(item.path).fileName();
    return resolved;
  } catch (const AppError&) {
    return std::nullopt;
  }
}
