// One running instance per user. The first start owns a well-known name on
// the session bus and an advisory lock on a file in the user's runtime
// folder; a later start asks the running one over the bus to bring its
// window forward, and ends. Without a session bus the lock alone keeps a
// second instance out, so start-up work on shared files stays guarded.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

struct SingleInstanceOptions {
  // The bus name (the desktop file's name, as desktops expect) and the path
  // of the object that answers activation requests.
  QString serviceName = QStringLiteral("com.tolvane.pictorel");
  QString objectPath = QStringLiteral("/com/tolvane/pictorel");
  // The lock file; empty: `SingleInstance::defaultLockPath()`.
  QString lockPath;
  // The connection to use; empty: the session bus.
  std::function<QDBusConnection()> bus;
  int timeoutMilliseconds = 5000;
  // How long a start that owns the bus name waits for the lock of an
  // instance that is just ending.
  int lockWaitMilliseconds = 1000;
};

class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  enum class Claim {
    primary,           // this process is the instance
    activatedRunning,  // another instance runs and was asked to come forward
    runningElsewhere,  // another instance holds the lock and is not on this bus
  };

  explicit SingleInstance(SingleInstanceOptions options = {}, QObject* parent = nullptr);
  // Gives up the name and the lock.
  ~SingleInstance() override;

  // Decides, once, whether this process is the instance.
  Claim claim();
  // True after a primary claim that keeps other instances out: the lock is
  // held, or (where no lock file can be made) the bus name is owned.
  bool isExclusive() const { return _exclusive; }

  // The lock file in the application's private runtime folder, or in its
  // data folder when there is none.
  static QString defaultLockPath();

 public Q_SLOTS:
  // org.freedesktop.Application: another start asks for the window.
  Q_SCRIPTABLE void Activate(const QVariantMap& platformData);

 Q_SIGNALS:
  // The window should come forward; `activationToken` is the desktop's
  // token for that (may be empty).
  void activationRequested(const QString& activationToken);

 private:
  enum class Registration { owned, taken, unavailable };
  Registration registerName(QDBusConnection& bus);
  bool activateRunning(QDBusConnection& bus, bool* ownerGone);
  enum class Lock { held, busy, unavailable };
  Lock takeLock(int waitMilliseconds);
  void releaseName();

  SingleInstanceOptions _options;
  bool _ownsName = false;
  bool _objectRegistered = false;
  bool _exclusive = false;
  int _lockFd = -1;
};
