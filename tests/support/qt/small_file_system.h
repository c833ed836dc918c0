// A small real file system for tests of a full or read-only disk: a tmpfs of
// a given size mounted on a fresh temporary folder, unmounted at the end.
// Mounting needs the right to (root); where it is refused, skipReason() says
// why and the test skips.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace testing_qt {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(qint64 bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool isMounted() const { return _mounted; }
  // Empty while mounted.
  QString skipReason() const { return _skipReason; }
  QString path() const { return _folder.path(); }
  // Nothing can be created or written there any more.
  bool makeReadOnly();

 private:
  QTemporaryDir _folder;
  qint64 _bytes;
  bool _mounted = false;
  QString _skipReason;
};

}  // namespace testing_qt

// Skips the test when the file system could not be mounted.
#define SKIP_UNLESS_MOUNTED(fs) \
  if (!(fs).isMounted()) GTEST_SKIP() << (fs).skipReason().toStdString()
