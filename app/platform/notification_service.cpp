// The desktop notification server stands in for a permission model: a
// server that answers means notices may be shown, a bus without one means
// they may not, and no session bus at all is a failed request.
#include "app/platform/notification_service.h"

#include "app/platform/log_categories.h"
#include "app/records/records.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QUuid>
#include <QVariantMap>

#include <utility>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

GenerationNotificationService::GenerationNotificationService(GenerationNotificationServiceOptions options,
                                                             QObject* parent)
    : QObject(parent), _options(std::move(options)) {
  if (!_options.isApplicationActive) {
    _options.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  }
  if (!_options.bus) _options.bus = [] { return QDBusConnection::sessionBus(); };
}

GenerationNotificationService::~GenerationNotificationService() = default;

GenerationNotificationService& GenerationNotificationService::shared() {
  static auto* service = new GenerationNotificationService();
  return *service;
}

void GenerationNotificationService::postGenerationComplete() {
  if (_options.isApplicationActive()) return;  // the user is looking at the result
  QDBusConnection bus = _options.bus();
  if (!bus.isConnected()) return;
  const QString identifier = QStringLiteral("generation-") + uuidText(QUuid::createUuid());
  QVariantMap hints;
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  hints.insert(QStringLiteral("x-pictorel-identifier"), identifier);
  QDBusMessage call = QDBusMessage::createMethodCall(_options.serviceName, kPath, kInterface, QStringLiteral("Notify"));
  call << QStringLiteral("Pictorel") << uint(0) << QString() << QStringLiteral("Generation Complete")
       << QStringLiteral("Your image is ready.") << QStringList() << hints << int(-1);
  watchServer(bus);
  // A notice the server refuses is not reported; the number of one it shows
  // is kept so that the notice can be closed later.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, _options.timeoutMilliseconds), this);
  _pendingPosts.append(watcher);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
    _pendingPosts.removeOne(finished);
    remember(*finished);
    finished->deleteLater();
  });
}

void GenerationNotificationService::remember(const QDBusPendingCall& call) {
  const QDBusPendingReply<uint> reply = call;
  if (reply.isError()) qCDebug(lcPlatform) << "A notification was refused:" << reply.error().message();
  if (reply.isValid() && !reply.isError() && reply.value() != 0) _postedIds.append(reply.value());
}

// Numbers are the server's own: a notice the user closed is forgotten, and
// a restarted server starts counting again, so the old numbers are dropped.
void GenerationNotificationService::watchServer(QDBusConnection& bus) {
  if (_serverWatcher) return;
  auto* watcher = new QDBusServiceWatcher(_options.serviceName, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { _postedIds.clear(); });
  bus.connect(_options.serviceName, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(forgetNotification(uint, uint)));
  _serverWatcher = watcher;
}

void GenerationNotificationService::forgetNotification(uint id, uint) { _postedIds.removeAll(id); }

void GenerationNotificationService::removePostedNotifications() {
  // Blocking waits: this runs just before the application quits, when no
  // event loop would deliver the answers.
  for (QDBusPendingCallWatcher* watcher : std::exchange(_pendingPosts, {})) {
    watcher->disconnect(this);
    watcher->waitForFinished();
    remember(*watcher);
    delete watcher;
  }
  const QList<uint> ids = std::exchange(_postedIds, {});
  if (ids.isEmpty()) return;
  QDBusConnection bus = _options.bus();
  if (!bus.isConnected()) return;
  QList<QDBusPendingCall> closing;
  for (const uint id : ids) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(_options.serviceName, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    closing.append(bus.asyncCall(call, _options.timeoutMilliseconds));
  }
  // Sent together, so the wait is that of the slowest answer.
  for (QDBusPendingCall& call : closing) call.waitForFinished();
}

void GenerationNotificationService::requestAuthorization(AuthorizationAnswer answer) {
  QDBusConnection bus = _options.bus();
  if (!bus.isConnected()) {
    const QString description = bus.lastError().isValid() && !bus.lastError().message().isEmpty()
                                    ? bus.lastError().message()
                                    : QStringLiteral("The desktop session bus is not available.");
    QMetaObject::invokeMethod(
        this, [answer, description] { answer(false, description); }, Qt::QueuedConnection);
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(_options.serviceName, kPath, kInterface, QStringLiteral("GetServerInformation"));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, _options.timeoutMilliseconds), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [answer](QDBusPendingCallWatcher* finished) {
    finished->deleteLater();
    const QDBusPendingReply<QString, QString, QString, QString> reply = *finished;
    if (!reply.isError()) {
      answer(true, std::nullopt);
      return;
    }
    const QDBusError error = reply.error();
    if (error.type() == QDBusError::ServiceUnknown) {
      answer(false, std::nullopt);
      return;
    }
    answer(false, error.message().isEmpty() ? QDBusError::errorString(error.type()) : error.message());
  });
}
