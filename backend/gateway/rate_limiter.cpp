/*
 * Takes and gives back slots for a key through SQL functions and turns the database's answer into
 * a verdict. attempt() chains attemptStatement() and verdictOf(); a caller that batches its
 * statements uses those two itself.
 */
#include "rate_limiter.h"

RateLimiter::RateLimiter(QString name, const Clock& clock) : m_name(std::move(name)), m_timeline(clock) {}

QString RateLimiter::fullKey(const QString& key) const { return m_name + QLatin1Char(':') + key; }

std::optional<PgStatement> RateLimiter::attemptStatement(PgConnection& conn, const QString& key, int limit, int windowSeconds,
                                                        PgError* error) {
    const std::optional<qint64> now = m_timeline.nowMs(conn, error);
    if (!now) return std::nullopt;
    // The window is widened to 64 bits before it becomes milliseconds: 3,000,000 s would pass an
    // int's range once multiplied by 1000.
    static const QByteArray kTake = "SELECT private.take_rate_slot($1, $2::int, $3::bigint, $4::bigint)";
    return PgStatement{
        kTake,
        {fullKey(key).toUtf8(), QByteArray::number(limit), QByteArray::number(qint64(windowSeconds) * 1000), QByteArray::number(*now)},
        true,
        true};
}

RateLimiter::Verdict RateLimiter::verdictOf(const PgResult& r) {
    Verdict verdict;
    if (!r.ok || !r.scalar()) {
        verdict.kind = Verdict::Kind::Failed;
        verdict.error = r.error;
        return verdict;
    }
    const qint64 waitMs = r.scalar()->toLongLong();
    // Zero or less means the slot was taken, so the default Counted verdict stands.
    if (waitMs <= 0) return verdict;
    verdict.kind = Verdict::Kind::Limited;
    // Rounds up so that a client never retries early: 1500 ms gives 2 s, 1 ms gives 1 s.
    verdict.retryAfter = int(std::max<qint64>(1, (waitMs + 999) / 1000));
    return verdict;
}

RateLimiter::Verdict RateLimiter::attempt(PgConnection& conn, const QString& key, int limit, int windowSeconds) {
    // The count stays whatever becomes of the request: never inside a transaction left open here.
    conn.rollback();
    Verdict failed{Verdict::Kind::Failed, 0, {}};
    const std::optional<PgStatement> take = attemptStatement(conn, key, limit, windowSeconds, &failed.error);
    // The clock's error is already in `failed`, so an unreadable clock is reported as Failed, not
    // as Counted.
    if (!take) return failed;
    return verdictOf(conn.exec(*take));
}

bool RateLimiter::forgive(PgConnection& conn, const QString& key) {
    conn.rollback();
    return conn.exec(PgStatement{"SELECT private.give_back_rate_slot($1)", {fullKey(key).toUtf8()}, true}).ok;
}
