/*
 * Decides whether this start becomes the running instance, in two stages: claim() first tries for
 * the bus name, handing over to the present owner if it is taken, then takes a file lock that also
 * shuts out instances not on this bus. The outcome is kept in _ownsName, _lockFd and _exclusive,
 * and the destructor gives up the name before the lock. An Activate call arriving later from
 * another start is turned into the activationRequested signal.
 */
#include "app/platform/single_instance.h"

#include "app/platform/app_paths.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");

// What a desktop hands a newly started program so that the window it shows
// may take the focus; passed on to the running instance.
QVariantMap platformDataOfThisStart() {
  QVariantMap data;
  const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  if (!token.isEmpty()) data.insert(QStringLiteral("activation-token"), token);
  const QString startup = qEnvironmentVariable("DESKTOP_STARTUP_ID");
  if (!startup.isEmpty()) data.insert(QStringLiteral("desktop-startup-id"), startup);
  return data;
}

}  // namespace

SingleInstance::SingleInstance(SingleInstanceOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
  if (_options.lockPath.isEmpty()) _options.lockPath = defaultLockPath();
  if (!_options.bus) _options.bus = [] { return QDBusConnection::sessionBus(); };
}

SingleInstance::~SingleInstance() {
  // The name goes first: a new start may then own it while this lock is still held, which is the
  // gap lockWaitMilliseconds covers.
  releaseName();
  if (_lockFd >= 0) ::close(_lockFd);  // closing releases the lock
}

QString SingleInstance::defaultLockPath() {
  QString folder = AppPaths::temporaryFolder();
  if (folder.isEmpty()) {
    folder = AppPaths::dataFolder();
    // The data folder may not exist yet, and opening the lock file creates only the file, not its
    // parent folders.
    QDir().mkpath(folder);
  }
  return folder + QStringLiteral("/instance.lock");
}

SingleInstance::Claim SingleInstance::claim() {
  QDBusConnection bus = _options.bus();
  if (bus.isConnected()) {
    // The owner may be ending right now; then the name is tried again.
    for (int attempt = 0; attempt < 3 && !_ownsName; ++attempt) {
      const Registration registration = registerName(bus);
      if (registration == Registration::unavailable) break;
      if (registration == Registration::owned) break;
      bool ownerGone = false;
      // Only a vanished owner leads to another attempt; an owner that fails to answer, say by
      // timeout, still ends this start as activatedRunning.
      if (activateRunning(bus, &ownerGone) || !ownerGone) return Claim::activatedRunning;
    }
  }
  // Only the name's owner waits, since the previous owner may still be closing its lock; with a
  // wait of 0 a busy lock is reported at once.
  switch (takeLock(_ownsName ? _options.lockWaitMilliseconds : 0)) {
    case Lock::held:
      _exclusive = true;
      return Claim::primary;
    case Lock::busy:
      // An instance of another session, or one started without a bus.
      releaseName();
      return Claim::runningElsewhere;
    case Lock::unavailable:
      // Without a usable lock this process still runs as primary, but isExclusive() is true only
      // if the name was obtained.
      _exclusive = _ownsName;
      return Claim::primary;
  }
  return Claim::primary;
}

SingleInstance::Registration SingleInstance::registerName(QDBusConnection& bus) {
  // The object is exported before the name is requested, so a start that finds the name taken can
  // already reach Activate. A retry after Registration::taken skips this step.
  if (!_objectRegistered) {
    _objectRegistered = bus.registerObject(_options.objectPath, this, QDBusConnection::ExportScriptableSlots);
    if (!_objectRegistered) return Registration::unavailable;
  }
  QDBusConnectionInterface* daemon = bus.interface();
  if (!daemon) return Registration::unavailable;
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = daemon->registerService(
      _options.serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) return Registration::unavailable;
  if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    _ownsName = true;
    return Registration::owned;
  }
  return Registration::taken;
}

bool SingleInstance::activateRunning(QDBusConnection& bus, bool* ownerGone) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(_options.serviceName, _options.objectPath, kInterface, QStringLiteral("Activate"));
  call << platformDataOfThisStart();
  const QDBusMessage reply = bus.call(call, QDBus::Block, _options.timeoutMilliseconds);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  const QDBusError error(reply);
  *ownerGone = error.type() == QDBusError::ServiceUnknown ||
               error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
  return false;
}

SingleInstance::Lock SingleInstance::takeLock(int waitMilliseconds) {
  // The lock is on the open descriptor: the kernel drops it when the process
  // ends in any way, so a crash never leaves a stale lock behind.
  _lockFd = ::open(QFile::encodeName(_options.lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (_lockFd < 0) return Lock::unavailable;
  // Polls because a blocking flock has no timeout: with 1000 ms it sleeps twenty times and gives
  // up after the try at waited == 1000.
  for (int waited = 0;; waited += 50) {
    if (::flock(_lockFd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (waited >= waitMilliseconds) {
      ::close(_lockFd);
      // Reset so that the destructor does not close the same number again, which may by then
      // belong to another file.
      _lockFd = -1;
      return Lock::busy;
    }
    QThread::msleep(50);
  }
  ::close(_lockFd);
  _lockFd = -1;
  return Lock::unavailable;
}

void SingleInstance::releaseName() {
  QDBusConnection bus = _options.bus();
  if (_ownsName && bus.isConnected()) bus.unregisterService(_options.serviceName);
  if (_objectRegistered && bus.isConnected()) bus.unregisterObject(_options.objectPath);
  _ownsName = false;
  _objectRegistered = false;
}

void SingleInstance::Activate(const QVariantMap& platformData) {
  Q_EMIT activationRequested(platformData.value(QStringLiteral("activation-token")).toString());
}
