// Opening the page of a library deck of 10,000 and of 100,000 text cards, as a click in the
// Library does: the page made and pushed on the window's navigator, then the event loop run while
// a 1 ms timer stands in for the window's input.
//
// BM_DeckPageOpen/<cards>: "header_ms" = UI-thread CPU from the page's construction until its
// header is shown with the deck's title (the first frame painted), "stall_ms" = the longest the
// UI thread went without serving the timer from the click until every card is the page's (its
// count shown), "stall_cpu_ms" = the most UI-thread CPU between two ticks, "idle_stall_ms" = the
// longest gap of the same timer with nothing to do (the baseline, same run), "growth" (at 100,000)
// = stall_cpu_ms over the 10,000-card run's. A 10-card deck's page is opened and closed first, so
// what the first page of a run pays once is not counted.

#include "auth_test_backend.h"
#include "bench_widgets.h"
#include "test_app_state.h"
#include "screens/deck_detail/deck_detail_screen.h"
#include "state/app_settings.h"
#include "uikit/navigator.h"
#include "uikit/tone_label.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace {

using benchwidgets::threadSeconds;

struct Gap {
    double wallMs = 0;
    double cpuMs = 0;
};

// The longest the UI thread went without serving a 1 ms timer while `running` holds.
template <typename Running>
Gap longestGap(Running running) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double lastCpu = threadSeconds();
    Gap longest;
    const auto tick = [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = threadSeconds();
        longest.wallMs = std::max(longest.wallMs, double(now - last) / 1e6);
        longest.cpuMs = std::max(longest.cpuMs, (cpu - lastCpu) * 1e3);
        last = now;
        lastCpu = cpu;
    };
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, tick);
    ticks.start();
    while (running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    tick();
    return longest;
}

DeckLibraryItem libraryItem(int cards) {
    DeckDraft draft = benchwidgets::libraryDeck(0, cards);
    draft.topic = QStringLiteral("Large deck");
    draft.generatedAt = Timestamp::nowUtc();
    DeckLibraryItem item{.title = draft.topic, .cards = draft.displayCardCount(), .status = QStringLiteral("Review"),
                         .createdAt = draft.generatedAt};
    item.draft = std::move(draft);
    return item;
}

std::map<int, double> g_stalls;

void BM_DeckPageOpen(benchmark::State& state) {
    const int cards = int(state.range(0));
    const DeckLibraryItem item = libraryItem(cards);
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AppSettings settings;
    AuthTestBackend auth;
    Navigator navigator;
    navigator.setRoot(new QWidget);
    navigator.resize(1200, 900);
    navigator.show();
    const QString whole = QStringLiteral("Card 1 of %1").arg(cards);
    const double idle = [] {
        QElapsedTimer idleFor;
        idleFor.start();
        return longestGap([&] { return idleFor.elapsed() < 300; }).wallMs;
    }();
    // One small deck's page first: what any first page pays once (fonts, styles) is not the deck's.
    {
        auto* warm = new DeckDetailScreen(libraryItem(10), appState.get(), &settings, &auth.auth(), nullptr, nullptr, &clock);
        navigator.push(warm);
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        navigator.pop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Gap stall;
    double headerMs = 0;
    for (auto _ : state) {
        DeckDetailScreen* screen = nullptr;
        double headerCpu = -1;
        const double c0 = threadSeconds();
        QTimer::singleShot(0, &navigator, [&] {
            screen = new DeckDetailScreen(item, appState.get(), &settings, &auth.auth(), nullptr, nullptr, &clock);
            navigator.push(screen);
        });
        const auto label = [&](const char* name) {
            auto* l = screen ? screen->findChild<ToneLabel*>(QString::fromLatin1(name)) : nullptr;
            return l && l->isVisible() ? l->text() : QString();
        };
        stall = longestGap([&] {
            if (headerCpu < 0 && label("detail.title") == item.title) headerCpu = (threadSeconds() - c0) * 1e3;
            return headerCpu < 0 || label("detail.position.label") != whole;
        });
        headerMs = headerCpu;
        navigator.pop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["header_ms"] = headerMs;
    state.counters["stall_ms"] = stall.wallMs;
    state.counters["stall_cpu_ms"] = stall.cpuMs;
    state.counters["idle_stall_ms"] = idle;
    g_stalls[cards] = stall.cpuMs;
    if (cards == 100'000 && g_stalls.contains(10'000)) state.counters["growth"] = stall.cpuMs / std::max(g_stalls[10'000], 0.001);
}

}  // namespace

BENCHMARK(BM_DeckPageOpen)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
