// The desktop notification server stands in for a permission model: a
// server that answers means notices may be shown, a bus without one means
// they may not, and no session bus at all is a failed request.
#include "app/notification_service.h"

#include "app/records.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QUuid>
#include <QVariantMap>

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
  // A notice the server refuses is not reported.
  bus.asyncCall(call, _options.timeoutMilliseconds);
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
