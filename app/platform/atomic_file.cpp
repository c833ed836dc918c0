/*
 * Writes a file under a random name in the destination's folder and renames it onto the
 * destination at the end. The constructor opens the folder and creates the temporary file, write
 * fills it, and commit syncs, closes and moves it, in that order. Creation, rename and cleanup
 * share one folder descriptor, so they act on the same folder even if its path changes meanwhile.
 * Errors go through fail, which cleans up before it throws.
 */
#include "app/platform/atomic_file.h"

#include "app/platform/file_safety.h"
#include "app/records/app_error.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kTemporaryPrefix[] = ".pictorel-write-";
constexpr char kTemporarySuffix[] = ".tmp";

QByteArray randomTemporaryName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  QByteArray name(kTemporaryPrefix);
  // sizeof counts the terminating zero, hence the minus one: 37 - 1 = 36, so the index runs from 0
  // to 35.
  for (int i = 0; i < 12; ++i) name.append(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof kAlphabet) - 1)]);
  return name + kTemporarySuffix;
}

}  // namespace

AtomicFile::AtomicFile(const QString& path, Replace replace)
    : _fileName(QFileInfo(path).fileName()), _replace(replace) {
  const QString folder = QFileInfo(path).path();
  _folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (_folderFd < 0) fail(FileSafety::systemError(errno));
  const QByteArray name = QFile::encodeName(_fileName);

  // The entry at the destination decides how the new file is made; it is
  // looked at, never opened.
  mode_t mode = 0666;  // narrowed by the umask
  struct stat existing {};
  if (::fstatat(_folderFd, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (_replace == Replace::never) fail(QStringLiteral("a file named “%1” already exists").arg(_fileName));
    if (S_ISDIR(existing.st_mode)) fail(QStringLiteral("“%1” is a folder").arg(_fileName));
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
      fail(QStringLiteral("“%1” is not a regular file").arg(_fileName));
    }
    if (S_ISREG(existing.st_mode)) mode = 0600;  // its own permissions follow once the file is ours alone
  } else if (errno != ENOENT) {
    fail(FileSafety::systemError(errno));
  }

  for (int attempt = 0; _fd < 0; ++attempt) {
    _temporaryName = randomTemporaryName();
    _fd = ::openat(_folderFd, _temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name is retried, for 17 tries at most (attempts 0 to 16). The name is cleared
    // before fail so that discard does not unlink a file somebody else made.
    if (_fd < 0 && (errno != EEXIST || attempt == 16)) {
      const int code = errno;
      _temporaryName.clear();
      fail(FileSafety::systemError(code));
    }
  }
  // fchmod ignores the umask, so a former mode of 0664 is kept exactly; the mask drops the setuid,
  // setgid and sticky bits. For a new file or a replaced link the mode given to openat stands.
  if (S_ISREG(existing.st_mode) && ::fchmod(_fd, existing.st_mode & 0777) != 0) fail(FileSafety::systemError(errno));
}

AtomicFile::~AtomicFile() {
  if (!_committed) discard();
}

void AtomicFile::write(const char* data, qsizetype size) {
  while (size > 0) {
    const ssize_t written = ::write(_fd, data, static_cast<size_t>(size));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(FileSafety::systemError(errno));
    }
    data += written;
    size -= written;
  }
}

void AtomicFile::commit() {
  // Some file systems report a full disk or an I/O error only here.
  if (::fdatasync(_fd) != 0 && errno != EINVAL) fail(FileSafety::systemError(errno));
  const int fd = _fd;
  // Reset before close, so that discard after a failure does not close the number again when it
  // may already belong to another file.
  _fd = -1;
  if (::close(fd) != 0 && errno != EINTR) fail(FileSafety::systemError(errno));
  const QByteArray name = QFile::encodeName(_fileName);
  // The name can be taken after the constructor looked, so this rename has to refuse an existing
  // entry itself.
  const int moved = _replace == Replace::never
                        ? FileSafety::renameNoReplaceAt(_folderFd, _temporaryName.constData(), _folderFd,
                                                        name.constData())
                        : ::renameat(_folderFd, _temporaryName.constData(), _folderFd, name.constData());
  if (moved != 0) {
    if (errno == EEXIST) fail(QStringLiteral("a file named “%1” already exists").arg(_fileName));
    fail(FileSafety::systemError(errno));
  }
  _temporaryName.clear();
  _committed = true;
  ::close(_folderFd);
  _folderFd = -1;
}

bool AtomicFile::isTemporaryName(const QString& fileName) {
  return fileName.startsWith(QLatin1String(kTemporaryPrefix)) && fileName.endsWith(QLatin1String(kTemporarySuffix));
}

void AtomicFile::fail(const QString& reason) {
  // A constructor that throws gets no destructor call, so the cleanup has to happen here.
  discard();
  throw AppError(reason);
}

void AtomicFile::discard() noexcept {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  // Needs the folder descriptor, so it comes before that is closed. The resets make a second call,
  // from the destructor after a failed write, harmless.
  if (!_temporaryName.isEmpty()) ::unlinkat(_folderFd, _temporaryName.constData(), 0);
  _temporaryName.clear();
  if (_folderFd >= 0) ::close(_folderFd);
  _folderFd = -1;
}
