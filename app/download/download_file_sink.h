// Writes and hashes the bytes of one transfer on a worker thread, in the
// order they arrived, so the main thread only hands over received chunks.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QFile;
class Sha256;

class DownloadFileSink : public std::enable_shared_from_this<DownloadFileSink> {
 public:
  // Above this many queued bytes push() asks the caller to stop reading;
  // `drained` then runs once the queue is down to a quarter of it.
  static constexpr qint64 highWaterBytes = 64 * 1024 * 1024;

  // Opens `path` for appending or from scratch and starts the worker. `hash`
  // (may be null) receives every byte written. `failed` runs on the
  // context's thread, once, as soon as a write fails (no byte is written
  // after that). Nothing, with `error` set, when the file cannot be opened.
  static std::shared_ptr<DownloadFileSink> open(const QString& path, bool append, std::shared_ptr<Sha256> hash,
                                                QObject* context, std::function<void()> drained,
                                                std::function<void(const QString& error)> failed, QString* error);
  ~DownloadFileSink();

  // Main thread. False when the queue is over the high mark.
  bool push(QByteArray chunk);
  // Ends the input; `done` runs on the context's thread once every byte is
  // written and hashed, with the first write error (empty: none).
  void finish(std::function<void(const QString& error)> done);
  // Drops what is not yet written and closes the file before returning.
  void abandon();

 private:
  DownloadFileSink() = default;
  void run();
  bool writeAll(const QByteArray& chunk);

  std::unique_ptr<QFile> _file;
  std::shared_ptr<Sha256> _hash;
  QPointer<QObject> _context;
  std::function<void()> _drained;
  std::function<void(const QString&)> _failed;
  std::function<void(const QString&)> _done;

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<QByteArray> _queue;
  qint64 _pendingBytes = 0;
  bool _paused = false;
  bool _closed = false;
  bool _abandoned = false;
  bool _workerEnded = false;
  QString _error;
};
