/*
 * Holds a logind inhibitor as an open file descriptor: beginSystemActivity() builds a
 * LogindInhibitor, whose constructor sends the message from logindInhibitCall() and stores the
 * descriptor from the reply. A missing bus or a refusal still yields an object, with isHeld()
 * false.
 */
#include "app/platform/system_activity.h"

#include "app/platform/log_categories.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace {

class LogindInhibitor final : public SystemActivity {
 public:
  explicit LogindInhibitor(const QString& reason) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
      qCDebug(lcPlatform) << "No system bus; the computer may sleep during a generation";
      return;
    }
    const QDBusMessage call = logindInhibitCall(reason);
    // Blocks the calling thread for at most two seconds; a late or failed answer leaves the
    // descriptor invalid and the caller's work can go on.
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
    // The inhibitor lasts as long as the descriptor stays open.
    if (reply.isValid()) {
      _descriptor = reply.value();
    } else {
      qCDebug(lcPlatform) << "The sleep inhibitor was refused:" << reply.error().message();
    }
  }

  bool isHeld() const override { return _descriptor.isValid(); }

 private:
  // Closed by its own destructor, so destroying the object is what ends the inhibition.
  QDBusUnixFileDescriptor _descriptor;
};

}  // namespace

QDBusMessage logindInhibitCall(const QString& reason) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  // "idle" only: a suspend the user asks for still goes ahead.
  call << QStringLiteral("idle") << QStringLiteral("Pictorel") << reason << QStringLiteral("block");
  return call;
}

std::unique_ptr<SystemActivity> beginSystemActivity(const QString& reason) {
  return std::make_unique<LogindInhibitor>(reason);
}
