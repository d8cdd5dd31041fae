#include "utils/id_generator.h"

#include "platform/clock.h"

#include <atomic>

namespace {

std::atomic<quint32> g_counter{0};

}  // namespace

QString IdGenerator::next() { return next(Clock::system(), SecureRandom::instance()); }

QString IdGenerator::next(const Clock& clock, RandomSource& random) {
    const quint32 counter = (g_counter.fetch_add(1, std::memory_order_relaxed) + 1) & kCounterMask;
    return format(clock.now().micros(), counter, random.nextUint32());
}

QString IdGenerator::format(qint64 microsSinceEpoch, quint32 counter, quint32 random) {
    // A clock before 1970 would give a signed text; such a clock is broken, so count from zero.
    const quint64 micros = microsSinceEpoch > 0 ? quint64(microsSinceEpoch) : 0;
    return QString::number(micros, 16) +
           QStringLiteral("%1").arg(counter & kCounterMask, 5, 16, QLatin1Char('0')) +
           QStringLiteral("%1").arg(random, 8, 16, QLatin1Char('0'));
}

void IdGenerator::setCounterForTesting(quint32 value) { g_counter.store(value & kCounterMask); }
