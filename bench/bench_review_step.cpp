// One review step on the UI thread with a library of 20,000 cards: store a rating through AppState
// (scheduler, review store, deck summary) and build the next view (active deck, due list, order,
// shown card). Reported as milliseconds and as a ratio to an empty handler run in the same way.
//
// Two libraries: 40 decks of 500 cards (the usual shape) and one deck of 20,000 (the worst case
// for the due list and the order). Each runs twice: with the review file written on the calling
// thread, as the store does here, and with the write left out, which is what stays on the UI
// thread once the write runs on the library's writer thread.

#include "platform/clock.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "services/review_session.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "state/app_state.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace {

constexpr int kLibraryCards = 20'000;

class SteppingClock final : public Clock {
public:
    Timestamp now() const override { return m_now; }
    void advance() { m_now = m_now.addMicros(1000); }

private:
    Timestamp m_now = Timestamp::fromMicros(1'750'000'000'000'000, false);
};

// Runs a task to its end on this thread, turning the event loop while it waits.
template <typename T>
void run(QCoro::Task<T> task) {
    bool done = false;
    auto driver = [](QCoro::Task<T> inner, bool& finished) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
        }
        finished = true;
    };
    auto wrapped = driver(std::move(task), done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// The store with its file write left out: the map is updated as before.
class UnwrittenSrsStore final : public SrsStore {
public:
    using SrsStore::SrsStore;
    QCoro::Task<> save() override { co_return; }
};

struct Library {
    QTemporaryDir dir;
    SteppingClock clock;
    std::unique_ptr<AppState> state;

    Library(int decks, bool writeFile) {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
        const QString path = dir.filePath(QStringLiteral("srs_state.json"));
        std::unique_ptr<SrsStore> store = writeFile ? std::make_unique<SrsStore>(path) : std::make_unique<UnwrittenSrsStore>(path);
        SrsStore* srs = store.get();
        parts.srs = std::make_unique<SrsService>(std::move(store), clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("jobs.json")));
        parts.clock = &clock;
        state = std::make_unique<AppState>(std::move(parts));
        run(state->loadLocalData());
        const int perDeck = kLibraryCards / decks;
        for (int d = 0; d < decks; ++d) {
            DeckDraft draft{.topic = QStringLiteral("Deck %1").arg(d),
                            .difficulty = QStringLiteral("Beginner"),
                            .language = QStringLiteral("Spanish"),
                            .generatedAt = clock.now().addMicros(d),
                            .remoteId = QStringLiteral("deck-%1").arg(d)};
            for (int i = 0; i < perDeck; ++i) {
                const QString id = QStringLiteral("d%1-c%2").arg(d).arg(i);
                draft.cards.append(FlashcardDraft{.id = id, .question = QStringLiteral("question %1").arg(i),
                                                  .answer = QStringLiteral("answer %1").arg(i)});
                // Half of the cards have been seen; half of those are due again.
                if (i % 2 == 0) {
                    const qint64 offset = (i % 4 == 0 ? -1 : 1) * (i + 1) * Timestamp::kMicrosPerMinute;
                    srs->upsert(SrsCardState{.cardId = id, .stability = 3, .difficulty = 5, .reps = 2,
                                             .lastReview = clock.now().addDays(-3), .due = clock.now().addMicros(offset)});
                }
            }
            state->addGeneratedDeck(draft);
        }
    }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same path with nothing in it: a task awaited through the same driver plus an empty handler.
double emptyHandler() {
    const auto handler = []() -> QCoro::Task<> { co_return; };
    double best = 1e300;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run(handler());
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void reviewStep(benchmark::State& state, int decks, bool writeFile) {
    Library library(decks, writeFile);
    const double baseline = emptyHandler();
    ReviewSession session(library.state->decks().last(), library.clock);
    ReviewSession::View view = session.build(*library.state, {});
    double total = 0;
    for (auto _ : state) {
        if (!view.shownCard()) {
            state.SkipWithError("ran out of due cards");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        run(library.state->recordReview(*view.active, *view.shownCard(), ReviewRating::Good));
        session.ratingStored();
        view = session.build(*library.state, {});
        total += seconds(std::chrono::steady_clock::now() - start);
        library.clock.advance();
    }
    const double perStep = total / double(std::max<qint64>(1, state.iterations()));
    state.counters["ms"] = perStep * 1000;
    state.counters["x_empty"] = perStep / baseline;
    state.counters["due_left"] = double(view.order.size());
}

// Opening the review: a new session's first build (active deck, due list, order, shown card).
void reviewOpen(benchmark::State& state, int decks) {
    Library library(decks, false);
    const double baseline = emptyHandler();
    double total = 0;
    qsizetype due = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ReviewSession session(library.state->decks().last(), library.clock);
        const ReviewSession::View view = session.build(*library.state, {});
        benchmark::DoNotOptimize(view.shownCard());
        total += seconds(std::chrono::steady_clock::now() - start);
        due = view.order.size();
    }
    const double perOpen = total / double(std::max<qint64>(1, state.iterations()));
    state.counters["ms"] = perOpen * 1000;
    state.counters["x_empty"] = perOpen / baseline;
    state.counters["due_left"] = double(due);
}

void BM_ReviewOpen_1x20000(benchmark::State& state) { reviewOpen(state, 1); }
BENCHMARK(BM_ReviewOpen_1x20000)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ReviewStep_40x500(benchmark::State& state) { reviewStep(state, 40, false); }
void BM_ReviewStep_1x20000(benchmark::State& state) { reviewStep(state, 1, false); }
void BM_ReviewStepWithFileWrite_40x500(benchmark::State& state) { reviewStep(state, 40, true); }
void BM_ReviewStepWithFileWrite_1x20000(benchmark::State& state) { reviewStep(state, 1, true); }
BENCHMARK(BM_ReviewStep_40x500)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ReviewStep_1x20000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ReviewStepWithFileWrite_40x500)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ReviewStepWithFileWrite_1x20000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
