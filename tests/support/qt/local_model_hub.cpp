#include "local_model_hub.h"

#include "app/download/model_file_transfer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_qt {

struct LocalModelHub::Response {
  int status = 200;
  QByteArray contentType = "application/octet-stream";
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;        // in memory, or
  QString filePath;       // streamed from this file
  qint64 fileOffset = 0;
  qint64 fileLength = 0;
  qint64 extraBytes = 0;
  qint64 cutAfter = -1;
  qint64 stallAfter = -1;
  bool isFile = false;
  int delayMs = 0;
  qsizetype requestIndex = -1;  // in the hub's request log

  qint64 bodyLength() const { return (filePath.isEmpty() ? body.size() : fileLength) + extraBytes; }
};

namespace {

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One client connection: requests one after another (keep-alive), each
// answer streamed with back-pressure.
class HubConnection : public QObject {
 public:
  HubConnection(LocalModelHub& hub, QTcpSocket* socket) : QObject(socket), _hub(hub), _socket(socket) {
    connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
      endResponse();
      _socket->deleteLater();
    });
    _pacer.setSingleShot(true);
    connect(&_pacer, &QTimer::timeout, this, [this] { pump(); });
  }
  ~HubConnection() override { endResponse(); }

 private:
  void onReadyRead() {
    _buffer += _socket->readAll();
    next();
  }

  void next() {
    if (_response || _closing) return;
    const qsizetype end = _buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      if (_buffer.size() > 64 * 1024) _socket->abort();
      return;
    }
    const QList<QByteArray> lines = _buffer.left(end).split('\n');
    _buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0) headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    _closeAfter = headers.value("connection").toLower() == "close";
    _response = _hub.respond(requestLine.value(0), requestLine.value(1), headers);
    if (!_response) {
      // Never answered (a stalled server).
      _response = std::make_unique<LocalModelHub::Response>();
      _response->stallAfter = 0;
      _stalledForever = true;
      return;
    }
    if (_response->isFile) _hub.fileResponseStarted();
    _sent = 0;
    _headerSent = false;
    if (!_response->filePath.isEmpty()) {
      _file.setFileName(_response->filePath);
      if (!_file.open(QIODevice::ReadOnly) || !_file.seek(_response->fileOffset)) {
        _socket->abort();
        return;
      }
    }
    if (_response->delayMs > 0) {
      _pacer.start(_response->delayMs);
    } else {
      pump();
    }
  }

  void pump() {
    if (!_response || _stalledForever || _pacer.isActive()) return;
    if (!_headerSent) {
      QByteArray header = "HTTP/1.1 " + QByteArray::number(_response->status) + " " +
                          reasonPhrase(_response->status) + "\r\n";
      header += "Content-Type: " + _response->contentType + "\r\n";
      header += "Content-Length: " + QByteArray::number(_response->bodyLength()) + "\r\n";
      for (const auto& [name, value] : _response->headers) header += name + ": " + value + "\r\n";
      if (_closeAfter) header += "Connection: close\r\n";
      header += "\r\n";
      _socket->write(header);
      _headerSent = true;
      _started.start();
    }
    const qint64 total = _response->bodyLength();
    while (_socket->bytesToWrite() < 2 * 1024 * 1024 && _sent < total) {
      if (_response->stallAfter >= 0 && _sent >= _response->stallAfter) return;
      if (_response->cutAfter >= 0 && _sent >= _response->cutAfter) {
        _closing = true;
        _socket->disconnectFromHost();
        return;
      }
      qint64 chunk = std::min<qint64>(256 * 1024, total - _sent);
      if (_response->stallAfter >= 0) chunk = std::min(chunk, _response->stallAfter - _sent);
      if (_response->cutAfter >= 0) chunk = std::min(chunk, _response->cutAfter - _sent);
      if (const qint64 rate = _hub.bytesPerSecond(); rate > 0) {
        const qint64 allowed = rate * _started.elapsed() / 1000 + std::min<qint64>(rate / 100 + 1, 16384) - _sent;
        if (allowed <= 0) {
          _pacer.start(5);
          return;
        }
        chunk = std::min(chunk, allowed);
      }
      const qint64 contentLength = total - _response->extraBytes;
      QByteArray data;
      if (_sent < contentLength) {
        chunk = std::min(chunk, contentLength - _sent);
        data = _response->filePath.isEmpty() ? _response->body.mid(_sent, chunk) : _file.read(chunk);
        if (data.isEmpty()) {
          _socket->abort();
          return;
        }
      } else {
        data = QByteArray(int(chunk), 'x');
      }
      _socket->write(data);
      _sent += data.size();
      _hub.bodyBytesSent(_response->requestIndex, data.size());
    }
    if (_sent >= total && _socket->bytesToWrite() == 0) {
      endResponse();
      if (_closeAfter) {
        _closing = true;
        _socket->disconnectFromHost();
        return;
      }
      next();
    }
  }

  void endResponse() {
    if (!_response) return;
    if (_response->isFile) _hub.fileResponseEnded();
    _response.reset();
    _file.close();
  }

  LocalModelHub& _hub;
  QTcpSocket* _socket;
  QByteArray _buffer;
  std::unique_ptr<LocalModelHub::Response> _response;
  QFile _file;
  QTimer _pacer;
  QElapsedTimer _started;
  qint64 _sent = 0;
  bool _headerSent = false;
  bool _closeAfter = false;
  bool _closing = false;
  bool _stalledForever = false;
};

std::unique_ptr<LocalModelHub::Response> textResponse(int status, const QByteArray& body,
                                                      const QByteArray& type = "text/plain") {
  auto response = std::make_unique<LocalModelHub::Response>();
  response->status = status;
  response->body = body;
  response->contentType = type;
  return response;
}

// "bytes=N-" or "bytes=N-M" within `length`.
std::optional<std::pair<qint64, qint64>> parseRange(const QByteArray& header, qint64 length) {
  if (!header.startsWith("bytes=")) return std::nullopt;
  const QList<QByteArray> bounds = header.mid(6).split('-');
  if (bounds.size() != 2) return std::nullopt;
  bool ok = false;
  const qint64 first = bounds[0].toLongLong(&ok);
  if (!ok || first < 0 || first >= length) return std::nullopt;
  qint64 last = length - 1;
  if (!bounds[1].isEmpty()) {
    last = bounds[1].toLongLong(&ok);
    if (!ok || last < first) return std::nullopt;
    last = std::min(last, length - 1);
  }
  return std::make_pair(first, last);
}

}  // namespace

LocalModelHub::LocalModelHub(QString folder, QObject* parent) : QObject(parent), _folder(std::move(folder)) {}

LocalModelHub::~LocalModelHub() {
  // The connections reach back into the hub: end them first.
  qDeleteAll(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly));
}

std::array<QString, 3> LocalModelHub::defaultTestRepositories() {
  return {QStringLiteral("test/primary"), QStringLiteral("test/fallback-1"), QStringLiteral("test/fallback-2")};
}

bool LocalModelHub::listen(quint16 port) {
  _server = std::make_unique<QTcpServer>();
  _tls = false;
  connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { acceptConnections(); });
  return _server->listen(QHostAddress::LocalHost, port);
}

bool LocalModelHub::listenTls(const QSslCertificate& certificate, const QSslKey& key, quint16 port) {
  auto server = std::make_unique<QSslServer>();
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(certificate);
  tls.setPrivateKey(key);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  server->setSslConfiguration(tls);
  _server = std::move(server);
  _tls = true;
  connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { acceptConnections(); });
  return _server->listen(QHostAddress::LocalHost, port);
}

void LocalModelHub::acceptConnections() {
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    socket->setParent(this);
    new HubConnection(*this, socket);
    if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
  }
}

QUrl LocalModelHub::origin() const {
  QUrl url;
  url.setScheme(_tls ? QStringLiteral("https") : QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(_server ? _server->serverPort() : 0);
  return url;
}

HubEndpoint LocalModelHub::endpoint(const std::array<QString, 3>& repositories) const {
  HubEndpoint hub;
  hub.scheme = origin().scheme();
  hub.host = origin().host();
  hub.port = origin().port();
  hub.repositories = repositories;
  return hub;
}

void LocalModelHub::setRepositoryMissing(const QString& repository, bool missing) {
  _missingRepositories.insert(repository, missing);
}
void LocalModelHub::setListingStatus(const QString& repository, int status) { _listingStatus.insert(repository, status); }
void LocalModelHub::setListingBody(const QString& repository, const QByteArray& body) {
  _listingBodies.insert(repository, body);
}
void LocalModelHub::addListingEntries(const QJsonArray& entries) {
  for (const QJsonValue& entry : entries) _extraEntries.append(entry);
}
void LocalModelHub::setListedHash(const QString& path, const QString& oid) { _listedHashes.insert(path, oid); }
void LocalModelHub::setFileRule(const QString& repository, const QString& path, const HubFileRule& rule) {
  _fileRules.insert(repository + QLatin1Char('\n') + path, rule);
}
void LocalModelHub::clearFileRules() { _fileRules.clear(); }
void LocalModelHub::setVersion(const QByteArray& body, int status) {
  _versionBody = body;
  _versionStatus = status;
}

QList<LocalModelHub::Request> LocalModelHub::fileRequests() const {
  QList<Request> result;
  for (const Request& r : _requests) {
    if (!r.path.isEmpty()) result.append(r);
  }
  return result;
}

QList<LocalModelHub::Request> LocalModelHub::listingRequests() const {
  QList<Request> result;
  for (const Request& r : _requests) {
    if (r.target.startsWith(QLatin1String("/api/models/"))) result.append(r);
  }
  return result;
}

void LocalModelHub::fileResponseStarted() {
  ++_fileRequestsInFlight;
  _maxFileRequestsInFlight = std::max(_maxFileRequestsInFlight, _fileRequestsInFlight);
}
void LocalModelHub::fileResponseEnded() { --_fileRequestsInFlight; }
void LocalModelHub::bodyBytesSent(qsizetype requestIndex, qint64 bytes) {
  if (requestIndex >= 0 && requestIndex < _requests.size()) _requests[requestIndex].bodyBytesSent += bytes;
}

QString LocalModelHub::fileSha256(const QString& absolutePath) {
  const QFileInfo info(absolutePath);
  const QString key = absolutePath + QLatin1Char('\n') + QString::number(info.size()) + QLatin1Char('\n') +
                      QString::number(info.lastModified().toMSecsSinceEpoch());
  if (auto it = _hashCache.constFind(key); it != _hashCache.constEnd()) return *it;
  QFile file(absolutePath);
  if (!file.open(QIODevice::ReadOnly)) return {};
  Sha256 hash;
  QByteArray buffer(int(hashChunkBytes), Qt::Uninitialized);
  for (qint64 n; (n = file.read(buffer.data(), buffer.size())) > 0;) hash.add(buffer.constData(), n);
  const QString digest = hash.hexDigest();
  _hashCache.insert(key, digest);
  return digest;
}

QByteArray LocalModelHub::listingBody(const QString& repository) {
  Q_UNUSED(repository);
  QJsonArray entries;
  const QDir root(_folder);
  QDirIterator it(_folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  QStringList paths;
  while (it.hasNext()) paths.append(root.relativeFilePath(it.next()));
  paths.sort();
  for (const QString& path : std::as_const(paths)) {
    const QFileInfo info(root.filePath(path));
    QJsonObject entry;
    entry.insert(QStringLiteral("path"), path);
    if (info.isDir()) {
      entry.insert(QStringLiteral("type"), QStringLiteral("directory"));
      entry.insert(QStringLiteral("size"), 0);
    } else {
      entry.insert(QStringLiteral("type"), QStringLiteral("file"));
      entry.insert(QStringLiteral("size"), info.size());
      if (path.endsWith(QLatin1String(".safetensors"))) {
        QJsonObject lfs;
        lfs.insert(QStringLiteral("oid"), _listedHashes.value(path, fileSha256(info.filePath())));
        lfs.insert(QStringLiteral("size"), info.size());
        lfs.insert(QStringLiteral("pointerSize"), 134);
        entry.insert(QStringLiteral("lfs"), lfs);
      }
    }
    entries.append(entry);
  }
  for (const QJsonValue& extra : std::as_const(_extraEntries)) entries.append(extra);
  return QJsonDocument(entries).toJson(QJsonDocument::Compact);
}

std::unique_ptr<LocalModelHub::Response> LocalModelHub::respond(const QByteArray& method, const QByteArray& target,
                                                                const QHash<QByteArray, QByteArray>& headers) {
  if (method != "GET") return textResponse(405, "only GET");
  const QByteArray rawPath = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
  const QString path = QUrl::fromPercentEncoding(rawPath);
  Request record{QString::fromLatin1(target), {}, {}, headers.value("range")};

  if (path == QLatin1String("/version.txt")) {
    _requests.append(record);
    if (_versionStalls) return nullptr;
    return textResponse(_versionStatus, _versionBody);
  }

  QStringList segments = path.split(QLatin1Char('/'));
  if (segments.value(0).isEmpty()) segments.removeFirst();
  if (segments.size() >= 2 && segments[0] == QLatin1String("api") && segments[1] == QLatin1String("models")) {
    // /api/models/OWNER/NAME/tree/main
    if (segments.size() != 6 || segments[4] != QLatin1String("tree") || segments[5] != QLatin1String("main")) {
      _requests.append(record);
      return textResponse(404, "no such listing");
    }
    record.repository = segments[2] + QLatin1Char('/') + segments[3];
    _requests.append(record);
    if (_missingRepositories.value(record.repository)) return textResponse(404, "Repository not found");
    if (const int status = _listingStatus.value(record.repository, 200); status != 200) {
      return textResponse(status, "listing refused");
    }
    if (_listingBodies.contains(record.repository)) {
      return textResponse(200, _listingBodies.value(record.repository), "application/json");
    }
    return textResponse(200, listingBody(record.repository), "application/json");
  }

  // /OWNER/NAME/resolve/main/PATH
  if (segments.size() < 5 || segments[2] != QLatin1String("resolve") || segments[3] != QLatin1String("main")) {
    _requests.append(record);
    return textResponse(404, "not found");
  }
  record.repository = segments[0] + QLatin1Char('/') + segments[1];
  record.path = segments.mid(4).join(QLatin1Char('/'));
  _requests.append(record);
  if (_missingRepositories.value(record.repository)) return textResponse(404, "Repository not found");

  HubFileRule rule;
  for (const QString& key : {record.repository + QLatin1Char('\n') + record.path, QLatin1Char('\n') + record.path}) {
    auto it = _fileRules.find(key);
    if (it == _fileRules.end() || it->times == 0) continue;
    rule = *it;
    if (it->times > 0) --it->times;
    break;
  }
  if (!rule.redirectTo.isEmpty()) {
    auto response = textResponse(302, "moved");
    response->headers.emplace_back("Location", rule.redirectTo.toUtf8());
    return response;
  }
  if (rule.status != 200) return textResponse(rule.status, "refused");

  // Only regular files inside the served folder.
  const QString rootPath = QFileInfo(_folder).canonicalFilePath();
  const QFileInfo file(QDir(_folder).filePath(record.path));
  const QString canonical = file.canonicalFilePath();
  if (record.path.split(QLatin1Char('/')).contains(QStringLiteral("..")) || !file.isFile() || canonical.isEmpty() ||
      !canonical.startsWith(rootPath + QLatin1Char('/'))) {
    return textResponse(404, "Entry not found");
  }

  auto response = std::make_unique<Response>();
  response->requestIndex = _requests.size() - 1;
  response->isFile = true;
  response->delayMs = _responseDelayMs;
  response->cutAfter = rule.cutAfterBytes;
  response->stallAfter = rule.stallAfterBytes;
  response->extraBytes = rule.extraBytes;
  const qint64 length = rule.body ? rule.body->size() : file.size();
  qint64 first = 0, last = length - 1;
  if (headers.contains("range") && !rule.ignoreRange) {
    auto range = parseRange(headers.value("range"), length);
    if (range && rule.rangeFrom >= 0) range->first = std::min(rule.rangeFrom, length - 1);
    if (!range) {
      auto refused = textResponse(416, "bad range");
      refused->headers.emplace_back("Content-Range", "bytes */" + QByteArray::number(length));
      return refused;
    }
    std::tie(first, last) = *range;
    response->status = 206;
    response->headers.emplace_back("Content-Range", "bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) +
                                                   "/" + QByteArray::number(length));
  }
  response->headers.emplace_back("Accept-Ranges", "bytes");
  if (rule.body) {
    response->body = rule.body->mid(first, last - first + 1);
  } else {
    response->filePath = canonical;
    response->fileOffset = first;
    response->fileLength = last - first + 1;
  }
  return response;
}

std::optional<TestCertificates> makeTestCertificates(const QString& folder) {
  const QDir dir(folder);
  // posix_spawn rather than QProcess: QProcess's child runs Qt code in the
  // parent's memory before exec, which leaves ThreadSanitizer's state of the
  // calling thread changed (its later locks go unseen).
  auto run = [&](const QStringList& arguments) {
    std::vector<QByteArray> words{QByteArrayLiteral("openssl")};
    for (const QString& argument : arguments) words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(folder).constData());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  QFile extensions(dir.filePath(QStringLiteral("server.ext")));
  if (!extensions.open(QIODevice::WriteOnly)) return std::nullopt;
  extensions.write(
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n");
  extensions.close();
  const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  if (!run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
           QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Local Hub Test Authority",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"}) ||
      !run(QStringList{QStringLiteral("req")} + ecKey +
           QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) ||
      !run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "server.ext"})) {
    return std::nullopt;
  }
  auto read = [&](const QString& name) {
    QFile file(dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  TestCertificates certificates;
  certificates.authority = QSslCertificate(read(QStringLiteral("ca.pem")));
  certificates.server = QSslCertificate(read(QStringLiteral("server.pem")));
  certificates.serverKey = QSslKey(read(QStringLiteral("server.key")), QSsl::Ec);
  if (certificates.authority.isNull() || certificates.server.isNull() || certificates.serverKey.isNull()) {
    return std::nullopt;
  }
  return certificates;
}

}  // namespace testing_qt
