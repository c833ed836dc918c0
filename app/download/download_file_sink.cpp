/*
 * Moves received chunks from the caller through a locked queue to a pool thread that writes and
 * hashes them. open() starts run(), push() feeds it, and either finish() lets it empty the queue
 * or abandon() makes it stop early. The mutex guards the queue, the byte count and the state
 * flags, while the file, hash and error text belong to the worker once it runs. Callbacks are
 * posted to the context's event loop, not called from the worker.
 */
#include "app/download/download_file_sink.h"

#include "app/download/model_file_transfer.h"

#include <QFile>
#include <QThreadPool>

namespace {

// Their own threads: a busy global pool never holds a transfer back.
QThreadPool& sinkThreads() {
  static QThreadPool* pool = [] {
    auto* threads = new QThreadPool();
    // A worker keeps its thread for the whole transfer, so at most eight sinks write at once; a
    // further one waits in the pool's queue.
    threads->setMaxThreadCount(8);
    threads->setExpiryTimeout(30000);
    return threads;
  }();
  return *pool;
}

}  // namespace

std::shared_ptr<DownloadFileSink> DownloadFileSink::open(const QString& path, bool append,
                                                         std::shared_ptr<Sha256> hash, QObject* context,
                                                         std::function<void()> drained,
                                                         std::function<void(const QString&)> failed, QString* error) {
  std::shared_ptr<DownloadFileSink> sink(new DownloadFileSink());
  sink->_file = std::make_unique<QFile>(path);
  // Unbuffered, so a full disk shows up in the write() call itself and not in a later flush.
  const QIODevice::OpenMode mode =
      QIODevice::WriteOnly | QIODevice::Unbuffered | (append ? QIODevice::Append : QIODevice::Truncate);
  if (!sink->_file->open(mode)) {
    if (error) *error = sink->_file->errorString();
    return nullptr;
  }
  sink->_hash = std::move(hash);
  sink->_context = context;
  sink->_drained = std::move(drained);
  sink->_failed = std::move(failed);
  // The lambda holds a shared pointer, so the sink outlives its caller's reference until run()
  // returns.
  sinkThreads().start([sink] { sink->run(); });
  return sink;
}

DownloadFileSink::~DownloadFileSink() = default;

bool DownloadFileSink::push(QByteArray chunk) {
  std::lock_guard lock(_mutex);
  _pendingBytes += chunk.size();
  _queue.push_back(std::move(chunk));
  _wake.notify_all();
  // The pause has hysteresis: it begins above 64 MiB and push() keeps returning false until the
  // worker is down to 16 MiB. The chunk is queued either way, so the caller must not send it
  // again.
  if (_pendingBytes > highWaterBytes) _paused = true;
  return !_paused;
}

void DownloadFileSink::finish(std::function<void(const QString& error)> done) {
  std::lock_guard lock(_mutex);
  _done = std::move(done);
  _closed = true;
  _wake.notify_all();
}

void DownloadFileSink::abandon() {
  std::unique_lock lock(_mutex);
  _abandoned = true;
  _wake.notify_all();
  // Waits for the worker to leave its loop and close the file, so a write already under way is
  // completed first.
  _wake.wait(lock, [this] { return _workerEnded; });
}

// A short write (the disk filled up during it) is followed by another, so
// that the system's reason for the failure is what gets reported.
bool DownloadFileSink::writeAll(const QByteArray& chunk) {
  qint64 done = 0;
  while (done < chunk.size()) {
    const qint64 written = _file->write(chunk.constData() + done, chunk.size() - done);
    if (written <= 0) {
      _error = _file->errorString();
      return false;
    }
    done += written;
  }
  return true;
}

void DownloadFileSink::run() {
  for (;;) {
    QByteArray chunk;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return _abandoned || _closed || !_queue.empty(); });
      // After finish() the loop goes on until the queue is empty; after abandon() it ends with
      // chunks still queued.
      if (_abandoned || (_queue.empty() && _closed)) break;
      chunk = std::move(_queue.front());
      _queue.pop_front();
    }
    bool failedNow = false;
    // Once a write has failed, later chunks are taken off the queue and dropped, so the byte count
    // still falls and a paused caller is still released.
    if (_error.isEmpty()) {
      if (!writeAll(chunk)) {
        failedNow = true;
      } else if (_hash) {
        // Hashed only after the whole chunk is written, outside the lock so that push() is not
        // held up.
        _hash->add(chunk.constData(), chunk.size());
      }
    }
    std::lock_guard lock(_mutex);
    if (failedNow && !_abandoned && _context && _failed) {
      QMetaObject::invokeMethod(_context.data(), [failed = _failed, error = _error] { failed(error); },
                                Qt::QueuedConnection);
    }
    _pendingBytes -= chunk.size();
    if (_paused && _pendingBytes <= highWaterBytes / 4) {
      _paused = false;
      if (!_abandoned && _context && _drained) QMetaObject::invokeMethod(_context.data(), _drained, Qt::QueuedConnection);
    }
  }
  // Closed before done is posted and before _workerEnded is set, so both finish() and abandon()
  // callers find the file closed.
  _file->close();
  std::lock_guard lock(_mutex);
  if (!_abandoned && _context && _done) {
    QMetaObject::invokeMethod(_context.data(), [done = _done, error = _error] { done(error); }, Qt::QueuedConnection);
  }
  _workerEnded = true;
  _wake.notify_all();
}
