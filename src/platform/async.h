#pragma once
// The three asynchronous building blocks every widget coroutine uses: a lifetime token that a
// coroutine checks after each wait, one detach() for work started without waiting, and a one-shot
// Promise/Future pair for awaiting a user's answer (dialogs, pushed pages) without a nested event loop.

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

// Owned by an object whose coroutines may outlive it. The owner calls end() first thing in its
// destructor: a QPointer would still be set while the destructor body runs, and aborting a reply
// there resumes awaiting coroutines synchronously.
class LifetimeToken {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::weak_ptr<bool> alive) : m_alive(std::move(alive)) {}
        bool isAlive() const {
            const auto alive = m_alive.lock();
            return alive && *alive;
        }
        explicit operator bool() const { return isAlive(); }

    private:
        std::weak_ptr<bool> m_alive;
    };

    LifetimeToken() = default;
    LifetimeToken(const LifetimeToken&) = delete;
    LifetimeToken& operator=(const LifetimeToken&) = delete;
    ~LifetimeToken() { end(); }

    Guard guard() const { return Guard(m_alive); }
    void end() { *m_alive = false; }
    bool isAlive() const { return *m_alive; }

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

namespace async::detail {
void logDetachedFailure(const char* what, const std::exception* error);
}  // namespace async::detail

// Starts a task without waiting for it. Its failure is logged and goes no further, so no exception
// reaches the event loop.
template<typename T>
void detach(QCoro::Task<T>&& task, const char* what = "background task") {
    auto wrapper = [](QCoro::Task<T> inner, const char* label) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const std::exception& e) {
            async::detail::logDetachedFailure(label, &e);
        } catch (...) {
            async::detail::logDetachedFailure(label, nullptr);
        }
    };
    wrapper(std::move(task), what);
}

namespace async::detail {

// Waiters are resumed from the event loop, never from inside resolve(): the code that answers
// (a button's click handler, a destructor) finishes before the awaiting coroutine runs on.
inline void resumeLater(std::coroutine_handle<> handle) {
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
    } else {
        handle.resume();
    }
}

template<typename T>
struct SharedState {
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
};

}  // namespace async::detail

template<typename T>
class Future {
public:
    explicit Future(std::shared_ptr<async::detail::SharedState<T>> state) : m_state(std::move(state)) {}

    bool isReady() const { return m_state->value.has_value(); }

    bool await_ready() const noexcept { return m_state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { m_state->waiters.push_back(handle); }
    T await_resume() { return *m_state->value; }

private:
    std::shared_ptr<async::detail::SharedState<T>> m_state;
};

// A one-shot answer. Destroying an unanswered promise answers T{} (for an optional: no answer), so
// a waiter is never left hanging when the thing it waits for goes away.
template<typename T>
class Promise {
public:
    Promise() = default;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() {
        if (!isResolved()) {
            resolve(T{});
        }
    }

    Future<T> future() const { return Future<T>(m_state); }
    bool isResolved() const { return m_state->value.has_value(); }

    // Only the first answer counts.
    bool resolve(T value) {
        if (isResolved()) {
            return false;
        }
        m_state->value = std::move(value);
        auto waiters = std::exchange(m_state->waiters, {});
        for (auto handle : waiters) {
            async::detail::resumeLater(handle);
        }
        return true;
    }

private:
    std::shared_ptr<async::detail::SharedState<T>> m_state = std::make_shared<async::detail::SharedState<T>>();
};
