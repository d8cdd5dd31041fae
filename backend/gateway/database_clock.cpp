/*
 * Keeps one offset between the database's clock and the monotonic clock, set by read and added to
 * the monotonic time by nowMs and nowSeconds.
 */
#include "database_clock.h"

#include <QDateTime>

DatabaseClock::DatabaseClock(const Clock& clock) : m_clock(clock) {}

std::optional<qint64> DatabaseClock::read(PgConnection& conn, PgError* error) {
    const qint64 before = m_clock.monotonicMs();
    const PgResult r = conn.exec("SELECT (extract(epoch from clock_timestamp()) * 1000)::bigint");
    if (!r.ok || !r.scalar()) {
        if (error) *error = r.error;
        return std::nullopt;
    }
    const qint64 after = m_clock.monotonicMs();
    const qint64 databaseMs = r.scalar()->toLongLong();
    QMutexLocker lock(&m_mutex);
    // The reading is placed midway through the query: sent at 1000 and answered at 1040, it counts
    // as taken at 1020.
    m_offsetMs = databaseMs - (before + after) / 2;
    return databaseMs;
}

std::optional<qint64> DatabaseClock::nowMs(PgConnection& conn, PgError* error) {
    {
        // The lock ends with this block because read takes the same non-recursive mutex.
        QMutexLocker lock(&m_mutex);
        if (m_offsetMs) return *m_offsetMs + m_clock.monotonicMs();
    }
    return read(conn, error);
}

qint64 DatabaseClock::nowSeconds() const {
    QMutexLocker lock(&m_mutex);
    if (!m_offsetMs) return QDateTime::currentSecsSinceEpoch();
    return (*m_offsetMs + m_clock.monotonicMs()) / 1000;
}

DatabaseClock& DatabaseClock::process() {
    static DatabaseClock clock;
    return clock;
}
