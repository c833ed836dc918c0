// One instance per user, on the test's private session bus (the test script
// runs inside dbus-run-session) and without any bus.
#include "app/platform/single_instance.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace {

// Each instance talks over a connection of its own, like separate processes.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  }
  void TearDown() override {
    for (const QString& name : _connections) QDBusConnection::disconnectFromBus(name);
  }

  SingleInstanceOptions options(bool withBus = true) {
    SingleInstanceOptions o;
    o.serviceName = kService;
    o.objectPath = "/com/tolvane/pictorel/test";
    o.lockPath = _dir.filePath("instance.lock");
    o.timeoutMilliseconds = 10000;
    o.lockWaitMilliseconds = 200;
    const QString name = QString("instance-%1").arg(_connections.size());
    _connections.append(name);
    if (withBus) {
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    } else {
      QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), name);
    }
    o.bus = [name] { return QDBusConnection(name); };
    return o;
  }

  static bool nameHasOwner() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value();
  }

  // One name per process: ctest runs the cases of this file side by side.
  static inline const QString kService =
      QString("com.tolvane.pictorel.test.p%1").arg(QCoreApplication::applicationPid());
  QTemporaryDir _dir;
  QStringList _connections;
};

// Runs the first instance on a thread of its own, so that a second one in
// this process can wait for its answer.
class RunningInstance {
 public:
  explicit RunningInstance(std::unique_ptr<SingleInstance> instance) : _instance(std::move(instance)) {
    QObject::connect(_instance.get(), &SingleInstance::activationRequested, _instance.get(),
                     [this](const QString& token) {
                       QMutexLocker lock(&_mutex);
                       _tokens.append(token);
                     }, Qt::DirectConnection);
    _instance->moveToThread(&_thread);
    _thread.start();
  }
  ~RunningInstance() {
    QThread* home = QCoreApplication::instance()->thread();
    QMetaObject::invokeMethod(_instance.get(), [this, home] { _instance->moveToThread(home); },
                              Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
  }
  QStringList tokens() const {
    QMutexLocker lock(&_mutex);
    return _tokens;
  }
 private:
  std::unique_ptr<SingleInstance> _instance;
  QThread _thread;
  mutable QMutex _mutex;
  QStringList _tokens;
};

}  // namespace

TEST_F(InstanceTest, ASecondStartBringsTheFirstForwardAndEnds) {
  auto first = std::make_unique<SingleInstance>(options());
  ASSERT_EQ(first->claim(), SingleInstance::Claim::primary);
  EXPECT_TRUE(first->isExclusive());
  EXPECT_TRUE(nameHasOwner());
  {
    RunningInstance running(std::move(first));
    qputenv("XDG_ACTIVATION_TOKEN", "token-of-the-second-start");
    SingleInstance second(options());
    EXPECT_EQ(second.claim(), SingleInstance::Claim::activatedRunning);
    qunsetenv("XDG_ACTIVATION_TOKEN");
    EXPECT_FALSE(second.isExclusive());
    EXPECT_EQ(running.tokens(), QStringList{"token-of-the-second-start"});
  }
  // Once the first one has ended, the next start is the instance.
  ASSERT_TRUE(testing_qt::waitUntil([] { return !nameHasOwner(); }, std::chrono::seconds(10)));
  SingleInstance third(options());
  EXPECT_EQ(third.claim(), SingleInstance::Claim::primary);
  EXPECT_TRUE(third.isExclusive());
}

TEST_F(InstanceTest, TheLockKeepsOutInstancesThatCannotReachTheFirst) {
  struct Case {
    const char* name;
    bool firstHasBus, secondHasBus;
  };
  for (const Case& c : {Case{"neither has a bus", false, false}, Case{"only the second has one", false, true},
                        Case{"only the first has one", true, false}}) {
    SCOPED_TRACE(c.name);
    SingleInstance first(options(c.firstHasBus));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
    EXPECT_TRUE(first.isExclusive());
    SingleInstance second(options(c.secondHasBus));
    EXPECT_EQ(second.claim(), SingleInstance::Claim::runningElsewhere);
    EXPECT_FALSE(second.isExclusive());
    // A second start that took the bus name gives it back.
    EXPECT_EQ(nameHasOwner(), c.firstHasBus);
  }
}

TEST_F(InstanceTest, WithoutALockFileTheBusNameAloneDecides) {
  SingleInstanceOptions withBus = options();
  withBus.lockPath = _dir.filePath("missing/folder/instance.lock");
  SingleInstance first(withBus);
  EXPECT_EQ(first.claim(), SingleInstance::Claim::primary);
  EXPECT_TRUE(first.isExclusive());

  SingleInstanceOptions noBus = options(false);
  noBus.lockPath = withBus.lockPath;
  SingleInstance unguarded(noBus);
  EXPECT_EQ(unguarded.claim(), SingleInstance::Claim::primary);
  EXPECT_FALSE(unguarded.isExclusive());
}
