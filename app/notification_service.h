// Completion notices over the desktop's notification server
// (org.freedesktop.Notifications on the D-Bus session bus).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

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

 private:
  GenerationNotificationServiceOptions _options;
};
