// The first rating of a session as the learner sees it: the application's state (library and
// review files in a folder of their own) started on a review file of 100,000 card states, the
// review screen of one deck opened, the answer shown and a rating pressed; the time until the
// screen shows the next card (the rating's file written). The first rating after the start is
// measured beside the ratings after it in the same run (`x_later`).
//
// Counters: "first_ms" / "later_ms" = wall time from the key press to the next card (later: the
// median of ten), "first_ui_cpu_ms" / "later_ui_cpu_ms" = the UI thread's CPU time in that span,
// "load_ms" = the start (loading both files) on the UI thread, "states" = card states in the
// file. The store is given the time a learner takes before the first rating (its file thread is
// idle when the key is pressed); `first_at_once_ms` is the same first rating pressed as soon as
// the screen shows, without that time. As in the application, the review is opened from the
// Library showing the deck's level (its 100 deck cards drawn once), which stays underneath, hidden,
// and follows each rating.

#include "bench_widgets.h"
#include "platform/clock.h"
#include "screens/library/library_screen.h"
#include "screens/review_screen.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "state/app_settings.h"
#include "state/auth_controller.h"
#include "state/app_state.h"
#include "uikit/motion.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kDecks = 100;
constexpr int kCardsPerDeck = 1'000;

using benchwidgets::threadSeconds;

struct Started {
    SrsStore* srs = nullptr;
    std::unique_ptr<AppState> state;
};

Started start(const QTemporaryDir& dir) {
    AppState::Parts parts;
    parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
    auto store = std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json")));
    Started started;
    started.srs = store.get();
    parts.srs = std::make_unique<SrsService>(std::move(store), Clock::system());
    parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("jobs.json")));
    started.state = std::make_unique<AppState>(std::move(parts));
    QCoro::waitFor(started.state->loadLocalData());
    return started;
}

// A library of kDecks decks and a review file with a state for every card, every card due.
void writeFiles(const QTemporaryDir& dir) {
    Started s = start(dir);
    for (int d = 0; d < kDecks; ++d) s.state->addGeneratedDeck(benchwidgets::libraryDeck(d, kCardsPerDeck));
    const Timestamp now = Timestamp::nowLocal();
    for (int d = 0; d < kDecks; ++d) {
        for (int i = 0; i < kCardsPerDeck; ++i) {
            const Timestamp due = now.addDays(-1 - (i % 30));
            s.srs->upsert(SrsCardState{.cardId = QStringLiteral("deck-%1-card-%2").arg(d).arg(i),
                                       .stability = 3.25, .difficulty = 5.5, .reps = 2, .lapses = 0,
                                       .lastReview = due.addDays(-3), .due = due});
        }
    }
    QCoro::waitFor(s.srs->save());
}

// Presses rating "good" on the shown answer and waits for the next card: {wall, UI CPU} seconds.
std::pair<double, double> rateOnce(ReviewScreen& screen) {
    if (!screen.answerShown()) {
        QTest::keyClick(&screen, Qt::Key_Space);
        screen.flushRefresh();
    }
    const QString before = screen.shownCard()->id;
    QElapsedTimer wall;
    wall.start();
    const double cpu = threadSeconds();
    QTest::keyClick(&screen, Qt::Key_3);
    // Sleeps between events (processEvents with a time limit never waits, so its loop would count
    // its own spinning as the UI thread's work); the tick looks at the screen every 5 ms.
    QTimer tick;
    tick.start(5);
    while (screen.answerShown() || !screen.shownCard() || screen.shownCard()->id == before) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        screen.flushRefresh();
    }
    return {double(wall.nsecsElapsed()) * 1e-9, threadSeconds() - cpu};
}

void BM_FirstRatingOnScreen_100000(benchmark::State& state) {
    Motion::setReducedOverride(true);
    QTemporaryDir dir;
    writeFiles(dir);
    for (auto _ : state) {
        AppSettings settings;
        // Pressed as soon as the screen shows.
        double atOnce = 0;
        {
            const double loadStart = threadSeconds();
            Started s = start(dir);
            state.counters["load_ms"] = (threadSeconds() - loadStart) * 1e3;
            state.counters["states"] = double(s.srs->size());
            ReviewScreen screen(s.state->decks().first(), s.state.get(), &settings, nullptr);
            screen.resize(900, 900);
            screen.show();
            screen.flushRefresh();
            atOnce = rateOnce(screen).first;
            (void)s.srs->flush();
        }
        // Pressed after the learner's time, the review opened from the Library's level of the decks.
        Started s = start(dir);
        AuthController auth(nullptr);
        LibraryScreen library(&auth, s.state.get());
        library.resize(1400, 900);
        library.show();
        library.selectCategory(QStringLiteral("Languages > Spanish"));
        library.flushRefresh();
        if (!QTest::qWaitForWindowExposed(&library)) state.SkipWithError("the Library was not shown");
        QCoreApplication::processEvents();
        library.hide();
        ReviewScreen screen(s.state->decks().first(), s.state.get(), &settings, nullptr);
        screen.resize(900, 900);
        screen.show();
        screen.flushRefresh();
        (void)s.srs->flush();
        const auto [firstWall, firstCpu] = rateOnce(screen);
        std::vector<double> walls, cpus;
        for (int i = 0; i < 10; ++i) {
            const auto [w, c] = rateOnce(screen);
            walls.push_back(w);
            cpus.push_back(c);
        }
        std::sort(walls.begin(), walls.end());
        std::sort(cpus.begin(), cpus.end());
        state.counters["first_ms"] = firstWall * 1e3;
        state.counters["first_ui_cpu_ms"] = firstCpu * 1e3;
        state.counters["first_at_once_ms"] = atOnce * 1e3;
        state.counters["later_ms"] = walls[walls.size() / 2] * 1e3;
        state.counters["later_ui_cpu_ms"] = cpus[cpus.size() / 2] * 1e3;
        state.counters["x_later"] = firstWall / walls[walls.size() / 2];
        (void)s.srs->flush();
    }
}
BENCHMARK(BM_FirstRatingOnScreen_100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
