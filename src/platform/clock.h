#pragma once
// Seams for time and randomness so services and tests share one source of each.

#include "platform/timestamp.h"

#include <QRandomGenerator>
#include <QtGlobal>

class Clock {
public:
    virtual ~Clock() = default;
    // Local wall-clock time.
    virtual Timestamp now() const = 0;
    Timestamp nowUtc() const { return now().toUtc(); }
    // Milliseconds since an arbitrary start on a clock that never steps: for durations (idle
    // limits, rate windows, leases), never for dates. A step of the wall clock does not move it.
    virtual qint64 monotonicMs() const;

    // The process-wide wall clock.
    static Clock& system();
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual quint32 nextUint32() = 0;
    // Uniform integer in [0, bound) for bound >= 1.
    quint32 bounded(quint32 bound);
    // Uniform integer in [lo, hi].
    qint64 between(qint64 lo, qint64 hi);
    // Uniform double in [0, 1).
    double nextDouble();
};

// A pseudo-random generator seeded from the system's entropy (not reproducible between runs).
class SeededRandom final : public RandomSource {
public:
    SeededRandom();
    explicit SeededRandom(quint32 seed);
    quint32 nextUint32() override { return m_gen.generate(); }

private:
    QRandomGenerator m_gen;
};

// The operating system's cryptographically secure source.
class SecureRandom final : public RandomSource {
public:
    quint32 nextUint32() override { return QRandomGenerator::system()->generate(); }
    static SecureRandom& instance();
};
