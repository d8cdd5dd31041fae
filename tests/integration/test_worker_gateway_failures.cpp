// A worker's upload whose database backend stalls past the job's lease ends with the gateway's
// 500 (the statement time-out cancels it). Such a failure may pass: the job is run again by its
// next claim, charged once, and only the last claim the limit allows fails it, with the gateway's
// error, and gives its charge back; past the worker's retry deadline it fails at once, refunded.
// A job whose settings row cannot be read is claimed again.

#include "fake_provider_server.h"
#include "gateway_accounts.h"
#include "wait_task.h"
#include "worker_process.h"

#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "supabase/supabase_client.h"

#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::waitTask;

class TestWorkerGatewayFailures final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_providers;
    QTemporaryDir m_files;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QSqlDatabase m_db;
    QProcess m_worker;
    int m_runs = 0;

    QString value(const QString& sql, const QVariantList& values = {}) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        bool ok = false;
        if (values.isEmpty()) {
            ok = q.exec(sql);  // a function body's $ is no parameter
        } else {
            q.prepare(sql);
            for (const QVariant& v : values) q.addBindValue(v);
            ok = q.exec();
        }
        if (!ok) qWarning("query failed: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0).toString() : QString();
    }
    QString jobValue(const QString& id, const char* column) {
        return value(QStringLiteral("SELECT %1::text FROM public.generation_jobs WHERE id = ?").arg(QLatin1String(column)), {id});
    }
    qint64 balanceOf(const testsupport::GatewayUser& user) {
        return value(QStringLiteral("SELECT raw_user_meta_data ->> 'balance_tokens' FROM auth.users WHERE id = ?::uuid"), {user.id}).toLongLong();
    }

    testsupport::GatewayUser learner() {
        const QString email = QStringLiteral("stalled%1.%2@example.test").arg(++m_runs).arg(QCoreApplication::applicationPid());
        const testsupport::GatewayUser user =
            testsupport::signUpClient(m_backend, email, this, Json{{"role", "free"}, {"balance_tokens", 50}, {"total_spend_usd", 0}});
        value(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || '{\"allow_backend_generation\": true}' "
                             "WHERE id = ?::uuid RETURNING id"),
              {user.id});
        return user;
    }

    // A new deck of one card with a picture; the job's id.
    QString queueDeckJob(const testsupport::GatewayUser& user, const QString& topic) {
        GenerationJobService jobs(user.client);
        return waitTask(jobs.enqueueJob(testsupport::spanishPictureDeckJob(topic, 1), user.id, std::nullopt));
    }

    // The next `count` pictures stored stall their statement (past the gateway's statement
    // time-out, and past the job's lease).
    void stallUploads(int count) {
        value(QStringLiteral("SELECT setval('public.test_stall_uploads', 1, false)"));
        value(QStringLiteral("UPDATE public.test_stall_limit SET stalls = %1 RETURNING stalls").arg(count));
    }

    // A worker (the one running is stopped first) allowed `maxClaims` claims of a job, trying
    // jobs again for `retrySeconds` (its default when 0).
    void startWorker(int maxClaims = 3, int retrySeconds = 0) {
        testsupport::stopWorker(m_worker);
        QStringList lines{QStringLiteral("OPENAI_API_KEY=sk-stall-test"), QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                          QStringLiteral("WORKER_POLL_MS=200"), QStringLiteral("WORKER_LEASE_SECONDS=1"),
                          QStringLiteral("WORKER_MAX_CLAIMS=%1").arg(maxClaims), QStringLiteral("WORKER_ID=stalled")};
        if (retrySeconds > 0) lines << QStringLiteral("WORKER_RETRY_DEADLINE_SECONDS=%1").arg(retrySeconds);
        QVERIFY(testsupport::startWorker(m_worker, QStringLiteral(TIVORN_WORKER_BIN), m_files.filePath(QStringLiteral("worker.env")), lines,
                                         m_backend));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_files.isValid());
        QVERIFY(m_providers.start());
        QVERIFY2(m_backend.start({}, {QStringLiteral("statement_timeout=2000")}), qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        Json cards = Json::array({Json{{"question", "stalled q"}, {"answer", "stalled a"}, {"image_prompt", "a picture"}}});
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(Json{{"cards", cards}}));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::darkMagenta)));
        // Stores of pictures stall while the test says so; a sequence counts them whatever becomes
        // of the statements that drew from it.
        value(QStringLiteral("CREATE SEQUENCE public.test_stall_uploads"));
        value(QStringLiteral("CREATE TABLE public.test_stall_limit (stalls int NOT NULL)"));
        value(QStringLiteral("INSERT INTO public.test_stall_limit VALUES (0) RETURNING stalls"));
        value(QStringLiteral("CREATE FUNCTION public.test_stall_upload() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
                             "SET search_path = pg_catalog AS $$ BEGIN "
                             "IF new.name LIKE 'decks/%' AND nextval('public.test_stall_uploads') <= (SELECT stalls FROM public.test_stall_limit) "
                             "THEN PERFORM pg_sleep(30); END IF; RETURN new; END $$"));
        value(QStringLiteral("CREATE TRIGGER test_stall_upload BEFORE INSERT ON storage.objects FOR EACH ROW "
                             "EXECUTE FUNCTION public.test_stall_upload()"));
        // Removals of decks stall while the test says so.
        value(QStringLiteral("CREATE TABLE public.test_stall_removals (stall boolean NOT NULL)"));
        value(QStringLiteral("INSERT INTO public.test_stall_removals VALUES (false) RETURNING stall"));
        value(QStringLiteral("CREATE FUNCTION public.test_stall_removal() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
                             "SET search_path = pg_catalog AS $$ BEGIN "
                             "IF (SELECT stall FROM public.test_stall_removals) THEN PERFORM pg_sleep(30); END IF; RETURN old; END $$"));
        value(QStringLiteral("CREATE TRIGGER test_stall_removal BEFORE DELETE ON public.decks FOR EACH ROW "
                             "EXECUTE FUNCTION public.test_stall_removal()"));
        startWorker();
    }

    void cleanupTestCase() {
        testsupport::stopWorker(m_worker);
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    // One stalled upload: the job runs again under its second claim and completes, charged once.
    // Every upload stalled: each claim the limit allows runs it, and the last fails it with the
    // gateway's error and gives its charge back.
    void aStalledUploadRunsTheJobAgain_data() {
        QTest::addColumn<int>("stalls");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("claims");
        QTest::addRow("once") << 1 << "completed" << "2";
        QTest::addRow("every time") << 100 << "failed" << "3";
    }
    void aStalledUploadRunsTheJobAgain() {
        QFETCH(int, stalls);
        QFETCH(QString, status);
        QFETCH(QString, claims);
        const testsupport::GatewayUser user = learner();
        const qint64 before = balanceOf(user);
        stallUploads(stalls);
        const QString id = queueDeckJob(user, QStringLiteral("Stalled topic %1").arg(m_runs));
        QTRY_VERIFY_WITH_TIMEOUT(jobValue(id, "status") != QLatin1String("queued") && jobValue(id, "status") != QLatin1String("running"),
                                 60000);
        QCOMPARE(jobValue(id, "status"), status);
        QCOMPARE(jobValue(id, "claim_count"), claims);
        const QString charge = value(QStringLiteral("SELECT tokens || ' ' || refunded FROM private.generation_job_charges WHERE job_id = ?"), {id});
        if (status == QLatin1String("completed")) {
            QVERIFY2(charge.endsWith(QLatin1String(" false")), qPrintable(charge));
            QCOMPARE(balanceOf(user), before - charge.section(QLatin1Char(' '), 0, 0).toLongLong());
            const QString deck = jobValue(id, "result_deck_id");
            QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ? AND image_path IS NOT NULL"), {deck}),
                     QStringLiteral("1"));
            QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = ?"), {QStringLiteral("Stalled topic %1").arg(m_runs)}),
                     QStringLiteral("1"));
        } else {
            QVERIFY2(charge.endsWith(QLatin1String(" true")), qPrintable(charge));
            QCOMPARE(balanceOf(user), before);
            QCOMPARE(jobValue(id, "error"), QStringLiteral("Internal Server Error"));
            QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = ?"), {QStringLiteral("Stalled topic %1").arg(m_runs)}),
                     QStringLiteral("0"));
        }
        stallUploads(0);
    }

    // A job claimed while its settings row cannot be read has nothing charged or written: it is
    // claimed again (as a failure of the backend that may pass), and runs once the row can be read.
    void aJobWhoseSettingsCannotBeReadIsClaimedAgain() {
        startWorker(1000);
        const testsupport::GatewayUser user = learner();
        const qint64 before = balanceOf(user);
        value(QStringLiteral("REVOKE SELECT ON public.app_settings FROM service_role"));
        const QString id = queueDeckJob(user, QStringLiteral("Settings topic %1").arg(m_runs));
        QTRY_VERIFY_WITH_TIMEOUT(jobValue(id, "claim_count").toInt() >= 2 || jobValue(id, "status") == QLatin1String("failed"), 60000);
        value(QStringLiteral("GRANT SELECT ON public.app_settings TO service_role"));
        QVERIFY2(jobValue(id, "status") != QLatin1String("failed"), qPrintable(jobValue(id, "error")));
        QTRY_VERIFY_WITH_TIMEOUT(jobValue(id, "status") != QLatin1String("queued") && jobValue(id, "status") != QLatin1String("running"),
                                 60000);
        QCOMPARE(jobValue(id, "status"), QStringLiteral("completed"));
        const QString charge = value(QStringLiteral("SELECT tokens || ' ' || refunded FROM private.generation_job_charges WHERE job_id = ?"), {id});
        QVERIFY2(charge.endsWith(QLatin1String(" false")), qPrintable(charge));
        QCOMPARE(balanceOf(user), before - charge.section(QLatin1Char(' '), 0, 0).toLongLong());
    }

    // Failures that may pass are tried again only within the worker's retry deadline: an upload
    // that keeps failing past it fails the job at once, its charge given back, and so does one
    // whose half-made deck cannot be removed either (which a claim would otherwise take up again
    // and again, never giving it up while its publish stands).
    void aJobTriedPastItsRetryDeadlineFailsAndIsRefunded_data() {
        QTest::addColumn<bool>("removalsStall");
        QTest::addRow("its upload fails") << false;
        QTest::addRow("its upload and the removal of its deck fail") << true;
    }
    void aJobTriedPastItsRetryDeadlineFailsAndIsRefunded() {
        QFETCH(bool, removalsStall);
        startWorker(3, 1);
        const testsupport::GatewayUser user = learner();
        const qint64 before = balanceOf(user);
        stallUploads(100);
        value(QStringLiteral("UPDATE public.test_stall_removals SET stall = %1 RETURNING stall").arg(removalsStall ? "true" : "false"));
        const QString topic = QStringLiteral("Overdue topic %1").arg(m_runs);
        const QString id = queueDeckJob(user, topic);
        QTRY_VERIFY_WITH_TIMEOUT(jobValue(id, "status") != QLatin1String("queued") && jobValue(id, "status") != QLatin1String("running"),
                                 60000);
        value(QStringLiteral("UPDATE public.test_stall_removals SET stall = false RETURNING stall"));
        stallUploads(0);
        QCOMPARE(jobValue(id, "status"), QStringLiteral("failed"));
        QCOMPARE(jobValue(id, "claim_count"), QStringLiteral("1"));
        QVERIFY2(jobValue(id, "error").startsWith(QStringLiteral("The job did not finish within 1 s of trying: ")), qPrintable(jobValue(id, "error")));
        QCOMPARE(value(QStringLiteral("SELECT refunded::text FROM private.generation_job_charges WHERE job_id = ?"), {id}), QStringLiteral("true"));
        QCOMPARE(balanceOf(user), before);
        QCOMPARE(jobValue(id, "publishing_at"), QString());
        // What could not be removed stays as written.
        QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = ?"), {topic}), removalsStall ? QStringLiteral("1") : QStringLiteral("0"));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestWorkerGatewayFailures)
#include "test_worker_gateway_failures.moc"
