// The first show of a tab's page on the UI thread, as a signed-in owner meets it: after sign-in the
// page is built, themed and painted; after a theme switch a page built before it (hidden behind
// another) takes the new theme and paints when it is shown again.
//
// BM_FirstShow/<page>: 0 Studio, 1 Account, 2 Library, 3 Admin. The window is the application's
// size (1400 x 900, the page beside the rail), the application's theme applied, Home built and
// shown first as after sign-in; the library holds 100 decks of 1,000 cards. Counters: "build_ms" =
// UI-thread CPU from the page's construction to its first frame painted, "switch_show_ms" = the
// same from showing it again after a switch to the dark theme to its frame painted, "repaint_ms" =
// one repaint of the shown page (the baseline, measured in the same run), "widgets" = the page's
// widgets.

#include "auth_test_backend.h"
#include "fake_timers.h"
#include "test_app_state.h"
#include "screens/account_screen.h"
#include "screens/admin/admin_screen.h"
#include "screens/home/home_screen.h"
#include "screens/library/library_screen.h"
#include "screens/studio/studio_screen.h"
#include "theme/theme_controller.h"
#include "uikit/motion.h"
#include "uikit/theme_applier.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <ctime>
#include <memory>

namespace {

constexpr int kDecks = 100;
constexpr int kCardsPerDeck = 1'000;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

DeckDraft deck(int d) {
    DeckDraft draft{.topic = QStringLiteral("Deck %1").arg(d),
                    .difficulty = QStringLiteral("Beginner"),
                    .category = QStringLiteral("Languages > Spanish"),
                    .language = QStringLiteral("Spanish"),
                    .answerLanguage = QStringLiteral("English")};
    for (int i = 0; i < kCardsPerDeck; ++i)
        draft.cards << FlashcardDraft{.id = QStringLiteral("deck-%1-card-%2").arg(d).arg(i),
                                      .question = QStringLiteral("pregunta %1").arg(i),
                                      .answer = QStringLiteral("answer %1").arg(i)};
    return draft;
}

// A signed-in owner with a library, in a window of the application's size.
struct Session {
    static inline const QString kUserId = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    QWidget window;
    QWidget* home = nullptr;

    Session() {
        auth.signInAs(kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        QCoro::waitFor(appState->loadLocalData());
        for (int d = 0; d < kDecks; ++d) appState->addGeneratedDeck(deck(d));
        window.resize(1400, 900);
        home = place(new HomeScreen(&auth.auth(), appState.get(), [](HomeDestination) {}));
        window.show();
        settle();
    }
    QWidget* place(QWidget* page) {
        page->setParent(&window);
        page->setGeometry(QRect(240, 0, 1160, 900));
        return page;
    }
    // Everything posted done and the window painted.
    void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
        window.repaint();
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
    default: return new AdminScreen(&s.auth.auth(), s.appState.get(), nullptr, AdminScreen::defaultOptions(&s.auth.auth()), parent);
    }
}

void BM_FirstShow(benchmark::State& state) {
    Motion::setReducedOverride(true);
    applier();
    ThemeApplier::apply(AppTheme::light());
    const int which = int(state.range(0));
    for (auto _ : state) {
        Session s;
        s.home->show();
        s.settle();
        // After sign-in: built, themed, painted.
        const double c0 = threadSeconds();
        s.home->hide();
        QWidget* page = s.place(buildPage(which, s));
        page->show();
        s.settle();
        const double build = threadSeconds() - c0;
        const double r0 = threadSeconds();
        s.window.repaint();
        const double repaint = threadSeconds() - r0;
        // After a theme switch made while another page showed.
        page->hide();
        s.home->show();
        s.settle();
        ThemeApplier::apply(AppTheme::dark());
        s.settle();
        const double c1 = threadSeconds();
        s.home->hide();
        page->show();
        s.settle();
        const double switched = threadSeconds() - c1;
        ThemeApplier::apply(AppTheme::light());
        state.counters["build_ms"] = build * 1e3;
        state.counters["switch_show_ms"] = switched * 1e3;
        state.counters["repaint_ms"] = repaint * 1e3;
        state.counters["widgets"] = double(page->findChildren<QWidget*>().size() + 1);
    }
}
BENCHMARK(BM_FirstShow)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
