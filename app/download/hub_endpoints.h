// Where the application reaches the network: the model hub (host and the
// three repositories that hold the checkpoint) and the product web site with
// its version file. Built-in constants; a test or a local trial may point
// them at a loopback server, and only there may plain http or an extra
// certificate authority be used.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

class QNetworkRequest;

inline constexpr char modelHubHost[] = "huggingface.co";
inline const std::array<QString, 3> modelRepositories = {
    QStringLiteral("tolvane/Vorn-2-Brisk-Q8"),
    QStringLiteral("tolvane-mirror/Vorn-2-Brisk-Q8"),
    QStringLiteral("pictorel/Vorn-2-Brisk-Q8"),
};
inline constexpr char productSiteHost[] = "pictorel.app";

// Environment variables read once, at the first use of the defaults; a value
// whose host is not a loopback address is ignored (with a warning).
inline constexpr char hubURLVariable[] = "PICTOREL_HUB_URL";        // e.g. http://127.0.0.1:8765
inline constexpr char updateURLVariable[] = "PICTOREL_UPDATE_URL";  // e.g. http://127.0.0.1:8765

struct HubEndpoint {
  QString scheme = QStringLiteral("https");
  QString host = QString::fromLatin1(modelHubHost);
  int port = -1;
  std::array<QString, 3> repositories = modelRepositories;
  // Trusted in addition to the system's authorities, for loopback hosts only.
  QList<QSslCertificate> extraCertificateAuthorities;
};

// The built-in hub, or the loopback one of PICTOREL_HUB_URL.
HubEndpoint defaultHubEndpoint();
// The product web site origin (https://pictorel.app), or PICTOREL_UPDATE_URL's.
QUrl productSiteURL();

// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const QString& host);
// https anywhere; http only to a loopback host; nothing else.
bool isPermittedURL(const QUrl& url);
// Reads an origin such as http://127.0.0.1:8765 for the seams above: scheme,
// host and port, no user, path, query or fragment, and loopback unless https.
std::optional<QUrl> loopbackOverrideOrigin(const QString& text);

// "/api/models/" + repository + "/tree/main?recursive=true&expand=false&limit=1000"
QUrl listingURL(const HubEndpoint& endpoint, const QString& repository);
// "/" + repository + "/resolve/main/" + path, percent-encoded; nothing when
// no valid address results.
std::optional<QUrl> fileURL(const HubEndpoint& endpoint, const QString& repository, const QString& path);

// A GET request for `url` with the endpoint's certificate authorities (for a
// loopback host) and no caching; every certificate error stays fatal.
// Redirects wait for isPermittedRedirect (see QNetworkReply::redirected).
QNetworkRequest hubRequest(const QUrl& url, const HubEndpoint& endpoint);
// A redirect to a permitted address; a request that began with https stays
// on https (`from` is the original request).
bool isPermittedRedirect(const QUrl& from, const QUrl& to);
