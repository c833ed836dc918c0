/*
 * Caps a tmpfs at a few bytes over a temporary folder, so a test meets a full disk without using
 * up the real one. The constructor either mounts it or records a reason, and unmounting and
 * remounting depend on that success. The filler that fill() leaves behind is hidden from entries()
 * through the shared name.
 */
#include "full_file_system.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testing_qt {

namespace {
const QString kFiller = QStringLiteral(".filler");
}  // namespace

FullFileSystem::FullFileSystem(qint64 bytes) : _options("size=" + QByteArray::number(bytes) + ",mode=0700") {
  if (!_dir.isValid()) {
    _skipReason = QStringLiteral("no temporary folder");
    return;
  }
  const QByteArray target = QFile::encodeName(_dir.path());
  if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, _options.constData()) != 0) {
    _skipReason = QStringLiteral("a small tmpfs could not be mounted for a full disk (%1)")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  _mounted = true;
}

FullFileSystem::~FullFileSystem() {
  // Runs before `_dir` is destroyed, so the folder is no longer a mount point when it is removed;
  // MNT_DETACH works even while files are open.
  if (_mounted) ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
}

// Needs mounted() to be true: the loops stop only when a write fails, so the mount's size limit
// bounds them.
void FullFileSystem::fill() {
  const QByteArray filler = QFile::encodeName(_dir.path() + u'/' + kFiller);
  const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Whole pages first, then single bytes until not one more fits.
  const char page[4096] = {};
  while (::write(fd, page, sizeof page) > 0) {
  }
  while (::write(fd, page, 1) > 0) {
  }
  ::close(fd);
}

bool FullFileSystem::makeReadOnly() {
  return _mounted && ::mount("tmpfs", QFile::encodeName(_dir.path()).constData(), "tmpfs",
                             MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, _options.constData()) == 0;
}

QStringList FullFileSystem::entries(const QString& folder) {
  QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.removeAll(kFiller);
  return names;
}

}  // namespace testing_qt
