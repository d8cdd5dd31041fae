// Opening a goal of 2,000 catalogue decks on the Browse tab: from the moment its first page (24
// decks) answers to the first frame that shows it, on the UI thread. Each deck has a 512 x 512
// preview picture, decoded off the UI thread; the tile layout is the grid's own.
// - BM_OpenGoalFirstFrame: wall and UI-thread CPU time from the answer to the painted frame.
//   Counters: "ui_frames" = the UI thread's CPU time / one 60 Hz frame (16.7 ms), "x_repaint" =
//   that time / the UI thread's time for a repaint of the same page with nothing changed (the
//   baseline, measured in the same run). CPU time, since the machine running it may be busy.
// - BM_OpenGoalUntilPictures: from the answer until all 24 pictures are shown. Counter
//   "ui_share" = UI-thread CPU time / wall time over that span (the rest is the decoding pool).

#include "browse_fake_backend.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"

#include "bench_widgets.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <ctime>

namespace {

constexpr int kDecks = 2000;
constexpr int kPage = 24;
constexpr double kFrameSeconds = 1.0 / 60.0;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Answers every preview at once with the same picture.
class PictureBackend final : public FakeBrowseBackend {
public:
    QByteArray png = benchwidgets::previewPng();
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary, bool) override {
        QByteArray copy = png;
        co_return copy;
    }
};

QList<DeckSummary> catalogue(const QString& goal) {
    QList<DeckSummary> decks;
    decks.reserve(kDecks);
    for (int i = 0; i < kDecks; ++i) {
        DeckSummary d;
        d.deckId = QStringLiteral("%1-%2").arg(goal).arg(i);
        d.topic = QStringLiteral("Spanish vocabulary %1").arg(i + 1);
        d.cardCount = 20;
        d.visibility = DeckVisibility::Public;
        decks << d;
    }
    return decks;
}

struct Page {
    std::shared_ptr<PictureBackend> backend = std::make_shared<PictureBackend>();
    BrowseScreen screen{nullptr, nullptr, nullptr, backend};
    QImage frame{1280, 900, QImage::Format_ARGB32_Premultiplied};
    int opened = 0;

    Page() {
        screen.resize(1280, 900);
        screen.show();
        backend->goalPages.last().pending->answer({});
        while (screen.isLoadingCategories()) QCoreApplication::processEvents();
    }

    void paint() {
        QPainter painter(&frame);
        screen.render(&painter);
    }

    // Opens a goal not opened before, so nothing comes from the cache; returns its first page.
    QList<DeckSummary> open() {
        const QString path = QStringLiteral("Languages > Spanish > Goal %1").arg(++opened);
        BrowseCategoryEntry entry;
        entry.categoryPath = path;
        entry.key = path.toLower();
        screen.handleGoalTap(entry);
        screen.flushRefresh();
        paint();
        return catalogue(QStringLiteral("g%1").arg(opened)).mid(0, kPage);
    }

    // What the event loop would do between frames: the tiles of the previous goal are deleted.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    bool allPictures() const {
        for (const DeckSummary& d : screen.decks()) {
            DeckTile* tile = screen.deckGrid()->tileFor(d.deckId);
            if (tile && !tile->hasPreviewImage()) return false;  // only the cells near the view have a tile
        }
        return true;
    }
};

// Made on first use, gone before the application object.
std::unique_ptr<Page> thePage;
Page& page() {
    if (!thePage) thePage = std::make_unique<Page>();
    return *thePage;
}

// UI-thread CPU time of one frame of the same page with nothing changed.
double repaintBaseline(Page& p) {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const double c0 = threadSeconds();
        p.paint();
        times.push_back(threadSeconds() - c0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void BM_OpenGoalFirstFrame(benchmark::State& state) {
    Page& p = page();
    std::vector<double> wall, cpu;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<DeckSummary> first = p.open();
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const double c0 = threadSeconds();
        p.backend->deckPages.last().pending->answer(first);
        while (p.screen.isLoadingDecks()) QCoreApplication::processEvents();
        p.screen.flushRefresh();
        p.paint();
        wall.push_back(t.nsecsElapsed() * 1e-9);
        cpu.push_back(threadSeconds() - c0);
        state.PauseTiming();
        while (!p.allPictures()) QCoreApplication::processEvents();
        p.settle();
        state.ResumeTiming();
    }
    const double baseline = repaintBaseline(p);
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const double uiCpu = cpu[cpu.size() / 2];
    state.counters["wall_ms"] = wall[wall.size() / 2] * 1e3;
    state.counters["ui_cpu_ms"] = uiCpu * 1e3;
    state.counters["ui_frames"] = uiCpu / kFrameSeconds;
    state.counters["repaint_ms"] = baseline * 1e3;
    state.counters["x_repaint"] = uiCpu / baseline;
}
BENCHMARK(BM_OpenGoalFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OpenGoalUntilPictures(benchmark::State& state) {
    Page& p = page();
    std::vector<double> shares, wall;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<DeckSummary> first = p.open();
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const double c0 = threadSeconds();
        p.backend->deckPages.last().pending->answer(first);
        while (p.screen.isLoadingDecks() || !p.allPictures()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        p.screen.flushRefresh();
        p.paint();
        const double w = t.nsecsElapsed() * 1e-9;
        wall.push_back(w);
        shares.push_back((threadSeconds() - c0) / w);
        state.PauseTiming();
        p.settle();
        state.ResumeTiming();
    }
    std::sort(shares.begin(), shares.end());
    std::sort(wall.begin(), wall.end());
    state.counters["median_ms"] = wall[wall.size() / 2] * 1e3;
    state.counters["ui_share"] = shares[shares.size() / 2];
}
BENCHMARK(BM_OpenGoalUntilPictures)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    thePage.reset();
    return 0;
}
