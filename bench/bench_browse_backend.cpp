// The application's Browse tab against the local backend (a private cluster and gateway): one goal
// of 10,000 public decks without previews, opened by an owner (who may have every preview made) and
// scrolled page by page to page 40, each page until all its tiles have their answers and its
// preview jobs are sent. The whole application's side is counted, not one component's:
// - "page<N>_ui_ms": the UI thread's CPU time for page N (from reaching the end of the page to
//   the page settled), "page<N>_cpu_ms" the CPU time of every thread of the process for it,
//   "page<N>_ms" its wall time; N = 2 and 40, each the median of four pages around it (2-5, 37-40);
// - "depth_ui_ratio", "depth_cpu_ratio": page 40's figure / page 2's (flat: about 1);
// - "page<N>_requests", "page<N>_preview_rows", "page<N>_preview_jobs": what the client sent for
//   the page (all requests, the GETs of preview rows, the POSTs of preview jobs);
// - "open_jobs_per_deck_max", "preview_jobs": in the database after the scroll;
// - "background_peak": the most background requests the client had under way at once.
// Set TIVORN_BENCH_BROWSE_PAGES to scroll to another depth.

#include "bench_support.h"
#include "bench_widgets.h"
#include "catalogue_seed.h"
#include "gateway_accounts.h"
#include "gateway_fixture.h"
#include "request_log.h"
#include "test_app_state.h"

#include "screens/browse/browse_backend.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"
#include "services/api_config.h"
#include "services/deck_preview_service.h"
#include "services/local_image_cache.h"
#include "uikit/navigator.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace {

constexpr int kDecks = 10'000;
constexpr int kPage = 24;
const QString kGoal = QStringLiteral("Languages > Spanish > Vocabulary");

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs the event loop until `done` holds; false after two minutes.
bool pumpUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(120'000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct PageFigures {
    double uiMs = 0, cpuMs = 0, wallMs = 0;
    int requests = 0, rows = 0, jobs = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_BrowseAgainstBackend(benchmark::State& state) {
    const int pages = qEnvironmentVariableIsSet("TIVORN_BENCH_BROWSE_PAGES") ? qEnvironmentVariableIntValue("TIVORN_BENCH_BROWSE_PAGES") : 40;
    GatewayFixture backend(benchsupport::backendBinary());
    if (!backend.start()) {
        state.SkipWithError(qPrintable(backend.error()));
        return;
    }
    ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), backend.url().toString()},
                          {QStringLiteral("SUPABASE_ANON_KEY"), backend.anonKey()}});
    const QString email = QStringLiteral("bench-owner@example.test");
    if (!testsupport::signUpAccount(backend, email, QStringLiteral("owner")) ||
        !testsupport::seedGoalDecks(backend, kGoal, kDecks)) {
        state.SkipWithError("The backend could not be prepared.");
        return;
    }
    std::vector<PageFigures> figures;
    int backgroundPeak = 0;
    for (auto _ : state) {
        testsupport::GatewaySession session = testsupport::newGatewaySession(backend);
        if (!testsupport::signInAccount(*session.auth, email)) {
            state.SkipWithError("The owner could not sign in.");
            return;
        }
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        LocalImageCache cache(dir.filePath(QStringLiteral("images")));
        DeckPreviewService::resetInstance();
        DeckPreviewService& previews = DeckPreviewService::instance();
        previews.setClient(session.client.get());
        previews.setImageCache(&cache);
        testsupport::RequestLog log(*session.client);
        Navigator navigator;
        navigator.resize(1280, 900);
        auto* screen = new BrowseScreen(session.auth.get(), appState.get(), nullptr,
                                        std::make_shared<SupabaseBrowseBackend>(session.client.get()));
        navigator.setRoot(screen);
        navigator.show();
        if (!pumpUntil([&] { return !screen->isLoadingCategories() && !screen->categories().isEmpty(); })) {
            state.SkipWithError("The goal index did not load.");
            return;
        }
        BrowseCategoryEntry goal;
        for (const BrowseCategoryEntry& entry : screen->categories())
            if (entry.categoryPath == kGoal) goal = entry;
        auto* scroll = screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        RequestLane& lane = session.client->backgroundLane();
        for (int page = 1; page <= pages; ++page) {
            const int requests = int(log.entries().size());
            const int rows = log.count(QStringLiteral("GET /rest/v1/deck_previews"));
            const int jobs = log.count(QStringLiteral("POST /rest/v1/generation_jobs"));
            QElapsedTimer wall;
            wall.start();
            const double ui = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            if (page == 1) {
                screen->handleGoalTap(goal);
            } else {
                screen->flushRefresh();
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            }
            const bool settled = pumpUntil([&] {
                if (screen->isLoadingDecks() || screen->decks().size() < page * kPage) return false;
                if (lane.inUse() > 0 || lane.waiting() > 0) return false;
                for (const DeckSummary& deck : screen->decks().mid((page - 1) * kPage)) {
                    DeckTile* tile = screen->deckGrid()->tileFor(deck.deckId);
                    if ((tile && tile->isPreviewPending()) || !previews.isKnownMissing(deck.deckId)) return false;
                }
                return true;
            });
            if (!settled) {
                state.SkipWithError(qPrintable(QStringLiteral("Page %1 did not settle.").arg(page)));
                return;
            }
            screen->flushRefresh();
            QCoreApplication::processEvents();
            figures.push_back({(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - ui) * 1e3, (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) * 1e3,
                               double(wall.nsecsElapsed()) / 1e6, int(log.entries().size()) - requests,
                               log.count(QStringLiteral("GET /rest/v1/deck_previews")) - rows,
                               log.count(QStringLiteral("POST /rest/v1/generation_jobs")) - jobs});
        }
        backgroundPeak = lane.peakInUse();
    }
    DeckPreviewService::resetInstance();
    const auto around = [&](int from, double PageFigures::*field) {
        std::vector<double> values;
        for (int p = from; p < from + 4 && p <= int(figures.size()); ++p) values.push_back(figures[p - 1].*field);
        return median(values);
    };
    const int deep = std::max(2, int(figures.size()) - 3);
    state.counters["page2_ui_ms"] = around(2, &PageFigures::uiMs);
    state.counters["page40_ui_ms"] = around(deep, &PageFigures::uiMs);
    state.counters["page2_cpu_ms"] = around(2, &PageFigures::cpuMs);
    state.counters["page40_cpu_ms"] = around(deep, &PageFigures::cpuMs);
    state.counters["page2_ms"] = around(2, &PageFigures::wallMs);
    state.counters["page40_ms"] = around(deep, &PageFigures::wallMs);
    state.counters["depth_ui_ratio"] = around(deep, &PageFigures::uiMs) / around(2, &PageFigures::uiMs);
    state.counters["depth_cpu_ratio"] = around(deep, &PageFigures::cpuMs) / around(2, &PageFigures::cpuMs);
    const PageFigures& second = figures.at(1);
    const PageFigures& last = figures.back();
    state.counters["page2_requests"] = second.requests;
    state.counters["page40_requests"] = last.requests;
    state.counters["page2_preview_rows"] = second.rows;
    state.counters["page40_preview_rows"] = last.rows;
    state.counters["page2_preview_jobs"] = second.jobs;
    state.counters["page40_preview_jobs"] = last.jobs;
    state.counters["background_peak"] = backgroundPeak;
    {
    QSqlDatabase db = backend.cluster().connect();
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("select coalesce(max(c), 0) from (select count(*) c from public.generation_jobs g "
                              "where g.job_type = 'deck_preview' and g.status in ('queued', 'running') "
                              "group by coalesce(nullif(g.request ->> 'deck_id', ''), g.deck_id)) s")) &&
        q.next())
        state.counters["open_jobs_per_deck_max"] = q.value(0).toDouble();
    if (q.exec(QStringLiteral("select count(*) from public.generation_jobs where job_type = 'deck_preview'")) && q.next())
        state.counters["preview_jobs"] = q.value(0).toDouble();
    }
    backend.stop();
}

}  // namespace

BENCHMARK(BM_BrowseAgainstBackend)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return benchwidgets::runOffscreen(argc, argv); }
