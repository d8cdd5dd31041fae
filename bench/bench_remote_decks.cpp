// Adding catalogue decks to the library at once, as a study feed does: n drafts into a library of
// n decks, through the application state. Half the drafts are new, a quarter are already in the
// library and a quarter repeat a new one of the same call. Counters: "ui_cpu_ms" = UI-thread CPU
// time of the call (median), "added" = decks it added, "x_copy" = that time / the baseline: a copy
// of the library's list taken in the same run (what touching every entry once costs); the
// n = 20000 run prints "growth" = its time / the n = 2000 run's (10x the decks and the library)
// and "copy_growth", the baseline's.

#include "platform/clock.h"
#include "platform/timers.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "services/srs_service.h"
#include "state/app_state.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <ctime>
#include <map>

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Timers that never fire: the save the call schedules is not part of it.
class IdleTimers final : public Timers {
protected:
    std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_unique<TimerHandle>();
    }
};

// A library file that reads back the decks it was given.
class GivenLibrary final : public DeckLibraryStore {
public:
    GivenLibrary(QString path, QList<StoredDeck> decks) : DeckLibraryStore(std::move(path)), m_decks(std::move(decks)) {}
    QCoro::Task<QList<StoredDeck>> load() override { co_return m_decks; }
    QCoro::Task<> save(QList<StoredDeck>) override { co_return; }

private:
    QList<StoredDeck> m_decks;
};

QString cloudId(int i) { return QStringLiteral("deck-%1").arg(i, 8, 10, QLatin1Char('0')); }

DeckDraft cloudDraft(int i) {
    return DeckDraft{.topic = QStringLiteral("Deck %1").arg(i),
                     .difficulty = QStringLiteral("Beginner"),
                     .language = QStringLiteral("Spanish"),
                     .visibility = DeckVisibility::Public,
                     .generatedAt = Timestamp::fromMicros(1'700'000'000'000'000 + i, false),
                     .remoteId = cloudId(i)};
}

std::map<int, double> times;
std::map<int, double> copyTimes;

void BM_AddRemoteDecks(benchmark::State& state) {
    const int n = int(state.range(0));
    QList<StoredDeck> library;
    library.reserve(n);
    for (int i = 0; i < n; ++i) {
        const DeckDraft d = cloudDraft(i);
        library.append(StoredDeck{.title = d.topic, .createdAt = d.generatedAt, .remoteId = d.remoteId, .draft = d});
    }
    QList<DeckDraft> drafts;
    drafts.reserve(n);
    for (int i = 0; i < n; ++i) {
        // New ones, ones the library holds, and each second new one again.
        if (i % 4 == 1) drafts.append(cloudDraft(i / 4));
        else if (i % 4 == 3) drafts.append(cloudDraft(n + i - 1));
        else drafts.append(cloudDraft(n + i));
    }
    QTemporaryDir dir;
    IdleTimers timers;
    std::vector<double> cpu;
    std::vector<double> copies;
    int added = 0;
    for (auto _ : state) {
        AppState::Parts parts;
        parts.library = std::make_unique<GivenLibrary>(dir.filePath(DeckLibraryStore::kFileName), library);
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(dir.filePath(SrsStore::kFileName)), Clock::system());
        parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(GenerationJobStore::kFileName));
        parts.timers = &timers;
        AppState app(std::move(parts));
        bool loaded = false;
        auto loading = app.loadLocalData().then([&] { loaded = true; });
        while (!loaded) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        {
            QList<DeckLibraryItem> copy = app.decks();
            const double b0 = threadSeconds();
            copy.detach();
            copies.push_back(threadSeconds() - b0);
        }
        const double c0 = threadSeconds();
        added = app.addRemoteDecks(drafts);
        cpu.push_back(threadSeconds() - c0);
        benchmark::DoNotOptimize(added);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(copies.begin(), copies.end());
    const double t = cpu[cpu.size() / 2];
    const double b = copies[copies.size() / 2];
    times[n] = t;
    copyTimes[n] = b;
    state.counters["ui_cpu_ms"] = t * 1e3;
    state.counters["added"] = added;
    state.counters["x_copy"] = t / b;
    if (times.count(n / 10)) {
        state.counters["growth"] = t / times[n / 10];
        state.counters["copy_growth"] = b / copyTimes[n / 10];
    }
}
BENCHMARK(BM_AddRemoteDecks)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
