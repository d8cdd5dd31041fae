// The Library tab over libraries of 2,000 and 20,000 decks (10x apart). Decks are filed three
// levels deep (4 roots, 30 groups, a leaf for every 20 decks); "Languages > Spanish" always holds
// the same 12 leaves, so the level it shows is as large at both sizes. The whole cost is counted:
// wall time and the CPU time of every thread of the process.
// - BM_CategoryTree/<decks>/<distinct>: building the category tree; with distinct = 1 every deck has
//   a leaf of its own under one group (the widest sibling list).
// - BM_LibraryRefresh/<decks>/<level>: the tab's refresh after a rating (only a review summary
//   changed) and after an edit of one deck (its cards changed), at the top level (0) and inside
//   "Languages > Spanish" (1). Counters "rating_ms", "edit_ms" (medians, process CPU time in
//   "*_cpu_ms").
// At 20,000, "growth*" = the figure at 20,000 / the figure at 2,000.

#include "platform/clock.h"
#include "platform/timers.h"
#include "screens/library/library_screen.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "services/library_rules.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "state/app_state.h"
#include "state/auth_controller.h"

#include "bench_widgets.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <ctime>
#include <map>

namespace {

// CPU time summed over the threads of the process, so work a refresh hands to another thread still
// counts and the figure can exceed the wall time.
double processSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Drops each action it is given and returns a bare handle, so nothing the application state defers
// through it can run inside a timed stretch.
class NoTimers final : public Timers {
protected:
    std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_unique<TimerHandle>();
    }
};

// The first 240 decks go to the 12 Spanish leaves, 20 each, whatever the library size. Deck 250
// gives leaf 12, group 12, root 0: "Subject 0 > Group 12 > Topic 12". The root is derived from the
// group, not the leaf, so a group never appears under two roots. With `distinct`, each deck gets
// its own leaf under Spanish.
QString categoryOf(int i, int decks, bool distinct) {
    if (distinct) return QStringLiteral("Languages > Spanish > Topic %1").arg(i);
    if (i < 240) return QStringLiteral("Languages > Spanish > Leaf %1").arg(i % 12);
    const int leaf = i / 20;
    const int group = leaf % 30;
    const int root = group % 3;
    Q_UNUSED(decks);
    return QStringLiteral("Subject %1 > Group %2 > Topic %3").arg(root).arg(group).arg(leaf);
}

// Gives each deck exactly one card, which the refresh benchmark relies on when it takes
// `cards.first()`. Ids follow the index, so no two decks or cards of a library share one.
DeckDraft deck(int i, int decks, bool distinct) {
    DeckDraft d;
    d.topic = QStringLiteral("Deck %1").arg(i);
    d.difficulty = QStringLiteral("Beginner");
    d.language = QStringLiteral("English");
    d.remoteId = QStringLiteral("deck-%1").arg(i);
    d.category = categoryOf(i, decks, distinct);
    FlashcardDraft card;
    card.id = QStringLiteral("card-%1").arg(i);
    card.question = QStringLiteral("hola");
    card.answer = QStringLiteral("hello");
    d.cards = {card};
    return d;
}

QList<DeckLibraryItem> items(int decks, bool distinct) {
    QList<DeckLibraryItem> out;
    out.reserve(decks);
    for (int i = 0; i < decks; ++i) {
        DeckLibraryItem item;
        item.draft = deck(i, decks, distinct);
        item.title = item.draft->topic;
        out << item;
    }
    return out;
}

// Median per {decks, distinct}, kept across runs so that a larger run can be divided by the one a
// tenth its size.
std::map<std::pair<int, int>, double> treeMs;

void BM_CategoryTree(benchmark::State& state) {
    const int decks = int(state.range(0));
    const bool distinct = state.range(1) != 0;
    const QList<DeckLibraryItem> library = items(decks, distinct);
    std::vector<double> times;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        // The clock is read before `root` leaves scope, so freeing the tree is not part of the
        // figure.
        const auto root = library::buildCategoryTree(library);
        benchmark::DoNotOptimize(root.get());
        times.push_back(t.nsecsElapsed() * 1e-6);
        // The samples are in milliseconds, while the manual iteration time is taken in seconds.
        state.SetIterationTime(times.back() / 1e3);
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    treeMs[{decks, int(distinct)}] = median;
    state.counters["tree_ms"] = median;
    // Set only if the tenfold smaller library has already run in this process: 20,000 finds 2,000,
    // but 2,000 looks for 200 and gets no counter.
    if (treeMs.count({decks / 10, int(distinct)})) state.counters["growth"] = median / treeMs[{decks / 10, int(distinct)}];
}
// The 2,000 run of each shape has to be registered before its 20,000 run, or the growth counter is
// missing.
BENCHMARK(BM_CategoryTree)->Args({2000, 0})->Args({20000, 0})->Args({2000, 1})->Args({20000, 1})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Figures {
    double ratingMs = 0, ratingCpuMs = 0, editMs = 0, editCpuMs = 0;
};
std::map<std::pair<int, int>, Figures> refreshFigures;

void BM_LibraryRefresh(benchmark::State& state) {
    const int decks = int(state.range(0));
    const bool inside = state.range(1) != 0;
    QTemporaryDir dir;
    // Declared before `appState`, which is handed a plain pointer to it, so that it is destroyed
    // later.
    NoTimers timers;
    AppState::Parts parts;
    parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
    parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json"))), Clock::system());
    parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("generation_jobs_state.json")));
    parts.timers = &timers;
    AppState appState(std::move(parts));
    QList<DeckDraft> drafts;
    for (int i = 0; i < decks; ++i) drafts << deck(i, decks, false);
    appState.addRemoteDecks(drafts);
    AuthController auth(nullptr);
    LibraryScreen screen(&auth, &appState);
    screen.resize(1280, 900);
    screen.show();
    // Builds the first view now, so the loop measures refreshes of a populated screen only.
    screen.flushRefresh();
    if (inside) {
        // Must match the path built in `categoryOf`; this level holds 240 decks at both sizes.
        screen.selectCategory(QStringLiteral("Languages > Spanish"));
        screen.flushRefresh();
    }
    // Deferred deletions are sent explicitly because `processEvents` leaves them queued. Without
    // this, widgets dropped by one refresh would pile up or be freed during a later measurement.
    const auto settle = [&] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    settle();
    std::vector<double> ratingWall, ratingCpu, editWall, editCpu;
    int round = 0;
    for (auto _ : state) {
        ++round;
        // Nine rounds visit indices 1 to 6, then 0, 1 and 2.
        const DeckLibraryItem item = appState.decks().at(round % 7);
        // Waits for the review to finish before the clock starts, leaving only the screen's
        // reaction to be timed.
        QCoro::waitFor(appState.recordReview(item, item.draft->cards.first(), ReviewRating::Good));
        QElapsedTimer t;
        t.start();
        double c0 = processSeconds();
        screen.flushRefresh();
        ratingWall.push_back(t.nsecsElapsed() * 1e-6);
        ratingCpu.push_back((processSeconds() - c0) * 1e3);
        // Only the rating refresh feeds the benchmark's own time; the edit refresh shows up in the
        // counters alone.
        state.SetIterationTime(ratingWall.back() / 1e3);
        settle();

        DeckDraft edited = *item.draft;
        // The round number makes the answer differ even when rounds 8 and 9 return to a deck
        // edited earlier, so every edit is a real change.
        edited.cards.first().answer = QStringLiteral("hello %1").arg(round);
        appState.updateDeck(appState.decks().at(round % 7), edited);
        t.restart();
        c0 = processSeconds();
        screen.flushRefresh();
        editWall.push_back(t.nsecsElapsed() * 1e-6);
        editCpu.push_back((processSeconds() - c0) * 1e3);
        settle();
    }
    // Takes its vector by value, so sorting leaves the samples untouched. Nine samples give the
    // fifth smallest.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Figures f{median(ratingWall), median(ratingCpu), median(editWall), median(editCpu)};
    refreshFigures[{decks, int(inside)}] = f;
    state.counters["rating_ms"] = f.ratingMs;
    state.counters["rating_cpu_ms"] = f.ratingCpuMs;
    state.counters["edit_ms"] = f.editMs;
    state.counters["edit_cpu_ms"] = f.editCpuMs;
    if (refreshFigures.count({decks / 10, int(inside)})) {
        const Figures& small = refreshFigures[{decks / 10, int(inside)}];
        // Growth compares CPU time rather than wall time, which keeps waiting for the processor
        // out of the ratio: 2 ms at 2,000 and 6 ms at 20,000 give 3.
        state.counters["growth_rating"] = f.ratingCpuMs / small.ratingCpuMs;
        state.counters["growth_edit"] = f.editCpuMs / small.editCpuMs;
    }
}
BENCHMARK(BM_LibraryRefresh)->Args({2000, 0})->Args({20000, 0})->Args({2000, 1})->Args({20000, 1})->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
