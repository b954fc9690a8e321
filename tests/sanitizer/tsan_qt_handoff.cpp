// Qt's hand-over of work between threads, made visible to ThreadSanitizer. Qt is not built with the
// tool, and the locks of its event queues are futexes the tool does not see: a functor, an event or a
// queued signal posted to another thread's event loop would look unordered with what the receiving
// thread does with it. In a ThreadSanitizer build every program and library links this one (see the
// top-level CMakeLists.txt), whose wrappers of Qt's posting calls (linked with --wrap) release a token
// before the post, and whose event hook acquires it on the receiving thread before each delivery. A
// functor handed over, or connected to a signal, is wrapped so that its end, on whichever thread Qt lets
// it go, comes after its calls; a blocking invocation also hands the receiver's work back to the caller when it returns. A thread's
// work is handed to whoever waits for its end: Qt's threads are detached and QThread::wait is a futex
// wait, so a started thread releases a token of its own when it finishes, which a wait that saw the end
// acquires.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/qnamespace.h>
#include <QtCore/qobjectdefs.h>
#include <sanitizer/tsan_interface.h>

class QEvent;
class QObject;

namespace {

char g_posted;    // released by every post, acquired before every delivery
char g_returned;  // released when a blocking call's functor has run, acquired by its caller

bool acquireBeforeDelivery(void**) {
  __tsan_acquire(&g_posted);
  return false;  // the event is delivered as usual
}
[[maybe_unused]] const bool g_hooked = QInternal::registerCallback(QInternal::EventNotifyCallback, acquireBeforeDelivery);

// A functor handed to another thread by an invocation or a single-shot timer. Qt counts its
// references with atomics inside Qt Core, which the tool does not see, and whichever thread drops the
// last one frees it: often the poster, after the receiver ran it (the poster's own reference goes when
// its posting call returns), which without this would look like the poster freeing what the
// receiver's call wrote. What the call did is released once it has run and acquired before the
// destruction, on whichever thread that happens. A blocking caller acquires it too when its call
// returns.
class HandOff : public QtPrivate::QSlotObjectBase {
 public:
  explicit HandOff(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {}

 private:
  static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
    auto* h = static_cast<HandOff*>(self);
    switch (which) {
      case Destroy:
        __tsan_acquire(h);
        h->inner_->destroyIfLastRef();
        delete h;
        break;
      case Call:
        h->inner_->call(receiver, args);
        __tsan_release(h);
        __tsan_release(&g_returned);
        break;
      case Compare:
        *ret = h->inner_->compare(args);
        break;
    }
  }
  QtPrivate::QSlotObjectBase* inner_;
};

// A functor or member function connected to a signal. Qt calls it on whichever thread emits (or on the
// receiver's, queued) and frees it on whichever thread drops the connection's last reference: a
// disconnect, the sender's or receiver's end, or the end of an emission that held the connection when
// it was orphaned. The connection is made known to a caller before its first call (Qt's connection lock
// orders them), and every call before the destruction; calls on two threads stay unordered with each
// other, as the emissions that make them are.
class ConnectedSlot : public QtPrivate::QSlotObjectBase {
 public:
  explicit ConnectedSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {
    __tsan_release(&inner_);
  }

 private:
  static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
    auto* h = static_cast<ConnectedSlot*>(self);
    switch (which) {
      case Destroy:
        __tsan_acquire(&h->inner_);
        __tsan_acquire(h);
        h->inner_->destroyIfLastRef();
        delete h;
        break;
      case Call:
        __tsan_acquire(&h->inner_);
        h->inner_->call(receiver, args);
        __tsan_release(h);
        break;
      case Compare:
        __tsan_acquire(&h->inner_);
        *ret = h->inner_->compare(args);
        break;
    }
  }
  QtPrivate::QSlotObjectBase* inner_;
};

}  // namespace

extern "C" {

// QMetaObject::Connection QObject::connectImpl(const QObject*, void**, const QObject*, void**,
// QtPrivate::QSlotObjectBase*, Qt::ConnectionType, const int*, const QMetaObject*): a connection to a
// functor or a member function.
QMetaObject::Connection __real__ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
    const QObject* sender, void** signal, const QObject* receiver, void** slotPtr, QtPrivate::QSlotObjectBase* slot,
    Qt::ConnectionType type, const int* types, const QMetaObject* senderMetaObject);
QMetaObject::Connection __wrap__ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
    const QObject* sender, void** signal, const QObject* receiver, void** slotPtr, QtPrivate::QSlotObjectBase* slot,
    Qt::ConnectionType type, const int* types, const QMetaObject* senderMetaObject) {
  if (slot) slot = new ConnectedSlot(slot);
  return __real__ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
      sender, signal, receiver, slotPtr, slot, type, types, senderMetaObject);
}

// bool QMetaObject::invokeMethodImpl(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)
bool __real__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret);
bool __wrap__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret) {
  if (slot) slot = new HandOff(slot);
  __tsan_release(&g_posted);
  const bool ok =
      __real__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
          object, slot, type, ret);
  if (type != Qt::BlockingQueuedConnection) return ok;
  __tsan_acquire(&g_returned);
  return ok;
}

// bool QMetaObject::invokeMethod(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument,
// QGenericArgument x 10): a call by the method's name, queued to the receiver's thread or made there.
bool __real__ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_(
    QObject* object, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret, QGenericArgument a0,
    QGenericArgument a1, QGenericArgument a2, QGenericArgument a3, QGenericArgument a4, QGenericArgument a5, QGenericArgument a6,
    QGenericArgument a7, QGenericArgument a8, QGenericArgument a9);
bool __wrap__ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_(
    QObject* object, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret, QGenericArgument a0,
    QGenericArgument a1, QGenericArgument a2, QGenericArgument a3, QGenericArgument a4, QGenericArgument a5, QGenericArgument a6,
    QGenericArgument a7, QGenericArgument a8, QGenericArgument a9) {
  __tsan_release(&g_posted);
  return __real__ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_(
      object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

// void QCoreApplication::postEvent(QObject*, QEvent*, int)
void __real__ZN16QCoreApplication9postEventEP7QObjectP6QEventi(QObject* receiver, QEvent* event, int priority);
void __wrap__ZN16QCoreApplication9postEventEP7QObjectP6QEventi(QObject* receiver, QEvent* event, int priority) {
  __tsan_release(&g_posted);
  __real__ZN16QCoreApplication9postEventEP7QObjectP6QEventi(receiver, event, priority);
}

// void QMetaObject::activate(QObject*, const QMetaObject*, int, void**): a signal, whose queued
// connections post to their receivers' threads.
void __real__ZN11QMetaObject8activateEP7QObjectPKS_iPPv(QObject* sender, const QMetaObject* meta, int index,
                                                         void** args);
void __wrap__ZN11QMetaObject8activateEP7QObjectPKS_iPPv(QObject* sender, const QMetaObject* meta, int index,
                                                         void** args) {
  __tsan_release(&g_posted);
  __real__ZN11QMetaObject8activateEP7QObjectPKS_iPPv(sender, meta, index, args);
}

// void QTimer::singleShotImpl(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*)
void __real__ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE(
    int msec, Qt::TimerType type, const QObject* receiver, QtPrivate::QSlotObjectBase* slot);
void __wrap__ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE(
    int msec, Qt::TimerType type, const QObject* receiver, QtPrivate::QSlotObjectBase* slot) {
  if (slot) slot = new HandOff(slot);  // before the release: the receiver's thread reads it
  __tsan_release(&g_posted);
  __real__ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE(msec, type, receiver,
                                                                                               slot);
}

// void QThread::start(QThread::Priority): the thread's last work is released when it emits finished,
// on the thread itself, before QThread::wait can see it end.
void __real__ZN7QThread5startENS_8PriorityE(QThread* thread, QThread::Priority priority);
void __wrap__ZN7QThread5startENS_8PriorityE(QThread* thread, QThread::Priority priority) {
  QObject::connect(thread, &QThread::finished, [thread] { __tsan_release(thread); });
  __real__ZN7QThread5startENS_8PriorityE(thread, priority);
}

// bool QThread::wait(QDeadlineTimer) and bool QThread::wait(unsigned long)
bool __real__ZN7QThread4waitE14QDeadlineTimer(QThread* thread, QDeadlineTimer deadline);
bool __wrap__ZN7QThread4waitE14QDeadlineTimer(QThread* thread, QDeadlineTimer deadline) {
  const bool ended = __real__ZN7QThread4waitE14QDeadlineTimer(thread, deadline);
  if (ended) __tsan_acquire(thread);
  return ended;
}
bool __real__ZN7QThread4waitEm(QThread* thread, unsigned long milliseconds);
bool __wrap__ZN7QThread4waitEm(QThread* thread, unsigned long milliseconds) {
  const bool ended = __real__ZN7QThread4waitEm(thread, milliseconds);
  if (ended) __tsan_acquire(thread);
  return ended;
}

}  // extern "C"
