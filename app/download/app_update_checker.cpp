/*
 * Fetches a short version text over the network, compares it with the running version and
 * publishes the result as a notice. checkForUpdates raises the checking flag and starts a request
 * under two time limits and a size limit. Its end, good or bad, leads to finishCheck, which reads
 * and parses the body, sets the notice and lowers the flag. Work is asynchronous on the event
 * loop, and one check runs at a time.
 */
#include "app/download/app_update_checker.h"

#include "app/download/hub_endpoints.h"
#include "app/platform/log_categories.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

namespace {

// Bounds the arithmetic as well as the input: a part is checked after each digit, so the largest
// value ever computed is 999999 * 10 + 9 = 9999999.
constexpr qint64 maximumPartValue = 999999;

QString runningVersionText(const AppUpdateCheckerOptions& options) {
  return options.currentVersion ? options.currentVersion() : QCoreApplication::applicationVersion();
}

}  // namespace

// The version is part of the id, so a notice for 1.3 and a later one for 1.4 differ even though
// their kind is the same.
QString UpdateCheckNotice::id() const {
  switch (_kind) {
    case Kind::available:
      return QStringLiteral("available-") + _version;
    case Kind::upToDate:
      return QStringLiteral("current-") + _version;
    case Kind::unavailable:
      break;
  }
  return QStringLiteral("unavailable");
}

AppUpdateChecker::AppUpdateChecker(AppUpdateCheckerOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
  QUrl site = _options.siteURL.isEmpty() ? productSiteURL() : _options.siteURL;
  _versionURL = site;
  _versionURL.setPath(QStringLiteral("/version.txt"));
  _downloadURL = site;
  _downloadURL.setPath(QStringLiteral("/"));
  _downloadURL.setFragment(QStringLiteral("download"));
}

AppUpdateChecker::~AppUpdateChecker() = default;

AppUpdateChecker& AppUpdateChecker::shared() {
  // Allocated once and not deleted, so no destructor runs during static teardown, when the
  // application object may already be gone.
  static AppUpdateChecker* instance = new AppUpdateChecker();
  return *instance;
}

void AppUpdateChecker::setNotice(const std::optional<UpdateCheckNotice>& notice) {
  // An equal notice emits nothing. The same result is announced again only after the notice was
  // cleared or changed in between.
  if (_notice == notice) return;
  _notice = notice;
  Q_EMIT noticeChanged();
}

void AppUpdateChecker::setIsChecking(bool value) {
  if (_isChecking == value) return;
  _isChecking = value;
  Q_EMIT isCheckingChanged();
}

void AppUpdateChecker::checkForUpdates(bool userInitiated) {
  // This guard also protects _network, which holds a single manager: a second check would
  // overwrite the pointer while the first request still runs.
  if (_isChecking) return;
  setIsChecking(true);

  if (!isPermittedURL(_versionURL)) {
    // Never reached with the built-in site; finish on the next turn like a
    // failed request would.
    QTimer::singleShot(0, this, [this, userInitiated] { finishCheck(nullptr, userInitiated, false); });
    return;
  }

  // A fresh manager per check: no cookies, cache or credentials carry over.
  _network = new QNetworkAccessManager(this);
  QNetworkRequest request(_versionURL);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // This limit restarts whenever bytes move, so a slow trickle could outlast it; the deadline
  // timer below bounds the total time.
  request.setTransferTimeout(_options.requestTimeoutMs);
  request.setRawHeader("Accept", "text/plain");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  QNetworkReply* reply = _network->get(request);
  // With the user-verified policy the reply waits at each redirect until redirectAllowed is
  // emitted, so both branches must act: allow it or abort.
  connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
    if (isPermittedRedirect(reply->request().url(), target)) {
      Q_EMIT reply->redirectAllowed();
    } else {
      reply->abort();
    }
  });

  // The flags are shared pointers because the lambdas use them after this function has returned.
  auto timedOut = std::make_shared<bool>(false);
  auto oversized = std::make_shared<bool>(false);
  // Parented to the reply, so the timer goes away with it and cannot fire on a deleted reply.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  // The flag is set before abort(), because abort() emits finished at once and the handler below
  // reads the flag there.
  connect(deadline, &QTimer::timeout, reply, [reply, timedOut] {
    *timedOut = true;
    reply->abort();
  });
  deadline->start(_options.resourceTimeoutMs);
  // Refuse a long body as soon as it shows, instead of reading all of it.
  connect(reply, &QNetworkReply::readyRead, reply, [reply, oversized] {
    if (reply->bytesAvailable() > maximumBodyBytes) {
      *oversized = true;
      reply->abort();
    }
  });
  // Success, network errors, refused redirects and both kinds of abort all arrive here, so
  // finishCheck runs once per request.
  connect(reply, &QNetworkReply::finished, this, [this, reply, userInitiated, timedOut, oversized] {
    finishCheck(*oversized ? nullptr : reply, userInitiated, *timedOut);
    reply->deleteLater();
  });
}

void AppUpdateChecker::finishCheck(QNetworkReply* reply, bool userInitiated, bool timedOut) {
  std::optional<QString> remoteText;
  if (reply && !timedOut && reply->error() == QNetworkReply::NoError &&
      reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
    // Asking for one byte more than allowed tells a body of exactly 128 bytes (accepted) from one
    // of 129 (refused), even when the last bytes came together with the end of the reply.
    const QByteArray body = reply->read(maximumBodyBytes + 1);
    if (body.size() <= maximumBodyBytes && reply->bytesAvailable() == 0) {
      // Stateless makes a UTF-8 sequence cut off at the end count as an error instead of being
      // kept for a next call.
      QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
      // The decoder works lazily: converting to QString here does the decoding, so hasError() is
      // meaningful only afterwards.
      const QString text = decoder.decode(body);
      if (!decoder.hasError()) remoteText = text.trimmed();
    }
  }
  if (!remoteText) {
    qCDebug(lcDownload) << "The update check got no version:"
                        << (timedOut ? QStringLiteral("timed out")
                            : !reply ? QStringLiteral("the answer is too long")
                                     : reply->errorString())
                        << (reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
  }
  if (_network) {
    // Deleted later, not now: this can run inside a signal of the reply, which the manager owns.
    _network->deleteLater();
    _network = nullptr;
  }

  std::optional<UpdateCheckNotice> outcome;
  const QString currentText = [&] {
    const QString version = runningVersionText(_options);
    // An empty version counts as 0, so it still parses and any remote version above zero is newer.
    return version.isEmpty() ? QStringLiteral("0") : version;
  }();
  const auto remote = remoteText ? versionComponents(*remoteText) : std::nullopt;
  const auto current = versionComponents(currentText);
  if (remote && current) {
    if (isOlderVersion(*current, *remote)) {
      outcome = UpdateCheckNotice::available(*remoteText);
    } else if (userInitiated) {
      outcome = UpdateCheckNotice::upToDate(currentText);
    }
  } else if (userInitiated) {
    outcome = UpdateCheckNotice::unavailable();
  }
  // The notice goes first, so whoever reacts to isCheckingChanged already sees the result. Without
  // an outcome an earlier notice stays.
  if (outcome) setNotice(outcome);
  setIsChecking(false);
}

std::optional<QList<qint64>> AppUpdateChecker::versionComponents(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.size() > 32) return std::nullopt;
  // Empty parts are kept so that "1..2" and "1." are refused below rather than read as 1.2 and 1.
  const QStringList parts = trimmed.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  if (parts.isEmpty() || parts.size() > 4) return std::nullopt;
  QList<qint64> components;
  for (const QString& part : parts) {
    if (part.isEmpty()) return std::nullopt;
    qint64 value = 0;
    for (QChar c : part) {
      // Compares with ASCII digits, because QChar::isDigit would also accept digits of other
      // scripts, which the subtraction below cannot convert.
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
      value = value * 10 + (c.unicode() - '0');
      // At most 32 digits: stop before the value can leave 64 bits.
      if (value > maximumPartValue) return std::nullopt;
    }
    components.append(value);
  }
  return components;
}

bool AppUpdateChecker::isOlderVersion(const QList<qint64>& version, const QList<qint64>& other) {
  const qsizetype length = std::max(version.size(), other.size());
  for (qsizetype i = 0; i < length; ++i) {
    const qint64 a = i < version.size() ? version[i] : 0;
    const qint64 b = i < other.size() ? other[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

// Unlike the check, which falls back to "0" so that it can compare, this returns a word meant for
// reading and ignores the checker's options.
QString currentAppVersion() {
  const QString version = QCoreApplication::applicationVersion();
  return version.isEmpty() ? QStringLiteral("Unknown") : version;
}
