// A theme switch (light to dark and back) on the UI thread, with reduced motion (no cross-fade
// snapshot), through the ThemeController as the settings screen switches.
// - BM_SwitchConsole: the administration console as an owner sees it, every tab shown once and
//   every card of every tab expanded, its sections built. Counters: "ui_cpu_ms" = UI-thread CPU
//   time of one switch (median), "x_repaint" = that time / one repaint of the console window (the
//   baseline, measured in the same run), "widgets" = widgets alive.
// - BM_SwitchConsoleWholeSheet: the same console switched the way the application did before:
//   the application style replaced and the whole style sheet of the new theme set again, which
//   restyles every widget (the theme rules of single widgets not counted). The figure to compare
//   BM_SwitchConsole with, measured in the same run.
// - BM_SwitchRows/n: a scrolling page of n rows, each a label, a text field, a button, an icon
//   button with a themed icon and a pill with its own themed style sheet. The n = 1000 run prints
//   "growth" = its time per switch / the n = 100 run's (10x the widgets).
// - BM_SwitchApplication/<tiles>: the tabs of the application alive at once in one window as the
//   shell keeps them (Home, Settings, the console with every card of every tab expanded, and Browse
//   in front with one goal scrolled to <tiles> tiles, each with its preview picture), switched the
//   way the settings screen does, cross-fade included. Counters: "ui_cpu_ms" = UI-thread CPU time
//   of the switch itself (median), "first_ui_cpu_ms" = that of the window's first switch (the
//   fade's pictures drawn into fresh memory), "fade_ui_cpu_ms" = that from the switch to the end
//   of its fade, "fade_frames" = frames the fade drew, "widgets" = widgets alive. At 960 tiles
//   "growth" = the switch's time / the 96-tile run's.

#include "admin_console_fixture.h"
#include "browse_fake_backend.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"
#include "screens/home/home_screen.h"
#include "screens/settings/settings_screen.h"
#include "state/app_settings.h"
#include "screens/admin/admin_widgets.h"
#include "theme/theme_controller.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/motion.h"
#include "uikit/theme_applier.h"

#include "bench_widgets.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <ctime>
#include <map>
#include <memory>

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

ThemeApplier& applier() {
    static ThemeApplier instance(&ThemeController::instance());
    return instance;
}

// One switch: UI-thread CPU seconds until the switch and what it posted are done.
double switchOnce() {
    auto& controller = ThemeController::instance();
    const bool dark = applier().isDark();
    const double c0 = threadSeconds();
    controller.setMode(dark ? ThemeMode::light : ThemeMode::dark);
    QCoreApplication::sendPostedEvents();
    return threadSeconds() - c0;
}

// The console with every tab shown once and every card expanded.
std::unique_ptr<OwnerConsole> openConsole() {
    auto console = std::make_unique<OwnerConsole>(QSize(1200, 1400));
    for (const AdminTab tab : {AdminTab::overview, AdminTab::content, AdminTab::generation, AdminTab::backend,
                               AdminTab::users, AdminTab::analytics}) {
        console->screen->selectTab(tab);
        for (AdminSectionCard* card : console->screen->visibleCards()) card->setExpanded(true);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return console;
}

void BM_SwitchConsoleWholeSheet(benchmark::State& state) {
    Motion::setReducedOverride(true);
    applier();
    auto console = openConsole();
    auto* app = qApp;
    bool dark = applier().isDark();
    std::vector<double> times;
    for (auto _ : state) {
        dark = !dark;
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        const double c0 = threadSeconds();
        AppPaletteContext::setCurrent(theme.palette());
        app->setStyle(new FocusRingStyle);
        app->setPalette(theme.qpalette());
        app->setFont(theme.baseFont());
        app->setStyleSheet(theme.styleSheet());
        for (auto* w : QApplication::allWidgets()) w->update();
        QCoreApplication::sendPostedEvents();
        times.push_back(threadSeconds() - c0);
    }
    // Back to the application's own way for the next benchmark.
    ThemeApplier::apply(applier().isDark() ? AppTheme::dark() : AppTheme::light());
    state.counters["ui_cpu_ms"] = median(times) * 1e3;
    state.counters["widgets"] = double(QApplication::allWidgets().size());
}
BENCHMARK(BM_SwitchConsoleWholeSheet)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SwitchConsole(benchmark::State& state) {
    Motion::setReducedOverride(true);
    applier();
    auto holder = openConsole();
    OwnerConsole& console = *holder;
    QImage frame(console.navigator.size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (auto _ : state) times.push_back(switchOnce());
    std::vector<double> repaints;
    for (int i = 0; i < 5; ++i) {
        const double c0 = threadSeconds();
        QPainter painter(&frame);
        console.navigator.render(&painter);
        repaints.push_back(threadSeconds() - c0);
    }
    const double t = median(times);
    state.counters["ui_cpu_ms"] = t * 1e3;
    state.counters["x_repaint"] = t / median(repaints);
    state.counters["widgets"] = double(QApplication::allWidgets().size());
}
BENCHMARK(BM_SwitchConsole)->Unit(benchmark::kMillisecond)->Iterations(6);

struct RowsPage {
    QWidget window;
    explicit RowsPage(int rows) {
        auto* outer = new QVBoxLayout(&window);
        auto* scroll = new QScrollArea(&window);
        scroll->setWidgetResizable(true);
        auto* column = new QWidget;
        auto* v = new QVBoxLayout(column);
        for (int i = 0; i < rows; ++i) {
            auto* row = new QWidget(column);
            auto* h = new QHBoxLayout(row);
            h->addWidget(new QLabel(QStringLiteral("Row %1").arg(i), row));
            h->addWidget(new QLineEdit(row));
            h->addWidget(new QPushButton(QStringLiteral("Open"), row));
            auto* icon = new QToolButton(row);
            icon->setIcon(Icons::icon(QStringLiteral("refresh"), AppPaletteContext::palette().ink, 18));
            h->addWidget(icon);
            auto* pill = new QLabel(QStringLiteral("queued"), row);
            setThemedStyleSheet(pill, [](const AppPalette& pal) {
                return QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; }")
                    .arg(AppPalette::withOpacity(pal.teal, 0.2).name(QColor::HexArgb), pal.ink.name(QColor::HexArgb));
            });
            h->addWidget(pill);
            v->addWidget(row);
        }
        scroll->setWidget(column);
        outer->addWidget(scroll);
        window.resize(900, 700);
        window.show();
        QCoreApplication::processEvents();
    }
};

std::map<int, double> rowTimes;

void BM_SwitchRows(benchmark::State& state) {
    Motion::setReducedOverride(true);
    applier();
    const int rows = int(state.range(0));
    RowsPage page(rows);
    std::vector<double> times;
    for (auto _ : state) times.push_back(switchOnce());
    const double t = median(times);
    rowTimes[rows] = t;
    state.counters["ui_cpu_ms"] = t * 1e3;
    state.counters["widgets"] = double(QApplication::allWidgets().size());
    if (rowTimes.count(rows / 10)) state.counters["growth"] = t / rowTimes[rows / 10];
}
BENCHMARK(BM_SwitchRows)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(6);

// Answers every preview at once with the same picture.
class SwitchPictureBackend final : public FakeBrowseBackend {
public:
    QByteArray png = benchwidgets::previewPng();
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary, bool) override {
        QByteArray copy = png;
        co_return copy;
    }
};

// The application's tabs in one window, Browse in front with `tiles` tiles of one goal.
struct ApplicationTabs {
    OwnerConsole console{QSize(1280, 900)};  // its state and sign-in serve every tab
    AppSettings settings;
    std::shared_ptr<SwitchPictureBackend> backend = std::make_shared<SwitchPictureBackend>();
    QStackedWidget window;
    BrowseScreen* browse = nullptr;

    explicit ApplicationTabs(int tiles) {
        console.navigator.hide();
        for (const AdminTab tab : {AdminTab::overview, AdminTab::content, AdminTab::generation, AdminTab::backend,
                                   AdminTab::users, AdminTab::analytics}) {
            console.screen->selectTab(tab);
            for (AdminSectionCard* card : console.screen->visibleCards()) card->setExpanded(true);
        }
        window.addWidget(&console.navigator);
        window.addWidget(new HomeScreen(&console.auth.auth(), console.appState.get(), [](HomeDestination) {}));
        window.addWidget(new SettingsScreen(&console.auth.auth(), &settings, &ThemeController::instance(), console.appState.get()));
        browse = new BrowseScreen(&console.auth.auth(), console.appState.get(), nullptr, backend);
        window.addWidget(browse);
        window.setCurrentWidget(browse);
        window.resize(1280, 900);
        window.show();
        backend->goalPages.last().pending->answer({});
        while (browse->isLoadingCategories()) QCoreApplication::processEvents();
        BrowseCategoryEntry entry;
        entry.categoryPath = QStringLiteral("Languages > Spanish > Vocabulary");
        entry.key = entry.categoryPath.toLower();
        browse->handleGoalTap(entry);
        browse->flushRefresh();
        for (int loaded = 0; loaded < tiles; loaded += 24) {
            if (loaded > 0) {
                const qsizetype asked = backend->deckPages.size();
                QCoreApplication::processEvents();
                if (backend->deckPages.size() == asked) browse->loadNextPage();
            }
            const auto& call = backend->deckPages.last();
            QList<DeckSummary> decks;
            for (int i = 0; i < 24; ++i) {
                DeckSummary d;
                d.deckId = QStringLiteral("g-%1").arg(call.offset + i);
                d.topic = QStringLiteral("Spanish vocabulary %1").arg(call.offset + i + 1);
                d.cardCount = 20;
                d.visibility = DeckVisibility::Public;
                decks << d;
            }
            call.pending->answer(decks);
            while (browse->isLoadingDecks() || !allPictures(decks)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            browse->flushRefresh();
        }
        QCoreApplication::processEvents();
    }
    ~ApplicationTabs() {
        backend->abandonOpenRequests();
        console.navigator.setParent(nullptr);
    }

    bool allPictures(const QList<DeckSummary>& decks) const {
        for (const DeckSummary& d : decks) {
            DeckTile* tile = browse->deckGrid()->tileFor(d.deckId);
            if (tile && !tile->hasPreviewImage()) return false;  // only the cells near the view have a tile
        }
        return true;
    }
};

std::map<int, double> applicationTimes;

// Counts the frames a fade draws: paint events of the window's children that are no tab.
class FadeFrameCounter final : public QObject {
public:
    explicit FadeFrameCounter(QStackedWidget* window) : m_window(window) { qApp->installEventFilter(this); }
    ~FadeFrameCounter() override { qApp->removeEventFilter(this); }
    int frames = 0;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && o->parent() == m_window && m_window->indexOf(static_cast<QWidget*>(o)) < 0) ++frames;
        return false;
    }

private:
    QStackedWidget* m_window;
};

void BM_SwitchApplication(benchmark::State& state) {
    Motion::setReducedOverride(true);
    applier();
    const int tiles = int(state.range(0));
    ApplicationTabs tabs(tiles);
    auto& controller = ThemeController::instance();
    std::vector<double> switches, fades, frames;
    for (auto _ : state) {
        FadeFrameCounter counter(&tabs.window);
        const bool dark = applier().isDark();
        const double c0 = threadSeconds();
        controller.setMode(dark ? ThemeMode::light : ThemeMode::dark);
        QCoreApplication::sendPostedEvents();
        const double c1 = threadSeconds();
        while (applier().isAnimating()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
        switches.push_back(c1 - c0);
        fades.push_back(threadSeconds() - c0);
        frames.push_back(counter.frames);
    }
    const double t = median(switches);
    applicationTimes[tiles] = t;
    state.counters["ui_cpu_ms"] = t * 1e3;
    state.counters["first_ui_cpu_ms"] = switches.front() * 1e3;
    state.counters["fade_ui_cpu_ms"] = median(fades) * 1e3;
    state.counters["fade_frames"] = median(frames);
    state.counters["widgets"] = double(QApplication::allWidgets().size());
    if (applicationTimes.count(tiles / 10)) state.counters["growth"] = t / applicationTimes[tiles / 10];
}
BENCHMARK(BM_SwitchApplication)->Arg(96)->Arg(960)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
