// A small model hub on 127.0.0.1 for tests and local trials: serves one
// folder under every repository name in the hub protocol (the recursive tree
// listing with sizes and large-file SHA-256, and /resolve/main/ with Range
// requests), plus the update site's "/version.txt". Plain HTTP or HTTPS, on
// the thread that creates it. Switches make it misbehave on purpose.
#pragma once

#include "app/download/hub_endpoints.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <array>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace testing_qt {

// How the hub answers file requests that match a rule.
struct HubFileRule {
  int status = 200;                // another status: that status with a short body
  std::optional<QByteArray> body;  // bytes served instead of the file's
  qint64 cutAfterBytes = -1;       // closes the connection after this many body bytes
  qint64 stallAfterBytes = -1;     // sends nothing more after this many (the connection stays open)
  qint64 extraBytes = 0;           // bytes beyond the file, announced in Content-Length
  QString redirectTo;              // answers 302 with this Location
  // Wrong answers to a Range request: the whole file with 200, or a 206
  // that starts at this byte instead of the one asked for.
  bool ignoreRange = false;
  qint64 rangeFrom = -1;
  int times = -1;                  // requests the rule applies to; -1: all of them
};

class LocalModelHub : public QObject {
  Q_OBJECT
 public:
  struct Request {
    QString target;      // as sent (percent-encoded)
    QString repository;  // for listing and file requests
    QString path;        // the file's path in the repository (file requests)
    QByteArray range;    // the Range header, if any
    qint64 bodyBytesSent = 0;
  };

  explicit LocalModelHub(QString folder = {}, QObject* parent = nullptr);
  ~LocalModelHub() override;

  // Plain HTTP on 127.0.0.1 (port 0: any free one).
  bool listen(quint16 port = 0);
  // HTTPS with this server certificate.
  bool listenTls(const QSslCertificate& certificate, const QSslKey& key, quint16 port = 0);
  QUrl origin() const;  // http(s)://127.0.0.1:PORT
  // The hub as the downloader sees it, with these three repository names.
  HubEndpoint endpoint(const std::array<QString, 3>& repositories = defaultTestRepositories()) const;
  static std::array<QString, 3> defaultTestRepositories();

  void setFolder(const QString& folder) { _folder = folder; }
  QString folder() const { return _folder; }

  // Faults of the listing.
  void setRepositoryMissing(const QString& repository, bool missing = true);  // 404 for everything
  void setListingStatus(const QString& repository, int status);
  void setListingBody(const QString& repository, const QByteArray& body);  // served as it is
  void addListingEntries(const QJsonArray& entries);                      // appended to generated listings
  void setListedHash(const QString& path, const QString& oid);            // the listing's "oid" for a file
  // Faults of the files; an empty repository matches every repository.
  void setFileRule(const QString& repository, const QString& path, const HubFileRule& rule);
  void clearFileRules();
  // Slow bytes for every file body (0: as fast as possible).
  void setBytesPerSecond(qint64 bytesPerSecond) { _bytesPerSecond = bytesPerSecond; }
  // Waits this long before answering a file request.
  void setResponseDelayMs(int milliseconds) { _responseDelayMs = milliseconds; }
  // "/version.txt".
  void setVersion(const QByteArray& body, int status = 200);
  void setVersionStalls(bool stalls) { _versionStalls = stalls; }

  const QList<Request>& requests() const { return _requests; }
  QList<Request> fileRequests() const;
  QList<Request> listingRequests() const;
  void clearRequests() { _requests.clear(); }
  int fileRequestsInFlight() const { return _fileRequestsInFlight; }
  int maxFileRequestsInFlight() const { return _maxFileRequestsInFlight; }

  // Used by the connections.
  struct Response;
  std::unique_ptr<Response> respond(const QByteArray& method, const QByteArray& target,
                                    const QHash<QByteArray, QByteArray>& headers);
  void fileResponseStarted();
  void fileResponseEnded();
  void bodyBytesSent(qsizetype requestIndex, qint64 bytes);
  qint64 bytesPerSecond() const { return _bytesPerSecond; }

 private:
  void acceptConnections();
  QByteArray listingBody(const QString& repository);
  QString fileSha256(const QString& absolutePath);

  QString _folder;
  std::unique_ptr<QTcpServer> _server;
  bool _tls = false;
  QHash<QString, bool> _missingRepositories;
  QHash<QString, int> _listingStatus;
  QHash<QString, QByteArray> _listingBodies;
  QJsonArray _extraEntries;
  QHash<QString, QString> _listedHashes;
  QHash<QString, HubFileRule> _fileRules;  // key: repository + '\n' + path
  QHash<QString, QString> _hashCache;      // key: path + size + modification time
  qint64 _bytesPerSecond = 0;
  int _responseDelayMs = 0;
  QByteArray _versionBody = "1.0.0\n";
  int _versionStatus = 200;
  bool _versionStalls = false;
  QList<Request> _requests;
  int _fileRequestsInFlight = 0;
  int _maxFileRequestsInFlight = 0;
};

// A certificate authority and a server certificate for 127.0.0.1 signed by
// it, made with the openssl tool in `folder`. Nothing when that fails.
struct TestCertificates {
  QSslCertificate authority;
  QSslCertificate server;
  QSslKey serverKey;
};
std::optional<TestCertificates> makeTestCertificates(const QString& folder);

}  // namespace testing_qt
