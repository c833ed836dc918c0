#include "app/file_safety.h"

#include "app/app_error.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSafety {

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

void setError(QString* error, const QString& text) {
  if (error) *error = text;
}

QString describe(const QString& path, const QString& reason) {
  return QStringLiteral("“%1” could not be removed: %2").arg(path, reason);
}

// Removes every entry of the open directory `dirFd` (which it closes), never
// following links; directories below must be real and owned by us.
bool emptyDirectory(int dirFd, const QString& path, QString* error) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    const int code = errno;
    ::close(dirFd);
    setError(error, describe(path, systemError(code)));
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        setError(error, describe(path, systemError(errno)));
        ok = false;
      }
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const QString childPath = path + u'/' + QFile::decodeName(name);
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      setError(error, describe(childPath, systemError(errno)));
      ok = false;
      break;
    }
    if (info.st_uid != ::geteuid()) {
      setError(error, describe(childPath, QStringLiteral("it belongs to another user")));
      ok = false;
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      const int childFd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd < 0) {
        setError(error, describe(childPath, systemError(errno)));
        ok = false;
        break;
      }
      struct stat opened {};
      if (::fstat(childFd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        ::close(childFd);
        setError(error, describe(childPath, QStringLiteral("it changed while being removed")));
        ok = false;
        break;
      }
      if (!emptyDirectory(childFd, childPath, error)) {
        ok = false;
        break;
      }
      if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        setError(error, describe(childPath, systemError(errno)));
        ok = false;
      }
    } else if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
      setError(error, describe(childPath, systemError(errno)));
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

enum class Lookup { found, missing, failed };

// lstat, never following a link; a missing entry is no error.
Lookup lookUp(const QByteArray& native, const QString& path, struct stat& info, QString* error) {
  if (::lstat(native.constData(), &info) == 0) return Lookup::found;
  if (errno == ENOENT) return Lookup::missing;
  setError(error, describe(path, systemError(errno)));
  return Lookup::failed;
}

// Unlinks a non-directory; one that vanished meanwhile counts as removed.
bool unlinkEntry(const QByteArray& native, const QString& path, QString* error) {
  if (::unlink(native.constData()) == 0 || errno == ENOENT) return true;
  setError(error, describe(path, systemError(errno)));
  return false;
}

}  // namespace

bool removeEntry(const QString& path, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  struct stat info {};
  if (const Lookup found = lookUp(native, path, info, error); found != Lookup::found) return found == Lookup::missing;
  if (!S_ISDIR(info.st_mode)) return unlinkEntry(native, path, error);
  if (info.st_uid != ::geteuid()) {
    setError(error, describe(path, QStringLiteral("it belongs to another user")));
    return false;
  }
  const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    setError(error, describe(path, systemError(errno)));
    return false;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    ::close(fd);
    setError(error, describe(path, QStringLiteral("it changed while being removed")));
    return false;
  }
  if (!emptyDirectory(fd, path, error)) return false;
  if (::rmdir(native.constData()) == 0 || errno == ENOENT) return true;
  setError(error, describe(path, systemError(errno)));
  return false;
}

bool removeNonDirectory(const QString& path, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  struct stat info {};
  if (const Lookup found = lookUp(native, path, info, error); found != Lookup::found) return found == Lookup::missing;
  if (S_ISDIR(info.st_mode)) {
    setError(error, describe(path, QStringLiteral("it is a folder")));
    return false;
  }
  return unlinkEntry(native, path, error);
}

void writeFileAtomically(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw AppError(file.errorString());
  if (file.write(bytes) != bytes.size()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    throw AppError(reason);
  }
  if (!file.commit()) throw AppError(file.errorString());
}

std::optional<QByteArray> readFileCapped(const QString& path, qint64 maxBytes) {
  // Only a regular file is opened at all (opening a device can have effects
  // of its own); the open is non-blocking in case the entry was swapped for
  // a FIFO in between, and the opened file is checked again.
  struct stat before {};
  if (::stat(QFile::encodeName(path).constData(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // Read to the end (the size can change, and some files report none), but
  // never more than the cap.
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + n > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<qsizetype>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace FileSafety
