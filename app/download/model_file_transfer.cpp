/*
 * Fetches one file of the checkpoint into a hidden partial file, checks its size and, for
 * large-file entries, its SHA-256, and moves it to its staged name. An attempt runs from
 * startAttempt() through an optional hash of kept bytes, sendRequest(), the reply handlers and the
 * file sink to endAttempt(), which reports the outcome or turns to the next address. _abortReason
 * carries the cause of a refused or cut reply to onReplyFinished(), where the result is decided.
 * The helpers for messages, hashing and kept files also serve the run that plans the transfers.
 */
#include "app/download/model_file_transfer.h"

#include "app/download/download_file_sink.h"
#include "app/platform/file_safety.h"

#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

namespace {
// PREFIX + path + ": " + the cause without its own full stop + ".".
QString withCause(const QString& prefix, const QString& path, const QString& cause) {
  // A cause such as "Connection closed." loses its stop here, so the sentence built below ends in
  // a single one.
  QString reason = cause.trimmed();
  while (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
  return prefix + path + QStringLiteral(": ") + reason + QStringLiteral(".");
}
}  // namespace

namespace ModelDownloadError {
QString invalidResponse(const QString& path) {
  return QStringLiteral("The download failed while retrieving ") + path + QStringLiteral(".");
}
QString integrityFailure(const QString& path) {
  return QStringLiteral("The downloaded file failed its integrity check: ") + path + QStringLiteral(".");
}
QString timedOut(const QString& path) {
  return QStringLiteral("The download stalled and timed out while retrieving ") + path + QStringLiteral(".");
}
QString transferFailure(const QString& path, const QString& cause) {
  return withCause(QStringLiteral("The download failed while retrieving "), path, cause);
}
QString writeFailure(const QString& path, const QString& cause) {
  return withCause(QStringLiteral("The download failed while saving "), path, cause);
}
QString notEnoughSpace(qint64 neededBytes, qint64 freeBytes, const QString& folder) {
  auto size = [](qint64 bytes) {
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);  // "632.0 MB"
  };
  // Expects neededBytes to exceed freeBytes, as spaceShortage() ensures: 5 GB needed with 3 GB
  // free asks for 2 GB more. The four texts go in together in one pass, so a "%1" in the folder
  // name is left as it is.
  return QStringLiteral("The model download needs %1 of free space, but the disk that holds “%2” has only %3 free. "
                        "Free up at least %4 and try again.")
      .arg(size(neededBytes), folder, size(freeBytes), size(neededBytes - freeBytes));
}
QString invalidManifest() { return QStringLiteral("Hugging Face returned an invalid repository manifest."); }
QString incompleteModel() { return QStringLiteral("The downloaded folder is not a complete Vorn 2 checkpoint."); }
}  // namespace ModelDownloadError

// Ties the OpenSSL digest context to the lifetime of one hash.
struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : _state(std::make_unique<State>()) {
  EVP_DigestInit_ex(_state->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

// The digest depends on the order of the bytes and not on how they are cut into chunks, which lets
// a continued file carry on from the hash of its kept part.
void Sha256::add(const char* data, qsizetype size) { EVP_DigestUpdate(_state->context, data, size_t(size)); }

// Finalises the context, so it is called once, after the last add(). It gives 64 lower-case hex
// digits, which is why callers lower the listed oid before comparing.
QString Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(_state->context, digest, &length);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

namespace {

// Feeds the first `length` bytes of `file` to `hash`, 4 MiB at a time.
// Gives an error text, "" when cancelled, nothing on success.
std::optional<QString> hashFile(QFile& file, qint64 length, Sha256& hash, const std::atomic<bool>* cancel) {
  // One buffer serves the whole file: 10 MiB is read as 4, 4 and 2 MiB, with the cancel flag
  // looked at before each read.
  QByteArray buffer(int(hashChunkBytes), Qt::Uninitialized);
  qint64 remaining = length;
  while (remaining > 0) {
    if (cancel && cancel->load()) return QString();
    const qint64 read = file.read(buffer.data(), std::min<qint64>(remaining, hashChunkBytes));
    if (read < 0) return file.errorString();
    if (read == 0) break;
    hash.add(buffer.constData(), read);
    remaining -= read;
  }
  if (remaining != 0) return QStringLiteral("The file ended early: ") + file.fileName();
  return std::nullopt;
}

}  // namespace

// Runs the cheap tests first and hashes only entries with an oid; other files pass on their size
// alone. It is called on a worker thread and uses nothing but its arguments and the file.
TransferOutcome verifyDownloadedFile(const PendingModelDownload& item, const std::atomic<bool>* cancel) {
  const QFileInfo info(item.localPath);
  if (!info.exists()) return TransferOutcome::failure(QStringLiteral("The file does not exist: ") + item.localPath);
  if (!info.isFile() || info.size() != item.entry.size) {
    return TransferOutcome::failure(ModelDownloadError::integrityFailure(item.entry.path));
  }
  if (!item.entry.lfs) return TransferOutcome::success();

  QFile file(item.localPath);
  if (!file.open(QIODevice::ReadOnly)) return TransferOutcome::failure(file.errorString());
  Sha256 hash;
  const auto error = hashFile(file, item.entry.size, hash, cancel);
  file.close();
  // An empty text stands for a cancel and must not become a failure, because the planning step
  // removes a file that fails.
  if (error) {
    return error->isEmpty() ? TransferOutcome::cancellation() : TransferOutcome::failure(*error);
  }
  if (hash.hexDigest() != item.entry.lfs->oid.toLower()) {
    return TransferOutcome::failure(ModelDownloadError::integrityFailure(item.entry.path));
  }
  return TransferOutcome::success();
}

// "/s/sub/a.bin" gives "/s/sub/.a.bin.partial". The final move thus stays within one folder, and
// the form must keep matching the pattern in removeLeftoverPartials().
QString partialPathFor(const QString& localPath) {
  const QFileInfo info(localPath);
  return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".partial");
}

// How many bytes startAttempt() may continue from. An oid is required, since without one wrong
// kept bytes of the right length would go unnoticed. For a listed size of 1000, partials of 400
// and 1000 bytes count in full, while one of 1001 gives 0.
qint64 keptPartialBytes(const PendingModelDownload& item) {
  const QFileInfo partial(partialPathFor(item.localPath));
  const bool continued = item.entry.lfs && partial.isFile() && !partial.isSymLink() && partial.size() > 0 &&
                         partial.size() <= item.entry.size;
  return continued ? partial.size() : 0;
}

// The kept bytes of a partial file, hashed on a worker.
struct ModelFileTransfer::PrefixHash {
  // Goes on to take the bytes of the request that continues the file, so it is handed over still
  // open and not as a digest.
  std::shared_ptr<Sha256> hash;
  qint64 length = 0;
  bool cancelled = false;
  bool failed = false;
};

ModelFileTransfer::ModelFileTransfer(PendingModelDownload item, AggregateDownloadProgress& tracker,
                                     QNetworkAccessManager& network, FileTransferSettings settings, QObject* parent)
    : QObject(parent),
      _item(std::move(item)),
      _tracker(tracker),
      _network(network),
      _settings(std::move(settings)),
      _partialPath(partialPathFor(_item.localPath)) {
  _monitor.setInterval(_settings.monitorIntervalMs);
  connect(&_monitor, &QTimer::timeout, this, &ModelFileTransfer::sampleProgress);
}

// Ends without emitting finished(). The flag is set before the wait below, so a running prefix
// hash stops at its next chunk.
ModelFileTransfer::~ModelFileTransfer() {
  _done = true;
  _cancelFlag->store(true);
  if (_sink) _sink->abandon();
  if (_reply) {
    // Without the disconnect, abort() would run onReplyFinished() on an object that is being
    // destroyed.
    _reply->disconnect(this);
    _reply->abort();
    _reply->deleteLater();
  }
  if (_prefixWatcher) {
    _prefixWatcher->disconnect(this);
    _prefixWatcher->waitForFinished();
  }
}

// May emit finished() before it returns, for instance when there is no address to try, so the
// receiver has to be connected first.
void ModelFileTransfer::start() {
  _tracker.begin(_item.entry.path);
  _lastError = ModelDownloadError::invalidResponse(_item.entry.path);
  if (_item.remoteURLs.isEmpty()) {
    _tracker.forget(_item.entry.path);
    _done = true;
    Q_EMIT finished(TransferOutcome::failure(_lastError));
    return;
  }
  _attemptIndex = 0;
  startAttempt();
}

// The ending follows from the stage under way: the aborted reply, the prefix hash handler, the
// sink's completion or a startAttempt() still queued. They all test _cancelled.
void ModelFileTransfer::cancel() {
  if (_done || _cancelled) return;
  _cancelled = true;
  _cancelFlag->store(true);
  _monitor.stop();
  if (_reply) _reply->abort();  // finishes through onReplyFinished
  // A running prefix hash notices the flag between chunks.
}

// Tries the address at _attemptIndex with fresh per-attempt state. It runs again for the same
// address after a refused continuation. Where to continue is worked out anew from the partial file
// on disk.
void ModelFileTransfer::startAttempt() {
  _tracker.setReceived(_item.entry.path, 0);
  _tracker.report(false);
  _abortReason = AbortReason::none;
  _abortError.clear();
  _written = 0;
  _discarded = 0;
  _outputReady = false;
  _readPaused = false;
  _resumeFrom = 0;

  if (_cancelled) {
    endAttempt(TransferOutcome::cancellation());
    return;
  }
  // Counts as a failed attempt although nothing was sent, so endAttempt() goes on to the next
  // address.
  if (!isPermittedURL(_item.remoteURLs[_attemptIndex])) {
    endAttempt(TransferOutcome::failure(ModelDownloadError::invalidResponse(_item.entry.path)));
    return;
  }

  // A partial file of a large-file entry left by a cut transfer is continued
  // after its bytes are hashed again (off the main thread); a whole one is
  // only checked.
  const qint64 length = keptPartialBytes(_item);
  if (length == 0) {
    const QFileInfo partial(_partialPath);
    // Clears a partial that cannot be continued, such as one longer than the listed size or one of
    // a plain file. exists() says no for a dangling link, hence the second test.
    if (partial.exists() || partial.isSymLink()) FileSafety::removeEntry(_partialPath);
    sendRequest(0, std::make_shared<Sha256>());
    return;
  }
  const QString path = _partialPath;
  auto flag = _cancelFlag;
  _prefixWatcher = new QFutureWatcher<std::shared_ptr<PrefixHash>>(this);
  connect(_prefixWatcher, &QFutureWatcherBase::finished, this, [this] {
    const auto prefix = _prefixWatcher->result();
    _prefixWatcher->deleteLater();
    _prefixWatcher = nullptr;
    if (prefix->cancelled || _cancelled) {
      endAttempt(TransferOutcome::cancellation());
    } else if (prefix->failed) {
      FileSafety::removeEntry(_partialPath);
      sendRequest(0, std::make_shared<Sha256>());
    } else if (prefix->length == _item.entry.size) {
      // Every byte arrived before the transfer was stopped: only the check
      // and the move are left.
      _hash = prefix->hash;
      completeAttempt(QString());
    } else {
      // Shows the kept bytes at once, as the count was set to 0 when the attempt began.
      _tracker.setReceived(_item.entry.path, prefix->length);
      sendRequest(prefix->length, prefix->hash);
    }
  });
  // The worker takes copies of the path, the length and the shared flag and does not use the
  // transfer object.
  _prefixWatcher->setFuture(QtConcurrent::run([path, length, flag] {
    auto result = std::make_shared<PrefixHash>();
    result->hash = std::make_shared<Sha256>();
    result->length = length;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      result->failed = true;
      return result;
    }
    const auto error = hashFile(file, length, *result->hash, flag.get());
    if (error) (error->isEmpty() ? result->cancelled : result->failed) = true;
    return result;
  }));
}

// `hash` must already hold the first `resumeFrom` bytes of the file, because what arrives is added
// to it.
void ModelFileTransfer::sendRequest(qint64 resumeFrom, std::shared_ptr<Sha256> hash) {
  _resumeFrom = resumeFrom;
  _hash = std::move(hash);
  QNetworkRequest request = hubRequest(_item.remoteURLs[_attemptIndex], _settings.endpoint);
  request.setTransferTimeout(_settings.inactivityTimeoutMs);
  // With 400 bytes kept this asks for "bytes=400-", which is the 401st byte to the end.
  if (resumeFrom > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + "-");
  _reply = _network.get(request);
  // Numbers the request, so a write error that comes late from the sink of an earlier attempt can
  // be recognised and ignored.
  ++_requestSerial;
  // Bounded buffering: a slow main thread holds the socket back instead of
  // filling memory.
  _reply->setReadBufferSize(8 * 1024 * 1024);
  connect(_reply, &QNetworkReply::redirected, this, [this](const QUrl& target) {
    if (isPermittedRedirect(_reply->request().url(), target)) {
      Q_EMIT _reply->redirectAllowed();
    } else {
      abortAttempt(AbortReason::badStatus);
    }
  });
  connect(_reply, &QNetworkReply::readyRead, this, &ModelFileTransfer::onReadyRead);
  connect(_reply, &QNetworkReply::finished, this, &ModelFileTransfer::onReplyFinished);
  _monitor.start();
}

// Only the exact continuation "bytes FROM-LAST/SIZE" carries on a partial
// file; any other partial answer, or a refused range, means the kept bytes
// cannot be continued from this address.
bool ModelFileTransfer::refusesContinuation(const QNetworkReply& reply) const {
  // With 400 of 1000 bytes kept, the expected header is "bytes 400-999/1000". A 200 is no refusal:
  // it brings the whole file, and openOutput() starts over.
  if (_resumeFrom <= 0) return false;
  const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 416) return true;
  if (status != 206) return false;
  const QByteArray expected = "bytes " + QByteArray::number(_resumeFrom) + "-" +
                              QByteArray::number(_item.entry.size - 1) + "/" + QByteArray::number(_item.entry.size);
  return reply.rawHeader("Content-Range").trimmed() != expected;
}

// Decides from status and headers what becomes of the body, and opens the sink once per attempt.
// On false _abortReason is set, and the reply may already have been aborted.
bool ModelFileTransfer::openOutput() {
  if (_outputReady) return true;
  if (refusesContinuation(*_reply)) {
    // A 416's short body drains like any error status; a wrong 206 is cut.
    _abortReason = AbortReason::rangeRefused;
    if (_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 206) _reply->abort();
    return false;
  }
  const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  bool append = false;
  if (status == 206 && _resumeFrom > 0) {
    append = true;
  } else if (status == 200) {
    // The whole file: start over.
    if (_resumeFrom > 0) {
      // The server ignored the range. The hash of the kept bytes would spoil the digest of the
      // whole file, so a new one begins, and `append` stays false.
      _resumeFrom = 0;
      _hash = std::make_shared<Sha256>();
    }
  } else {
    // An error status: its short body is dropped as it arrives.
    _abortReason = AbortReason::badStatus;
    return false;
  }
  // A body announced longer than the listed size is refused before it comes.
  const QVariant announced = _reply->header(QNetworkRequest::ContentLengthHeader);
  // Content-Length covers this body alone, so the kept bytes are added: 400 kept and 700 announced
  // exceed a listed 1000. When the header is absent, takeReceivedBytes() catches the excess.
  if (announced.isValid() && _resumeFrom + announced.toLongLong() > _item.entry.size) {
    abortAttempt(AbortReason::oversized);
    return false;
  }
  QString openError;
  _sink = DownloadFileSink::open(
      _partialPath, append, _item.entry.lfs ? _hash : nullptr, this,
      [this] {
        // Reading was paused by a full queue. It resumes with what has gathered in the reply,
        // since readyRead need not come again for bytes already there.
        _readPaused = false;
        onReadyRead();
      },
      [this, attempt = _requestSerial](const QString& writeError) {
        // The first failed write ends the transfer.
        if (attempt != _requestSerial || !_reply || _abortReason != AbortReason::none || _cancelled) return;
        _abortError = ModelDownloadError::writeFailure(_item.entry.path, writeError);
        abortAttempt(AbortReason::writeFailed);
      },
      &openError);
  if (!_sink) {
    _abortError = ModelDownloadError::writeFailure(_item.entry.path, openError);
    abortAttempt(AbortReason::writeFailed);
    return false;
  }
  _outputReady = true;
  return true;
}

void ModelFileTransfer::onReadyRead() {
  if (!_reply || _cancelled || _readPaused) return;
  if (_abortReason != AbortReason::none) {
    // Drains the body of a refused answer; once more than 1 MiB has been dropped the reply is cut
    // instead.
    _discarded += _reply->skip(_reply->bytesAvailable());
    if (_discarded > 1024 * 1024) _reply->abort();
    return;
  }
  if (!openOutput()) {
    // openOutput() may have aborted the reply, in which case onReplyFinished() can already have
    // set _reply to null.
    if (_reply && (_abortReason == AbortReason::badStatus || _abortReason == AbortReason::rangeRefused)) {
      _discarded += _reply->skip(_reply->bytesAvailable());
    }
    return;
  }
  takeReceivedBytes(false);
}

// With `all` set, after the reply has finished, a full queue does not stop the loop, because no
// later readyRead would fetch the rest. Returns false when the body is longer than listed.
bool ModelFileTransfer::takeReceivedBytes(bool all) {
  while (_reply->bytesAvailable() > 0) {
    const QByteArray chunk = _reply->read(std::min<qint64>(_reply->bytesAvailable(), 4 * 1024 * 1024));
    if (chunk.isEmpty()) break;
    // Tested before the push, so the excess does not reach the sink: 400 kept, 500 taken and a
    // chunk of 101 make 1001 against 1000.
    if (_resumeFrom + _written + chunk.size() > _item.entry.size) {
      abortAttempt(AbortReason::oversized);
      return false;
    }
    _written += chunk.size();
    // The worker writes and hashes it; a full queue holds the socket back.
    if (!_sink->push(chunk) && !all) {
      _readPaused = true;
      return true;
    }
  }
  return true;
}

void ModelFileTransfer::abortAttempt(AbortReason reason) {
  // Stored before abort(), which can run onReplyFinished() at once, and that method branches on
  // the reason. During the final drain the reply is already finished and there is nothing to
  // abort.
  _abortReason = reason;
  if (_reply && !_reply->isFinished()) _reply->abort();
}

void ModelFileTransfer::sampleProgress() {
  if (!_reply) return;
  // Counts kept bytes and those taken from the reply, some of which may still wait in the sink's
  // queue.
  _tracker.setReceived(_item.entry.path, _resumeFrom + _written);
  _tracker.report(false);
}

// Sorts the end of a reply into cancel, refusal, bad status, transport error or success. The rest
// of the reply is taken first, and an open sink is finished or abandoned before endAttempt() gets
// the outcome.
void ModelFileTransfer::onReplyFinished() {
  _monitor.stop();
  QNetworkReply* reply = _reply;
  reply->deleteLater();
  const QString& path = _item.entry.path;
  const QVariant statusSeen = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A refused continuation that came without a body.
  if (!_outputReady && (_abortReason == AbortReason::none || _abortReason == AbortReason::badStatus) &&
      refusesContinuation(*reply)) {
    _abortReason = AbortReason::rangeRefused;
  }
  // True for a cut connection or a timeout, before a status or during a 200 or 206 body. A 404
  // sets an error in Qt as well but is left to the status test further down.
  const bool transportError = !_cancelled && _abortReason == AbortReason::none &&
                              reply->error() != QNetworkReply::NoError &&
                              (!statusSeen.isValid() || statusSeen.toInt() == 200 || statusSeen.toInt() == 206);
  // What is still in the reply (a paused read, or bytes that came before a
  // cut) belongs to the file too.
  if (!_cancelled && _abortReason == AbortReason::none && reply->bytesAvailable() > 0 &&
      (reply->error() == QNetworkReply::NoError || transportError) && (_outputReady || openOutput())) {
    // May itself set _abortReason to oversized, so the two flags below are worked out after it.
    takeReceivedBytes(true);
  }
  _reply = nullptr;
  // A cut, stalled or cancelled transfer keeps every byte it received for
  // the next attempt or run; anything else that failed drops what is queued.
  const bool complete = !_cancelled && _abortReason == AbortReason::none && reply->error() == QNetworkReply::NoError;
  const bool keepBytes = _abortReason == AbortReason::none && (transportError || _cancelled);
  if (!complete && !keepBytes && _sink) {
    _sink->abandon();
    _sink.reset();
  }

  if (_cancelled) {
    if (!_sink) {
      endAttempt(TransferOutcome::cancellation());
      return;
    }
    // Lets the queued bytes reach the partial file before the end is reported. A write error is
    // dropped here, as the outcome is a cancel either way.
    _sink->finish([this](const QString&) {
      _sink.reset();
      endAttempt(TransferOutcome::cancellation());
    });
    return;
  }
  // failure() lets endAttempt() try the next address; localFailure() does not, since another
  // address cannot mend a failed local write.
  switch (_abortReason) {
    case AbortReason::oversized:
      // Removed so that the next address does not continue bytes from an answer at odds with the
      // listed size.
      FileSafety::removeEntry(_partialPath);
      endAttempt(TransferOutcome::failure(ModelDownloadError::integrityFailure(path)));
      return;
    case AbortReason::badStatus:
      endAttempt(TransferOutcome::failure(ModelDownloadError::invalidResponse(path)));
      return;
    case AbortReason::rangeRefused:
      onRefusedContinuation();
      return;
    case AbortReason::writeFailed:
      endAttempt(TransferOutcome::localFailure(_abortError));
      return;
    case AbortReason::none:
      break;
  }

  const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const int status = statusValue.toInt();
  // An error status without a body gets here, because no readyRead ran openOutput() to set
  // badStatus.
  if (statusValue.isValid() && status != 200 && status != 206) {
    endAttempt(TransferOutcome::failure(ModelDownloadError::invalidResponse(path)));
    return;
  }
  if (reply->error() != QNetworkReply::NoError) {
    // Not our cancel: OperationCanceledError here is the inactivity timeout.
    const TransferOutcome failure = TransferOutcome::failure(reply->error() == QNetworkReply::OperationCanceledError
                                                                 ? ModelDownloadError::timedOut(path)
                                                                 : ModelDownloadError::transferFailure(
                                                                       path, reply->errorString()));
    if (!_sink) {
      endAttempt(failure);
      return;
    }
    // The queued bytes must be on disk before endAttempt(), because the next attempt reads the
    // partial file's length to decide where to continue. A write error makes the failure local, so
    // no further address is tried.
    _sink->finish([this, failure](const QString& writeError) {
      _sink.reset();
      endAttempt(writeError.isEmpty()
                     ? failure
                     : TransferOutcome::localFailure(ModelDownloadError::writeFailure(_item.entry.path, writeError)));
    });
    return;
  }
  if (!statusValue.isValid()) {
    endAttempt(TransferOutcome::failure(ModelDownloadError::invalidResponse(path)));
    return;
  }
  // An empty body gives no readyRead: the output is made here.
  if (!_outputReady) {
    // openOutput() works on _reply, which was cleared above, so it is set again for this one call.
    // For a file listed with 0 bytes this makes the empty partial that completeAttempt() measures.
    _reply = reply;
    const bool opened = openOutput();
    _reply = nullptr;
    if (!opened) {
      if (_sink) _sink->abandon();
      _sink.reset();
      if (_abortReason == AbortReason::rangeRefused) {
        onRefusedContinuation();
        return;
      }
      endAttempt(_abortReason == AbortReason::writeFailed
                     ? TransferOutcome::localFailure(_abortError)
                     : TransferOutcome::failure(ModelDownloadError::invalidResponse(path)));
      return;
    }
  }
  // Once the worker has written and hashed every byte: check and move.
  _sink->finish([this](const QString& writeError) {
    _sink.reset();
    completeAttempt(writeError);
  });
}

// The kept bytes cannot be continued from this address: the file is fetched
// whole from it.
void ModelFileTransfer::onRefusedContinuation() {
  // With the partial gone, the repeated attempt asks without a range and cannot be refused for one
  // again. _attemptIndex stays, so the same address is used.
  if (QString error; !FileSafety::removeEntry(_partialPath, &error)) {
    endAttempt(TransferOutcome::localFailure(ModelDownloadError::writeFailure(_item.entry.path, error)));
    return;
  }
  // From a clean stack: the refused reply may still be inside its abort.
  QTimer::singleShot(0, this, [this] { startAttempt(); });
}

// Reached from a finished sink and from a partial that was already whole. A failed size or hash
// check removes the partial, so the next address starts from byte 0.
void ModelFileTransfer::completeAttempt(const QString& writeError) {
  const QString& path = _item.entry.path;
  if (!writeError.isEmpty()) {
    endAttempt(_cancelled ? TransferOutcome::cancellation()
                          : TransferOutcome::localFailure(ModelDownloadError::writeFailure(path, writeError)));
    return;
  }
  // The reply is complete: size, then hash, then into place.
  if (QFileInfo(_partialPath).size() != _item.entry.size) {
    FileSafety::removeEntry(_partialPath);
    endAttempt(TransferOutcome::failure(ModelDownloadError::integrityFailure(path)));
    return;
  }
  // The hash covers kept and new bytes together. A plain file has only its size to go by.
  if (_item.entry.lfs && _hash->hexDigest() != _item.entry.lfs->oid.toLower()) {
    FileSafety::removeEntry(_partialPath);
    endAttempt(TransferOutcome::failure(ModelDownloadError::integrityFailure(path)));
    return;
  }
  QString error;
  // moveItemNoReplace() refuses an existing target, so whatever holds the final name has to go
  // first.
  if (!FileSafety::removeEntry(_item.localPath, &error)) {
    endAttempt(TransferOutcome::localFailure(error));
    return;
  }
  if (auto moveError = FileSafety::moveItemNoReplace(_partialPath, _item.localPath)) {
    endAttempt(TransferOutcome::localFailure(*moveError));
    return;
  }
  // A cancel that came while the last bytes were written still ends as a
  // cancel; the verified file stays for the next run.
  endAttempt(_cancelled ? TransferOutcome::cancellation() : TransferOutcome::success());
}

// Decides between another address and the end. With three addresses, failures at index 0 and 1
// start the next one, and a failure at index 2 emits finished() with that last error. A local
// failure or a cancel ends the transfer at whatever index it has reached.
void ModelFileTransfer::endAttempt(const TransferOutcome& outcome) {
  const QString& path = _item.entry.path;
  switch (outcome.kind) {
    case TransferOutcome::Kind::succeeded:
      // Set before finished(), so a cancel() called from a handler returns at once.
      _done = true;
      _tracker.finish(path, _item.entry.size);
      Q_EMIT finished(outcome);
      return;
    case TransferOutcome::Kind::cancelled:
      _done = true;
      _tracker.forget(path);
      Q_EMIT finished(outcome);
      return;
    case TransferOutcome::Kind::failed:
      _lastError = outcome.error;
      if (!outcome.local && _attemptIndex + 1 < _item.remoteURLs.size() && !_cancelled) {
        ++_attemptIndex;
        startAttempt();
        return;
      }
      _done = true;
      _tracker.forget(path);
      // A failure that comes after cancel() is reported as the cancel.
      Q_EMIT finished(_cancelled ? TransferOutcome::cancellation() : TransferOutcome::failure(_lastError));
      return;
  }
}
