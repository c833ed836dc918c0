// The notification service against a fake notification server on the
// test's private session bus (the test script runs inside dbus-run-session).
#include "app/platform/notification_service.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QMutex>
#include <QThread>
#include <QVariantMap>

#include <algorithm>

namespace {

// One recorded Notify call, holding the arguments the tests may inspect; the replaced id, icon and
// actions are dropped.
struct Notice {
  QString appName, summary, body;
  QVariantMap hints;
  int timeout = 0;
};

// Runs on a thread of its own, so that the service may wait for it.
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // Returns a copy made under the lock, because the server thread may append while the test thread
  // reads.
  QList<Notice> notices() const {
    QMutexLocker lock(&_mutex);
    return _notices;
  }
  QList<uint> closed() const {
    QMutexLocker lock(&_mutex);
    return _closed;
  }

 public Q_SLOTS:
  // The returned id is the list size after the append, so notices are numbered 1, 2, 3 in order of
  // arrival and no id is 0. RemovingClosesEveryNoticeStillShown depends on this numbering.
  uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap& hints, int timeout) {
    QMutexLocker lock(&_mutex);
    _notices.append({appName, summary, body, hints, timeout});
    return uint(_notices.size());
  }
  // Only records the request: no NotificationClosed signal is emitted and _notices keeps its
  // length, so ids are not reused.
  void CloseNotification(uint id) {
    QMutexLocker lock(&_mutex);
    _closed.append(id);
  }
  // QtDBus sends the return value first and then each non-const reference argument as a further
  // output, which gives the four strings of the reply.
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "test";
    version = "1";
    specVersion = "1.2";
    return "fake";
  }

 private:
  // Guards both lists; mutable so that the const readers can lock it.
  mutable QMutex _mutex;
  QList<Notice> _notices;
  QList<uint> _closed;
};

class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with _server still null. TearDown runs even so, and uses that
    // null to know there is nothing to undo.
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    // The named connection gives the fake a bus connection of its own, apart from the shared
    // sessionBus().
    _server = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notification-server"));
    ASSERT_TRUE(_server->isConnected());
    // QtDBus delivers incoming calls in the thread the object lives in, so the move comes before
    // the object is registered.
    server.moveToThread(&_serverThread);
    _serverThread.start();
    ASSERT_TRUE(_server->registerObject("/org/freedesktop/Notifications", &server,
                                        QDBusConnection::ExportAllSlots));
    // The name is claimed last, so whoever finds it on the bus also finds the object behind it.
    ASSERT_TRUE(_server->registerService(kService));
  }
  void TearDown() override {
    if (!_server) return;
    _server->unregisterService(kService);
    _server->unregisterObject("/org/freedesktop/Notifications");
    QDBusConnection::disconnectFromBus("fake-notification-server");
    QThread* home = QCoreApplication::instance()->thread();
    // An object can only be pushed away by the thread it lives in, so the move runs as a call on
    // the server thread. It must come before quit(), because a blocking queued call needs that
    // thread's event loop to be running.
    QMetaObject::invokeMethod(&server, [this, home] { server.moveToThread(home); }, Qt::BlockingQueuedConnection);
    _serverThread.quit();
    _serverThread.wait();
  }

  // The field arrived tells a denial apart from a wait that ran out, as both leave granted false.
  struct Answer {
    bool arrived = false;
    bool granted = false;
    std::optional<QString> error;
  };
  static Answer ask(GenerationNotifier& notifier) {
    Answer answer;
    notifier.requestAuthorization([&](bool granted, const std::optional<QString>& error) {
      answer = {true, granted, error};
    });
    testing_qt::waitUntil([&] { return answer.arrived; }, std::chrono::seconds(10));
    return answer;
  }

  // One name per process: ctest runs the cases of this file side by side.
  static inline const QString kService =
      QString("com.tolvane.pictorel.test.Notifications.p%1").arg(QCoreApplication::applicationPid());
  // Declared before server, so it is destroyed after it.
  QThread _serverThread;
  FakeNotificationServer server;
  std::unique_ptr<QDBusConnection> _server;
};

}  // namespace

TEST_F(NotificationServiceTest, ReachableServerGrantsAndMissingServerDenies) {
  {
    GenerationNotificationServiceOptions options;
    options.serviceName = kService;
    GenerationNotificationService notifier(options);
    const Answer reachable = ask(notifier);
    ASSERT_TRUE(reachable.arrived);
    EXPECT_TRUE(reachable.granted);
    EXPECT_FALSE(reachable.error);
  }
  {
    GenerationNotificationServiceOptions options;
    // The bus itself works here, but nobody owns this name: that counts as a denial without an
    // error text, unlike the missing bus in the next test.
    options.serviceName = "com.tolvane.pictorel.test.Nobody";
    GenerationNotificationService notifier(options);
    const Answer missing = ask(notifier);
    ASSERT_TRUE(missing.arrived);
    EXPECT_FALSE(missing.granted);
    EXPECT_FALSE(missing.error);
  }
}

TEST_F(NotificationServiceTest, NoBusIsAFailedRequest) {
  GenerationNotificationServiceOptions options;
  options.serviceName = kService;
  options.bus = [] { return QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "no-bus"); };
  GenerationNotificationService notifier(options);
  const Answer answer = ask(notifier);
  ASSERT_TRUE(answer.arrived);
  EXPECT_FALSE(answer.granted);
  ASSERT_TRUE(answer.error);
  EXPECT_FALSE(answer.error->isEmpty());
  // QtDBus keeps a named connection, even a failed one, until it is disconnected by name.
  QDBusConnection::disconnectFromBus("no-bus");
}

TEST_F(NotificationServiceTest, PostsOnlyWhileInactiveWithAFreshIdentifier) {
  bool active = true;
  GenerationNotificationServiceOptions options;
  options.serviceName = kService;
  // Captured by reference, so changing the variable later changes what the same notifier sees.
  options.isApplicationActive = [&] { return active; };
  GenerationNotificationService notifier(options);

  notifier.postGenerationComplete();
  active = false;
  notifier.postGenerationComplete();
  notifier.postGenerationComplete();
  // Waiting for at least two lets a surplus notice through to the exact count below.
  ASSERT_TRUE(testing_qt::waitUntil([&] { return server.notices().size() >= 2; }, std::chrono::seconds(10)));
  // Let a wrongly sent first notice arrive too.
  testing_qt::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  ASSERT_EQ(server.notices().size(), 2);
  const QList<Notice> notices = server.notices();
  for (const Notice& n : notices) {
    EXPECT_EQ(n.appName, "Pictorel");
    EXPECT_EQ(n.summary, "Generation Complete");
    EXPECT_EQ(n.body, "Your image is ready.");
    EXPECT_EQ(n.hints.value("sound-name").toString(), "message-new-instant");
    const QString id = n.hints.value("x-pictorel-identifier").toString();
    EXPECT_TRUE(id.startsWith("generation-"));
    // The prefix "generation-" has 11 characters and a hyphenated UUID without braces has 36.
    EXPECT_EQ(id.size(), 11 + 36);
    EXPECT_EQ(id, id.left(11) + id.mid(11).toUpper());
  }
  EXPECT_NE(notices[0].hints.value("x-pictorel-identifier"), notices[1].hints.value("x-pictorel-identifier"));
}

TEST_F(NotificationServiceTest, RemovingClosesEveryNoticeStillShown) {
  GenerationNotificationServiceOptions options;
  options.serviceName = kService;
  options.isApplicationActive = [] { return false; };
  GenerationNotificationService notifier(options);

  notifier.postGenerationComplete();
  notifier.postGenerationComplete();
  notifier.postGenerationComplete();
  // The ids come from the server's replies, so the test waits until all three are known before it
  // refers to number 2.
  ASSERT_TRUE(testing_qt::waitUntil([&] { return notifier.postedNotificationIds().size() == 3; },
                                    std::chrono::seconds(10)));
  // The user closes the second one; its number is not asked for again.
  QDBusMessage closedSignal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "NotificationClosed");
  // The arguments are the notice's id and the reason, where 2 stands for dismissed by the user.
  closedSignal << uint(2) << uint(2);
  ASSERT_TRUE(_server->send(closedSignal));
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !notifier.postedNotificationIds().contains(2); },
                                    std::chrono::seconds(10)));
  EXPECT_EQ(notifier.postedNotificationIds().size(), 2);
  // A fourth one whose answer has not been handled yet is closed as well.
  notifier.postGenerationComplete();
  // There is deliberately no wait after the fourth post. The closed list is read right after this
  // call, so the close requests must have reached the server by the time it returns.
  notifier.removePostedNotifications();
  QList<uint> closed = server.closed();
  std::sort(closed.begin(), closed.end());
  // Number 2 is absent because its closing was already signalled.
  EXPECT_EQ(closed, (QList<uint>{1, 3, 4}));
  // Nothing is closed twice.
  notifier.removePostedNotifications();
  EXPECT_EQ(server.closed().size(), 3);
}

#include "notification_service_test.moc"
