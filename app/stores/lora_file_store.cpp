#include "app/stores/lora_file_store.h"

#include "app/records/app_error.h"
#include "app/platform/app_paths.h"
#include "app/platform/atomic_file.h"
#include "app/platform/file_safety.h"
#include "app/platform/log_categories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

QString standardized(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

AppError copyError(const QString& sourcePath, const QString& reason) {
  return AppError(QStringLiteral("“%1” could not be copied: %2").arg(QFileInfo(sourcePath).fileName(), reason));
}

// Pseudo file systems: their "regular files" are views of the system (the
// environment of a process, kernel state), never adapter files.
bool isPseudoFileSystem(const struct statfs& fs) {
  static const unsigned long magics[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x1cd1,      // devpts
      0xcafe4a11,  // bpf
      0x6165676c,  // pstore
      0xde5e81e4,  // efivarfs
      0x62656570,  // configfs
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x6e736673,  // nsfs
      0x19800202,  // mqueue
      0x7655821,   // resctrl
  };
  const unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  return std::find(std::begin(magics), std::end(magics), type) != std::end(magics);
}

// Copies `length` bytes at `offset` of `in` to the same offset of `out`, in
// steps that let a cancel through.
void copyRange(int in, int out, off_t offset, off_t length, const std::atomic<bool>* cancelled) {
  constexpr off_t kStep = off_t(8) << 20;
  bool inKernel = true;
  std::vector<char> buffer;
  while (length > 0) {
    if (cancelled && cancelled->load()) throw AppError(QStringLiteral("the import was stopped"));
    const size_t step = size_t(std::min(length, kStep));
    ssize_t done = -1;
    if (inKernel) {
      off_t from = offset, to = offset;
      done = ::copy_file_range(in, &from, out, &to, step, 0);
      if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                       errno == EBADF || errno == EPERM)) {
        inKernel = false;
        continue;
      }
    } else {
      buffer.resize(step);
      done = ::pread(in, buffer.data(), step, offset);
      if (done > 0) {
        for (ssize_t put = 0; put < done;) {
          const ssize_t wrote = ::pwrite(out, buffer.data() + put, size_t(done - put), offset + put);
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote < 0) throw AppError(FileSafety::systemError(errno));
          put += wrote;
        }
      }
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      throw AppError(FileSafety::systemError(errno));
    }
    if (done == 0) throw AppError(QStringLiteral("the file became shorter while it was copied"));
    offset += done;
    length -= done;
  }
}

// Copies the regular file at `sourcePath` to `targetPath`, which must not
// exist yet. The bytes go through the atomic writer, so a failed copy leaves
// nothing under the target's name. Only the data of a sparse file is copied:
// its holes stay holes.
void copyRegularFile(const QString& sourcePath, const QString& targetPath, const std::atomic<bool>* cancelled) {
  // Non-blocking open, so a FIFO cannot hang the copy; then only a regular
  // file is read (a device such as /dev/zero would never end).
  struct stat before {};
  if (::stat(QFile::encodeName(sourcePath).constData(), &before) != 0) throw copyError(sourcePath, FileSafety::systemError(errno));
  if (!S_ISREG(before.st_mode)) throw copyError(sourcePath, QStringLiteral("it is not a regular file"));
  const int fd = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw copyError(sourcePath, FileSafety::systemError(errno));
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw copyError(sourcePath, QStringLiteral("it is not a regular file"));
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) throw copyError(sourcePath, FileSafety::systemError(errno));
  if (isPseudoFileSystem(fs)) throw copyError(sourcePath, QStringLiteral("it is not a file on a disk"));
  try {
    AtomicFile target(targetPath, AtomicFile::Replace::never);
    const int out = target.descriptor();
    const off_t size = info.st_size;
    for (off_t at = 0; at < size;) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // only a hole remains
        if (errno != EINVAL) throw AppError(FileSafety::systemError(errno));
        data = at;  // no hole reporting: everything is data
      }
      if (data >= size) break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
      copyRange(fd, out, data, hole - data, cancelled);
      at = hole;
    }
    // The size, with any trailing hole.
    if (::ftruncate(out, size) != 0) throw AppError(FileSafety::systemError(errno));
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

LoRAItem LoRAFileStore::importLoRA(const QString& sourcePath, double strength, const std::atomic<bool>* cancelled) const {
  const QString target = _rootPath + u'/' + uuidText(QUuid::createUuid()) + QStringLiteral(".safetensors");
  copyRegularFile(sourcePath, target, cancelled);
  LoRAItem item;
  item.id = QUuid::createUuid();
  item.path = target;
  item.displayName = QFileInfo(sourcePath).fileName();
  item.strength = strength;
  return item;
}

LoRAItem LoRAFileStore::importLoRA(const QUrl& source, double strength) const {
  return importLoRA(source.isLocalFile() ? source.toLocalFile() : source.path(), strength);
}

LoRAFileStore::Location LoRAFileStore::locate(const LoRAItem& item) const {
  if (item.path.isEmpty()) return Location::missing;
  const QString path = standardized(item.path);
  // Only regular files count: a FIFO, a device or a folder is no adapter.
  if (!QFileInfo(path).isFile()) return Location::missing;
  return path.startsWith(_rootPath + u'/') ? Location::inside : Location::outside;
}

LoRAItem LoRAFileStore::resolvedOnto(const LoRAItem& item, const QString& copyPath) {
  LoRAItem resolved = item;
  resolved.path = copyPath;
  if (!resolved.displayName) resolved.displayName = QFileInfo(item.path).fileName();
  return resolved;
}

std::optional<LoRAItem> LoRAFileStore::managedItem(const LoRAItem& item) const {
  switch (locate(item)) {
    case Location::inside: return item;
    case Location::missing: return std::nullopt;
    case Location::outside: break;
  }
  try {
    return resolvedOnto(item, importLoRA(standardized(item.path), item.strength).path);
  } catch (const AppError& e) {
    qCDebug(lcStores) << "A LoRA outside the store could not be copied in:" << item.path << e.localizedDescription();
    return std::nullopt;
  }
}
