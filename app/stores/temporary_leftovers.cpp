#include "app/stores/temporary_leftovers.h"

#include "app/platform/app_paths.h"
#include "app/platform/atomic_file.h"
#include "bridge/vorn_engine_bridge.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unlinks the regular files of ours directly inside `folder` whose names
// `matches` accepts. Names are read and removed relative to the open
// folder, so a link in place of the folder or of a file is never followed.
template <typename Matches>
void removeMatchingFiles(const QString& folder, Matches matches) {
  if (folder.isEmpty()) return;
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (!matches(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

bool isAtomicWrite(const char* name) { return AtomicFile::isTemporaryName(QFile::decodeName(name)); }

}  // namespace

LeftoverFolders defaultLeftoverFolders() { return {AppPaths::generationsFolder(), AppPaths::loraFolder()}; }

void removeTemporaryLeftovers(const LeftoverFolders& folders) {
  removeMatchingFiles(folders.generations, [](const char* name) {
    return VornEngineBridge::isTemporaryOutputName(name) || isAtomicWrite(name);
  });
  removeMatchingFiles(folders.loras, isAtomicWrite);
}
