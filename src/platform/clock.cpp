/*
 * Supplies wall and steady time, and builds its random helpers on nextUint32 alone, so they work
 * for either source.
 */
#include "platform/clock.h"

#include <chrono>

namespace {

class SystemClock final : public Clock {
public:
    Timestamp now() const override { return Timestamp::nowLocal(); }
};

}  // namespace

qint64 Clock::monotonicMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

quint32 RandomSource::bounded(quint32 bound) {
    if (bound <= 1) return 0;
    // Rejection sampling keeps the draw uniform.
    const quint32 limit = quint32(0xFFFFFFFFu - (0xFFFFFFFFu % bound));
    // With bound 10 the limit is 4294967290, a multiple of 10, so the six highest values are drawn
    // again and no remainder is favoured.
    quint32 v;
    do {
        v = nextUint32();
    } while (v >= limit);
    return v % bound;
}

qint64 RandomSource::between(qint64 lo, qint64 hi) {
    if (hi <= lo) return lo;
    return lo + qint64(bounded(quint32(hi - lo + 1)));
}

double RandomSource::nextDouble() {
    // 27 and 26 bits fill the 53 of a double's precision; the largest result is (2^53 - 1) / 2^53,
    // still below 1.
    const quint64 hi = nextUint32() >> 5;  // 27 bits
    const quint64 lo = nextUint32() >> 6;  // 26 bits
    return double((hi << 26) | lo) / double(1ull << 53);
}

SeededRandom::SeededRandom() : m_gen(QRandomGenerator::system()->generate()) {}
SeededRandom::SeededRandom(quint32 seed) : m_gen(seed) {}

SecureRandom& SecureRandom::instance() {
    static SecureRandom r;
    return r;
}
