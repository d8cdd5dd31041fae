#pragma once
// Counts attempts per key in fixed windows: the guard against guessing passwords and flooding
// mailboxes, searches and shares. The counts live in the database (private.rate_windows), so
// every gateway sharing it holds a bound together; one statement counts and decides. Durations
// run on the monotonic clock of the clock seam, from a start read once from the database's clock:
// a step of the wall clock neither stretches nor cuts a window short. Thread-safe.

#include "database_clock.h"
#include "pg_connection.h"

#include "platform/clock.h"

#include <QString>

#include <optional>

class RateLimiter {
public:
    // `name` keeps this limiter's keys apart from other limiters' in the shared table.
    explicit RateLimiter(QString name, const Clock& clock = Clock::system());

    struct Verdict {
        enum class Kind { Counted, Limited, Failed };
        Kind kind = Kind::Counted;
        int retryAfter = 0;  // Limited: whole seconds until the window ends, at least 1
        PgError error;       // Failed: the database could not count

        bool counted() const { return kind == Kind::Counted; }
    };

    // Records one attempt for `key`: counted while it is within `limit` attempts per
    // `windowSeconds`, otherwise Limited (the attempt is not counted). The count is committed at
    // once, whatever becomes of the request: `conn` must not hold the request's transaction (a
    // transaction an earlier request left open on it is rolled back first).
    Verdict attempt(PgConnection& conn, const QString& key, int limit, int windowSeconds);
    // Takes back one attempt counted for `key` in its current window (an attempt counted before
    // its outcome was known, which turned out not to count). False when the database failed.
    bool forgive(PgConnection& conn, const QString& key);

    // attempt()'s count as a statement, for a caller that sends it in the same round trip as its
    // own (it commits by itself: `own`, see PgStatement); none when the database's clock cannot be
    // read (`error` says why). verdictOf() reads its result.
    std::optional<PgStatement> attemptStatement(PgConnection& conn, const QString& key, int limit, int windowSeconds, PgError* error);
    static Verdict verdictOf(const PgResult& result);

private:
    QString fullKey(const QString& key) const;

    QString m_name;
    // The timeline every gateway shares: the database's clock when this limiter first counted,
    // moved on by the monotonic clock since.
    DatabaseClock m_timeline;
};
