/*
 * Takes and releases an flock on a file that is created on demand and removed on release. Because
 * the file can vanish between opening and locking, tryLock() confirms that the locked file is
 * still the one at the path, and otherwise starts again. The open descriptor is the lock:
 * _descriptor is -1 whenever nothing is held.
 */
#include "app/download/download_lock.h"
#include "app/platform/file_safety.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

DownloadFolderLock::DownloadFolderLock(QString path) : _path(std::move(path)) {}

DownloadFolderLock::~DownloadFolderLock() { unlock(); }

DownloadFolderLock::State DownloadFolderLock::tryLock(QString* error) {
  if (isLocked()) return State::acquired;
  const QByteArray path = QFile::encodeName(_path);
  auto failure = [&](int code) {
    if (error) {
      *error = QStringLiteral("The download could not lock its staging folder with “%1”: %2.")
                   .arg(_path, FileSafety::systemError(code));
    }
    return State::failed;
  };
  // A holder removes the file before it lets go: a lock taken on a file that
  // is no longer at the path is worthless, so the path is opened again.
  for (int round = 0; round < 100; ++round) {
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would keep the
    // lock alive after this process ends. O_NOFOLLOW makes a symbolic link at the path an error.
    const int descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    int locked;
    do {
      locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      // Saved first, because close() may overwrite errno.
      const int code = errno;
      ::close(descriptor);
      if (code == EWOULDBLOCK) return State::held;
      return failure(code);
    }
    // Device and inode together identify a file. If they differ, a previous holder removed the
    // file after it was opened here, and another run could lock a new one at the same path.
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) == 0 && ::lstat(path.constData(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      _descriptor = descriptor;
      return State::acquired;
    }
    ::close(descriptor);
  }
  // Losing the race in every round means others keep taking the lock, so this counts as held, not
  // as an error.
  return State::held;
}

// The name is removed while the lock is still held; after closing, it could already belong to
// another run's lock file.
void DownloadFolderLock::unlock() {
  if (!isLocked()) return;
  ::unlink(QFile::encodeName(_path).constData());
  ::close(_descriptor);
  _descriptor = -1;
}
