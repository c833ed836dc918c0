// One checkpoint file from the model hub, fetched and proved correct: the
// file's addresses are tried in repository order; each attempt streams the
// body into a hidden partial file beside the target while hashing it, and
// only a file of the listed size and SHA-256 is renamed into place. A
// transfer that was cut or timed out leaves its partial file, and the next
// attempt (or run) continues it with a Range request after re-hashing the
// kept bytes on a worker thread; an answer that does not continue it exactly
// drops it and fetches the file whole. A failure on this machine (the first
// failed write, a move) ends the file at once, with no further address.
#pragma once

#include "app/download/download_progress.h"
#include "app/download/hub_endpoints.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>
#include <optional>

class DownloadFileSink;
class QNetworkAccessManager;
class QNetworkReply;

struct HuggingFaceLFSMetadata {
  QString oid;  // SHA-256 of the content, hexadecimal
};

// One row of the repository listing.
struct HuggingFaceTreeEntry {
  QString type;
  qint64 size = 0;
  QString path;  // inside the repository, "/"-separated
  std::optional<HuggingFaceLFSMetadata> lfs;
};

// One planned file.
struct PendingModelDownload {
  HuggingFaceTreeEntry entry;
  QString localPath;      // inside the staging folder
  QList<QUrl> remoteURLs;  // one per repository, in repository order
};

// The texts of the download's own failures.
namespace ModelDownloadError {
QString invalidResponse(const QString& path);
QString integrityFailure(const QString& path);
QString timedOut(const QString& path);
// A failure of the network layer (`cause`: its description).
QString transferFailure(const QString& path, const QString& cause);
// A failure to write the file into the staging folder.
QString writeFailure(const QString& path, const QString& cause);
QString notEnoughSpace(qint64 neededBytes, qint64 freeBytes, const QString& folder);
QString invalidManifest();
QString incompleteModel();
}  // namespace ModelDownloadError

// Streaming SHA-256 (hardware-accelerated where the CPU has it).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* data, qsizetype size);
  // Lower-case hexadecimal, 64 characters; ends the computation.
  QString hexDigest();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The outcome of a file check, a transfer attempt or a whole file.
struct TransferOutcome {
  enum class Kind { succeeded, cancelled, failed };
  Kind kind = Kind::succeeded;
  QString error;  // for failed
  // A failure on this machine (writing, moving): another address cannot
  // mend it, so none is tried.
  bool local = false;

  static TransferOutcome success() { return {}; }
  static TransferOutcome cancellation() { return {Kind::cancelled, {}}; }
  static TransferOutcome failure(QString error) { return {Kind::failed, std::move(error)}; }
  static TransferOutcome localFailure(QString error) { return {Kind::failed, std::move(error), true}; }
};

inline constexpr qint64 hashChunkBytes = 4 * 1024 * 1024;

// Checks the file at localPath: its size, and for large-file entries its
// SHA-256 read in 4 MiB chunks. `cancel` is looked at between chunks. Safe on
// any thread.
TransferOutcome verifyDownloadedFile(const PendingModelDownload& item, const std::atomic<bool>* cancel = nullptr);

// Hidden name beside the target (listed names never begin with a dot).
QString partialPathFor(const QString& localPath);
// Bytes of a partial file that a transfer of `item` continues rather than
// fetches again: only large-file entries are continued (their bytes are
// hashed again first), and only a regular file no longer than the entry.
qint64 keptPartialBytes(const PendingModelDownload& item);

struct FileTransferSettings {
  HubEndpoint endpoint;           // certificate authorities for loopback tests
  int inactivityTimeoutMs = 60000;
  int monitorIntervalMs = 500;
};

class ModelFileTransfer : public QObject {
  Q_OBJECT
 public:
  ModelFileTransfer(PendingModelDownload item, AggregateDownloadProgress& tracker, QNetworkAccessManager& network,
                    FileTransferSettings settings, QObject* parent = nullptr);
  // Aborts a running attempt and waits for a running hash worker.
  ~ModelFileTransfer() override;

  const PendingModelDownload& item() const { return _item; }
  // Ends with exactly one finished().
  void start();
  // Cooperative; ends with a cancelled outcome (the partial file is kept).
  void cancel();

 Q_SIGNALS:
  void finished(const TransferOutcome& outcome);

 private:
  // rangeRefused: a continuation was asked for and not given exactly.
  enum class AbortReason { none, oversized, badStatus, rangeRefused, writeFailed };
  struct PrefixHash;

  void startAttempt();
  void sendRequest(qint64 resumeFrom, std::shared_ptr<Sha256> hash);
  void onReadyRead();
  void onReplyFinished();
  bool takeReceivedBytes(bool all);
  void completeAttempt(const QString& writeError);
  bool openOutput();
  bool refusesContinuation(const QNetworkReply& reply) const;
  void onRefusedContinuation();
  void abortAttempt(AbortReason reason);
  void endAttempt(const TransferOutcome& outcome);
  void sampleProgress();

  PendingModelDownload _item;
  AggregateDownloadProgress& _tracker;
  QNetworkAccessManager& _network;
  FileTransferSettings _settings;
  QString _partialPath;

  int _attemptIndex = -1;
  QString _lastError;
  bool _cancelled = false;
  bool _done = false;
  std::shared_ptr<std::atomic<bool>> _cancelFlag = std::make_shared<std::atomic<bool>>(false);

  // The running attempt.
  QPointer<QNetworkReply> _reply;
  int _requestSerial = 0;
  QTimer _monitor;
  std::shared_ptr<DownloadFileSink> _sink;  // writes and hashes on a worker
  bool _readPaused = false;
  std::shared_ptr<Sha256> _hash;
  qint64 _resumeFrom = 0;
  qint64 _written = 0;  // bytes of the body of this attempt
  qint64 _discarded = 0;
  bool _outputReady = false;
  AbortReason _abortReason = AbortReason::none;
  QString _abortError;
  QFutureWatcher<std::shared_ptr<PrefixHash>>* _prefixWatcher = nullptr;
};
