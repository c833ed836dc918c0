// The update check: fetches the small version file of the product web site,
// compares it with the running version and publishes the outcome as a notice
// that the main window shows. Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The outcome of one check.
class UpdateCheckNotice {
 public:
  enum class Kind { available, upToDate, unavailable };

  UpdateCheckNotice() = default;
  static UpdateCheckNotice available(const QString& version) { return {Kind::available, version}; }
  static UpdateCheckNotice upToDate(const QString& version) { return {Kind::upToDate, version}; }
  static UpdateCheckNotice unavailable() { return {Kind::unavailable, {}}; }

  Kind kind() const { return _kind; }
  // The remote version (available) or the running one (upToDate); empty otherwise.
  const QString& version() const { return _version; }
  // "available-" + version, "current-" + version or "unavailable".
  QString id() const;

  bool operator==(const UpdateCheckNotice& other) const { return _kind == other._kind && _version == other._version; }
  bool operator!=(const UpdateCheckNotice& other) const { return !(*this == other); }

 private:
  UpdateCheckNotice(Kind kind, QString version) : _kind(kind), _version(std::move(version)) {}
  Kind _kind = Kind::unavailable;
  QString _version;
};

// Everything the checker reaches outside itself; the defaults are the real ones.
struct AppUpdateCheckerOptions {
  QUrl siteURL;                              // empty: productSiteURL() of hub_endpoints.h
  int requestTimeoutMs = 6000;               // inactivity
  int resourceTimeoutMs = 8000;              // whole transfer
  std::function<QString()> currentVersion;   // empty: QCoreApplication::applicationVersion()
};

class AppUpdateChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
  Q_PROPERTY(std::optional<UpdateCheckNotice> notice READ notice WRITE setNotice NOTIFY noticeChanged)

 public:
  static constexpr qint64 maximumBodyBytes = 128;

  explicit AppUpdateChecker(AppUpdateCheckerOptions options = {}, QObject* parent = nullptr);
  ~AppUpdateChecker() override;

  // The process-wide instance, created on first use.
  static AppUpdateChecker& shared();

  bool isChecking() const { return _isChecking; }
  std::optional<UpdateCheckNotice> notice() const { return _notice; }
  // The presenter clears the notice when its alert is dismissed.
  void setNotice(const std::optional<UpdateCheckNotice>& notice);

  QUrl versionURL() const { return _versionURL; }
  // The site's download page ("/#download"), opened from the update alert.
  QUrl downloadURL() const { return _downloadURL; }

  // Starts one check unless one is running. The launch check passes false and
  // tells the user only about a newer version; the menu command passes true
  // and always ends with a notice. Returns at once; the outcome arrives
  // through notice and isChecking.
  void checkForUpdates(bool userInitiated);

  // 1 to 4 dot-separated decimal parts of at most 999999 each, 1 to 32
  // characters after trimming; nothing for any other text.
  static std::optional<QList<qint64>> versionComponents(const QString& text);
  // True when `version` is older than `other` (missing parts count as 0).
  static bool isOlderVersion(const QList<qint64>& version, const QList<qint64>& other);

 Q_SIGNALS:
  void isCheckingChanged();
  void noticeChanged();

 private:
  void setIsChecking(bool value);
  void finishCheck(QNetworkReply* reply, bool userInitiated, bool timedOut);

  AppUpdateCheckerOptions _options;
  QUrl _versionURL;
  QUrl _downloadURL;
  bool _isChecking = false;
  std::optional<UpdateCheckNotice> _notice;
  QNetworkAccessManager* _network = nullptr;  // one per check
};

// The running version for display: the application version, or "Unknown".
QString currentAppVersion();
