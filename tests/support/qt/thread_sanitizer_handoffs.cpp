// Under ThreadSanitizer, the Qt libraries of the distribution are not
// instrumented: the locks with which Qt hands work from one thread to another
// (posted events, the thread pool's queue, a future's state) are invisible,
// so every closure, task or result handed through Qt would be reported as a
// race. The calls our code makes into those hand-offs go through the
// functions below, which add the missing ordering (a release where work is
// handed over, an acquire where it is taken up) and then call Qt's own.
// Our code's memory stays fully checked; only Qt's hand-offs are trusted.
// Without ThreadSanitizer this file adds nothing.
#include "thread_sanitizer_handoffs.h"

#if defined(__SANITIZE_THREAD__)

#include <QFutureInterfaceBase>
#include <QMetaObject>
#include <QThreadPool>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Hand-over (release) and take-up (acquire) on one object's address.
void handOver(const void* token) { __tsan_release(const_cast<void*>(token)); }
void takeUp(const void* token) { __tsan_acquire(const_cast<void*>(token)); }

// A waiting thread that waits for a whole pool sees every task's end.
char everyTaskEnd;

template <typename Function>
Function qtFunction(const char* mangledName) {
  void* found = ::dlvsym(RTLD_NEXT, mangledName, "Qt_6");
  if (!found) {
    std::fprintf(stderr, "Qt function %s not found\n", mangledName);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

// A future's state is shared by its copies; its lock identifies it.
const void* futureToken(const QFutureInterfaceBase* future) { return &future->mutex(); }

// A queued call's closure is run on the receiver's thread and destroyed by
// whichever thread drops the last reference (Qt counts them in its own
// atomics): the wrapper orders both with the call that posted it.
class OrderedSlot : public QtPrivate::QSlotObjectBase {
 public:
  explicit OrderedSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), _inner(inner) {}

 private:
  static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
    auto* ordered = static_cast<OrderedSlot*>(self);
    switch (which) {
      case Destroy:
        takeUp(ordered);
        ordered->_inner->destroyIfLastRef();
        delete ordered;
        break;
      case Call:
        takeUp(ordered);
        ordered->_inner->call(receiver, args);
        handOver(ordered);
        break;
      default:
        if (ret) *ret = false;
        break;
    }
  }
  QtPrivate::QSlotObjectBase* _inner;
};

}  // namespace

// Queued calls posted to another thread.
bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
  static const auto real = qtFunction<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
      "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
  auto* ordered = new OrderedSlot(slot);
  handOver(ordered);
  return real(object, ordered, type, ret);
}

// A function for a thread pool is wrapped; its end counts for waitForDone().
// The wrapper stays where std::function put it, so its address identifies it.
struct OrderedTask {
  std::function<void()> function;
  void operator()() {
    takeUp(this);
    function();
    handOver(&everyTaskEnd);
  }
};

void QThreadPool::start(std::function<void()> function, int priority) {
  static const auto real =
      qtFunction<void (*)(QThreadPool*, std::function<void()>, int)>("_ZN11QThreadPool5startESt8functionIFvvEEi");
  std::function<void()> wrapped = OrderedTask{std::move(function)};
  handOver(wrapped.target<OrderedTask>());
  real(this, std::move(wrapped), priority);
}

bool QThreadPool::waitForDone(int msecs) {
  static const auto real = qtFunction<bool (*)(QThreadPool*, int)>("_ZN11QThreadPool11waitForDoneEi");
  const bool done = real(this, msecs);
  takeUp(&everyTaskEnd);
  return done;
}

// QtConcurrent's tasks: started by the caller, which reports the start
// before handing the task to the pool; the task first asks whether it was
// cancelled and last reports its end.
void QFutureInterfaceBase::reportStarted() {
  static const auto real = qtFunction<void (*)(QFutureInterfaceBase*)>("_ZN20QFutureInterfaceBase13reportStartedEv");
  handOver(futureToken(this));
  real(this);
}

bool QFutureInterfaceBase::isCanceled() const {
  static const auto real = qtFunction<bool (*)(const QFutureInterfaceBase*)>("_ZNK20QFutureInterfaceBase10isCanceledEv");
  takeUp(futureToken(this));
  return real(this);
}

void QFutureInterfaceBase::reportFinished() {
  static const auto real = qtFunction<void (*)(QFutureInterfaceBase*)>("_ZN20QFutureInterfaceBase14reportFinishedEv");
  handOver(futureToken(this));
  handOver(&everyTaskEnd);
  real(this);
}

void QFutureInterfaceBase::waitForFinished() {
  static const auto real = qtFunction<void (*)(QFutureInterfaceBase*)>("_ZN20QFutureInterfaceBase15waitForFinishedEv");
  real(this);
  takeUp(futureToken(this));
}

void QFutureInterfaceBase::waitForResult(int resultIndex) {
  static const auto real = qtFunction<void (*)(QFutureInterfaceBase*, int)>("_ZN20QFutureInterfaceBase13waitForResultEi");
  real(this, resultIndex);
  takeUp(futureToken(this));
}

namespace testing_qt {

void installThreadSanitizerHandoffs() {}

}  // namespace testing_qt

#else

namespace testing_qt {

void installThreadSanitizerHandoffs() {}

}  // namespace testing_qt

#endif
