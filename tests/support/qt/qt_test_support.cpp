#include "qt_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace testing_qt {

TemporarySettings::TemporarySettings()
    : _settings(std::make_unique<QSettings>(_dir.filePath("settings.ini"), QSettings::IniFormat)) {}

QString TemporarySettings::path() const { return _dir.filePath("settings.ini"); }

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
