#include "qt_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_qt {

TemporarySettings::TemporarySettings()
    : _settings(std::make_unique<QSettings>(_dir.filePath("settings.ini"), QSettings::IniFormat)) {}

QString TemporarySettings::path() const { return _dir.filePath("settings.ini"); }

FolderArrivals::FolderArrivals(const QString& folder) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  EXPECT_GE(_fd, 0);
  if (_fd >= 0) {
    EXPECT_GE(::inotify_add_watch(_fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO), 0);
  }
}

FolderArrivals::~FolderArrivals() {
  if (_fd >= 0) ::close(_fd);
}

QStringList FolderArrivals::names() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = _fd >= 0 ? ::read(_fd, buffer, sizeof buffer) : -1;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) _names.append(QFile::decodeName(event->name));
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  return _names;
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool entryExists(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!done()) QThread::msleep(1);
  }
  return true;
}

}  // namespace testing_qt
