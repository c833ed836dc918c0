#include "small_file_system.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace testing_qt {

namespace {
QByteArray options(qint64 bytes) { return "size=" + QByteArray::number(bytes) + ",mode=0755"; }
}  // namespace

SmallFileSystem::SmallFileSystem(qint64 bytes) : _bytes(bytes) {
  if (!_folder.isValid()) {
    _skipReason = QStringLiteral("no temporary folder to mount on");
    return;
  }
  const QByteArray target = QFile::encodeName(_folder.path());
  if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options(bytes).constData()) != 0) {
    _skipReason = QStringLiteral("a small tmpfs cannot be mounted here (%1); the full-disk cases need root")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  _mounted = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (_mounted) ::umount2(QFile::encodeName(_folder.path()).constData(), MNT_DETACH);
}

bool SmallFileSystem::makeReadOnly() {
  if (!_mounted) return false;
  return ::mount("tmpfs", QFile::encodeName(_folder.path()).constData(), "tmpfs",
                 MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, options(_bytes).constData()) == 0;
}

}  // namespace testing_qt
