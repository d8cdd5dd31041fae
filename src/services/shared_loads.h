#pragma once
// Loads that concurrent callers share: while a load of a key is under way, later callers wait for
// its answer instead of starting their own. The entry goes when the load settles, successfully or
// not, so a failed load is tried afresh by the next caller.

#include "platform/async.h"

#include <QHash>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

template <typename T>
class SharedLoads {
public:
    using Answer = std::optional<T>;

    bool isPending(const QString& key) const { return m_pending.contains(key); }

    // Waits for the key's load under way; none when there is none or it failed.
    QCoro::Task<Answer> wait(QString key) {
        const auto it = m_pending.constFind(key);
        if (it == m_pending.constEnd()) co_return Answer{};
        auto promise = *it;
        co_return co_await promise->future();
    }

    // Runs `load` as the key's pending load and answers its result. A failure reaches this caller;
    // the waiters get none.
    QCoro::Task<Answer> run(QString key, QCoro::Task<Answer> load) {
        auto promise = std::make_shared<Promise<Answer>>();
        m_pending.insert(key, promise);
        Answer answer;
        try {
            answer = co_await std::move(load);
        } catch (...) {
            settle(key, promise, Answer{});
            throw;
        }
        settle(key, promise, answer);
        co_return answer;
    }

    // Forgets the key's load under way; its waiters still get its answer.
    void forget(const QString& key) { m_pending.remove(key); }

private:
    void settle(const QString& key, const std::shared_ptr<Promise<Answer>>& promise, Answer answer) {
        // A newer load of the key may have taken the entry after forget(); it stays.
        if (const auto it = m_pending.constFind(key); it != m_pending.constEnd() && *it == promise) m_pending.remove(key);
        promise->resolve(std::move(answer));
    }

    QHash<QString, std::shared_ptr<Promise<Answer>>> m_pending;
};
