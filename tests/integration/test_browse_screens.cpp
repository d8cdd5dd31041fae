// The Browse tab of the application against the local backend at a big catalogue's size: one goal
// of 10,000 decks, none with a preview yet, opened by an owner (who may have every preview made)
// and scrolled to its 40th page. Counted at the client, page by page: the requests a page sends
// are its own decks' (one preview row each, one preview job each at most), the same at page 40
// as at page 2; in the database, no deck has more than one open preview job, also when another
// session of an owner asks for the same decks. Background requests never held more of the
// client's connections than their lane allows. A later visit asks again for the decks shown
// that were found without a preview, once the preview service lets their marks go.
//
// A learner may have four preview jobs open: her room is asked before her first job, so her pages
// send none that is refused; as her jobs end, the held ones go as places come free, none refused.
// What the preview service learned for her ends with her account: the owner signing in after her
// in the same process asks for every deck's preview again and queues none for a deck whose preview
// her jobs made; a deck known to have none is read again before a job is sent for it. The server
// also bounds how many jobs she queues in ten minutes: its first refusal holds all of hers until
// the window has passed, and then they go again, one at a time, none refused.

#include "catalogue_seed.h"
#include "fake_timers.h"
#include "fakes.h"
#include "gateway_app_run.h"
#include "request_log.h"

#include "screens/browse/browse_backend.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"
#include "services/api_config.h"
#include "services/deck_preview_service.h"
#include "services/local_image_cache.h"
#include "wait_task.h"

#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <memory>

using testsupport::RequestLog;

namespace {

const QString kScaleGoal = QStringLiteral("Languages > Spanish > Vocabulary");
constexpr int kScaleDecks = 10'000;
constexpr int kScalePages = 40;
constexpr int kScalePage = 24;

}  // namespace

class TestBrowseScreens final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QString m_ownerEmail = QStringLiteral("scale-owner.%1@example.test").arg(QCoreApplication::applicationPid());
    QString m_learnerEmail = QStringLiteral("scale-learner.%1@example.test").arg(QCoreApplication::applicationPid());
    QString m_rateLearnerEmail = QStringLiteral("rate-learner.%1@example.test").arg(QCoreApplication::applicationPid());

    QSqlDatabase m_db;

    qint64 scalar(const QString& sql) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        if (!q.exec(sql) || !q.next()) qFatal("%s", qPrintable(sql));
        return q.value(0).toLongLong();
    }

    // Ends every open preview job, as the worker would, and forgets every preview made.
    void endPreviewWork() {
        scalar(QStringLiteral("with ended as (update public.generation_jobs set status = 'failed' where job_type = 'deck_preview' "
                              "and status in ('queued', 'running') returning 1) select count(*) from ended"));
        scalar(QStringLiteral("with gone as (delete from public.deck_previews returning 1) select count(*) from gone"));
    }
    // The decks' previews made, as their jobs would (the images are not needed here).
    void makePreviews(const QStringList& deckIds) {
        scalar(QStringLiteral("with made as (insert into public.deck_previews (deck_id, image_path) select d, 'deck_previews/' || d || '.png' "
                              "from unnest(array['%1']) as d returning 1) select count(*) from made")
                   .arg(deckIds.join(QStringLiteral("','"))));
    }

    // Browse on the run's window over the process's preview service, its goal index loaded; the
    // scale goal's entry in `goal`.
    void openBrowse(testsupport::GatewayAppRun& run, BrowseScreen*& screen, BrowseCategoryEntry& goal) {
        screen = new BrowseScreen(run.auth.get(), run.appState.get(), nullptr, std::make_shared<SupabaseBrowseBackend>(run.client.get()));
        run.navigator.setRoot(screen);
        run.navigator.show();
        QTRY_VERIFY(!screen->isLoadingCategories() && !screen->categories().isEmpty());
        for (const BrowseCategoryEntry& entry : screen->categories())
            if (entry.categoryPath == kScaleGoal) goal = entry;
        QCOMPARE(goal.categoryPath, kScaleGoal);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        QVERIFY(testsupport::signUpAccount(m_backend, m_ownerEmail, QStringLiteral("owner")));
        QVERIFY(testsupport::signUpAccount(m_backend, m_learnerEmail));
        QVERIFY(testsupport::signUpAccount(m_backend, m_rateLearnerEmail));
        QVERIFY2(testsupport::seedGoalDecks(m_backend, kScaleGoal, kScaleDecks), qPrintable(m_backend.error()));
    }
    void cleanupTestCase() {
        m_db = QSqlDatabase();
        DeckPreviewService::resetInstance();
        m_backend.stop();
    }

    void fortyPagesAskForTheirOwnTilesOnly() {
        auto run = testsupport::startSignedIn(m_backend, m_ownerEmail);
        QVERIFY(run->auth->user());
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService::resetInstance();
        DeckPreviewService& previews = DeckPreviewService::instance();
        previews.setClient(run->client.get());
        previews.setImageCache(&cache);
        previews.setClock(&clock);
        RequestLog log(*run->client);

        BrowseScreen* screen = nullptr;
        BrowseCategoryEntry goal;
        openBrowse(*run, screen, goal);
        if (QTest::currentTestFailed()) return;

        auto* scroll = screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        QVERIFY(scroll);
        DeckTileGrid* grid = screen->deckGrid();
        RequestLane& lane = run->client->backgroundLane();
        struct PageSent {
            int previewRows = 0, previewJobs = 0, all = 0;
        };
        QList<PageSent> sent;
        screen->handleGoalTap(goal);
        for (int page = 1; page <= kScalePages; ++page) {
            const int rows = log.count(QStringLiteral("GET /rest/v1/deck_previews"));
            const int jobs = log.count(QStringLiteral("POST /rest/v1/generation_jobs"));
            const int all = int(log.entries().size());
            if (page > 1) {
                // The end of the page reached, as the user scrolls there.
                screen->flushRefresh();
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            }
            QTRY_VERIFY(!screen->isLoadingDecks() && screen->decks().size() == page * kScalePage);
            screen->flushRefresh();
            // The page has settled when every tile it has has its answer and every one of its
            // decks has been found without a preview and had its job sent.
            const QList<DeckSummary> decks = screen->decks().mid((page - 1) * kScalePage);
            QTRY_VERIFY(log.count(QStringLiteral("POST /rest/v1/generation_jobs")) >= jobs + kScalePage);
            for (const DeckSummary& deck : decks) {
                QTRY_VERIFY(previews.isKnownMissing(deck.deckId));
                QTRY_VERIFY(!grid->tileFor(deck.deckId) || !grid->tileFor(deck.deckId)->isPreviewPending());
            }
            QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
            screen->flushRefresh();
            QCoreApplication::processEvents();
            sent.append({log.count(QStringLiteral("GET /rest/v1/deck_previews")) - rows,
                         log.count(QStringLiteral("POST /rest/v1/generation_jobs")) - jobs, int(log.entries().size()) - all});
        }
        for (int page = 1; page <= kScalePages; ++page) {
            const PageSent& s = sent.at(page - 1);
            const QString where = QStringLiteral("page %1: %2 rows, %3 jobs, %4 requests").arg(page).arg(s.previewRows).arg(s.previewJobs).arg(s.all);
            QVERIFY2(s.previewRows == kScalePage, qPrintable(where));
            QVERIFY2(s.previewJobs == kScalePage, qPrintable(where));
            // Besides its tiles' requests, a page sends its own page request (and the first the
            // goal index and the goals of the user).
            QVERIFY2(s.all <= 2 * kScalePage + (page == 1 ? 4 : 1), qPrintable(where));
            if (page > 1) QVERIFY2(s.all == sent.at(1).all, qPrintable(where));
        }
        QVERIFY(lane.peakInUse() <= SupabaseClient::kBackgroundRequests);

        // The tab put away and shown again a moment later (another tab looked at, the theme
        // switched there), and then every tile built again (as a theme switch or an image refresh
        // does): the decks just found without a preview are not asked for again.
        {
            const int requestsBefore = int(log.entries().size());
            screen->hide();
            screen->show();
            run->appState->requestBrowseImageRefresh();
            screen->flushRefresh();
            QCoreApplication::processEvents();
            QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
            QCOMPARE(int(log.entries().size()) - requestsBefore, 0);
        }

        // Back at the top of the goal, a preview job completes: the image counter moves and every
        // tile asks for its picture again, but only the deck whose preview changed is asked of
        // the backend.
        scroll->verticalScrollBar()->setValue(0);
        screen->flushRefresh();
        QCoreApplication::processEvents();
        const QString done = screen->decks().at(5).deckId;
        QTRY_VERIFY(grid->tileFor(done) && !grid->tileFor(done)->isPreviewPending());
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        const int rowsBefore = log.count(QStringLiteral("GET /rest/v1/deck_previews"));
        previews.invalidate(done);
        run->appState->requestBrowseImageRefresh();
        screen->flushRefresh();
        QTRY_VERIFY(previews.isKnownMissing(done));
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QCOMPARE(log.count(QStringLiteral("GET /rest/v1/deck_previews")) - rowsBefore, 1);

        // A later visit, once the marks are a queue interval old: one request for each deck shown
        // (each was found without a preview), and none for the decks out of view.
        {
            screen->hide();
            clock.advance(DeckPreviewService::kQueueIntervalMicros + 1);
            const int entriesBefore = int(log.entries().size());
            screen->show();
            screen->flushRefresh();
            QCoreApplication::processEvents();
            const QStringList shown = grid->tiledDecks();
            QVERIFY(!shown.isEmpty() && shown.size() < 4 * kScalePage);
            for (const QString& id : shown) QTRY_VERIFY(previews.isKnownMissing(id));
            QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
            QHash<QString, int> asked;
            for (qsizetype i = entriesBefore; i < log.entries().size(); ++i) {
                if (!log.entries().at(i).startsWith(QStringLiteral("GET /rest/v1/deck_previews"))) continue;
                const QString query = log.queries().at(i);
                ++asked[query.section(QStringLiteral("deck_id=eq."), 1).section(u'&', 0, 0)];
            }
            QCOMPARE(asked.size(), shown.size());
            for (const QString& id : shown) QVERIFY2(asked.value(id) == 1, qPrintable(id));
            // Scrolled on in that visit: the decks whose tiles are made are asked for as they come.
            const int scrolledFrom = int(log.entries().size());
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->value() + 3 * scroll->viewport()->height());
            QCoreApplication::processEvents();
            QStringList later;
            for (const QString& id : grid->tiledDecks())
                if (!shown.contains(id)) later << id;
            QVERIFY(!later.isEmpty());
            for (const QString& id : later) QTRY_VERIFY(previews.isKnownMissing(id));
            QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
            QSet<QString> askedLater;
            for (qsizetype i = scrolledFrom; i < log.entries().size(); ++i) {
                if (log.entries().at(i).startsWith(QStringLiteral("GET /rest/v1/deck_previews")))
                    askedLater.insert(log.queries().at(i).section(QStringLiteral("deck_id=eq."), 1).section(u'&', 0, 0));
            }
            QCOMPARE(askedLater, QSet<QString>(later.cbegin(), later.cend()));
            // Shown again a moment later: the marks are new, nothing is asked.
            screen->hide();
            const int again = int(log.entries().size());
            screen->show();
            screen->flushRefresh();
            QCoreApplication::processEvents();
            QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
            QCOMPARE(int(log.entries().size()), again);
        }

        const QString perDeck = QStringLiteral(
            "select count(*) from public.generation_jobs g where g.job_type = 'deck_preview' "
            "and g.status in ('queued', 'running') group by coalesce(nullif(g.request ->> 'deck_id', ''), g.deck_id) "
            "order by 1 desc limit 1");
        QCOMPARE(scalar(perDeck), 1);
        const qint64 queued = scalar(QStringLiteral("select count(*) from public.generation_jobs where job_type = 'deck_preview'"));
        QCOMPARE(queued, qint64(kScalePages * kScalePage));
        // The later visit's jobs were answered "already queued".
        QCOMPARE(log.count(QStringLiteral("POST /rest/v1/generation_jobs"), 400), 0);

        // Another session of an owner asks for the same decks: the server answers that their
        // previews are queued, and queues none.
        auto other = testsupport::startSignedIn(m_backend, m_ownerEmail);
        DeckPreviewService second;
        second.setClient(other->client.get());
        second.setImageCache(&cache);
        RequestLog otherLog(*other->client);
        for (const DeckSummary& deck : screen->decks().mid(0, kScalePage)) {
            QVERIFY(!testsupport::waitTask(second.loadPreviewBytes(deck, true)));
        }
        QCOMPARE(otherLog.count(QStringLiteral("POST /rest/v1/generation_jobs")), kScalePage);
        QCOMPARE(scalar(QStringLiteral("select count(*) from public.generation_jobs where job_type = 'deck_preview'")), queued);
        // And knows it: asked again, it sends nothing more.
        for (const DeckSummary& deck : screen->decks().mid(0, kScalePage)) {
            QVERIFY(!testsupport::waitTask(second.loadPreviewBytes(deck, true)));
        }
        QCOMPARE(otherLog.count(QStringLiteral("POST /rest/v1/generation_jobs")), kScalePage);
        DeckPreviewService::resetInstance();
    }

    // A learner's pages: her room (four places, none taken) is asked before her first job, so four
    // of her jobs go and the rest are held: no page sends one that is refused. The service asks by
    // itself how many of hers are open: as her jobs end, as many held ones go as she has places,
    // the latest asked first, and none is refused; pages shown meanwhile are held and sent in
    // their turn. A new visit drops what was held, asks her room again and again sends none that
    // is refused.
    void aLearnersPagesSendNoRefusedJob() {
        constexpr int kPages = 5;
        // The decks' open jobs of the test before have ended: the server would answer hers
        // "already queued".
        scalar(QStringLiteral("with ended as (update public.generation_jobs set status = 'failed' where job_type = 'deck_preview' "
                              "and status in ('queued', 'running') returning 1) select count(*) from ended"));
        auto run = testsupport::startSignedIn(m_backend, m_learnerEmail);
        QVERIFY(run->auth->user());
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        DeckPreviewService::resetInstance();
        DeckPreviewService& previews = DeckPreviewService::instance();
        previews.setClient(run->client.get());
        previews.setImageCache(&cache);
        previews.setHeldCheckInterval(std::chrono::milliseconds(150));
        RequestLog log(*run->client);
        BrowseScreen* screen = nullptr;
        BrowseCategoryEntry goal;
        openBrowse(*run, screen, goal);
        if (QTest::currentTestFailed()) return;
        auto* scroll = screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        RequestLane& lane = run->client->backgroundLane();
        const QString jobs = QStringLiteral("POST /rest/v1/generation_jobs");
        const auto settled = [&](int page) {
            if (screen->isLoadingDecks() || screen->decks().size() < page * kScalePage) return false;
            if (lane.inUse() > 0 || lane.waiting() > 0) return false;
            for (const DeckSummary& deck : screen->decks().mid((page - 1) * kScalePage))
                if (!previews.isKnownMissing(deck.deckId)) return false;
            return true;
        };
        const auto showPage = [&](int page) {
            if (page > 1) {
                screen->flushRefresh();
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            }
            QTRY_VERIFY(settled(page));
            QTest::qWait(50);
            QTRY_VERIFY(settled(page));
        };
        screen->handleGoalTap(goal);
        QList<int> refused, accepted;
        for (int page = 1; page <= kPages; ++page) {
            const int refusedBefore = log.count(jobs, 400), acceptedBefore = log.count(jobs, 201);
            showPage(page);
            if (QTest::currentTestFailed()) return;
            refused << log.count(jobs, 400) - refusedBefore;
            accepted << log.count(jobs, 201) - acceptedBefore;
        }
        const QString where = QStringLiteral("refused per page %1, accepted per page %2")
                                  .arg(QString::number(refused.value(0)) + u',' + QString::number(refused.value(1)),
                                       QString::number(accepted.value(0)) + u',' + QString::number(accepted.value(1)));
        QVERIFY2(refused.value(0) == 0 && accepted.value(0) == 4, qPrintable(where));
        // Her room was known before her first job went.
        const qsizetype firstRoom = log.entries().indexOf(QStringLiteral("POST /rest/v1/rpc/preview_queue_room"));
        QVERIFY(firstRoom >= 0 && log.entries().indexOf(jobs) > firstRoom);
        for (int page = 2; page <= kPages; ++page) QVERIFY2(refused.at(page - 1) == 0 && accepted.at(page - 1) == 0, qPrintable(where));
        QCOMPARE(log.count(jobs), 4);
        QVERIFY(previews.isQueueHeld());
        QCOMPARE(previews.heldJobs().size(), kPages * kScalePage - 4);
        const QString userId = run->auth->user()->id;
        const auto open = [&] {
            return scalar(QStringLiteral("select count(*) from public.generation_jobs where job_type = 'deck_preview' "
                                         "and status in ('queued', 'running') and user_id = '%1'").arg(userId));
        };
        const auto openFor = [&](const QStringList& decks) {
            return scalar(QStringLiteral("select count(*) from public.generation_jobs where job_type = 'deck_preview' "
                                         "and status = 'queued' and user_id = '%1' and deck_id in ('%2')")
                              .arg(userId, decks.join(QStringLiteral("','"))));
        };
        // The worker completes `count` of her jobs; nobody tells the application.
        const auto complete = [&](int count) {
            scalar(QStringLiteral("with done as (update public.generation_jobs set status = 'completed' where id in (select id from "
                                  "public.generation_jobs where job_type = 'deck_preview' and status = 'queued' and user_id = '%1' "
                                  "order by created_at limit %2) returning 1) select count(*) from done")
                       .arg(userId)
                       .arg(count));
        };
        QCOMPARE(open(), 4);
        // Nothing goes while her places are taken, however often the service asks.
        QTest::qWait(500);
        QCOMPARE(log.count(jobs), 4);

        // Two of her jobs end: the two latest held go, and are taken.
        QStringList latest = previews.heldJobs().mid(previews.heldJobs().size() - 2);
        complete(2);
        QTRY_COMPARE(log.count(jobs), 6);
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QCOMPARE(log.count(jobs, 201), 6);
        QCOMPARE(log.count(jobs, 400), 0);
        QCOMPARE(open(), 4);
        QCOMPARE(openFor(latest), 2);
        QVERIFY(previews.isQueueHeld());
        QCOMPARE(previews.heldJobs().size(), kPages * kScalePage - 6);

        // A page shown meanwhile is held too; as her jobs end, its decks go first, none refused.
        showPage(kPages + 1);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(log.count(jobs), 6);
        QCOMPARE(previews.heldJobs().size(), (kPages + 1) * kScalePage - 6);
        latest = previews.heldJobs().mid(previews.heldJobs().size() - 4);
        QStringList pageSix;
        for (const DeckSummary& deck : screen->decks().mid(kPages * kScalePage)) pageSix << deck.deckId;
        for (const QString& deck : latest) QVERIFY(pageSix.contains(deck));
        complete(4);
        QTRY_COMPARE(log.count(jobs), 10);
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QCOMPARE(log.count(jobs, 400), 0);
        QCOMPARE(openFor(latest), 4);
        QCOMPARE(open(), 4);

        // The visit ends: nothing of hers is held any more. The new visit asks for the decks it
        // shows, and her room, which is full: all are held, none is sent.
        screen->hide();
        screen->show();
        QVERIFY(!previews.isQueueHeld());
        QVERIFY(previews.heldJobs().isEmpty());
        QTRY_VERIFY(previews.isQueueHeld());
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QTest::qWait(100);
        QCOMPARE(log.count(jobs, 400), 0);
        QCOMPARE(log.count(jobs, 201), 10);
        QCOMPARE(open(), 4);
        DeckPreviewService::resetInstance();
    }

    // A learner deep in a goal while the worker completes her previews, with the server's bound of
    // jobs in ten minutes set to 6: her room lets four go, then two more as those complete; the
    // seventh is refused (429) and holds every job of hers, those of pages shown later too, however
    // often the service checks and whatever room she has. Once the window has passed (on the
    // service's timers, and at the server), the held ones go again as her room allows, one at a
    // time, and none is refused.
    void aRefusedRateHoldsEveryPreviewJobUntilItsWindowHasPassed() {
        constexpr int kBound = 6;
        endPreviewWork();
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QString original;
        {
            QSqlQuery q(m_db);
            QVERIFY(q.exec(QStringLiteral("select pg_get_functiondef('private.recent_jobs_refusal(text)'::regprocedure)")) && q.next());
            original = q.value(0).toString();
        }
        const QString bound = QStringLiteral("max_recent_jobs constant integer := 200;");
        QVERIFY(original.contains(bound));
        const auto define = [&](const QString& text) {
            QSqlQuery q(m_db);
            return q.exec(text);
        };
        QVERIFY(define(QString(original).replace(bound, QStringLiteral("max_recent_jobs constant integer := %1;").arg(kBound))));
        const auto restore = qScopeGuard([&] { define(original); });

        auto run = testsupport::startSignedIn(m_backend, m_rateLearnerEmail);
        QVERIFY(run->auth->user());
        const QString userId = run->auth->user()->id;
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeTimers timers;
        DeckPreviewService::resetInstance();
        DeckPreviewService& previews = DeckPreviewService::instance();
        previews.setClient(run->client.get());
        previews.setImageCache(&cache);
        previews.setTimers(&timers);
        const std::chrono::milliseconds interval(150);
        previews.setHeldCheckInterval(interval);
        RequestLog log(*run->client);
        BrowseScreen* screen = nullptr;
        BrowseCategoryEntry goal;
        openBrowse(*run, screen, goal);
        if (QTest::currentTestFailed()) return;
        auto* scroll = screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        RequestLane& lane = run->client->backgroundLane();
        const QString jobs = QStringLiteral("POST /rest/v1/generation_jobs");
        const auto idle = [&] { return lane.inUse() == 0 && lane.waiting() == 0; };
        const auto showPage = [&](int page) {
            if (page > 1) {
                screen->flushRefresh();
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            }
            QTRY_VERIFY(!screen->isLoadingDecks() && screen->decks().size() >= page * kScalePage);
            for (const DeckSummary& deck : screen->decks().mid((page - 1) * kScalePage)) QTRY_VERIFY(previews.isKnownMissing(deck.deckId));
            QTRY_VERIFY(idle());
        };
        // The worker completes every open job of hers; nobody tells the application.
        const auto completeAll = [&] {
            scalar(QStringLiteral("with done as (update public.generation_jobs set status = 'completed' where job_type = 'deck_preview' "
                                  "and status in ('queued', 'running') and user_id = '%1' returning 1) select count(*) from done")
                       .arg(userId));
        };
        // The service's checks of her held jobs come due, and what they send is answered.
        const auto checks = [&](int count) {
            for (int i = 0; i < count; ++i) {
                timers.advance(interval);
                QTRY_VERIFY(idle());
                QTest::qWait(20);
                QTRY_VERIFY(idle());
            }
        };
        screen->handleGoalTap(goal);
        showPage(1);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(log.count(jobs, 201), 4);
        completeAll();
        checks(1);
        QTRY_COMPARE(log.count(jobs), kBound + 1);
        QCOMPARE(log.count(jobs, 201), kBound);
        QCOMPARE(log.count(jobs, 429), 1);
        QVERIFY(previews.isRateHeld());

        // Her jobs complete, pages come and a new visit begins: nothing of hers goes.
        completeAll();
        showPage(2);
        showPage(3);
        if (QTest::currentTestFailed()) return;
        checks(5);
        screen->hide();
        screen->show();
        QTRY_VERIFY(idle());
        checks(3);
        QCOMPARE(log.count(jobs), kBound + 1);
        QVERIFY(previews.isRateHeld());
        QVERIFY(!previews.heldJobs().isEmpty());

        // The window passes, at the server too: her held jobs go as her room allows, one at a time.
        scalar(QStringLiteral("with moved as (update public.generation_jobs set created_at = created_at - interval '11 minutes' "
                              "where user_id = '%1' returning 1) select count(*) from moved")
                   .arg(userId));
        timers.advance(DeckPreviewService::kRecentJobsWindow);
        timers.advance(std::chrono::milliseconds(0));
        QVERIFY(!previews.isRateHeld());
        QTRY_COMPARE(log.count(jobs), kBound + 1 + 4);
        QTRY_VERIFY(idle());
        QCOMPARE(log.count(jobs, 201), kBound + 4);
        QCOMPARE(log.count(jobs, 429), 1);
        QCOMPARE(log.count(jobs, 400), 0);
        // As they complete, two more go; the next is refused (the new window's bound) and holds
        // her jobs again.
        completeAll();
        checks(1);
        QTRY_COMPARE(log.count(jobs), kBound + 1 + 4 + 3);
        QCOMPARE(log.count(jobs, 201), 2 * kBound);
        QCOMPARE(log.count(jobs, 429), 2);
        QVERIFY(previews.isRateHeld());
        completeAll();
        checks(3);
        QCOMPARE(log.count(jobs), kBound + 1 + 4 + 3);
        endPreviewWork();
        DeckPreviewService::resetInstance();
    }

    // In one process: a learner's visit (four of her jobs queued, her room full, the rest held),
    // the page's previews made, a sign-out and the owner's sign-in. Nothing the service learned
    // for her outlives her account, and the owner's Browse asks for every deck's preview itself:
    // it finds them all, and queues no job for a deck whose preview exists.
    void whatAnAccountLearnedEndsWithIt() {
        endPreviewWork();
        auto run = testsupport::startSignedIn(m_backend, m_learnerEmail);
        QVERIFY(run->auth->user());
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        DeckPreviewService::resetInstance();
        DeckPreviewService& previews = DeckPreviewService::instance();
        previews.setClient(run->client.get());
        previews.setImageCache(&cache);
        RequestLog log(*run->client);
        const QString jobs = QStringLiteral("POST /rest/v1/generation_jobs");
        RequestLane& lane = run->client->backgroundLane();
        BrowseScreen* screen = nullptr;
        BrowseCategoryEntry goal;
        openBrowse(*run, screen, goal);
        if (QTest::currentTestFailed()) return;
        screen->handleGoalTap(goal);
        QTRY_VERIFY(!screen->isLoadingDecks() && screen->decks().size() == kScalePage);
        QStringList page;
        for (const DeckSummary& deck : screen->decks()) page << deck.deckId;
        for (const QString& id : page) QTRY_VERIFY(previews.isKnownMissing(id));
        QTRY_VERIFY(previews.isQueueHeld());
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QCOMPARE(log.count(jobs, 201), 4);
        QCOMPARE(log.count(jobs), 4);

        // Minutes later the page's previews are made; this process is not told.
        makePreviews(page);

        // She signs out: what was learned for her is gone at once.
        testsupport::waitTask(run->auth->signOut());
        QVERIFY(!run->auth->user());
        QVERIFY(!previews.isQueueHeld());
        QVERIFY(previews.heldJobs().isEmpty());
        QVERIFY(!previews.knownRoom());
        for (const QString& id : page) QVERIFY2(!previews.isKnownMissing(id), qPrintable(id));

        // The owner signs in, and his Browse is made anew, as the shell does.
        QVERIFY(testsupport::signInAccount(*run->auth, m_ownerEmail));
        const int jobsBefore = log.count(jobs);
        openBrowse(*run, screen, goal);
        if (QTest::currentTestFailed()) return;
        screen->handleGoalTap(goal);
        QTRY_VERIFY(!screen->isLoadingDecks() && screen->decks().size() == kScalePage);
        DeckTileGrid* grid = screen->deckGrid();
        for (const QString& id : grid->tiledDecks()) QTRY_VERIFY(grid->tileFor(id) && !grid->tileFor(id)->isPreviewPending());
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QCoreApplication::processEvents();
        QCOMPARE(log.count(jobs) - jobsBefore, 0);
        for (const QString& id : grid->tiledDecks()) QVERIFY2(!previews.isKnownMissing(id), qPrintable(id));
        QVERIFY(!grid->tiledDecks().isEmpty());
        endPreviewWork();
        DeckPreviewService::resetInstance();
    }

    // A deck found without a preview whose preview is made later, without the application being
    // told: once a job may be queued for it again, its row is read first, and no job goes.
    void aDeckKnownMissingIsReadAgainBeforeItsJob() {
        endPreviewWork();
        auto run = testsupport::startSignedIn(m_backend, m_ownerEmail);
        QVERIFY(run->auth->user());
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService previews;
        previews.setClient(run->client.get());
        previews.setImageCache(&cache);
        previews.setClock(&clock);
        RequestLog log(*run->client);
        const QString jobs = QStringLiteral("POST /rest/v1/generation_jobs");
        QList<DeckSummary> decks;
        QStringList ids;
        {
            if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
            QSqlQuery q(m_db);
            QVERIFY(q.exec(QStringLiteral("select id from public.decks order by id offset 5000 limit 3")));
            while (q.next()) {
                DeckSummary deck;
                deck.deckId = q.value(0).toString();
                decks << deck;
                ids << deck.deckId;
            }
        }
        QCOMPARE(decks.size(), 3);
        for (const DeckSummary& deck : decks) QVERIFY(!testsupport::waitTask(previews.loadPreviewBytes(deck, true)));
        QCOMPARE(log.count(jobs, 201), 3);
        for (const QString& id : ids) QVERIFY(previews.isKnownMissing(id));

        // The jobs end and make the previews; the deck's job may be queued again.
        endPreviewWork();
        makePreviews(ids);
        clock.advance(DeckPreviewService::kQueueIntervalMicros + 1);
        for (const DeckSummary& deck : decks) QVERIFY(!testsupport::waitTask(previews.loadPreviewBytes(deck, true)));
        QCOMPARE(log.count(jobs), 3);
        for (const QString& id : ids) QVERIFY2(!previews.isKnownMissing(id), qPrintable(id));
        endPreviewWork();
    }
};

TIVORN_TEST_MAIN(TestBrowseScreens)
#include "test_browse_screens.moc"
