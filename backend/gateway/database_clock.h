#pragma once
// The database's clock as this gateway reads it. Tokens are issued on it and their expiry is
// judged on it, so that every gateway sharing a database agrees on a token's life whatever its own
// wall clock says. It is read from the database (once when first needed, and again in every
// transaction that issues a token) and moved on between readings by the monotonic clock of the
// clock seam, never by the wall clock. Thread-safe.

#include "pg_connection.h"

#include "platform/clock.h"

#include <QMutex>

#include <optional>

class DatabaseClock {
public:
    explicit DatabaseClock(const Clock& clock = Clock::system());

    // Reads the database's clock through `conn` (in whatever transaction it holds) and keeps the
    // reading: milliseconds since the epoch; none when the database cannot be read (`error` says why).
    std::optional<qint64> read(PgConnection& conn, PgError* error = nullptr);
    // Now on the database's clock in milliseconds: the last reading moved on by the monotonic
    // clock, the database read first when it never was; none when it cannot be read.
    std::optional<qint64> nowMs(PgConnection& conn, PgError* error = nullptr);
    // Now on the database's clock in whole seconds, without asking it: the last reading moved on by
    // the monotonic clock; the wall clock while nothing was read yet (the database checks every
    // token's expiry on its own clock as well).
    qint64 nowSeconds() const;

    // The gateway's one reading, which every request judges tokens by.
    static DatabaseClock& process();

private:
    const Clock& m_clock;
    mutable QMutex m_mutex;
    std::optional<qint64> m_offsetMs;  // database milliseconds minus monotonic milliseconds
};
