// Small fixtures for the Qt tests.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace testing_qt {

// A settings store in its own temporary INI file.
class TemporarySettings {
 public:
  TemporarySettings();
  QSettings& settings() { return *_settings; }
  QString path() const;

 private:
  QTemporaryDir _dir;
  std::unique_ptr<QSettings> _settings;
};

// Writes `bytes` to `path`, creating its folder; fails the test on error.
void writeFile(const QString& path, const QByteArray& bytes);
// The file's bytes, empty when it cannot be read.
QByteArray readAll(const QString& path);
// True when anything, a dangling symbolic link included, stands at `path`.
bool entryExists(const QString& path);

// Records, in order, the names under which entries appear directly in a
// folder (created there or renamed into place) from construction on.
class FolderArrivals {
 public:
  explicit FolderArrivals(const QString& folder);
  ~FolderArrivals();
  FolderArrivals(const FolderArrivals&) = delete;
  FolderArrivals& operator=(const FolderArrivals&) = delete;
  // The names seen so far, oldest first.
  QStringList names();

 private:
  int _fd = -1;
  QStringList _names;
};

// Runs the event loop until `done` holds or the time is up; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_qt
