#pragma once
// Waiting in a coroutine for the next emission of a Qt signal.
//
// Use this, not QCoro's qCoro(sender, &Class::signal): the QCoro packaged with the Qt 6 this is built
// against (0.8) connects the signal queued to a slot that holds the address of the awaiter inside
// the waiting coroutine. Every emission made before the coroutine has resumed is delivered, and the
// second one reaches an awaiter that is already gone and resumes whatever its freed memory then
// holds (a signal such as AppState::changed is emitted several times in one pass of the event loop).
// Here the signal answers a promise once, directly, and the coroutine resumes from the event loop like
// every other wait (platform/async.h).

#include "platform/async.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace async {

// True when `sender` emitted `signal` and is still there when the wait resumes; false when the sender
// is or becomes gone before that (an emission followed by its destruction in the same pass included),
// or when the timeout (none when negative) passes first. Later emissions go nowhere.
template <typename Sender, typename Signal>
QCoro::Task<bool> signalled(Sender* sender, Signal signal, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
    if (!sender) co_return false;
    const QPointer<QObject> alive(sender);
    const auto answer = std::make_shared<Promise<bool>>();
    // Ends the connections below with the wait, however it ended.
    QObject scope;
    QObject::connect(sender, signal, &scope, [answer] { answer->resolve(true); });
    QObject::connect(sender, &QObject::destroyed, &scope, [answer] { answer->resolve(false); });
    QTimer timer;
    if (timeout.count() >= 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &scope, [answer] { answer->resolve(false); });
        timer.start(timeout);
    }
    Future<bool> emitted = answer->future();
    const bool answered = co_await emitted;
    co_return answered && alive;
}

}  // namespace async
