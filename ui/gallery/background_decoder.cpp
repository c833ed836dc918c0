#include "ui/gallery/background_decoder.h"

#include <QCoreApplication>
#include <QPointer>

BackgroundDecoder::BackgroundDecoder(int maxThreads, QThread::Priority priority, QObject* parent)
    : QObject(parent), _priority(priority) {
  _pool.setMaxThreadCount(std::max(1, maxThreads));
  _pool.setExpiryTimeout(5000);
}

BackgroundDecoder::~BackgroundDecoder() {
  withdrawAll();
  _pool.clear();
  _pool.waitForDone();
}

void BackgroundDecoder::request(const QString& key, std::function<QImage()> work) {
  if (_pending.contains(key)) return;
  auto ticket = std::make_shared<Ticket>();
  _pending.insert(key, ticket);
  ++_requests;
  QPointer<BackgroundDecoder> self(this);
  const QThread::Priority priority = _priority;
  _pool.start([self, key, ticket, work = std::move(work), priority, runs = _runs] {
    if (!ticket->wanted.load()) return;
    runs->fetch_add(1);
    QThread::currentThread()->setPriority(priority);
    QImage image = work();
    if (!ticket->wanted.load()) return;
    // `self` is only read on the main thread, inside the queued call.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, key, ticket, image = std::move(image)] {
          if (self) self->deliver(key, ticket, image);
        },
        Qt::QueuedConnection);
  });
}

void BackgroundDecoder::withdraw(const QString& key) {
  auto it = _pending.find(key);
  if (it == _pending.end()) return;
  (*it)->wanted.store(false);
  _pending.erase(it);
}

void BackgroundDecoder::withdrawAll() {
  for (const auto& ticket : std::as_const(_pending)) ticket->wanted.store(false);
  _pending.clear();
}

void BackgroundDecoder::waitForDone() { _pool.waitForDone(); }

void BackgroundDecoder::deliver(const QString& key, const std::shared_ptr<Ticket>& ticket, const QImage& image) {
  auto it = _pending.find(key);
  if (it == _pending.end() || *it != ticket || !ticket->wanted.load()) return;
  _pending.erase(it);
  Q_EMIT decoded(key, image);
}
