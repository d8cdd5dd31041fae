// Scrolling one goal of the Browse tab deeper and deeper, at two depths 10x apart (96 and 960
// tiles), beside a library of 500 decks of which 50 came from that goal. Each deck has a 512 x 512
// preview picture, decoded off the UI thread. The whole cost is counted: wall time and the CPU time
// of every thread of the process, not only the UI thread's.
// - BM_ScrollGoal/<tiles>: every page from the goal's first to the one that brings the grid to
//   <tiles> tiles, each until all its pictures show. Counters: "scroll_ms" / "scroll_cpu_ms" for the
//   whole scroll, "page_ui_ms" the UI thread's CPU time for one of the last four pages (answer to
//   all pictures; their median) and "first_pages_ui_ms" the same for the first four,
//   "change_ms" / "change_cpu_ms" one library change (a deck added) while the tab is hidden with
//   all those tiles loaded. At 960, "growth_*" = the figure at 960 / the figure at 96 (10x the tiles);
//   "page_depth_ratio" = page_ui_ms / first_pages_ui_ms (a page deep in the goal against one near its top).
// - BM_ScrollMemory/3840: one scroll to page 160 (3,840 tiles): the process's resident memory after
//   page 40 and after page 160 ("rss40_mib", "rss160_mib", "rss_growth" = the second / the first;
//   what tiles scrolled past keep shows here), "page_configured" the tiles configured for one of
//   the last pages, "tiles_made" the tile widgets the grid holds at the end. Second argument 0:
//   one picture shared by every tile; 1: every deck's own picture, through the preview service as
//   in the application (a learner's Browse with every tile pictured: what the service keeps of
//   pictures scrolled past shows in "rss_growth").
// - BM_PageDepth: what one page costs the UI thread near the top of the goal, at page 16 and at
//   page 160 (10x the decks loaded). Three screens of the same goal, scrolled page by page to
//   just before page 3, page 12 and page 156, then nine pages of each (pages 3-11, 12-20 and
//   156-164), taken in turn, one of each, so that a machine busy with other work weighs on the
//   three alike. A page is the scroll that reaches the end of the grid, its answer and every tile
//   near the view showing its picture, and what the event loop does after that for 40 ms (its
//   paints); the UI thread's CPU time. The pictures the scroll asks for are decoded before the
//   UI thread takes them, all in one turn (left to trickle in, the paints they cost depend on how
//   busy the machine is, and the figure moves by a quarter from run to run). Page 2 is left out
//   of the first nine: the first page is little taller than the view, so the scroll that asks for
//   page 2 is shorter and gives a third of the tiles a later one gives. Counters: "top_ui_ms", "page16_ui_ms", "page160_ui_ms"
//   (medians of the nine), "page160_ratio" = page 160 / the top, "page16_ratio" = page 16 / the
//   top and "growth_16_160" = page 160 / page 16; "*_answer_ms" and "answer160_ratio" the same
//   for the part from the page's answer to its decks in the grid (no picture, no paint: the
//   list's own work, with little noise). Repeated with new screens; the aggregates (median,
//   spread) are over the repetitions. Argument 0: the screen alone in a window of its own;
//   1: the screen in the application's shell (its navigator, backdrop, rail and tab stack around
//   it, 1400 x 900), the chain of widgets the running application has, and the view moved to the
//   end of the grid by the mouse wheel's steps, each drawn, as the user scrolls there, the
//   pictures answered 300 ms after they are asked for (the tiles that come into sight before
//   their picture show their shimmer meanwhile, as in the application).
// Each page is reached as the user reaches it: the view scrolled to the end of the grid.

#include "browse_fake_backend.h"
#include "platform/clock.h"
#include "platform/timers.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"
#include "services/deck_library_store.h"
#include "services/deck_preview_service.h"
#include "services/local_image_cache.h"
#include "services/generation_job_store.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "shell/home_shell.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "uikit/navigator.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"

#include "bench_widgets.h"

#include <benchmark/benchmark.h>

#include <QCoro/QCoroTimer>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

namespace {

constexpr int kPage = 24;
constexpr int kLibrary = 500;
constexpr int kFromGoal = 50;

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double threadSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
double processSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// The process's resident memory (VmRSS), MiB.
double residentMib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

class PictureBackend final : public FakeBrowseBackend {
public:
    QByteArray png = benchwidgets::previewPng();
    // When set, every deck's picture comes through the preview service, as in the application: a
    // picture of its own for each deck (its bytes read from the service's disk cache, as after a
    // download), held in the service's memory as the service holds them.
    DeckPreviewService* service = nullptr;
    // How long an answer takes (the gateway's, in the application: a few hundred ms for a page's
    // pictures); none: at once.
    std::chrono::milliseconds latency{0};
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary deck, bool) override {
        if (latency.count() > 0) co_await QCoro::sleepFor(latency);
        if (service) co_return co_await service->loadPreviewBytes(deck, false);
        QByteArray copy = png;
        co_return copy;
    }
};

// The preview service over a disk cache that holds a picture for each of `decks` decks of the
// goal, and a client of a backend it never needs to ask.
struct PreviewSource {
    QTemporaryDir dir;
    LocalImageCache cache{dir.path()};
    std::unique_ptr<SupabaseClient> client;
    DeckPreviewService service;

    explicit PreviewSource(int decks) {
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        client = std::make_unique<SupabaseClient>(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("bench-anon-key"), options);
        service.setClient(client.get());
        service.setImageCache(&cache);
        // A 384 x 384 PNG (about 9 KiB): the decks of the first 40 pages fill the service's
        // memory budget, so what it keeps past that shows between page 40 and page 160.
        const QByteArray png = benchwidgets::previewPng(384);
        QDir().mkpath(cache.namespaceDirFor(LocalImageCache::kDeckPreviews));
        for (int i = 0; i < decks; ++i) {
            QFile file(cache.filePathFor(QStringLiteral("g-%1").arg(i), LocalImageCache::kDeckPreviews));
            if (file.open(QIODevice::WriteOnly)) file.write(png);
        }
    }
};

// Saves are never due: the benchmark measures the screen, not the library file.
class NoTimers final : public Timers {
protected:
    std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_unique<TimerHandle>();
    }
};

DeckSummary summary(const QString& goal, int i) {
    DeckSummary d;
    d.deckId = QStringLiteral("%1-%2").arg(goal).arg(i);
    d.topic = QStringLiteral("Spanish vocabulary %1").arg(i + 1);
    d.cardCount = 20;
    d.visibility = DeckVisibility::Public;
    return d;
}

DeckDraft libraryDeck(const QString& id, const std::optional<QString>& source) {
    DeckDraft d;
    d.topic = QStringLiteral("Deck %1").arg(id);
    d.difficulty = QStringLiteral("Beginner");
    d.language = QStringLiteral("English");
    d.remoteId = id;
    d.sourceDeckId = source;
    d.category = QStringLiteral("Languages > Spanish > Vocabulary");
    return d;
}

struct Result {
    double scrollMs = 0, scrollCpuMs = 0, pageUiMs = 0, firstPagesUiMs = 0, changeMs = 0, changeCpuMs = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
std::map<int, Result> results;

struct Scroll {
    QTemporaryDir dir;
    NoTimers timers;
    std::unique_ptr<AppState> appState;
    std::shared_ptr<PictureBackend> backend = std::make_shared<PictureBackend>();
    // In the shell: the application's chain of widgets around the screen (the window's navigator,
    // the shell with its backdrop, rail and tab stack), at the application's window size.
    std::unique_ptr<SupabaseClient> client;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<QWidget> root;  // the screen itself, or the window holding the shell
    BrowseScreen* screen = nullptr;
    int added = 0;
    int pages = 0;  // pages answered
    double answerMs = 0;
    // The decoding pool finishes the pictures a scroll asked for before the UI thread takes any:
    // they come in one turn of the event loop however busy the machine is, so the UI thread's
    // work for a page is the same from run to run (as pictures trickle in, how many paints they
    // cost depends on the load).
    bool batch = false;
    // The view moved by the wheel's steps rather than at once to the end of the grid.
    bool wheel = false;

    explicit Scroll(bool inShell = false) {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json"))), Clock::system());
        parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("generation_jobs_state.json")));
        parts.timers = &timers;
        appState = std::make_unique<AppState>(std::move(parts));
        QList<DeckDraft> library;
        for (int i = 0; i < kLibrary; ++i) {
            // Every fourth of the goal's first 200 decks is in the library already.
            const std::optional<QString> source = i < kFromGoal ? std::optional(summary(QStringLiteral("g"), i * 4).deckId) : std::nullopt;
            library << libraryDeck(QStringLiteral("lib-%1").arg(i), source);
        }
        appState->addRemoteDecks(library);
        if (inShell) {
            SupabaseClientOptions options;
            options.sessionStorage = std::make_shared<MemorySessionStorage>();
            options.autoRefreshToken = false;
            client = std::make_unique<SupabaseClient>(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("bench-anon-key"), options);
            auth = std::make_unique<AuthController>(client.get());
            auto* window = new Navigator;
            root.reset(window);
            auto* shell = new HomeShell(auth.get(), appState.get());
            shell->setScreenFactory([this](HomeDestination d, std::function<void(HomeDestination)>, QWidget* parent) -> QWidget* {
                if (d != HomeDestination::browse) return new QWidget(parent);
                screen = new BrowseScreen(nullptr, appState.get(), nullptr, backend, parent);
                return screen;
            });
            window->setRoot(shell);
            window->resize(1400, 900);
            window->show();
            shell->flushRefresh();
            QCoreApplication::processEvents();
            shell->navigateTo(HomeDestination::browse);
            while (!screen) QCoreApplication::processEvents();
        } else {
            screen = new BrowseScreen(nullptr, appState.get(), nullptr, backend);
            root.reset(screen);
            screen->resize(1280, 900);
            screen->show();
        }
        backend->goalPages.last().pending->answer({});
        while (screen->isLoadingCategories()) QCoreApplication::processEvents();
        BrowseCategoryEntry entry;
        entry.categoryPath = QStringLiteral("Languages > Spanish > Vocabulary");
        entry.key = entry.categoryPath.toLower();
        screen->handleGoalTap(entry);
        screen->flushRefresh();
    }
    ~Scroll() {
        backend->abandonOpenRequests();
        root.reset();
    }

    // Every tile the grid holds for these decks shows its picture.
    bool allPictures(const QList<DeckSummary>& decks) const {
        for (const DeckSummary& d : decks) {
            DeckTile* tile = screen->deckGrid()->tileFor(d.deckId);
            if (tile && !tile->hasPreviewImage()) return false;
        }
        return true;
    }

    // Answers the page asked for last and waits, without spinning, until all its pictures show;
    // the UI thread's CPU time. `answerMs`: the part until the page is in the grid (before any
    // picture), ms.
    double page() {
        const auto& call = backend->deckPages.last();
        QList<DeckSummary> decks;
        for (int i = 0; i < kPage; ++i) decks << summary(QStringLiteral("g"), int(call.offset) + i);
        const double c0 = threadSeconds();
        call.pending->answer(decks);
        QCoreApplication::processEvents();
        while (screen->isLoadingDecks()) QCoreApplication::processEvents();
        screen->flushRefresh();
        answerMs = (threadSeconds() - c0) * 1e3;
        while (!allPictures(decks)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        screen->flushRefresh();
        return threadSeconds() - c0;
    }

    // Every tile the grid holds shows its picture.
    bool tilesShowPictures() const {
        DeckTileGrid* grid = screen->deckGrid();
        for (const QString& id : grid->tiledDecks()) {
            if (!grid->tileFor(id)->hasPreviewImage()) return false;
        }
        return true;
    }

    // One page as the user gets it: the scroll that reaches the end of the grid (none for the
    // first), the page's answer and every tile near the view showing its picture; with `settle`,
    // what the event loop does after that (its paints) until it has been idle a while. The UI
    // thread's CPU time, ms.
    double step(bool settle) {
        const double t0 = threadSeconds();
        if (pages > 0) next();
        page();
        ++pages;
        while (!tilesShowPictures()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
        if (settle) idle();
        return (threadSeconds() - t0) * 1e3;
    }

    // Runs the event loop for a while: its posted work, timers and paints run (and are counted).
    static void idle() {
        QEventLoop loop;
        QTimer::singleShot(40, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // The view scrolled to the end of the grid, as the user reaches the end of the page (which
    // asks for the next).
    void next() {
        const qsizetype asked = backend->deckPages.size();
        screen->flushRefresh();
        QCoreApplication::processEvents();
        QScrollBar* bar = screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"))->verticalScrollBar();
        if (wheel) {
            // Notch by notch, as the mouse wheel moves the view (three lines a notch), each step
            // drawn, until the screen asks for the next page.
            const int notch = 3 * bar->singleStep();
            while (backend->deckPages.size() == asked && bar->value() < bar->maximum()) {
                bar->setValue(std::min(bar->maximum(), bar->value() + notch));
                QCoreApplication::processEvents();
            }
        } else {
            bar->setValue(bar->maximum());
        }
        if (batch) QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        if (backend->deckPages.size() == asked) screen->loadNextPage();
    }

    // One deck added to the library (not from this goal) while the tab is hidden: wall and CPU seconds.
    std::pair<double, double> libraryChange() {
        ++added;
        const DeckDraft draft = libraryDeck(QStringLiteral("new-%1").arg(added), std::nullopt);
        QElapsedTimer t;
        t.start();
        const double c0 = processSeconds();
        appState->addRemoteDecks({draft});
        screen->flushRefresh();
        QCoreApplication::processEvents();
        return {t.nsecsElapsed() * 1e-9, processSeconds() - c0};
    }
};

void BM_ScrollGoal(benchmark::State& state) {
    const int tiles = int(state.range(0));
    Result r;
    for (auto _ : state) {
        Scroll s;
        QElapsedTimer t;
        t.start();
        const double c0 = processSeconds();
        std::vector<double> pages;
        for (int loaded = 0; loaded < tiles; loaded += kPage) {
            if (loaded > 0) s.next();
            pages.push_back(s.page() * 1e3);
        }
        r.scrollMs = t.nsecsElapsed() * 1e-6;
        r.scrollCpuMs = (processSeconds() - c0) * 1e3;
        r.firstPagesUiMs = median(std::vector<double>(pages.begin(), pages.begin() + 4));
        r.pageUiMs = median(std::vector<double>(pages.end() - 4, pages.end()));
        state.SetIterationTime(r.scrollMs / 1e3);
        s.screen->hide();
        std::vector<double> wall, cpu;
        for (int i = 0; i < 7; ++i) {
            const auto [w, c] = s.libraryChange();
            wall.push_back(w);
            cpu.push_back(c);
        }
        r.changeMs = median(wall) * 1e3;
        r.changeCpuMs = median(cpu) * 1e3;
    }
    results[tiles] = r;
    state.counters["scroll_ms"] = r.scrollMs;
    state.counters["scroll_cpu_ms"] = r.scrollCpuMs;
    state.counters["page_ui_ms"] = r.pageUiMs;
    state.counters["first_pages_ui_ms"] = r.firstPagesUiMs;
    state.counters["page_depth_ratio"] = r.pageUiMs / r.firstPagesUiMs;
    state.counters["change_ms"] = r.changeMs;
    state.counters["change_cpu_ms"] = r.changeCpuMs;
    if (tiles >= 960 && results.count(tiles / 10)) {
        const Result& small = results[tiles / 10];
        state.counters["growth_scroll"] = r.scrollMs / small.scrollMs;
        state.counters["growth_scroll_cpu"] = r.scrollCpuMs / small.scrollCpuMs;
        state.counters["growth_change_cpu"] = r.changeCpuMs / small.changeCpuMs;
    }
}
BENCHMARK(BM_ScrollGoal)->Arg(96)->Arg(960)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScrollMemory(benchmark::State& state) {
    const int tiles = int(state.range(0));
    const int pages = tiles / kPage;
    // 1: a picture of its own for each deck, through the preview service (a learner's Browse,
    // every tile pictured); 0: one picture shared by every tile.
    const bool ownPictures = state.range(1) != 0;
    double rss40 = 0, rssLast = 0;
    std::vector<double> configured;
    for (auto _ : state) {
        std::optional<PreviewSource> previews;
        if (ownPictures) previews.emplace(tiles + kPage);
        Scroll s;
        if (previews) s.backend->service = &previews->service;
        for (int page = 1; page <= pages; ++page) {
            // The whole page: the scroll that reaches the end, the page's answer, every picture
            // in and near the view shown.
            const quint64 c0 = s.screen->deckGrid()->configuredCount();
            s.step(false);
            configured.push_back(double(s.screen->deckGrid()->configuredCount() - c0));
            if (page == 40) rss40 = residentMib();
        }
        rssLast = residentMib();
        state.counters["tiles_made"] = s.screen->deckGrid()->findChildren<DeckTile*>(Qt::FindDirectChildrenOnly).size();
    }
    state.counters["page_configured"] = median(std::vector<double>(configured.end() - 4, configured.end()));
    state.counters["rss40_mib"] = rss40;
    state.counters["rss160_mib"] = rssLast;
    state.counters["rss_growth"] = rssLast / rss40;
}
BENCHMARK(BM_ScrollMemory)->Args({3840, 0})->Args({3840, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PageDepth(benchmark::State& state) {
    // Nine pages of each screen: from page 3 near the top (page 2 is reached by a shorter scroll,
    // the first page being little taller than the view, and gives fewer cells a tile), and
    // centred on pages 16 and 160.
    constexpr int kMeasured = 9;
    const int firsts[3] = {3, 16 - kMeasured / 2, 160 - kMeasured / 2};
    std::vector<double> ui[3], answer[3];
    for (auto _ : state) {
        // The deepest first: its long scroll warms what the first pages of a new process would
        // pay for once (fonts, caches), before any page is measured.
        std::unique_ptr<Scroll> screens[3];
        for (int d = 2; d >= 0; --d) {
            screens[d] = std::make_unique<Scroll>(state.range(0) != 0);
            screens[d]->batch = true;
            while (screens[d]->pages < firsts[d] - 1) screens[d]->step(false);
            // Reached at once; the pages measured are scrolled to as the user scrolls, and their
            // pictures come as late as the gateway's answers do.
            screens[d]->wheel = state.range(0) != 0;
            if (screens[d]->wheel) screens[d]->backend->latency = std::chrono::milliseconds(300);
        }
        Scroll::idle();
        // One page of each in turn, the order turning too.
        for (int i = 0; i < kMeasured; ++i) {
            for (int k = 0; k < 3; ++k) {
                const int d = (i + k) % 3;
                ui[d].push_back(screens[d]->step(true));
                answer[d].push_back(screens[d]->answerMs);
            }
        }
        for (auto& s : screens) s.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const double top = median(ui[0]), mid = median(ui[1]), deep = median(ui[2]);
    state.counters["top_ui_ms"] = top;
    state.counters["page16_ui_ms"] = mid;
    state.counters["page160_ui_ms"] = deep;
    state.counters["page16_ratio"] = mid / top;
    state.counters["page160_ratio"] = deep / top;
    state.counters["growth_16_160"] = deep / mid;
    const double topAnswer = median(answer[0]), deepAnswer = median(answer[2]);
    state.counters["top_answer_ms"] = topAnswer;
    state.counters["page16_answer_ms"] = median(answer[1]);
    state.counters["page160_answer_ms"] = deepAnswer;
    state.counters["answer160_ratio"] = deepAnswer / topAnswer;
}
BENCHMARK(BM_PageDepth)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
