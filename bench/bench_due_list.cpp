// Building the due list and the summary of 100,000 cards, as ratios to sorting 100,000 doubles
// measured in the same run. The review store keeps a due index per card list: the list asked
// about again (as the review screen does after each rating) costs its due cards, a list seen for
// the first time a walk over the store (BM_DueIndexBuild).

#include "platform/clock.h"
#include "services/srs_service.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr int kCards = 100'000;

class FixedClock final : public Clock {
public:
    Timestamp now() const override { return Timestamp::fromMicros(1'750'000'000'000'000, false); }
};

struct Fixture {
    FixedClock clock;
    QTemporaryDir dir;
    SrsService service{std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json"))), clock};
    QList<FlashcardDraft> cards;

    Fixture() {
        std::mt19937 gen(7);
        std::uniform_int_distribution<qint64> offset(-30 * Timestamp::kMicrosPerDay, 30 * Timestamp::kMicrosPerDay);
        cards.reserve(kCards);
        for (int i = 0; i < kCards; ++i) {
            const QString id = QStringLiteral("card-%1").arg(i);
            cards.append(FlashcardDraft{.id = id, .question = QStringLiteral("q"), .answer = QStringLiteral("a")});
            // Three cards in four have been reviewed; about half of those are due.
            if (i % 4 != 0) {
                const Timestamp due = clock.now().addMicros(offset(gen));
                service.store().upsert(SrsCardState{.cardId = id,
                                                    .stability = 3,
                                                    .difficulty = 5,
                                                    .reps = 2,
                                                    .lapses = 0,
                                                    .lastReview = due.addDays(-3),
                                                    .due = due});
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double sortBaseline() {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> dist(0, 1e9);
    std::vector<double> values(kCards);
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        for (double& v : values) v = dist(gen);
        const auto start = std::chrono::steady_clock::now();
        std::sort(values.begin(), values.end());
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
        benchmark::DoNotOptimize(values.data());
    }
    return best;
}

void BM_DueCards(benchmark::State& state) {
    Fixture& f = fixture();
    const double baseline = sortBaseline();
    double total = 0;
    qsizetype due = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QList<FlashcardDraft> list = f.service.dueCards(f.cards);
        total += seconds(std::chrono::steady_clock::now() - start);
        due = list.size();
    }
    state.counters["due"] = double(due);
    state.counters["x_sort"] = total / double(state.iterations()) / baseline;
}
BENCHMARK(BM_DueCards)->Unit(benchmark::kMillisecond)->Iterations(20);

// What the review screen asks for: positions in the shared list, no card copied; one card is
// rated (its state changed) before each call.
void BM_DuePositionsAfterRating(benchmark::State& state) {
    Fixture& f = fixture();
    const double baseline = sortBaseline();
    double total = 0;
    size_t due = 0;
    int i = 0;
    for (auto _ : state) {
        const QString& id = f.cards.at((i * 7919 + 1) % kCards).id;
        f.service.store().upsert(SrsCardState{.cardId = id, .stability = 3, .difficulty = 5, .reps = 3,
                                              .lastReview = f.clock.now(), .due = f.clock.now().addDays(i % 5 - 2)});
        ++i;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<qsizetype> positions = f.service.duePositions(f.cards);
        total += seconds(std::chrono::steady_clock::now() - start);
        due = positions.size();
    }
    state.counters["due"] = double(due);
    state.counters["x_sort"] = total / double(state.iterations()) / baseline;
}
BENCHMARK(BM_DuePositionsAfterRating)->Unit(benchmark::kMillisecond)->Iterations(20);

// A list the store has not seen: its index is made (one lookup per card, a sort of the reviewed).
void BM_DueIndexBuild(benchmark::State& state) {
    Fixture& f = fixture();
    const double baseline = sortBaseline();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<FlashcardDraft> fresh = f.cards;
        fresh.detach();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const SrsSummary summary = f.service.summarize(fresh);
        total += seconds(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(summary.due);
    }
    state.counters["x_sort"] = total / double(state.iterations()) / baseline;
}
BENCHMARK(BM_DueIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Summarize(benchmark::State& state) {
    Fixture& f = fixture();
    const double baseline = sortBaseline();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const SrsSummary summary = f.service.summarize(f.cards);
        total += seconds(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(summary.due);
    }
    state.counters["x_sort"] = total / double(state.iterations()) / baseline;
}
BENCHMARK(BM_Summarize)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
