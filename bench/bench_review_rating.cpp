// What one rating costs the UI thread (its CPU time) with 20,000 stored card states: the part of
// SrsService::reviewCard that runs before it waits for the file (scheduling, storing, handing the
// map to the writer). Measured against an empty handler (a coroutine that returns at once) in
// the same run, and beside the cost of encoding and writing the whole file on the calling
// thread, which is what every rating used to pay.

#include "platform/clock.h"
#include "platform/files.h"
#include "services/srs_service.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr int kStates = 20'000;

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
        QCoro::waitFor(service.load());
        std::mt19937 gen(7);
        std::uniform_int_distribution<qint64> offset(-30 * Timestamp::kMicrosPerDay, 30 * Timestamp::kMicrosPerDay);
        for (int i = 0; i < kStates; ++i) {
            const QString id = QStringLiteral("card-%1").arg(i);
            cards.append(FlashcardDraft{.id = id, .question = QStringLiteral("q"), .answer = QStringLiteral("a")});
            const Timestamp due = clock.now().addMicros(offset(gen));
            service.store().upsert(SrsCardState{.cardId = id,
                                                .stability = 3.25,
                                                .difficulty = 5.5,
                                                .reps = 2,
                                                .lapses = 0,
                                                .lastReview = due.addDays(-3),
                                                .due = due});
        }
        QCoro::waitFor(service.save());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// CPU time of the calling thread: what the UI thread itself spends, without the time the
// (shared, busy) machine gives to other threads and processes meanwhile.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

QCoro::Task<> emptyHandler() { co_return; }

double emptyHandlerBaseline() {
    double best = 1e300;
    for (int run = 0; run < 200; ++run) {
        const double start = threadSeconds();
        QCoro::Task<> task = emptyHandler();
        best = std::min(best, threadSeconds() - start);
        QCoro::waitFor(std::move(task));
    }
    return best;
}

ReviewRating ratingFor(int i) { return ReviewRating(i % 4); }

// A rating every so often: the writer has finished the previous file before the next rating.
void BM_RatingUiThread(benchmark::State& state) {
    Fixture& f = fixture();
    const double baseline = emptyHandlerBaseline();
    std::vector<double> times;
    int i = 0;
    for (auto _ : state) {
        const FlashcardDraft& card = f.cards[(i * 7919) % kStates];
        const double start = threadSeconds();
        QCoro::Task<SrsCardState> task = f.service.reviewCard(card, ratingFor(i));
        times.push_back(threadSeconds() - start);
        state.PauseTiming();
        QCoro::waitFor(std::move(task));
        state.ResumeTiming();
        ++i;
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2] * 1e6;
    state.counters["p95_us"] = times[times.size() * 95 / 100] * 1e6;
    state.counters["max_us"] = times.back() * 1e6;
    state.counters["x_empty"] = times[times.size() / 2] / baseline;
    state.counters["empty_us"] = baseline * 1e6;
}
BENCHMARK(BM_RatingUiThread)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Ratings in a burst, each while the writer is still busy with an earlier one: the map is then
// copied once on change, and waiting writes collapse into the newest.
void BM_RatingBurstUiThread(benchmark::State& state) {
    Fixture& f = fixture();
    const double baseline = emptyHandlerBaseline();
    std::vector<double> times;
    std::vector<QCoro::Task<SrsCardState>> pending;
    int i = 0;
    for (auto _ : state) {
        const FlashcardDraft& card = f.cards[(i * 104729) % kStates];
        const double start = threadSeconds();
        pending.push_back(f.service.reviewCard(card, ratingFor(i)));
        times.push_back(threadSeconds() - start);
        ++i;
    }
    for (auto& task : pending) QCoro::waitFor(std::move(task));
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2] * 1e6;
    state.counters["p95_us"] = times[times.size() * 95 / 100] * 1e6;
    state.counters["max_us"] = times.back() * 1e6;
    state.counters["x_empty"] = times[times.size() / 2] / baseline;
}
BENCHMARK(BM_RatingBurstUiThread)->Unit(benchmark::kMicrosecond)->Iterations(50);

// What a rating cost the UI thread when the whole file was encoded and written there.
void BM_EncodeAndWriteOnCallingThread(benchmark::State& state) {
    Fixture& f = fixture();
    const QString path = f.dir.filePath(QStringLiteral("copy.json"));
    for (auto _ : state) {
        const QString error = files::writeAtomic(path, f.service.store().encode());
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_EncodeAndWriteOnCallingThread)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
