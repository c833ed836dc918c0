/*
 * Runs one checkpoint download as a chain of steps on the main thread: take the folder lock,
 * restore or accept what is there, read a listing, plan the files, transfer the missing ones and
 * swap the staging folder into place. A step calls the next directly or from a finished handler,
 * and a cancel is picked up where a step begins or a handler returns. The three endings share
 * end(), which releases the lock before the owner is told. HubModelDownload owns the run and emits
 * its signals.
 */
#include "app/download/model_downloader.h"

#include "app/stores/checkpoint.h"
#include "app/download/download_lock.h"
#include "app/download/download_progress.h"
#include "app/platform/file_safety.h"
#include "app/download/model_file_transfer.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <deque>
#include <sys/statvfs.h>

namespace {

// Upper bound for _inFlight; startTransfers() fills up to it and the rest of _planned waits.
constexpr int maximumParallelTransfers = 6;
constexpr qint64 maximumListingBytes = 32 * 1024 * 1024;
const QString readingManifestStatus = QStringLiteral("Reading model manifest\u2026");
const QString modelReadyStatus = QStringLiteral("Model ready");

// Decodes the listing strictly: one malformed element makes it undecodable.
std::optional<QList<HuggingFaceTreeEntry>> decodeListing(const QByteArray& body) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QList<HuggingFaceTreeEntry> entries;
  for (const QJsonValue& value : document.array()) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue type = object.value(QLatin1String("type"));
    const QJsonValue size = object.value(QLatin1String("size"));
    const QJsonValue path = object.value(QLatin1String("path"));
    // Folders need a size too: this test runs before isFetchedEntry() drops them, so one element
    // without a size refuses the whole listing.
    if (!type.isString() || !path.isString() || !size.isDouble()) return std::nullopt;
    // toInteger() gives 0 for a number that is not whole, so the comparison below refuses 12.5 (0
    // against 12.5) and lets 12 pass.
    const qint64 integral = size.toInteger();
    if (double(integral) != size.toDouble()) return std::nullopt;
    HuggingFaceTreeEntry entry{type.toString(), integral, path.toString(), std::nullopt};
    // An absent or null lfs marks a plain file, later checked by size alone. An lfs of another
    // type, or one without a text oid, refuses the listing, so the hash check cannot be lost that
    // way.
    const QJsonValue lfs = object.value(QLatin1String("lfs"));
    if (lfs.isObject()) {
      const QJsonValue oid = lfs.toObject().value(QLatin1String("oid"));
      if (!oid.isString()) return std::nullopt;
      entry.lfs = HuggingFaceLFSMetadata{oid.toString()};
    } else if (!lfs.isUndefined() && !lfs.isNull()) {
      return std::nullopt;
    }
    entries.append(std::move(entry));
  }
  return entries;
}

// Looks at the last path piece only: "sub/a.bin" stays and "sub/.gitattributes" goes, while
// ".cache/a.bin" passes this test.
bool isFetchedEntry(const HuggingFaceTreeEntry& entry) {
  if (entry.type != QLatin1String("file")) return false;
  const QStringList pieces = entry.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return !pieces.isEmpty() && !pieces.last().startsWith(QLatin1Char('.'));
}

bool hasControlCharacter(const QString& path) {
  for (QChar c : path) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  }
  return false;
}

// Sizes, names and the total that the run can rely on.
bool isValidManifest(const QList<HuggingFaceTreeEntry>& files) {
  QSet<QString> paths;
  QSet<QString> folders;
  qint64 total = 0;
  for (const HuggingFaceTreeEntry& entry : files) {
    if (entry.size < 0 || !isSafeShardName(entry.path) || hasControlCharacter(entry.path)) return false;
    if (paths.contains(entry.path)) return false;
    paths.insert(entry.path);
    // The builtin reports overflow instead of wrapping. Later sums over the same sizes,
    // _totalBytes and the space needed, rely on this total having fitted in 64 bits.
    if (__builtin_add_overflow(total, entry.size, &total)) return false;
    // Records each parent folder: "a/b/c.bin" adds "a" and "a/b". A file listed as "a/b" then
    // fails the check below, whichever of the two came first.
    for (qsizetype slash = entry.path.indexOf(QLatin1Char('/')); slash >= 0;
         slash = entry.path.indexOf(QLatin1Char('/'), slash + 1)) {
      folders.insert(entry.path.left(slash));
    }
  }
  // A file where another file needs a folder.
  for (const QString& folder : std::as_const(folders)) {
    if (paths.contains(folder)) return false;
  }
  return true;
}

// Expects a cleaned path: with a trailing slash, "/m/model/" + ".download" would name an entry
// inside the folder, not "/m/model.download" beside it.
QString siblingPath(const QString& destination, const QString& suffix) { return destination + suffix; }

// Anything at the path, a dangling link included.
bool exists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

}  // namespace

// Works outside a run, so it must build the same names from the same cleaned absolute path as
// ModelDownloadRun. It tries the lock once without waiting; if that fails, the leftover stays for
// a later call.
void removeLeftoverPreviousCheckpoint(const QString& destination) {
  const QString folder = QDir::cleanPath(QDir(destination).absolutePath());
  const QString previous = siblingPath(folder, QStringLiteral(".previous"));
  if (!exists(previous)) return;
  // With an incomplete destination the former checkpoint may be the last usable one, so it stays.
  if (!isCompleteCheckpoint(folder)) return;
  DownloadFolderLock lock(siblingPath(folder, QStringLiteral(".download.lock")));
  if (lock.tryLock(nullptr) != DownloadFolderLock::State::acquired) return;
  FileSafety::removeEntry(previous);
}

// Multiplies the blocks open to an unprivileged process by the fragment size: 1000 blocks of 4096
// bytes give 4,096,000. Gives nothing when statvfs fails, and spaceShortage() then lets the
// download go on.
std::optional<qint64> freeSpaceOfFileSystem(const QString& folder) {
  struct statvfs info {};
  if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) return std::nullopt;
  return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// One run of the download, from the first report to its one ending.
class ModelDownloadRun : public QObject {
 public:
  // Copies the options and puts the default in place of an empty clock, move or free-space
  // function, so the steps call them without testing.
  ModelDownloadRun(HubModelDownload& owner, const HubModelDownloadOptions& options, const QString& destination)
      : _owner(owner),
        _options(options),
        _destination(QDir::cleanPath(QDir(destination).absolutePath())),
        _staging(siblingPath(_destination, QStringLiteral(".download"))),
        _previous(siblingPath(_destination, QStringLiteral(".previous"))),
        _lock(siblingPath(_destination, QStringLiteral(".download.lock"))),
        _clock(options.clock ? options.clock : steadyDownloadClock()),
        _move(options.moveItem ? options.moveItem : MoveItemOperation(FileSafety::moveItemNoReplace)),
        _freeSpace(options.freeSpace ? options.freeSpace : FreeSpaceQuery(freeSpaceOfFileSystem)) {
    _network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }

  // Tears the run down without reporting an ending. The lock goes last, after the transfers are
  // deleted and the hashing worker has returned, because it covers their use of the staging
  // folder.
  ~ModelDownloadRun() override {
    _ended = true;
    _cancelFlag->store(true);
    if (_listingReply) {
      // Without the disconnect, abort() would run listingFinished() inside the destructor, which
      // would go on to the next repository.
      _listingReply->disconnect(this);
      _listingReply->abort();
      delete _listingReply;
    }
    // The transfers are children of this object, but QObject deletes children after the members
    // are gone, and the transfers hold references to _tracker and _network. They have to go first.
    for (ModelFileTransfer* transfer : _inFlight) {
      transfer->disconnect(this);
      delete transfer;
    }
    if (_verifyWatcher) {
      _verifyWatcher->disconnect(this);
      _verifyWatcher->waitForFinished();
    }
    _lock.unlock();
  }

  void start() {
    report(0, readingManifestStatus, 0, std::nullopt);
    // The lock file lies in this parent folder as well, so the folder must exist before the first
    // tryLock().
    if (!QDir().mkpath(QFileInfo(_destination).path())) {
      fail(QStringLiteral("The folder for the model could not be created: ") + QFileInfo(_destination).path());
      return;
    }
    _lockDeadline.start();
    acquireLock();
  }

  // Sets the flags and then stops whichever step is running; the ending comes from that step's own
  // handler. Listing, hashing and transfers follow one another, so at most one of the branches
  // applies. A second call does nothing.
  void cancel() {
    if (_ended || _cancelled) return;
    _cancelled = true;
    _cancelFlag->store(true);
    if (_listingReply) {
      _listingReply->abort();  // ends through its finished handler
      return;
    }
    if (!_inFlight.empty()) {
      for (ModelFileTransfer* transfer : _inFlight) transfer->cancel();
      return;
    }
    if (_verifyWatcher) return;  // the worker stops between chunks
    // Waiting for the lock or between steps.
    QTimer::singleShot(0, this, [this] { endCancelled(); });
  }

 private:
  // One staging folder, one run: an earlier run (of this or another process)
  // that still winds down is waited for.
  void acquireLock() {
    // Tries about every 100 ms and leaves the event loop free in between; the default wait of
    // 30000 ms allows some 300 tries. The elapsed time is tested after a try, so even a wait of 0
    // gives the lock one chance.
    if (_cancelled) return endCancelled();
    QString error;
    switch (_lock.tryLock(&error)) {
      case DownloadFolderLock::State::acquired: return restoreAndCheck();
      case DownloadFolderLock::State::failed: return fail(error);
      case DownloadFolderLock::State::held: break;
    }
    if (_lockDeadline.elapsed() >= _options.lockWaitMs) {
      return fail(QStringLiteral("Another download of the model is still using its staging folder. Try again in a "
                                 "moment."));
    }
    QTimer::singleShot(100, this, [this] { acquireLock(); });
  }

  void restoreAndCheck() {
    // A former checkpoint without a destination is what swap() leaves when it stops between its
    // two moves. Putting it back first lets the completeness test below accept it without a
    // download.
    if (!exists(_destination) && exists(_previous)) {
      if (auto error = _move(_previous, _destination)) return fail(*error);
    }
    if (isCompleteCheckpoint(_destination)) {
      // A run stopped after its final move left the former checkpoint.
      if (exists(_previous)) FileSafety::removeEntry(_previous);
      report(1.0, modelReadyStatus, 0, std::nullopt);
      return succeed();
    }
    _repositoryIndex = 0;
    requestListing();
  }

  // Tries the repositories in order until one gives a listing that decodes. A refused address, a
  // failed reply or an undecodable body moves _repositoryIndex on, and running past the end fails
  // the run.
  void requestListing() {
    if (_cancelled) return endCancelled();
    if (_repositoryIndex >= int(_options.endpoint.repositories.size())) return fail(ModelDownloadError::invalidManifest());
    const QUrl url = listingURL(_options.endpoint, _options.endpoint.repositories[_repositoryIndex]);
    if (!isPermittedURL(url)) {
      ++_repositoryIndex;
      return requestListing();
    }
    QNetworkRequest request = hubRequest(url, _options.endpoint);
    request.setTransferTimeout(_options.inactivityTimeoutMs);
    _listingReply = _network.get(request);
    connect(_listingReply, &QNetworkReply::redirected, this, [this](const QUrl& target) {
      if (isPermittedRedirect(_listingReply->request().url(), target)) {
        Q_EMIT _listingReply->redirectAllowed();
      } else {
        _listingReply->abort();  // a failed repository
      }
    });
    connect(_listingReply, &QNetworkReply::readyRead, this, [this] {
      // Nothing is read before the reply finishes, so bytesAvailable() is the whole body received
      // so far.
      if (_listingReply->bytesAvailable() > maximumListingBytes) _listingReply->abort();
    });
    connect(_listingReply, &QNetworkReply::finished, this, [this] { listingFinished(); });
  }

  void listingFinished() {
    QNetworkReply* reply = _listingReply;
    // Cleared early, since cancel() takes a non-null pointer to mean that a listing is running,
    // and requestListing() may store a new one below.
    _listingReply = nullptr;
    reply->deleteLater();
    if (_cancelled) return endCancelled();
    std::optional<QList<HuggingFaceTreeEntry>> entries;
    if (reply->error() == QNetworkReply::NoError &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 &&
        reply->bytesAvailable() <= maximumListingBytes) {
      entries = decodeListing(reply->readAll());
    }
    if (!entries) {
      ++_repositoryIndex;
      return requestListing();
    }
    QList<HuggingFaceTreeEntry> files;
    for (HuggingFaceTreeEntry& entry : *entries) {
      if (isFetchedEntry(entry)) files.append(std::move(entry));
    }
    // Orders the plan by path, so the order in which transfers start does not depend on the
    // server's listing.
    std::sort(files.begin(), files.end(),
              [](const HuggingFaceTreeEntry& a, const HuggingFaceTreeEntry& b) { return a.path < b.path; });
    // A listing that decodes but breaks these rules fails the run at once; the next repository is
    // not asked.
    if (files.isEmpty() || !isValidManifest(files)) return fail(ModelDownloadError::invalidManifest());
    _manifest = std::move(files);
    beginPlanning();
  }

  void beginPlanning() {
    if (!QDir().mkpath(_staging)) return fail(QStringLiteral("The staging folder could not be created: ") + _staging);
    _totalBytes = 0;
    for (const HuggingFaceTreeEntry& entry : _manifest) _totalBytes += entry.size;
    _planIndex = 0;
    planNext();
  }

  // Handles one manifest entry and then calls itself, at once for an absent file or from the
  // hashing handler for an existing one. An entry that passes ends up either in _planned or in the
  // kept counts.
  void planNext() {
    if (_cancelled) return endCancelled();
    if (_planIndex >= _manifest.size()) return beginTransfers();
    const HuggingFaceTreeEntry& entry = _manifest[_planIndex];
    PendingModelDownload item{entry, _staging + QLatin1Char('/') + entry.path, {}};
    if (!QDir().mkpath(QFileInfo(item.localPath).path())) {
      return fail(QStringLiteral("A folder of the staging area could not be created: ") +
                  QFileInfo(item.localPath).path());
    }
    // One address per repository in the same order, whichever of them gave the listing;
    // ModelFileTransfer falls back along this list.
    for (const QString& repository : _options.endpoint.repositories) {
      auto url = fileURL(_options.endpoint, repository, entry.path);
      if (!url) return fail(ModelDownloadError::invalidManifest());
      item.remoteURLs.append(*url);
    }
    const QFileInfo existing(item.localPath);
    // exists() follows links and says no for a dangling one. The link test sends that case to
    // verification, which fails it and has it removed.
    if (!existing.exists() && !existing.isSymLink()) {
      _planned.push_back(std::move(item));
      ++_planIndex;
      return planNext();
    }
    // A file of an earlier run: kept when it verifies. Hashed on a worker so
    // the window stays responsive and a cancel is seen between chunks.
    auto flag = _cancelFlag;
    _verifyWatcher = new QFutureWatcher<TransferOutcome>(this);
    connect(_verifyWatcher, &QFutureWatcherBase::finished, this, [this, item] {
      const TransferOutcome outcome = _verifyWatcher->result();
      _verifyWatcher->deleteLater();
      // Must be null before planNext(), which may store the watcher of the next file; cancel()
      // also reads it as a sign that hashing is running.
      _verifyWatcher = nullptr;
      if (_cancelled || outcome.kind == TransferOutcome::Kind::cancelled) return endCancelled();
      if (outcome.kind == TransferOutcome::Kind::succeeded) {
        _keptBytes += item.entry.size;
        ++_keptFiles;
      } else {
        QString error;
        if (!FileSafety::removeEntry(item.localPath, &error)) return fail(error);
        _planned.push_back(item);
      }
      ++_planIndex;
      planNext();
    });
    _verifyWatcher->setFuture(QtConcurrent::run([item, flag] { return verifyDownloadedFile(item, flag.get()); }));
  }

  // What is still to fetch must fit on the staging folder's file system.
  std::optional<QString> spaceShortage() const {
    // Bytes of a partial file that can be continued are already on the disk: a 1000-byte file with
    // 400 bytes kept needs 600 more.
    qint64 needed = 0;
    for (const PendingModelDownload& item : _planned) needed += item.entry.size - keptPartialBytes(item);
    const std::optional<qint64> free = _freeSpace(_staging);
    if (!free || needed <= *free) return std::nullopt;
    return ModelDownloadError::notEnoughSpace(needed, *free, QFileInfo(_destination).path());
  }

  void beginTransfers() {
    if (auto shortage = spaceShortage()) return fail(*shortage);
    // Created after planning because it needs the final kept counts. The transfers hold a
    // reference to it, so it stays until end().
    _tracker = std::make_unique<AggregateDownloadProgress>(
        _totalBytes, int(_manifest.size()),
        [this](double fraction, const QString& status, double speed, std::optional<double> eta) {
          report(fraction, status, speed, eta);
        },
        _keptBytes, _keptFiles, _clock);
    _tracker->report(false);
    startTransfers();
  }

  // Fills free slots from the front of the queue: of 20 planned files six start and 14 wait. It
  // runs again after a transfer ends well and hands out nothing more after the first error or a
  // cancel.
  void startTransfers() {
    while (!_firstError && !_cancelled && int(_inFlight.size()) < maximumParallelTransfers && !_planned.empty()) {
      PendingModelDownload item = std::move(_planned.front());
      _planned.pop_front();
      FileTransferSettings settings{_options.endpoint, _options.inactivityTimeoutMs, _options.monitorIntervalMs};
      auto* transfer = new ModelFileTransfer(std::move(item), *_tracker, _network, settings, this);
      _inFlight.push_back(transfer);
      connect(transfer, &ModelFileTransfer::finished, this,
              [this, transfer](const TransferOutcome& outcome) { transferFinished(transfer, outcome); });
      const QString path = transfer->item().entry.path;
      // Emitted before start(), as a transfer may end inside it and transferEnded has to come
      // second.
      Q_EMIT _owner.transferStarted(path);
      transfer->start();
    }
    // Also covers a run in which every file was kept and nothing was planned: it goes straight on
    // to the swap.
    if (_inFlight.empty()) transfersDone();
  }

  void transferFinished(ModelFileTransfer* transfer, const TransferOutcome& outcome) {
    // Taken out first, so the emptiness tests below speak of the other transfers. The object is
    // deleted later, because this runs inside its own signal.
    std::erase(_inFlight, transfer);
    transfer->deleteLater();
    Q_EMIT _owner.transferEnded(transfer->item().entry.path);
    if (outcome.kind == TransferOutcome::Kind::failed && !_firstError && !_cancelled) {
      _firstError = outcome.error;
      for (ModelFileTransfer* other : _inFlight) other->cancel();
    }
    if (_firstError || _cancelled) {
      // The run ends after the last transfer has stopped, so none is left when end() drops the
      // lock and the tracker.
      if (_inFlight.empty()) transfersDone();
      return;
    }
    // A transfer may end inside start(): continue on the next turn.
    QTimer::singleShot(0, this, [this] { startTransfers(); });
  }

  void transfersDone() {
    // Several startTransfers() calls can be queued when transfers end close together, and more
    // than one may find nothing left to do. The flag lets only the first go on to the swap.
    if (_swapStarted) return;
    if (_cancelled) return endCancelled();
    if (_firstError) return fail(*_firstError);
    _swapStarted = true;
    removeLeftoverPartials();
    swap();
  }

  void removeLeftoverPartials() {
    // Partial names begin with a dot, as in "sub/.a.bin.partial", so the Hidden filter is needed
    // to find them. Left in place they would move to the destination with the folder.
    QDirIterator it(_staging, {QStringLiteral(".*.partial")}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) FileSafety::removeNonDirectory(it.next());
  }

  // Moves the destination aside first and the staging folder in second, since a move refuses an
  // existing target. For the same reason an older former checkpoint is removed beforehand.
  void swap() {
    if (!isCompleteCheckpoint(_staging)) return fail(ModelDownloadError::incompleteModel());
    if (!QDir().mkpath(QFileInfo(_destination).path())) {
      return fail(QStringLiteral("The folder for the model could not be created: ") + QFileInfo(_destination).path());
    }
    QString error;
    if (exists(_previous) && !FileSafety::removeEntry(_previous, &error)) return fail(error);
    if (exists(_destination)) {
      if (auto moveError = _move(_destination, _previous)) return fail(*moveError);
    }
    if (auto moveError = _move(_staging, _destination)) {
      // Undoes the first move. If that fails too, the former checkpoint keeps its name and the
      // next run tries again in restoreAndCheck().
      if (!exists(_destination) && exists(_previous)) _move(_previous, _destination);
      return fail(*moveError);
    }
    // Unlinked, never truncated: an engine may still have the old files mapped.
    if (exists(_previous)) FileSafety::removeEntry(_previous);
    // Comes before succeed(), because report() is silent once end() has run.
    report(1.0, modelReadyStatus, 0, std::nullopt);
    succeed();
  }

  void report(double fraction, const QString& status, double speed, std::optional<double> eta) {
    if (_ended) return;
    Q_EMIT _owner.progress(fraction, status, speed, eta ? *eta : -1.0);
  }

  void end() {
    _ended = true;
    _lock.unlock();
    _tracker.reset();
  }
  // The ending reaches the owner from a clean stack, so its handler may
  // delete the download.
  void succeed() {
    end();
    // Queued on the owner and using nothing of the run; if the owner is deleted first, Qt drops
    // the call.
    QMetaObject::invokeMethod(&_owner, [owner = &_owner] { Q_EMIT owner->succeeded(); }, Qt::QueuedConnection);
  }
  void endCancelled() {
    // A cancel during the wait for the lock can get here twice, from the timer set in cancel() and
    // from acquireLock(); the second call stops here.
    if (_ended) return;
    end();
    QMetaObject::invokeMethod(&_owner, [owner = &_owner] { Q_EMIT owner->cancelled(); }, Qt::QueuedConnection);
  }
  void fail(const QString& error) {
    if (_ended) return;
    // A cancel wins over an error that arrives after it.
    if (_cancelled) return endCancelled();
    end();
    QMetaObject::invokeMethod(&_owner, [owner = &_owner, error] { Q_EMIT owner->failed(error); }, Qt::QueuedConnection);
  }

  HubModelDownload& _owner;
  const HubModelDownloadOptions _options;
  // Members are initialised in declaration order and the next three are built from this one, so it
  // has to stay ahead of them.
  const QString _destination;
  const QString _staging;
  const QString _previous;
  DownloadFolderLock _lock;
  QElapsedTimer _lockDeadline;
  const DownloadClock _clock;
  const MoveItemOperation _move;
  const FreeSpaceQuery _freeSpace;
  QNetworkAccessManager _network;

  bool _cancelled = false;
  bool _ended = false;
  bool _swapStarted = false;
  // The part of the cancel state that worker threads read, hence atomic, and shared so that a
  // worker's copy keeps it alive. _cancelled is for the main thread.
  std::shared_ptr<std::atomic<bool>> _cancelFlag = std::make_shared<std::atomic<bool>>(false);

  int _repositoryIndex = 0;
  QNetworkReply* _listingReply = nullptr;
  QList<HuggingFaceTreeEntry> _manifest;
  qint64 _totalBytes = 0;

  qsizetype _planIndex = 0;
  QFutureWatcher<TransferOutcome>* _verifyWatcher = nullptr;
  qint64 _keptBytes = 0;
  int _keptFiles = 0;
  std::deque<PendingModelDownload> _planned;

  std::unique_ptr<AggregateDownloadProgress> _tracker;
  // Plain pointers to children of the run; transferFinished() takes one out before its deletion is
  // due.
  std::vector<ModelFileTransfer*> _inFlight;
  std::optional<QString> _firstError;
};

HubModelDownload::HubModelDownload(HubModelDownloadOptions options, QObject* parent)
    : ModelDownload(parent), _options(std::move(options)) {}

// Defined here, where ModelDownloadRun is a complete type, as the unique_ptr needs to delete the
// run.
HubModelDownload::~HubModelDownload() = default;

void HubModelDownload::start(const QString& destination) {
  // _run is not cleared after an ending, so one object makes one run and a later start() does
  // nothing.
  if (_run) return;
  _run = std::make_unique<ModelDownloadRun>(*this, _options, destination);
  // Reports begin on the next turn, after the caller has connected.
  QTimer::singleShot(0, _run.get(), [run = _run.get()] { run->start(); });
}

void HubModelDownload::cancel() {
  if (_run) _run->cancel();
}

ModelDownloadFactory makeHubModelDownloadFactory(HubModelDownloadOptions options) {
  // The returned function holds its own copy of the options and makes a new download from it on
  // each call.
  return [options] { return std::make_unique<HubModelDownload>(options); };
}
