// The application started twice for the same user: the second start hands
// over to the first and touches none of its files; the files a killed run
// left behind go at the next start.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include "qt_test_support.h"

namespace {

const QString kServiceName = "com.tolvane.pictorel";

bool running() { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kServiceName).value(); }

// Waits until the instance has started up: it answers only from its event
// loop, after the launch work.
bool answers() {
  QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, "/com/tolvane/pictorel",
                                                     "org.freedesktop.Application", "Activate");
  call << QVariantMap();
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 30000).type() == QDBusMessage::ReplyMessage;
}

struct Launch {
  QProcess process;
  Launch() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("PICTOREL_UPDATE_URL", "http://127.0.0.1:9");  // a closed port: no network
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(PICTOREL_PROGRAM, {});
  }
  ~Launch() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(10000)) process.kill();
    process.waitForFinished();
  }
};

}  // namespace

TEST(ApplicationLaunch, ASecondStartLeavesTheRunningInstanceAlone) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  if (running()) GTEST_SKIP() << "a Pictorel already runs on this session bus";
  const QString images =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Vorn 2/Generations";
  const QStringList leftovers = {images + "/.vorn2-A.partial.png", images + "/.png-Ab12Cd",
                                 images + "/.pictorel-write-0123456789ab.tmp"};
  {
    Launch first;
    ASSERT_TRUE(testing_qt::waitUntil(running, std::chrono::seconds(30)));
    ASSERT_TRUE(answers());
    // Files of the first instance's runs in progress.
    for (const QString& path : leftovers) testing_qt::writeFile(path, "in progress");

    Launch second;
    ASSERT_TRUE(second.process.waitForFinished(30000));
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_EQ(first.process.state(), QProcess::Running);
    for (const QString& path : leftovers) EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
  }
  // The first one was killed with its files in place; the next start
  // removes them.
  ASSERT_TRUE(testing_qt::waitUntil([] { return !running(); }, std::chrono::seconds(30)));
  Launch next;
  ASSERT_TRUE(testing_qt::waitUntil(running, std::chrono::seconds(30)));
  for (const QString& path : leftovers) {
    EXPECT_TRUE(testing_qt::waitUntil([&] { return !QFile::exists(path); }, std::chrono::seconds(10)))
        << path.toStdString();
  }
}
