// GoogleTest entry for the Qt tests: an offscreen application with temporary
// XDG folders, a fixed locale and time zone, so no test touches the user's
// real settings or data.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdlib>
#include <ctime>

#include "thread_sanitizer_handoffs.h"

#ifdef VORN_QT_WIDGETS_TEST
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TZ", "UTC");
  tzset();
  QTemporaryDir home;
  if (!home.isValid()) return 2;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    qputenv(name, (home.path() + "/" + name).toUtf8());
  }
  const QString runtime = home.path() + "/runtime";
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
  TestApplication app(argc, argv);
  testing_qt::installThreadSanitizerHandoffs();
  TestApplication::setApplicationName("Pictorel");
  TestApplication::setOrganizationName("Pictorel");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
