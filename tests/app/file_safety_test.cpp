#include "app/platform/file_safety.h"

#include "app/records/app_error.h"
#include "app/platform/atomic_file.h"

#include <cstring>
#include <string>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "full_file_system.h"
#include "qt_test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using testing_qt::writeFile;
using testing_qt::readAll;
using testing_qt::entryExists;

}  // namespace

TEST(FileSafety, RemovalNeverFollowsLinks) {
  QTemporaryDir dir;
  const QString victim = dir.path() + "/victim";
  writeFile(victim + "/keep.txt", "precious");
  writeFile(victim + "/deeper/keep.txt", "precious");
  const QString junk = dir.path() + "/junk";
  writeFile(junk + "/a/b.txt", "x");
  QFile::link(victim, junk + "/link-to-dir");
  QFile::link(victim + "/keep.txt", junk + "/a/link-to-file");
  QFile::link(victim, dir.path() + "/top-link");

  struct Case {
    const char* name;
    QString path;
  };
  for (const Case& c : {Case{"a link to a directory", dir.path() + "/top-link"},
                        Case{"a directory holding links", junk}, Case{"a missing entry", dir.path() + "/nothing"}}) {
    SCOPED_TRACE(c.name);
    QString error;
    EXPECT_TRUE(FileSafety::removeEntry(c.path, &error)) << error.toStdString();
    EXPECT_FALSE(entryExists(c.path));
    EXPECT_EQ(readAll(victim + "/keep.txt"), "precious");
    EXPECT_EQ(readAll(victim + "/deeper/keep.txt"), "precious");
  }
  // A plain file goes too.
  EXPECT_TRUE(FileSafety::removeEntry(victim + "/keep.txt"));
  EXPECT_FALSE(entryExists(victim + "/keep.txt"));
}

TEST(FileSafety, RemovalReportsWhatStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  QTemporaryDir dir;
  const QString locked = dir.path() + "/locked";
  writeFile(locked + "/inner/file.txt", "x");
  QFile::setPermissions(locked + "/inner", QFile::ReadOwner | QFile::ExeOwner);
  QString error;
  EXPECT_FALSE(FileSafety::removeEntry(locked, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(entryExists(locked + "/inner/file.txt"));
  QFile::setPermissions(locked + "/inner", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(FileSafety, RemovesOnlyTheUsersOwnEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  QTemporaryDir dir;
  const QString folder = dir.path() + "/mixed";
  writeFile(folder + "/mine.txt", "x");
  writeFile(folder + "/theirs/file.txt", "x");
  ASSERT_EQ(::lchown(QFile::encodeName(folder + "/theirs").constData(), 65534, 65534), 0);
  QString error;
  EXPECT_FALSE(FileSafety::removeEntry(folder, &error));
  EXPECT_TRUE(error.contains("another user"));
  EXPECT_TRUE(entryExists(folder + "/theirs/file.txt"));
  ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
  EXPECT_FALSE(FileSafety::removeEntry(folder));
  EXPECT_TRUE(entryExists(folder));
}

// Binds `source` onto `target` for the life of the object (root only).
class BindMount {
 public:
  BindMount(const QString& source, const QString& target) : _target(QFile::encodeName(target)) {
    if (::mount(QFile::encodeName(source).constData(), _target.constData(), nullptr, MS_BIND, nullptr) == 0) {
      _mounted = true;
    } else {
      _reason = std::strerror(errno);
    }
  }
  ~BindMount() {
    if (_mounted) ::umount2(_target.constData(), MNT_DETACH);
  }
  bool mounted() const { return _mounted; }
  const std::string& reason() const { return _reason; }

 private:
  QByteArray _target;
  bool _mounted = false;
  std::string _reason;
};

TEST(FileSafety, RemovalStaysOnTheFileSystemItStartsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  QTemporaryDir dir;
  const QString outside = dir.path() + "/outside";
  writeFile(outside + "/folder/keep.txt", "precious");
  writeFile(outside + "/file.txt", "precious");
  const QString data = dir.path() + "/data";
  writeFile(data + "/a-first/file", "x");
  writeFile(data + "/Generations/mounted/.keep", "");
  writeFile(data + "/Generations/mounted-file", "");
  struct Case {
    const char* name;
    QString source, target;
  };
  for (const Case& c : {Case{"a folder mounted inside", outside + "/folder", data + "/Generations/mounted"},
                        Case{"a file mounted inside", outside + "/file.txt", data + "/Generations/mounted-file"}}) {
    SCOPED_TRACE(c.name);
    BindMount mount(c.source, c.target);
    if (!mount.mounted()) GTEST_SKIP() << "mount refused: " << mount.reason();
    QString error;
    EXPECT_FALSE(FileSafety::removeEntry(data, &error));
    EXPECT_TRUE(error.contains(c.target)) << error.toStdString();
    EXPECT_TRUE(error.contains("another file system is mounted there")) << error.toStdString();
    EXPECT_EQ(readAll(outside + "/folder/keep.txt"), "precious");
    EXPECT_EQ(readAll(outside + "/file.txt"), "precious");
  }
  // Once nothing is mounted any more, the rest goes.
  EXPECT_TRUE(FileSafety::removeEntry(data));
  EXPECT_FALSE(entryExists(data));
}

TEST(FileSafety, RemovalOfADeepTreeHoldsFewDescriptors) {
  QTemporaryDir dir;
  const QString top = dir.path() + "/deep";
  ASSERT_EQ(::mkdir(QFile::encodeName(top).constData(), 0700), 0);
  // 3,000 nested folders, a file and a sibling folder in some of them; the
  // path is far longer than the system's path limit, so it is built
  // relative to each open folder.
  int fd = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 3000; ++depth) {
    if (depth % 100 == 0) {
      ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0600));
      ASSERT_EQ(::mkdirat(fd, "sibling", 0700), 0);
    }
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(child, 0);
    ::close(fd);
    fd = child;
  }
  ::close(fd);

  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  QString error;
  const bool removed = FileSafety::removeEntry(top, &error);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(removed) << error.left(300).toStdString();
  EXPECT_FALSE(entryExists(top));
}

TEST(FileSafety, RemoveNonDirectory) {
  QTemporaryDir dir;
  writeFile(dir.path() + "/folder.png/inner", "x");
  writeFile(dir.path() + "/file.png", "x");
  QFile::link(dir.path() + "/folder.png", dir.path() + "/link.png");
  QString error;
  EXPECT_FALSE(FileSafety::removeNonDirectory(dir.path() + "/folder.png", &error));
  EXPECT_TRUE(entryExists(dir.path() + "/folder.png/inner"));
  EXPECT_TRUE(FileSafety::removeNonDirectory(dir.path() + "/link.png"));
  EXPECT_FALSE(entryExists(dir.path() + "/link.png"));
  EXPECT_TRUE(entryExists(dir.path() + "/folder.png/inner"));
  EXPECT_TRUE(FileSafety::removeNonDirectory(dir.path() + "/file.png"));
  EXPECT_TRUE(FileSafety::removeNonDirectory(dir.path() + "/file.png"));  // already gone
}

TEST(FileSafety, AtomicWrite) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/data.json";
  FileSafety::writeFileAtomically(path, "first");
  EXPECT_EQ(readAll(path), "first");
  FileSafety::writeFileAtomically(path, "second");
  EXPECT_EQ(readAll(path), "second");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"data.json"});
  EXPECT_THROW(FileSafety::writeFileAtomically(dir.path() + "/missing/folder/x", "x"), AppError);
  // A file where a folder should be fails for every user, root included.
  EXPECT_THROW(FileSafety::writeFileAtomically(path + "/inside", "x"), AppError);
  EXPECT_EQ(readAll(path), "second");
  if (::geteuid() != 0) {
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_THROW(FileSafety::writeFileAtomically(path, "third"), AppError);
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(readAll(path), "second");
  }
}

TEST(FileSafety, AtomicWriteOnAFullDiskKeepsTheOldFileAndSaysWhy) {
  testing_qt::FullFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  const QString existing = disk.path() + "/presets.json";
  writeFile(existing, "[precious]");
  disk.fill();

  struct Case {
    const char* name;
    QString path;
    QByteArray bytes;
    AtomicFile::Replace replace;
  };
  // A payload smaller than any write buffer, one larger than the whole disk,
  // and a fresh file that must not appear.
  const Case cases[] = {
      {"a small payload over a file", existing, "[]", AtomicFile::Replace::existing},
      {"a large payload over a file", existing, QByteArray(256 << 10, 'x'), AtomicFile::Replace::existing},
      {"a new file", disk.path() + "/vorn2-x.json", "{}", AtomicFile::Replace::existing},
      {"a new file that replaces nothing", disk.path() + "/copy.safetensors", "w", AtomicFile::Replace::never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.replace == AtomicFile::Replace::existing) {
        FileSafety::writeFileAtomically(c.path, c.bytes);
      } else {
        AtomicFile file(c.path, c.replace);
        file.write(c.bytes);
        file.commit();
      }
      ADD_FAILURE() << "reported success";
    } catch (const AppError& error) {
      EXPECT_TRUE(error.localizedDescription().contains("No space left on device"))
          << error.localizedDescription().toStdString();
    }
    EXPECT_EQ(readAll(existing), "[precious]");
    // Nothing half-written stays behind.
    EXPECT_EQ(testing_qt::FullFileSystem::entries(disk.path()), QStringList{"presets.json"});
  }
}

TEST(FileSafety, AtomicWriteReplacesWhatStandsAtTheDestinationNeverItsTarget) {
  QTemporaryDir dir;
  const QString outside = dir.path() + "/outside.json";
  writeFile(outside, "outside");
  ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/fifo").constData(), 0600), 0);
  // A device node of our own, so that nothing of the system is at stake.
  const bool haveDevice =
      ::mknod(QFile::encodeName(dir.path() + "/null-device").constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  QFile::link(outside, dir.path() + "/to-outside.json");
  QFile::link(dir.path() + "/fifo", dir.path() + "/to-fifo.json");
  if (haveDevice) QFile::link(dir.path() + "/null-device", dir.path() + "/to-device.json");
  QFile::link(dir.path() + "/nowhere", dir.path() + "/dangling.json");

  // A link is replaced by the new file; what it pointed to is left alone.
  for (const char* name : {"to-outside.json", "to-fifo.json", "to-device.json", "dangling.json"}) {
    if (!haveDevice && QByteArray(name) == "to-device.json") continue;
    SCOPED_TRACE(name);
    const QString path = dir.path() + "/" + name;
    FileSafety::writeFileAtomically(path, "new");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readAll(path), "new");
  }
  EXPECT_EQ(readAll(outside), "outside");
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(dir.path() + "/fifo").constData(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  if (haveDevice) {
    ASSERT_EQ(::lstat(QFile::encodeName(dir.path() + "/null-device").constData(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
  }
  EXPECT_FALSE(entryExists(dir.path() + "/nowhere"));

  // A FIFO, a device node or a folder in place of the file is refused and
  // stays what it was.
  QDir().mkpath(dir.path() + "/folder.png/inner");
  struct Refused {
    const char* name;
    mode_t type;
  };
  for (const Refused& r : {Refused{"fifo", S_IFIFO}, Refused{"null-device", S_IFCHR}, Refused{"folder.png", S_IFDIR}}) {
    if (!haveDevice && r.type == S_IFCHR) continue;
    SCOPED_TRACE(r.name);
    const QString path = dir.path() + "/" + r.name;
    EXPECT_THROW(FileSafety::writeFileAtomically(path, "new"), AppError);
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, r.type);
  }
  EXPECT_TRUE(entryExists(dir.path() + "/folder.png/inner"));
  // Only the named files and the special entries are there: no temporaries.
  for (const QString& name : QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    EXPECT_FALSE(AtomicFile::isTemporaryName(name)) << name.toStdString();
  }
}

TEST(FileSafety, AtomicWriteKeepsTheReplacedFilesPermissions) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/data.json";
  writeFile(path, "old");
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
  FileSafety::writeFileAtomically(path, "new");
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(FileSafety, AtomicFileThatReplacesNothing) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/copy.safetensors";
  {
    AtomicFile file(path, AtomicFile::Replace::never);
    file.write("first");
    file.commit();
  }
  EXPECT_EQ(readAll(path), "first");
  EXPECT_THROW(AtomicFile(path, AtomicFile::Replace::never), AppError);
  // A file that appears while the copy is written is not replaced either.
  const QString late = dir.path() + "/late.safetensors";
  {
    AtomicFile file(late, AtomicFile::Replace::never);
    file.write("mine");
    writeFile(late, "theirs");
    EXPECT_THROW(file.commit(), AppError);
  }
  EXPECT_EQ(readAll(late), "theirs");
  // A writer given up before its commit leaves nothing behind.
  { AtomicFile abandoned(dir.path() + "/abandoned", AtomicFile::Replace::existing); }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{"copy.safetensors", "late.safetensors"}));
}

TEST(FileSafety, MoveNeverReplacesAnExistingTarget) {
  QTemporaryDir dir;
  writeFile(dir.filePath("a"), "a");
  writeFile(dir.filePath("b"), "b");
  QDir().mkpath(dir.filePath("empty"));
  EXPECT_TRUE(FileSafety::moveItemNoReplace(dir.filePath("a"), dir.filePath("b")));
  EXPECT_TRUE(FileSafety::moveItemNoReplace(dir.filePath("a"), dir.filePath("empty")));
  EXPECT_EQ(readAll(dir.filePath("b")), "b");
  EXPECT_FALSE(FileSafety::moveItemNoReplace(dir.filePath("a"), dir.filePath("c")));
  EXPECT_EQ(readAll(dir.filePath("c")), "a");
}

TEST(FileSafety, CappedReads) {
  QTemporaryDir dir;
  writeFile(dir.path() + "/small", "12345");
  writeFile(dir.path() + "/empty", "");
  ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/fifo").constData(), 0600), 0);
  QDir().mkpath(dir.path() + "/folder");
  QFile::link(dir.path() + "/small", dir.path() + "/link");
  struct Case {
    QString path;
    qint64 cap;
    std::optional<QByteArray> expected;
  };
  const Case cases[] = {
      {dir.path() + "/small", 5, QByteArray("12345")},
      {dir.path() + "/small", 4, std::nullopt},
      {dir.path() + "/empty", 4, QByteArray()},
      {dir.path() + "/link", 5, QByteArray("12345")},
      {dir.path() + "/fifo", 5, std::nullopt},
      {dir.path() + "/folder", 5, std::nullopt},
      {dir.path() + "/missing", 5, std::nullopt},
      {"/dev/zero", 1 << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSafety::readFileCapped(c.path, c.cap), c.expected) << c.path.toStdString();
  }
  // Files that report no size are still read to their end, within the cap.
  const std::optional<QByteArray> status = FileSafety::readFileCapped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->contains("Name:"));
}
