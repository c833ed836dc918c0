// A small file system that can be filled to its last byte, so that writes
// into it fail with "No space left on device" as on a full disk: a tmpfs
// (64 KiB unless told) mounted over a temporary folder, which can also be
// made read-only. Mounting needs root (or the capability to mount); where
// that is missing, `mounted()` is false and `skipReason()` says why.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testing_qt {

class FullFileSystem {
 public:
  explicit FullFileSystem(qint64 bytes = 64 * 1024);
  ~FullFileSystem();
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  bool mounted() const { return _mounted; }
  QString skipReason() const { return _skipReason; }
  // The mounted folder; files made here before `fill()` stay readable.
  QString path() const { return _dir.path(); }
  // Takes every free block with a filler file.
  void fill();
  // Remounts it read-only: nothing can be created or written there.
  bool makeReadOnly();
  // Every entry of `folder` (hidden ones included) but the filler.
  static QStringList entries(const QString& folder);

 private:
  QTemporaryDir _dir;
  QByteArray _options;
  bool _mounted = false;
  QString _skipReason;
};

}  // namespace testing_qt
