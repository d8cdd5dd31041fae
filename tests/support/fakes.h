#pragma once
// Deterministic clock and random source for tests.

#include "platform/clock.h"

#include <QList>

class FakeClock final : public Clock {
public:
    explicit FakeClock(Timestamp start = Timestamp::fromMicros(1'700'000'000'000'000, false)) : m_now(start) {}
    Timestamp now() const override { return m_now; }
    qint64 monotonicMs() const override { return m_monotonicMicros / 1000; }
    // Sets the wall clock only, as a clock step does; the monotonic reading stays where it is.
    void set(Timestamp t) { m_now = t; }
    void step(qint64 micros) { m_now = m_now.addMicros(micros); }
    // Time passing: both readings move.
    void advance(qint64 micros) {
        m_now = m_now.addMicros(micros);
        m_monotonicMicros += micros;
    }
    void advanceDays(double days) { advance(qint64(days * Timestamp::kMicrosPerDay)); }

private:
    Timestamp m_now;
    qint64 m_monotonicMicros = 1'000'000'000;
};

// Replays a list of values, then repeats the last one (zero when empty).
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(QList<quint32> values = {}) : m_values(std::move(values)) {}
    quint32 nextUint32() override;
    int draws() const { return m_draws; }

private:
    QList<quint32> m_values;
    int m_draws = 0;
};
