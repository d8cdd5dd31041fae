// Opening the page of a library deck of 10,000 and of 100,000 text cards from the Library, as a
// user does: the Library shown with the deck's card, its actions sheet open, and "Open deck"
// clicked; the event loop then runs while a 1 ms timer stands in for the window's input.
//
// BM_DeckPageFirstOpen: the first deck page of the process (100,000 cards), with nothing of the
// page paid before: "header_wall_ms" = wall time from the click until the header shows the deck's
// title, "stall_ms" = the longest the UI thread went without serving the timer from the click until
// the page shows every card's count, "stall_cpu_ms" = the most UI-thread CPU between two ticks.
// What the Library's own first show pays (fonts, styles) is paid before the click, as in the
// application.
//
// BM_DeckPageOpen/<cards>: the same click after a 10-card deck's page was opened and closed once,
// so what the first page pays once is not counted: "header_ms" = UI-thread CPU from the click until
// the header shows the deck's title, "stall_ms" / "stall_cpu_ms" as above, "idle_stall_ms" = the
// longest gap of the same timer with nothing to do (the baseline, same run), "growth" (at 100,000)
// = stall_cpu_ms over the 10,000-card run's.

#include "auth_test_backend.h"
#include "bench_widgets.h"
#include "test_app_state.h"
#include "screens/deck_detail/deck_detail_screen.h"
#include "screens/library/deck_card.h"
#include "screens/library/library_screen.h"
#include "state/app_settings.h"
#include "uikit/navigator.h"
#include "uikit/tone_label.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace {

using benchwidgets::threadSeconds;

using benchwidgets::Gap;
using benchwidgets::longestGap;

DeckDraft largeDeck(int cards, const QString& topic) {
    DeckDraft draft = benchwidgets::libraryDeck(0, cards);
    draft.topic = topic;
    draft.generatedAt = Timestamp::nowUtc();
    return draft;
}

// A learner's Library in a window, the deck's pages pushed on the window's navigator as the
// application's Library does.
struct LibraryWindow {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AppSettings settings;
    AuthTestBackend auth;
    Navigator navigator;
    LibraryScreen* library = nullptr;

    LibraryWindow() {
        QCoro::waitFor(appState->loadLocalData());
        library = new LibraryScreen(&auth.auth(), appState.get());
        LibraryScreen::Routes routes;
        routes.open = [this](QWidget*, const DeckLibraryItem& item) {
            navigator.push(new DeckDetailScreen(item, appState.get(), &settings, &auth.auth(), nullptr, nullptr, &clock));
        };
        library->setRoutes(std::move(routes));
        navigator.setRoot(library);
        navigator.resize(1200, 900);
        navigator.show();
        settle(300);
    }

    static void settle(int ms) {
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    // Adds the deck and opens the Library's categories down to its card.
    LibraryDeckCard* showDeck(const DeckDraft& draft) {
        appState->addGeneratedDeck(draft);
        library->selectCategory(QString());
        library->flushRefresh();
        for (int depth = 0; depth < 4; ++depth) {
            for (LibraryDeckCard* card : library->deckCards())
                if (card->property("deckTitle").toString() == draft.topic) return card;
            auto* category = library->findChild<QWidget*>(QStringLiteral("library.category"));
            if (!category) break;
            library->selectCategory(category->property("categoryKey").toString());
            library->flushRefresh();
        }
        return nullptr;
    }

    // The deck added, its card's actions sheet opened, and its "Open deck" button; none when the
    // Library offers none.
    QPushButton* openButton(const DeckDraft& draft) {
        LibraryDeckCard* card = showDeck(draft);
        QPointer<DeckActionsSheet> sheet = card ? card->openActions() : nullptr;
        settle(400);
        return sheet ? sheet->findChild<QPushButton*>(QStringLiteral("deckActions.open")) : nullptr;
    }

    // Clicks "Open deck" from the event loop; waits for the page's header and its whole count.
    struct Opened {
        Gap stall;
        double headerCpuMs = -1;
        double headerWallMs = -1;
    };
    Opened open(QPushButton* button, const DeckDraft& draft) {
        const QString whole = QStringLiteral("Card 1 of %1").arg(draft.cards.size());
        const QWidget* before = navigator.currentPage();
        Opened out;
        double c0 = 0;
        QElapsedTimer wall;
        QTimer::singleShot(0, &navigator, [&] {
            c0 = threadSeconds();
            wall.start();
            button->click();
        });
        const auto label = [&](const char* name) {
            QWidget* page = navigator.currentPage();
            auto* l = page && page != before ? page->findChild<ToneLabel*>(QString::fromLatin1(name)) : nullptr;
            return l && l->isVisible() ? l->text() : QString();
        };
        out.stall = longestGap([&] {
            if (out.headerCpuMs < 0 && label("detail.title") == draft.topic) {
                out.headerCpuMs = (threadSeconds() - c0) * 1e3;
                out.headerWallMs = double(wall.nsecsElapsed()) / 1e6;
            }
            return out.headerCpuMs < 0 || label("detail.position.label") != whole;
        });
        return out;
    }

    void close() {
        navigator.pop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settle(300);
    }
};

std::map<int, double> g_stalls;

void report(benchmark::State& state, const LibraryWindow::Opened& opened) {
    state.counters["header_ms"] = opened.headerCpuMs;
    state.counters["stall_ms"] = opened.stall.wallMs;
    state.counters["stall_cpu_ms"] = opened.stall.cpuMs;
}

// The deck's "Open deck" found in the Library and its page opened in the benchmark's loop; none (the run skipped)
// where the Library shows no such button.
std::optional<LibraryWindow::Opened> openInLoop(benchmark::State& state, LibraryWindow& w, const DeckDraft& draft) {
    QPushButton* open = w.openButton(draft);
    if (!open) {
        state.SkipWithError("the Library shows no \"Open deck\" for the deck");
        return std::nullopt;
    }
    LibraryWindow::Opened opened;
    for (auto _ : state) opened = w.open(open, draft);
    w.close();
    return opened;
}

void BM_DeckPageFirstOpen(benchmark::State& state) {
    const DeckDraft draft = largeDeck(int(state.range(0)), QStringLiteral("Large deck"));
    LibraryWindow w;
    const auto opened = openInLoop(state, w, draft);
    if (!opened) return;
    report(state, *opened);
    state.counters["header_wall_ms"] = opened->headerWallMs;
}

void BM_DeckPageOpen(benchmark::State& state) {
    const int cards = int(state.range(0));
    const DeckDraft draft = largeDeck(cards, QStringLiteral("Large deck %1").arg(cards));
    LibraryWindow w;
    const double idle = [] {
        QElapsedTimer idleFor;
        idleFor.start();
        return longestGap([&] { return idleFor.elapsed() < 300; }).wallMs;
    }();
    // One small deck's page first: what any first page pays once is not the deck's.
    {
        const DeckDraft small = largeDeck(10, QStringLiteral("Small deck"));
        QPushButton* open = w.openButton(small);
        if (!open) return state.SkipWithError("the Library shows no \"Open deck\" for the small deck");
        w.open(open, small);
        w.close();
    }
    const auto opened = openInLoop(state, w, draft);
    if (!opened) return;
    report(state, *opened);
    state.counters["idle_stall_ms"] = idle;
    g_stalls[cards] = opened->stall.cpuMs;
    if (cards == 100'000 && g_stalls.contains(10'000)) state.counters["growth"] = opened->stall.cpuMs / std::max(g_stalls[10'000], 0.001);
}

}  // namespace

// The first page of the process comes first: nothing of it is paid before.
BENCHMARK(BM_DeckPageFirstOpen)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeckPageOpen)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
