// The Browse tab of the application against the local backend at a big catalogue's size: one goal
// of 10,000 decks, none with a preview yet, opened by an owner (who may have every preview made)
// and scrolled to its 40th page. Counted at the client, page by page: the requests a page sends
// are its own tiles' (one preview row each, one preview job each at most), the same at page 40
// as at page 2; in the database, no deck has more than one open preview job, also when another
// session of an owner asks for the same decks. Background requests never held more of the
// client's connections than their lane allows.

#include "catalogue_seed.h"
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

    QSqlDatabase m_db;

    qint64 scalar(const QString& sql) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        if (!q.exec(sql) || !q.next()) qFatal("%s", qPrintable(sql));
        return q.value(0).toLongLong();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        QVERIFY(testsupport::signUpAccount(m_backend, m_ownerEmail, QStringLiteral("owner")));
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
        DeckPreviewService::resetInstance();
        DeckPreviewService& previews = DeckPreviewService::instance();
        previews.setClient(run->client.get());
        previews.setImageCache(&cache);
        RequestLog log(*run->client);

        auto* screen = new BrowseScreen(run->auth.get(), run->appState.get(), nullptr,
                                        std::make_shared<SupabaseBrowseBackend>(run->client.get()));
        run->navigator.setRoot(screen);
        run->navigator.show();
        QTRY_VERIFY(!screen->isLoadingCategories() && !screen->categories().isEmpty());
        BrowseCategoryEntry goal;
        for (const BrowseCategoryEntry& entry : screen->categories())
            if (entry.categoryPath == kScaleGoal) goal = entry;
        QCOMPARE(goal.categoryPath, kScaleGoal);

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
            // The page has settled when every tile of it has its answer and every one of its
            // decks has been found without a preview and had its job sent.
            const QList<DeckSummary> decks = screen->decks().mid((page - 1) * kScalePage);
            QTRY_VERIFY(log.count(QStringLiteral("POST /rest/v1/generation_jobs")) >= jobs + kScalePage);
            for (const DeckSummary& deck : decks) {
                QTRY_VERIFY(previews.isKnownMissing(deck.deckId));
                QTRY_VERIFY(grid->tileFor(deck.deckId) && !grid->tileFor(deck.deckId)->isPreviewPending());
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

        // A preview job completes: the image counter moves and every tile asks for its picture
        // again, but only the deck whose preview changed is asked of the backend.
        const int rowsBefore = log.count(QStringLiteral("GET /rest/v1/deck_previews"));
        const QString done = screen->decks().at(5).deckId;
        previews.invalidate(done);
        run->appState->requestBrowseImageRefresh();
        screen->flushRefresh();
        QTRY_VERIFY(previews.isKnownMissing(done));
        QTRY_VERIFY(lane.inUse() == 0 && lane.waiting() == 0);
        QCOMPARE(log.count(QStringLiteral("GET /rest/v1/deck_previews")) - rowsBefore, 1);

        const QString perDeck = QStringLiteral(
            "select count(*) from public.generation_jobs g where g.job_type = 'deck_preview' "
            "and g.status in ('queued', 'running') group by coalesce(nullif(g.request ->> 'deck_id', ''), g.deck_id) "
            "order by 1 desc limit 1");
        QCOMPARE(scalar(perDeck), 1);
        const qint64 queued = scalar(QStringLiteral("select count(*) from public.generation_jobs where job_type = 'deck_preview'"));
        QCOMPARE(queued, qint64(kScalePages * kScalePage));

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
};

TIVORN_TEST_MAIN(TestBrowseScreens)
#include "test_browse_screens.moc"
