// Completion notices over the desktop's notification server
// (org.freedesktop.Notifications on the D-Bus session bus).
#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// What the view-model needs of the notification facility.
class GenerationNotifier {
 public:
  // granted: the server can show notices. error: the request itself failed
  // (then `granted` is false and `error` holds the description).
  using AuthorizationAnswer = std::function<void(bool granted, const std::optional<QString>& error)>;

  virtual ~GenerationNotifier() = default;
  // Posts "Generation Complete" unless the application is active.
  virtual void postGenerationComplete() = 0;
  // Answers once, later, on the main thread.
  virtual void requestAuthorization(AuthorizationAnswer answer) = 0;
  // Closes every notice this process has posted that may still be shown.
  virtual void removePostedNotifications() {}
};

struct GenerationNotificationServiceOptions {
  // Whether the application is frontmost; empty: the application state.
  std::function<bool()> isApplicationActive;
  // The session bus name of the notification server.
  QString serviceName = QStringLiteral("org.freedesktop.Notifications");
  int timeoutMilliseconds = 5000;
  // The connection to use; empty: the session bus.
  std::function<QDBusConnection()> bus;
};

class GenerationNotificationService : public QObject, public GenerationNotifier {
  Q_OBJECT
 public:
  explicit GenerationNotificationService(GenerationNotificationServiceOptions options = {}, QObject* parent = nullptr);
  ~GenerationNotificationService() override;

  // The one process-wide instance, created on first use.
  static GenerationNotificationService& shared();

  void postGenerationComplete() override;
  void requestAuthorization(AuthorizationAnswer answer) override;
  // Waits (bounded by the timeout) for the answers to notices still being
  // posted, then asks the server to close every notice it numbered for us.
  void removePostedNotifications() override;
  // The numbers of the notices that may still be shown.
  QList<uint> postedNotificationIds() const { return _postedIds; }

 private Q_SLOTS:
  void forgetNotification(uint id, uint reason);

 private:
  void watchServer(QDBusConnection& bus);
  void remember(const QDBusPendingCall& call);

  GenerationNotificationServiceOptions _options;
  // The numbers the server gave our notices, while they may still be shown.
  QList<uint> _postedIds;
  QList<QDBusPendingCallWatcher*> _pendingPosts;
  QDBusServiceWatcher* _serverWatcher = nullptr;
};
