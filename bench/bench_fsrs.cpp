// Cost of one review against the cost of the transcendental work it is built from, measured in
// the same run so the figures read as ratios.

#include "platform/clock.h"
#include "platform/rounding.h"
#include "services/fsrs_scheduler.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

class FixedClock final : public Clock {
public:
    Timestamp now() const override { return m_now; }
    Timestamp m_now = Timestamp::fromMicros(1'700'000'000'000'000, false);
};

// Baseline: one power and one exponential, the unit a review is made of.
void BM_PowExpBaseline(benchmark::State& state) {
    double x = 1.5;
    for (auto _ : state) {
        double v = std::pow(x, -0.1542) + std::exp(0.796 * (1.0 - 1.0 / x));
        benchmark::DoNotOptimize(v);
        x = x < 1000.0 ? x + 0.25 : 1.5;
    }
}
BENCHMARK(BM_PowExpBaseline);

// The exact two-decimal rounding that a review applies five times (difficulty and stabilities).
void BM_Round2(benchmark::State& state) {
    double x = 1.2345678;
    for (auto _ : state) {
        double v = rounding::round2(x);
        benchmark::DoNotOptimize(v);
        x = x < 1000.0 ? x + 0.37 : 1.2345678;
    }
}
BENCHMARK(BM_Round2);

void BM_FirstReview(benchmark::State& state) {
    FixedClock clock;
    SeededRandom random(1);
    FsrsScheduler scheduler(clock, random);
    const QString id = QStringLiteral("card");
    int rating = 0;
    for (auto _ : state) {
        auto s = scheduler.review(id, std::nullopt, ReviewRating(rating));
        benchmark::DoNotOptimize(s);
        rating = (rating + 1) & 3;
    }
}
BENCHMARK(BM_FirstReview);

void BM_ReviewWithState(benchmark::State& state) {
    FixedClock clock;
    SeededRandom random(1);
    FsrsScheduler scheduler(clock, random);
    const QString id = QStringLiteral("card");
    SrsCardState current;
    current.cardId = id;
    current.stability = 12.5;
    current.difficulty = 5.3;
    current.reps = 4;
    current.lapses = 1;
    current.lastReview = clock.m_now.addDays(-13);
    current.due = clock.m_now.addDays(-1);
    int rating = 0;
    for (auto _ : state) {
        auto s = scheduler.review(id, current, ReviewRating(rating));
        benchmark::DoNotOptimize(s);
        rating = (rating + 1) & 3;
    }
}
BENCHMARK(BM_ReviewWithState);

}  // namespace

BENCHMARK_MAIN();
