// What an idle Home costs while it shows a goal's deck tiles: a window of the Home tab's size with
// one goal card of three feed tiles, nothing touched, for a fixed time (10 s; TIVORN_BENCH_IDLE_S
// sets another). The figure is the whole process's CPU time over that time, in percent of one core.
// The baseline, in the same run, is the same window with the goal card but no tiles.
//
// BM_IdleHome/<state>: 0 = the tiles' gradient artwork (no preview picture), 1 = each tile with its
// preview picture on top, 2 = the artwork scrolled out of the window's sight, 3 = the window hidden.
// Counters: "cpu_pct" = process CPU / wall time * 100, "empty_cpu_pct" = the baseline's, "frames" =
// paint events of the tiles' artwork in that time.
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM names another (xcb under Xvfb draws and
// flushes as the application does on a desktop: scripts/bench leaves the variable as it finds it).

#include "screens/home/goal_card.h"
#include "theme/app_theme.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/deck_preview_styles.h"

#include "bench_widgets.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>
#include <memory>

namespace {

double processSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int idleMs() {
    bool ok = false;
    const double s = qEnvironmentVariable("TIVORN_BENCH_IDLE_S").toDouble(&ok);
    return ok && s > 0 ? int(s * 1000) : 10'000;
}

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts the paint events of every deck artwork in the window.
class PaintCounter final : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && qobject_cast<DeckPreviewEffect*>(watched)) ++paints;
        return false;
    }
};

struct HomeWindow {
    QScrollArea window;
    QWidget* page = nullptr;
    PaintCounter counter;

    HomeWindow(int tiles, bool pictures) {
        window.resize(1400, 900);
        window.setWidgetResizable(true);
        page = new QWidget;
        page->setMinimumHeight(3000);
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(32, 32, 32, 32);
        StudyGoal goal;
        goal.id = QStringLiteral("g1");
        goal.goalText = QStringLiteral("Speak Spanish at the market");
        goal.categoryPath = QStringLiteral("Languages > Spanish");
        QList<DeckSummary> decks;
        for (int i = 0; i < tiles; ++i) {
            DeckSummary deck;
            deck.deckId = QStringLiteral("deck-%1").arg(i);
            deck.topic = QStringLiteral("Market words %1").arg(i + 1);
            decks << deck;
        }
        GoalDeckTile::PreviewLoader loader;
        if (pictures) {
            loader = [](DeckSummary) -> QCoro::Task<std::optional<QByteArray>> {
                static const QByteArray png = benchwidgets::previewPng();
                co_return png;
            };
        }
        column->addWidget(new GoalCard(goal, decks, tiles, std::nullopt, {}, loader, page));
        column->addStretch(1);
        window.setWidget(page);
        window.show();
        for (auto* art : window.findChildren<DeckPreviewEffect*>()) art->installEventFilter(&counter);
        spin(1000);  // laid out, pictures decoded and shown
    }
};

struct Figure {
    double cpuPct;
    int frames;
};

Figure idle(HomeWindow& home, int ms) {
    home.counter.paints = 0;
    const double c0 = processSeconds();
    spin(ms);
    return {(processSeconds() - c0) / (ms / 1000.0) * 100.0, home.counter.paints};
}

void BM_IdleHome(benchmark::State& state) {
    const int mode = int(state.range(0));
    const int ms = idleMs();
    double empty = 0;
    {
        HomeWindow none(0, false);
        empty = idle(none, ms).cpuPct;
    }
    HomeWindow home(3, mode != 0);
    if (mode == 2) home.window.verticalScrollBar()->setValue(home.window.verticalScrollBar()->maximum());
    if (mode == 3) home.window.hide();
    Figure figure{};
    for (auto _ : state) figure = idle(home, ms);
    state.counters["cpu_pct"] = figure.cpuPct;
    state.counters["empty_cpu_pct"] = empty;
    state.counters["frames"] = figure.frames;
}
BENCHMARK(BM_IdleHome)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// With TIVORN_BENCH_FRAMES=<folder>: writes frames of one tile's artwork at fixed loop positions,
// light and dark, as PNG files there (to compare two builds' pictures) and runs nothing else: the
// artwork on its own with rounded corners, and as Home shows it, inside a goal card's tile cut to
// its rounded top (named "tile-").
void writeFrames(const QString& folder) {
    const QList<double> positions{0.0, 0.13, 0.4, 0.5, 0.77};
    for (const bool dark : {false, true}) {
        const AppPalette pal = dark ? AppPalette::dark() : AppPalette::light();
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        DeckPreviewEffect effect(DeckPreviewEffectStyle::glowShimmer, deckPreviewGradient(pal, QStringLiteral("deck-1")), nullptr, 20);
        AppPaletteContext::setPalette(&effect, pal);
        effect.resize(168, 122);
        for (const double v : positions) {
            effect.setPhase(v);
            effect.grab().save(QStringLiteral("%1/%2-%3.png").arg(folder, theme).arg(v));
        }
        AppPaletteContext::setCurrent(pal);
        HomeWindow home(1, false);
        auto* art = home.window.findChild<DeckPreviewEffect*>();
        QWidget* tile = art->parentWidget();
        for (const double v : positions) {
            art->setPhase(v);
            tile->grab().save(QStringLiteral("%1/tile-%2-%3.png").arg(folder, theme).arg(v));
        }
        AppPaletteContext::setCurrent(std::nullopt);
    }
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!qEnvironmentVariableIsEmpty("TIVORN_BENCH_FRAMES")) {
        writeFrames(qEnvironmentVariable("TIVORN_BENCH_FRAMES"));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
