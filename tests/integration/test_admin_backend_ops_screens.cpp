// The console's Backend tab against the local backend and a real worker, signed in as an owner:
// the worker controls start and stop the worker through fly-worker, the job list shows a job
// queued while no worker runs and then completed once the console started one, and the insert
// latency test leaves its row, listed as a latency check.

#include "fake_provider_server.h"
#include "gateway_app_run.h"
#include "wait_task.h"

#include "models/deck_request.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/backend_queue_section.h"
#include "screens/admin/category_covers_section.h"
#include "screens/admin/worker_controls_section.h"
#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "uikit/motion.h"

#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <memory>

using testsupport::waitTask;

namespace {

const QString kBackendOpsEmail = QStringLiteral("owner-ops@example.test");

Json backendOpsCardsReply(int count) {
    Json cards = Json::array();
    for (int i = 1; i <= count; ++i)
        cards.push_back(Json{{"question", QStringLiteral("q%1").arg(i)}, {"answer", QStringLiteral("a%1").arg(i)}});
    return Json{{"cards", cards}};
}

}  // namespace

class TestAdminBackendOpsScreens final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_providers;
    QTemporaryDir m_files;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    std::unique_ptr<testsupport::GatewayAppRun> m_run;
    AdminScreen* m_screen = nullptr;

    int count(const QString& sql, const QVariantList& values = {}) {
        QSqlDatabase db = m_backend.cluster().connect();
        QSqlQuery q(db);
        q.prepare(sql);
        for (const auto& v : values) q.addBindValue(v);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }

    WorkerControlsSection* controls() const {
        return qobject_cast<WorkerControlsSection*>(m_screen->section(AdminSlot::backendControls));
    }
    BackendQueueSection* queue() const { return qobject_cast<BackendQueueSection*>(m_screen->section(AdminSlot::backendQueue)); }
    CategoryCoversSection* covers() const {
        return qobject_cast<CategoryCoversSection*>(m_screen->section(AdminSlot::deckPreviewImages));
    }

    // The statuses the list shows for the topic after a fresh load under the filter.
    QStringList statusesOf(const QString& topic, backend_queue::Filter filter) {
        queue()->setFilter(filter);
        if (!QTest::qWaitFor([this] { return !queue()->isLoading(); }, 10000)) return {QStringLiteral("<still loading>")};
        waitTask(queue()->loadJobs(false));
        QStringList out;
        for (const auto& job : queue()->jobs()) {
            if (job.title() == topic) out << job.statusLabel();
        }
        return out;
    }

private slots:
    void initTestCase() {
        Motion::setReducedOverride(true);
        QVERIFY(m_files.isValid());
        QVERIFY(m_providers.start());
        const QString config = m_files.filePath(QStringLiteral("worker.env"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringList{QStringLiteral("OPENAI_API_KEY=sk-ops-test"), QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                               QStringLiteral("ELEVENLABS_API_KEY=el-ops-test"), QStringLiteral("ELEVENLABS_BASE_URL=") + m_providers.baseUrl(),
                               QStringLiteral("WORKER_POLL_MS=500")}
                       .join('\n')
                       .toUtf8() +
                   '\n');
        file.close();
        QVERIFY2(m_backend.start({}, {QStringLiteral("worker_command=%1 --config %2").arg(QStringLiteral(TIVORN_WORKER_BIN), config)}),
                 qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});

        QVERIFY(testsupport::signUpAccount(m_backend, kBackendOpsEmail, QStringLiteral("owner")));
        m_run = testsupport::startSignedIn(m_backend, kBackendOpsEmail);
        QVERIFY(m_run->auth->user());
        m_screen = m_run->openConsole();
        QVERIFY(controls() && queue());
        // The start-up status request finds no machine yet.
        QTRY_VERIFY_WITH_TIMEOUT(!controls()->isStatusLoading() && controls()->workerStatus().has_value(), 15000);
        QVERIFY2(!controls()->workerError(), qPrintable(controls()->workerError().value_or(QString())));
    }

    void cleanupTestCase() {
        if (m_screen && controls()->workerStatus() && controls()->workerStatus()->state == WorkerPowerState::running)
            waitTask(controls()->stopWorker());
        m_backend.stop();
        ApiConfig::setValues({});
    }

    void workerStartsAndStops() {
        waitTask(controls()->startWorker());
        QVERIFY2(!controls()->workerError(), qPrintable(controls()->workerError().value_or(QString())));
        QVERIFY(controls()->workerStatus()->state == WorkerPowerState::running);
        waitTask(controls()->refreshWorkerStatus());
        QVERIFY(controls()->workerStatus()->state == WorkerPowerState::running);
        waitTask(controls()->stopWorker());
        QVERIFY(controls()->workerStatus()->state == WorkerPowerState::stopped);
    }

    void jobMovesFromQueuedToCompleted() {
        m_providers.reset();
        m_providers.enqueueChatJson(backendOpsCardsReply(2));
        DeckRequest request;
        request.topic = QStringLiteral("Console kitchen verbs");
        request.cardCount = 2;
        request.generateText = true;
        request.generateImages = false;
        request.generateAudio = false;
        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 1;
        GenerationJobService jobs(m_run->client.get());
        waitTask(jobs.enqueueJob(jobrequest::deckGeneration(request, estimate), m_run->auth->user()->id));

        QCOMPARE(statusesOf(request.topic, backend_queue::Filter::queued), QStringList{QStringLiteral("Queued")});
        QCOMPARE(statusesOf(request.topic, backend_queue::Filter::completed), QStringList{});

        waitTask(controls()->startWorker());
        QVERIFY(controls()->workerStatus()->state == WorkerPowerState::running);
        QTRY_COMPARE_WITH_TIMEOUT(statusesOf(request.topic, backend_queue::Filter::completed), QStringList{QStringLiteral("Completed")}, 30000);
        QCOMPARE(statusesOf(request.topic, backend_queue::Filter::active), QStringList{});
        QVERIFY(!queue()->error());
        waitTask(controls()->stopWorker());
    }

    // Each test leaves its finished row, which the job list shows as a latency check.
    void latencyProbeIsListedAsALatencyCheck() {
        waitTask(controls()->testInsertLatency());
        QVERIFY2(!controls()->latencyError(), qPrintable(controls()->latencyError().value_or(QString())));
        QVERIFY(controls()->lastInsertLatency().has_value());
        QCOMPARE(count(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE job_type = 'latency_check' "
                                      "AND status = 'completed'")),
                 1);
        const QString title = QStringLiteral("Latency check");
        QCOMPARE(statusesOf(title, backend_queue::Filter::completed), QStringList{QStringLiteral("Completed")});
        QCOMPARE(statusesOf(title, backend_queue::Filter::all), QStringList{QStringLiteral("Completed")});
        QCOMPARE(statusesOf(title, backend_queue::Filter::active), QStringList{});
    }

    // A deck holds at most one open preview job: while the one its upload queued still waits, the
    // preview run passes the deck over (and goes on) instead of queueing a second, run after run.
    void previewRunLeavesADeckWithAnOpenJobAlone() {
        DeckDraft deck;
        deck.topic = QStringLiteral("Preview run deck");
        deck.visibility = DeckVisibility::Public;
        FlashcardDraft card;
        card.id = QStringLiteral("c1");
        card.question = QStringLiteral("q");
        card.answer = QStringLiteral("a");
        deck.cards.append(card);
        SupabaseDeckService decks(m_run->client.get());
        const QString id = waitTask(decks.uploadDeck(deck)).id;
        const QString jobs = QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE job_type = 'deck_preview' AND deck_id = ?");
        QCOMPARE(count(jobs, {id}), 1);
        QCOMPARE(count(jobs + QStringLiteral(" AND status = 'queued'"), {id}), 1);
        for (int run = 1; run <= 2; ++run) {
            waitTask(covers()->backfillPreviews());
            QCOMPARE(count(jobs, {id}), 1);
        }
    }
};

TIVORN_TEST_MAIN(TestAdminBackendOpsScreens)
#include "test_admin_backend_ops_screens.moc"
