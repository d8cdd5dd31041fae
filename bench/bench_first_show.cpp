// The first show of a tab's page on the UI thread, as a signed-in owner meets it: after sign-in the
// page is built, themed, and painted through its whole entrance (the staggered fade and slide, in
// real time); after a theme switch a page built before it (hidden behind another) takes the new
// theme and paints when it is shown again.
//
// BM_FirstShow/<page>: 0 Studio, 1 Account, 2 Library, 3 Admin, 4 Settings. The window is the
// application's size (1400 x 900, the page beside the rail, the shell's backdrop behind both), the
// application's theme applied, Home built and shown first as after sign-in; the library holds 100 decks of 1,000 cards and the
// console's catalogue answers as the gateway does for a catalogue of 10,000 public decks in one
// goal ("Languages > Spanish > Vocabulary"), a page of DeckCatalog::kPageSize at a time.
//
// Counters: "build_ms" = UI-thread CPU from the page's construction until its entrance has run out
// (the event loop run for kSettleMs of wall time, the catalogue's answer included),
// "switch_show_ms" = the same from showing it again after a switch to the dark theme,
// "repaint_ms" = one repaint of the shown page (the baseline, measured in the same run),
// "widgets" = the page's widgets, "library_ratio" = build_ms over the Library page's in the same run
// (measured first; goal at most 1.2), "switch_library_ratio" the same for switch_show_ms; for Admin "catalogue_tab_ms" = choosing the tab with the
// catalogue and opening its card (its tree of the loaded decks made and painted).
//
// BM_FirstShowStill/<page>: the same with reduced motion (the entrances jump to their end): what the
// page's build, first layout and first paint cost apart from its entrance's frames; its
// library_ratio is against the Library page's still figure.

#include "auth_test_backend.h"
#include "bench_widgets.h"
#include "fake_timers.h"
#include "test_app_state.h"
#include "screens/account_screen.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/deck_catalog.h"
#include "screens/home/home_screen.h"
#include "screens/library/library_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/studio/studio_screen.h"
#include "state/app_settings.h"
#include "theme/theme_controller.h"
#include "uikit/motion.h"
#include "uikit/theme_applier.h"
#include "widgets/backdrop.h"
#include "screens/admin/admin_widgets.h"

#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <memory>

namespace {

constexpr int kDecks = 100;
constexpr int kCardsPerDeck = 1'000;
constexpr int kCatalogueDecks = 10'000;
// Longer than the longest entrance (Studio's, 1.2 s) and the theme's cross-fade.
constexpr int kSettleMs = 1'500;

using benchwidgets::threadSeconds;

// The public catalogue as the gateway answers it: kCatalogueDecks decks in one goal, newest first.
class CatalogueBackend final : public DeckCatalogBackend {
public:
    CatalogueBackend() {
        const Timestamp start = Timestamp::nowLocal();
        for (int n = kCatalogueDecks; n >= 1; --n) {
            DeckSummary d;
            d.deckId = QStringLiteral("scale-%1").arg(n, 5, 10, QLatin1Char('0'));
            d.topic = QStringLiteral("Scale deck %1").arg(n);
            d.category = QStringLiteral("Languages > Spanish > Vocabulary");
            d.cardCount = 20;
            d.createdAt = start.addMicros(qint64(n) * 1'000'000);
            d.visibility = DeckVisibility::Public;
            m_decks << d;
        }
    }
    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter, qint64 offset) override {
        co_return m_decks.mid(offset, DeckCatalog::kPageSize);
    }
    QCoro::Task<> deleteDeck(QString) override { co_return; }
    QCoro::Task<> updateCategory(QString, QString) override { co_return; }

private:
    QList<DeckSummary> m_decks;
};

// A signed-in owner with a library, in a window of the application's size.
struct Session {
    static inline const QString kUserId = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    AppSettings settings;
    QWidget window;
    QWidget* home = nullptr;

    Session() {
        auth.signInAs(kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        QCoro::waitFor(appState->loadLocalData());
        for (int d = 0; d < kDecks; ++d) appState->addGeneratedDeck(benchwidgets::libraryDeck(d, kCardsPerDeck));
        window.resize(1400, 900);
        // What the shell paints behind its tabs: the pages fade in over it.
        (new AppBackdrop(&window))->setGeometry(window.rect());
        home = place(new HomeScreen(&auth.auth(), appState.get(), [](HomeDestination) {}));
        window.show();
        runFor(kSettleMs);
    }
    QWidget* place(QWidget* page) {
        page->setParent(&window);
        page->setGeometry(QRect(240, 0, 1160, 900));
        return page;
    }
    // The event loop run for `ms` of wall time, as the application's runs between the user's
    // clicks; the UI thread's CPU in it (waiting for events costs none).
    static double runFor(int ms) {
        const double c0 = threadSeconds();
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        return threadSeconds() - c0;
    }
};

ThemeApplier& applier() {
    static ThemeApplier instance(&ThemeController::instance());
    return instance;
}

// Built under the window, as the shell builds its tabs.
QWidget* buildPage(int page, Session& s) {
    QWidget* parent = &s.window;
    switch (page) {
    case 0: return new StudioScreen(&s.auth.auth(), s.appState.get(), nullptr, {}, parent);
    case 1: return new AccountScreen(&s.auth.auth(), s.appState.get(), parent);
    case 2: return new LibraryScreen(&s.auth.auth(), s.appState.get(), parent);
    case 3: {
        AdminContext::Options options = AdminScreen::defaultOptions(&s.auth.auth());
        options.catalogBackend = std::make_shared<CatalogueBackend>();
        return new AdminScreen(&s.auth.auth(), s.appState.get(), nullptr, options, parent);
    }
    default: return new SettingsScreen(&s.auth.auth(), &s.settings, &ThemeController::instance(), s.appState.get(), parent);
    }
}

// The Library page's figures, the baseline of the others, with the entrances run and still.
struct Baseline {
    double build = 0;
    double switched = 0;
};
Baseline g_library[2];

void firstShow(benchmark::State& state, bool still) {
    Motion::setReducedOverride(still);
    Baseline& library = g_library[still ? 1 : 0];
    applier();
    ThemeApplier::apply(AppTheme::light());
    const int which = int(state.range(0));
    for (auto _ : state) {
        Session s;
        // After sign-in: built, themed, painted through its entrance.
        const double c0 = threadSeconds();
        s.home->hide();
        QWidget* page = s.place(buildPage(which, s));
        page->show();
        const double build = threadSeconds() - c0 + Session::runFor(kSettleMs);
        const double r0 = threadSeconds();
        // Every widget of the page dirty: a window's own repaint leaves out what lies under an
        // opaque child (all of it, under a backdrop).
        for (QWidget* w : page->findChildren<QWidget*>()) w->update();
        s.window.repaint();
        const double repaint = threadSeconds() - r0;
        if (auto* admin = qobject_cast<AdminScreen*>(page)) {
            if (admin->context()->catalog().decks().size() != DeckCatalog::kPageSize) state.SkipWithError("the catalogue did not load");
            const double t0 = threadSeconds();
            admin->selectTab(AdminTab::content);
            admin->card(QStringLiteral("deckCatalog"))->setExpanded(true);
            state.counters["catalogue_tab_ms"] = (threadSeconds() - t0 + Session::runFor(kSettleMs)) * 1e3;
            admin->selectTab(AdminTab::overview);
            Session::runFor(100);
        }
        // After a theme switch made while another page showed.
        page->hide();
        s.home->show();
        Session::runFor(100);
        ThemeApplier::apply(AppTheme::dark());
        Session::runFor(100);
        const double c1 = threadSeconds();
        s.home->hide();
        page->show();
        const double switched = threadSeconds() - c1 + Session::runFor(kSettleMs);
        ThemeApplier::apply(AppTheme::light());
        state.counters["build_ms"] = build * 1e3;
        state.counters["switch_show_ms"] = switched * 1e3;
        state.counters["repaint_ms"] = repaint * 1e3;
        state.counters["widgets"] = double(page->findChildren<QWidget*>().size() + 1);
        if (which == 2) library = {build, switched};
        if (library.build > 0) state.counters["library_ratio"] = build / library.build;
        if (library.switched > 0) state.counters["switch_library_ratio"] = switched / library.switched;
    }
    Motion::setReducedOverride(std::nullopt);
}

// The entrances run as the user sees them.
void BM_FirstShow(benchmark::State& state) { firstShow(state, false); }
void BM_FirstShowStill(benchmark::State& state) { firstShow(state, true); }
// The Library page first: the others report against it.
BENCHMARK(BM_FirstShow)->Arg(2)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstShowStill)->Arg(2)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
