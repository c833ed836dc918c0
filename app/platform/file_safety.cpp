#include "app/platform/file_safety.h"

#include "app/platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

namespace FileSafety {

namespace {


void setError(QString* error, const QString& text) {
  if (error) *error = text;
}

QString describe(const QString& path, const QString& reason) {
  return QStringLiteral("“%1” could not be removed: %2").arg(path, reason);
}

// What removal needs to know of one entry, read without following a link.
struct Entry {
  bool isDirectory = false;
  uid_t owner = 0;
  dev_t device = 0;
  ino_t inode = 0;
  // The mount the entry lies on, where the kernel reports it.
  std::optional<uint64_t> mount;
};

bool sameMount(const Entry& a, const Entry& b) {
  if (a.device != b.device) return false;
  return !a.mount || !b.mount || *a.mount == *b.mount;
}

// Reads `name` inside `dirFd` (or `dirFd` itself for an empty name); false
// with errno set on failure.
bool lookAt(int dirFd, const char* name, Entry& entry) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  struct statx extended {};
  if (::statx(dirFd, name, flags, STATX_TYPE | STATX_UID | STATX_INO | STATX_MNT_ID, &extended) == 0) {
    entry.isDirectory = S_ISDIR(extended.stx_mode);
    entry.owner = extended.stx_uid;
    entry.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    entry.inode = extended.stx_ino;
    entry.mount = (extended.stx_mask & STATX_MNT_ID) ? std::optional<uint64_t>(extended.stx_mnt_id) : std::nullopt;
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) return false;
  // Without statx, a bind mount of the same file system goes unnoticed.
  struct stat info {};
  if (::fstatat(dirFd, name, &info, flags) != 0) return false;
  entry.isDirectory = S_ISDIR(info.st_mode);
  entry.owner = info.st_uid;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.mount.reset();
  return true;
}

// One folder on the way down: its name in its parent, its identity, and
// the subfolders still to remove.
struct Level {
  QByteArray name;
  QString path;
  Entry entry;
  std::vector<QByteArray> subfolders;
};

// Unlinks every non-folder inside the open folder `dirFd` and collects its
// subfolders. Everything must lie on the mount of `top` and belong to us.
bool emptyOfFiles(int dirFd, Level& level, const Entry& top, QString* error) {
  const int listFd = ::dup(dirFd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    const int code = errno;
    if (listFd >= 0) ::close(listFd);
    setError(error, describe(level.path, systemError(code)));
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    dirent* found = ::readdir(dir);
    if (!found) {
      if (errno != 0) {
        setError(error, describe(level.path, systemError(errno)));
        ok = false;
      }
      break;
    }
    const char* name = found->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const auto childPath = [&] { return level.path + u'/' + QFile::decodeName(name); };
    Entry entry;
    if (!lookAt(dirFd, name, entry)) {
      if (errno == ENOENT) continue;
      setError(error, describe(childPath(), systemError(errno)));
      ok = false;
    } else if (!sameMount(entry, top)) {
      setError(error, describe(childPath(), QStringLiteral("another file system is mounted there")));
      ok = false;
    } else if (entry.owner != ::geteuid()) {
      setError(error, describe(childPath(), QStringLiteral("it belongs to another user")));
      ok = false;
    } else if (entry.isDirectory) {
      level.subfolders.emplace_back(name);
    } else if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
      setError(error, describe(childPath(), systemError(errno)));
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

// Opens the folder `name` inside `dirFd` if it is still the folder that was
// listed there; -1 with `error` set otherwise, -2 when it is gone.
int openSubfolder(int dirFd, const QByteArray& name, const QString& path, const Entry& top, Entry& entry,
                  QString* error) {
  if (!lookAt(dirFd, name.constData(), entry)) {
    if (errno == ENOENT) return -2;
    setError(error, describe(path, systemError(errno)));
    return -1;
  }
  if (!entry.isDirectory || !sameMount(entry, top) || entry.owner != ::geteuid()) {
    setError(error, describe(path, QStringLiteral("it changed while being removed")));
    return -1;
  }
  const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    setError(error, describe(path, systemError(errno)));
    return -1;
  }
  Entry opened;
  if (!lookAt(fd, "", opened) || opened.device != entry.device || opened.inode != entry.inode) {
    ::close(fd);
    setError(error, describe(path, QStringLiteral("it changed while being removed")));
    return -1;
  }
  return fd;
}

// Empties the open folder `topFd` (which it closes), depth first. Only the
// folder being emptied is held open: the way back up goes through ".." and
// is checked against the folder's recorded identity, so any depth works
// with a few descriptors. The removal never leaves the mount it starts on.
bool emptyTree(int topFd, const QString& topPath, QString* error) {
  std::vector<Level> levels(1);
  levels[0].path = topPath;
  if (!lookAt(topFd, "", levels[0].entry)) {
    setError(error, describe(topPath, systemError(errno)));
    ::close(topFd);
    return false;
  }
  const Entry top = levels[0].entry;
  int fd = topFd;
  if (!emptyOfFiles(fd, levels[0], top, error)) {
    ::close(fd);
    return false;
  }
  for (;;) {
    Level& level = levels.back();
    if (!level.subfolders.empty()) {
      Level child;
      child.name = std::move(level.subfolders.back());
      level.subfolders.pop_back();
      child.path = level.path + u'/' + QFile::decodeName(child.name);
      const int childFd = openSubfolder(fd, child.name, child.path, top, child.entry, error);
      if (childFd == -2) continue;
      if (childFd < 0 || !emptyOfFiles(childFd, child, top, error)) {
        if (childFd >= 0) ::close(childFd);
        ::close(fd);
        return false;
      }
      ::close(fd);
      fd = childFd;
      levels.push_back(std::move(child));
      continue;
    }
    if (levels.size() == 1) break;
    const int parentFd = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Level& parent = levels[levels.size() - 2];
    Entry opened;
    const bool same = parentFd >= 0 && lookAt(parentFd, "", opened) && opened.device == parent.entry.device &&
                      opened.inode == parent.entry.inode;
    ::close(fd);
    if (!same) {
      if (parentFd >= 0) ::close(parentFd);
      setError(error, describe(parent.path, QStringLiteral("it changed while being removed")));
      return false;
    }
    fd = parentFd;
    if (::unlinkat(fd, level.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      setError(error, describe(level.path, systemError(errno)));
      ::close(fd);
      return false;
    }
    levels.pop_back();
  }
  ::close(fd);
  return true;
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
  if (!emptyTree(fd, path, error)) return false;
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
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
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

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

int renameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to) {
  if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without no-replace renames: a hard link fails on a taken
  // name too; what cannot be linked (a folder) is checked, then renamed.
  if (::linkat(fromFolder, from, toFolder, to, 0) == 0) {
    ::unlinkat(fromFolder, from, 0);
    return 0;
  }
  if (errno == EEXIST) return -1;
  struct stat existing {};
  if (::fstatat(toFolder, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromFolder, from, toFolder, to);
}

std::optional<QString> moveItemNoReplace(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  if (renameNoReplaceAt(AT_FDCWD, source.constData(), AT_FDCWD, target.constData()) == 0) return std::nullopt;
  const int error = errno;
  return QStringLiteral("“%1” could not be moved to “%2”: %3")
      .arg(QFileInfo(from).fileName(), QFileInfo(to).fileName(), systemError(error));
}

}  // namespace FileSafety
