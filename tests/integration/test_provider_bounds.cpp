// The worker against a provider that misbehaves (small deadline and byte bound set through the
// worker's settings): one that trickles its answer a byte a second, one that sends its headers and
// then nothing, and one whose answer is far larger than the bound, both for the chat completion and
// for the download of a picture the image provider gives by address. Each job fails within the
// deadline with a message that says which limit it passed, its charge is given back, the worker
// then works the next job, and the worker's peak memory grows by no more than about twice the
// bound while it reads.

#include "fake_provider_server.h"
#include "gateway_accounts.h"
#include "wait_task.h"
#include "worker_process.h"

#include "models/deck_request.h"
#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"
#include "supabase/supabase_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::waitTask;

namespace {

constexpr int kDeadlineSeconds = 2;
constexpr qint64 kBoundBytes = 4 * 1024 * 1024;

Json providerBoundsCards(int count) {
    Json cards = Json::array();
    for (int i = 1; i <= count; ++i)
        cards.push_back(Json{{"question", QStringLiteral("bounded q%1").arg(i)}, {"answer", QStringLiteral("bounded a%1").arg(i)}});
    return Json{{"cards", cards}};
}

// The peak resident memory of a process so far (VmHWM), in bytes; -1 when it cannot be read.
qint64 peakResidentBytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("VmHWM:")) continue;
        const QList<QByteArray> parts = line.mid(6).simplified().split(' ');
        return parts.value(0).toLongLong() * 1024;
    }
    return -1;
}

}  // namespace

class TestProviderBounds final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_providers;
    QTemporaryDir m_files;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QSqlDatabase m_db;
    QProcess m_worker;
    testsupport::GatewayUser m_user;
    int m_downloads = 0;

    QString value(const QString& sql, const QVariantList& values = {}) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        if (!q.exec()) qWarning("query failed: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0).toString() : QString();
    }
    QString jobValue(const QString& id, const char* column) {
        return value(QStringLiteral("SELECT %1::text FROM public.generation_jobs WHERE id = ?").arg(QLatin1String(column)), {id});
    }
    qint64 balance() {
        return value(QStringLiteral("SELECT raw_user_meta_data ->> 'balance_tokens' FROM auth.users WHERE id = ?::uuid"), {m_user.id}).toLongLong();
    }

    void startWorker() {
        QVERIFY(testsupport::startWorker(m_worker, QStringLiteral(TIVORN_WORKER_BIN), m_files.filePath(QStringLiteral("worker.env")),
                                         {QStringLiteral("OPENAI_API_KEY=sk-bounds-test"), QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                                          QStringLiteral("PROVIDER_REQUEST_DEADLINE_SECONDS=%1").arg(kDeadlineSeconds),
                                          QStringLiteral("PROVIDER_MAX_RESPONSE_BYTES=%1").arg(kBoundBytes), QStringLiteral("WORKER_POLL_MS=200"),
                                          QStringLiteral("WORKER_ID=bounded")},
                                         m_backend));
    }

    // A one-card deck of text alone (with its picture when `picture`).
    static DeckRequest textOnly(const QString& topic, bool picture = false) {
        DeckRequest asked;
        asked.topic = topic;
        asked.language = QStringLiteral("Spanish");
        asked.answerLanguage = QStringLiteral("English");
        asked.cardCount = 1;
        asked.generateText = true;
        asked.generateImages = picture;
        asked.generateAudio = false;
        return asked;
    }
    // Such a deck queued by the learner; the job's id.
    QString queueJob(const QString& topic, bool picture = false) {
        const DeckRequest asked = textOnly(topic, picture);
        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 1;
        GenerationJobService jobs(m_user.client);
        return waitTask(jobs.enqueueJob(jobrequest::deckGeneration(asked, estimate), m_user.id, std::nullopt));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_files.isValid());
        QVERIFY(m_providers.start());
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        m_user = testsupport::signUpClient(m_backend, QStringLiteral("bounded.%1@example.test").arg(QCoreApplication::applicationPid()), this,
                                           Json{{"role", "free"}, {"balance_tokens", 50}, {"total_spend_usd", 0}});
        value(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || '{\"allow_backend_generation\": true}' "
                             "WHERE id = ?::uuid RETURNING id"),
              {m_user.id});
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(providerBoundsCards(1)));
        // The previews the finished decks queue are drawn too.
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::darkGreen)));
        startWorker();
        // A first job, so that the worker's peak memory is that of a worker at work.
        const QString warm = queueJob(QStringLiteral("Warming up"));
        QTRY_COMPARE_WITH_TIMEOUT(jobValue(warm, "status"), QStringLiteral("completed"), 30000);
    }

    void cleanupTestCase() {
        testsupport::stopWorker(m_worker);
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    void aMisbehavingProviderFailsItsJobWithinItsLimits_data() {
        QTest::addColumn<bool>("picture");  // the picture's download misbehaves, not the chat completion
        QTest::addColumn<FakeReply>("answer");
        QTest::addColumn<QString>("error");
        const QString deadline = QStringLiteral("did not finish its answer within the deadline of %1 s.").arg(kDeadlineSeconds);
        const QString bound = QStringLiteral("was larger than its bound of 4 MiB; reading stopped.");
        for (const bool picture : {false, true}) {
            const char* what = picture ? "picture download" : "chat";
            QTest::addRow("%s: a byte every second", what) << picture << FakeProviderServer::drip(1000) << deadline;
            QTest::addRow("%s: nothing after the headers", what) << picture << FakeProviderServer::hangAfterHeaders() << deadline;
            QTest::addRow("%s: 128 MiB, its length not declared", what)
                << picture << FakeProviderServer::oversized(128LL * 1024 * 1024, false) << bound;
            QTest::addRow("%s: 128 MiB, its length declared", what)
                << picture << FakeProviderServer::oversized(128LL * 1024 * 1024, true) << bound;
        }
    }
    void aMisbehavingProviderFailsItsJobWithinItsLimits() {
        QFETCH(bool, picture);
        QFETCH(FakeReply, answer);
        QFETCH(QString, error);
        // The misbehaving exchange: the chat completion itself, or the download of the picture
        // the image provider answers with an address of.
        const QString chat = QStringLiteral("/chat/completions");
        const QString download = QStringLiteral("/files/bounded-%1.png").arg(++m_downloads);
        const QString asking = picture ? download : chat;
        // The worker at rest (the previews of earlier decks drawn), so that its peak memory grows
        // by this job alone.
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status IN ('queued', 'running')")),
                                  QStringLiteral("0"), 30000);
        const qint64 before = balance();
        const qint64 peakBefore = peakResidentBytes(m_worker.processId());
        QVERIFY(peakBefore > 0);
        const qsizetype asked = m_providers.requestsTo(asking).size();
        if (picture) {
            m_providers.enqueue(download, answer);
            m_providers.enqueue(QStringLiteral("/images/generations"), FakeProviderServer::imageUrl(m_providers.baseUrl() + download));
        } else {
            m_providers.enqueue(chat, answer);
        }

        const QString stalled = queueJob(QStringLiteral("Stalled %1").arg(QTest::currentDataTag()), picture);
        const QString next = queueJob(QStringLiteral("After %1").arg(QTest::currentDataTag()));
        QTRY_VERIFY_WITH_TIMEOUT(m_providers.requestsTo(asking).size() > asked, 30000);
        QElapsedTimer sinceAsked;
        sinceAsked.start();
        QTRY_VERIFY_WITH_TIMEOUT(jobValue(stalled, "status") != QLatin1String("running"), 30000);
        const qint64 took = sinceAsked.elapsed();
        // Reading the answer cost the worker at most about twice the bound (and some room for
        // what a job allocates anyway).
        const qint64 grown = peakResidentBytes(m_worker.processId()) - peakBefore;
        qInfo("failed %lld ms after the provider was asked; the worker's peak memory grew by %lld KiB", took, grown / 1024);
        QVERIFY2(grown <= 2 * kBoundBytes + 12 * 1024 * 1024, qPrintable(QStringLiteral("peak grew by %1 bytes").arg(grown)));
        QCOMPARE(jobValue(stalled, "status"), QStringLiteral("failed"));
        const QString failure = jobValue(stalled, "error");
        QVERIFY2(failure.endsWith(error), qPrintable(failure));
        // Ended by its limit, not by the provider: within the deadline and a margin for the
        // worker's own writes.
        QVERIFY2(took < (kDeadlineSeconds + 3) * 1000, qPrintable(QString::number(took)));
        QCOMPARE(value(QStringLiteral("SELECT refunded::text FROM private.generation_job_charges WHERE job_id = ?"), {stalled}),
                 QStringLiteral("true"));

        // The queue moves on: the next job is worked, and charged.
        QTRY_COMPARE_WITH_TIMEOUT(jobValue(next, "status"), QStringLiteral("completed"), 30000);
        QCOMPARE(balance(), before - OpenAiCostEstimator().estimateDeck(textOnly(QStringLiteral("After"))).tokenBatches);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestProviderBounds)
#include "test_provider_bounds.moc"
