// The pictures behind the tiles over a scripted backend: deck previews and category covers send
// their requests through the client's background lane, and a deck's preview job is queued once
// however many loads find the deck without a preview at the same time.

#include "auth_test_backend.h"
#include "fakes.h"
#include "platform/async.h"
#include "services/api_config.h"
#include "services/category_cover_service.h"
#include "services/deck_preview_service.h"
#include "services/local_image_cache.h"
#include "supabase/supabase_error.h"
#include "wait_task.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

namespace {

const QString kPreviews = QStringLiteral("/rest/v1/deck_previews");
const QString kCovers = QStringLiteral("/rest/v1/category_covers");
const QString kJobs = QStringLiteral("/rest/v1/generation_jobs");

DeckSummary pictureDeck(const QString& id) {
    DeckSummary deck;
    deck.deckId = id;
    deck.topic = QStringLiteral("Deck ") + id;
    deck.cardCount = 1;
    return deck;
}

}  // namespace

class TestPictureRequests final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        DeckPreviewService::resetInstance();
        CategoryCoverService::resetInstance();
        m_cacheDir.emplace();
        m_cache.emplace(m_cacheDir->path());
        m_backend.emplace();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend->server().baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        DeckPreviewService::instance().setClient(&m_backend->client());
        DeckPreviewService::instance().setImageCache(&*m_cache);
        DeckPreviewService::instance().setClock(&m_clock);
        CategoryCoverService::instance().setClient(&m_backend->client());
        CategoryCoverService::instance().setImageCache(&*m_cache);
    }
    void cleanup() {
        DeckPreviewService::resetInstance();
        CategoryCoverService::resetInstance();
        m_backend.reset();
        m_cache.reset();
        m_cacheDir.reset();
        ApiConfig::setValues({});
    }

    // How long a refusal of the server's rate holds a learner's preview jobs: the wait it names,
    // else the window it names, else the bound's window; any other failure holds nothing by time.
    void aRateRefusalNamesItsWait_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("waitMs");  // -1: not a refusal of the rate
        QTest::addRow("the job bound") << "PT429" << "Too many jobs queued recently (at most 200 in 10 minutes); try again later."
                                       << 429 << qint64(600'000);
        QTest::addRow("a window of one minute") << "PT429" << "Too many jobs queued recently (at most 5 in 1 minute); try again later."
                                                << 429 << qint64(60'000);
        QTest::addRow("seconds named") << "PGRST429" << "Too many writes without a signed-in user from this address; try again in 42 seconds"
                                       << 429 << qint64(42'000);
        QTest::addRow("a bare 429") << "" << "" << 429 << qint64(DeckPreviewService::kRecentJobsWindow.count());
        QTest::addRow("the words alone") << "P0001" << "Too many jobs queued recently; try again later." << 400
                                         << qint64(DeckPreviewService::kRecentJobsWindow.count());
        QTest::addRow("her open previews") << "P0001" << "At most 4 previews can be queued at a time." << 400 << qint64(-1);
        QTest::addRow("already queued") << "23505" << "duplicate key value violates unique constraint" << 409 << qint64(-1);
    }
    void aRateRefusalNamesItsWait() {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(qint64, waitMs);
        const auto wait = DeckPreviewService::rateRefusalWait(PostgrestError(code, message, {}, {}, status));
        QCOMPARE(wait ? qint64(wait->count()) : qint64(-1), waitMs);
        QVERIFY(!DeckPreviewService::rateRefusalWait(std::runtime_error("network down")));
    }

    // A screen full of tiles asks for many pictures at once: two of their requests are on the
    // wire at a time, and the client keeps its other connections for the user's own requests.
    void tilesUseTwoConnections_data() {
        QTest::addColumn<QString>("path");
        QTest::addRow("deck previews") << kPreviews;
        QTest::addRow("category covers") << kCovers;
    }
    void tilesUseTwoConnections() {
        QFETCH(QString, path);
        FakeProviderServer& server = m_backend->server();
        server.serve(path, AuthTestBackend::jsonReply(Json::array()));
        server.hold(path);
        constexpr int kTiles = 8;
        std::vector<QCoro::Task<std::optional<QByteArray>>> loads;
        // A failed check returns early: the held requests are answered and every load ends before
        // the services and the backend go, so the failure is reported and nothing runs on after.
        const auto settle = qScopeGuard([&] {
            server.release(path);
            for (auto& load : loads) testsupport::waitTask(std::move(load));
        });
        for (int i = 0; i < kTiles; ++i) {
            if (path == kPreviews) loads.push_back(DeckPreviewService::instance().loadPreviewBytes(pictureDeck(QString::number(i))));
            else loads.push_back(CategoryCoverService::instance().loadCoverBytes(QStringLiteral("Travel > Place %1").arg(i), QString()));
        }
        QTRY_COMPARE(server.requestsTo(path).size(), 2);
        QTest::qWait(50);
        QCOMPARE(server.requestsTo(path).size(), 2);
        QCOMPARE(m_backend->client().backgroundLane().inUse(), SupabaseClient::kBackgroundRequests);
        server.release(path);
        std::vector<QCoro::Task<std::optional<QByteArray>>> started = std::move(loads);
        loads.clear();
        int pictures = 0;
        for (auto& load : started) pictures += testsupport::waitTask(std::move(load)) ? 1 : 0;
        QCOMPARE(pictures, 0);
        QCOMPARE(server.requestsTo(path).size(), kTiles);
        QVERIFY(m_backend->client().backgroundLane().peakInUse() <= SupabaseClient::kBackgroundRequests);
    }

    // Loads that may queue a preview and waited for another load of the same deck all find it
    // without a preview together: one job is queued, not one each.
    void waitingLoadsQueueOnePreviewJob() {
        FakeProviderServer& server = m_backend->server();
        m_backend->signInAs(QStringLiteral("u-1"), QStringLiteral("learner@example.com"), QStringLiteral("free"));
        server.serve(kPreviews, AuthTestBackend::jsonReply(Json::array()));
        server.serve(kJobs, AuthTestBackend::reply(201, R"({"id":"job-1"})"));
        server.hold(kPreviews);
        DeckPreviewService& previews = DeckPreviewService::instance();
        const DeckSummary deck = pictureDeck(QStringLiteral("d-1"));
        auto plain = previews.loadPreviewBytes(deck);
        QTRY_COMPARE(server.requestsTo(kPreviews).size(), 1);
        auto first = previews.loadPreviewBytes(deck, true);
        auto second = previews.loadPreviewBytes(deck, true);
        server.release(kPreviews);
        for (auto* load : {&plain, &first, &second}) QVERIFY(!testsupport::waitTask(std::move(*load)));
        QTest::qWait(50);
        QCOMPARE(server.requestsTo(kPreviews).size(), 1);
        QCOMPARE(server.requestsTo(kJobs).size(), 1);
    }

private:
    FakeClock m_clock;
    std::optional<QTemporaryDir> m_cacheDir;
    std::optional<LocalImageCache> m_cache;
    std::optional<AuthTestBackend> m_backend;
};

TIVORN_TEST_MAIN(TestPictureRequests)
#include "test_picture_requests.moc"
