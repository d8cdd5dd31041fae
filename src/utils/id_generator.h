#pragma once
// Identifiers of new cards: hex microseconds since the epoch, a 5-digit wrapping counter and
// 8 secure random hex digits, e.g. "60a24181e4000000010000002f".

#include <QString>
#include <QtGlobal>

class Clock;
class RandomSource;

class IdGenerator {
public:
    IdGenerator() = delete;

    static constexpr quint32 kCounterMask = (1u << 20) - 1;

    // Wall clock and the system's secure random source.
    static QString next();
    static QString next(const Clock& clock, RandomSource& random);
    // The identifier for a given time, counter value and random value.
    static QString format(qint64 microsSinceEpoch, quint32 counter, quint32 random);

    // Tests only: the counter value that the next call increments.
    static void setCounterForTesting(quint32 value);
};
