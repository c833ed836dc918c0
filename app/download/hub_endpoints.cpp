/*
 * Builds the addresses and requests for the model hub and the product site, and decides which
 * addresses may be contacted. The two defaults come from constants unless an environment variable
 * names a loopback origin, and both are fixed at first use. URL builders start from an endpoint's
 * origin, and hubRequest turns a URL into an uncached request whose redirects need approval.
 * isPermittedURL and isPermittedRedirect hold the rules for that approval.
 */
#include "app/download/hub_endpoints.h"

#include "app/platform/log_categories.h"

#include <QHostAddress>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace {

std::optional<QUrl> overrideFromEnvironment(const char* variable) {
  const QByteArray value = qgetenv(variable);
  // An unset variable and an empty one are treated alike: the built-in default applies, without a
  // warning.
  if (value.isEmpty()) return std::nullopt;
  auto origin = loopbackOverrideOrigin(QString::fromUtf8(value));
  if (!origin) {
    qCWarning(lcDownload, "Ignoring %s: only an http(s) origin on a loopback address is accepted.", variable);
  }
  return origin;
}

}  // namespace

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  // Parses address literals only and looks up no names, so a host name other than "localhost" is
  // not loopback even if it would resolve to 127.0.0.1.
  if (!address.setAddress(host)) return false;
  return address.isLoopback();
}

bool isPermittedURL(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

std::optional<QUrl> loopbackOverrideOrigin(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || !isLoopbackHost(url.host())) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return std::nullopt;
  if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return std::nullopt;
  QUrl origin;
  origin.setScheme(scheme);
  origin.setHost(url.host());
  origin.setPort(url.port());
  return origin;
}

HubEndpoint defaultHubEndpoint() {
  // Evaluated once, so changing the variable later has no effect. Callers get a copy and can alter
  // it without touching the default.
  static const HubEndpoint endpoint = [] {
    HubEndpoint hub;
    if (auto origin = overrideFromEnvironment(hubURLVariable)) {
      hub.scheme = origin->scheme();
      hub.host = origin->host();
      hub.port = origin->port();
    }
    return hub;
  }();
  return endpoint;
}

QUrl productSiteURL() {
  static const QUrl site = [] {
    if (auto origin = overrideFromEnvironment(updateURLVariable)) return *origin;
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromLatin1(productSiteHost));
    return url;
  }();
  return site;
}

static QUrl hubOrigin(const HubEndpoint& endpoint) {
  QUrl url;
  url.setScheme(endpoint.scheme);
  url.setHost(endpoint.host);
  if (endpoint.port >= 0) url.setPort(endpoint.port);
  return url;
}

QUrl listingURL(const HubEndpoint& endpoint, const QString& repository) {
  QUrl url = hubOrigin(endpoint);
  // DecodedMode takes the text literally and encodes what a path cannot hold, so a "%" in a name
  // is not read as an escape.
  url.setPath(QStringLiteral("/api/models/") + repository + QStringLiteral("/tree/main"), QUrl::DecodedMode);
  url.setQuery(QStringLiteral("recursive=true&expand=false&limit=1000"));
  return url;
}

std::optional<QUrl> fileURL(const HubEndpoint& endpoint, const QString& repository, const QString& path) {
  QUrl url = hubOrigin(endpoint);
  // Here it also keeps "#" and "?" inside the path: a file "a#b.txt" becomes "a%23b.txt" instead
  // of starting a fragment.
  url.setPath(QStringLiteral("/") + repository + QStringLiteral("/resolve/main/") + path, QUrl::DecodedMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

QNetworkRequest hubRequest(const QUrl& url, const HubEndpoint& endpoint) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // The reply stops at each redirect until its user emits redirectAllowed, so code that sends this
  // request must handle the redirected signal.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  if (!endpoint.extraCertificateAuthorities.isEmpty() && isLoopbackHost(url.host())) {
    // A copy of the default configuration: the extra authorities apply to this request and not to
    // the rest of the application.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(endpoint.extraCertificateAuthorities);
    request.setSslConfiguration(tls);
  }
  return request;
}

bool isPermittedRedirect(const QUrl& from, const QUrl& to) {
  if (!isPermittedURL(to)) return false;
  return from.scheme().toLower() != QLatin1String("https") || to.scheme().toLower() == QLatin1String("https");
}
