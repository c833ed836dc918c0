// Decodes pictures off the main thread and hands each result back on the
// main thread under its request key. A request that is withdrawn before its
// work starts never runs; a result whose request was withdrawn, or whose
// decoder has gone, is dropped.
#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

class BackgroundDecoder : public QObject {
  Q_OBJECT
 public:
  BackgroundDecoder(int maxThreads, QThread::Priority priority, QObject* parent = nullptr);
  ~BackgroundDecoder() override;

  // Starts `work` for `key` unless a request for that key is pending.
  void request(const QString& key, std::function<QImage()> work);
  // Withdraws a pending request: its result will not be delivered.
  void withdraw(const QString& key);
  void withdrawAll();
  bool isPending(const QString& key) const { return _pending.contains(key); }
  // Blocks until every started work has finished (tests, shutdown).
  void waitForDone();
  // How many requests were made, and how many of them actually ran.
  qint64 requestCount() const { return _requests; }
  qint64 runCount() const { return _runs->load(); }

 Q_SIGNALS:
  void decoded(const QString& key, const QImage& image);

 private:
  struct Ticket {
    std::atomic<bool> wanted{true};
  };
  void deliver(const QString& key, const std::shared_ptr<Ticket>& ticket, const QImage& image);

  QThreadPool _pool;
  QThread::Priority _priority;
  QHash<QString, std::shared_ptr<Ticket>> _pending;
  qint64 _requests = 0;
  std::shared_ptr<std::atomic<qint64>> _runs = std::make_shared<std::atomic<qint64>>(0);
};
