#pragma once
// Counts attempts per key in fixed windows: the guard against guessing passwords and flooding
// mailboxes. Thread-safe; keys are whatever the caller counts by (a client address, an e-mail).

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

class RateLimiter {
public:
    // Records one attempt for `key` at `nowSeconds`. Answers none when it is within `limit` attempts
    // per `windowSeconds`, otherwise the seconds until the window ends (the attempt is not counted).
    std::optional<int> attempt(const QString& key, int limit, int windowSeconds, qint64 nowSeconds);
    // Takes back one attempt counted for `key` in its current window (an attempt counted before its
    // outcome was known, which turned out not to count).
    void forgive(const QString& key);

private:
    struct Window {
        qint64 start = 0;
        int count = 0;
    };
    QMutex m_mutex;
    QHash<QString, Window> m_windows;
    qint64 m_lastPurge = 0;
};
