// A worker paused past its lease (stopped by a signal at a point of its run, continued once
// another worker has taken its job over and finished it) changes nothing of what the job made:
// whatever it still tries to write is refused. At every point a deck job can be stopped at, the
// deck ends with exactly the cards one run makes, every file a card row names is there (and no
// file of the job that no row names), the learner is charged once, and the deck's preview is made.
// A worker whose lease renewal is refused stops its run at once; one paused inside a transaction
// of the queue loses its job once its session's idle time-out has passed. A publish that could not
// be removed when the gateway went away stays for the next claim, which settles it; pictures the
// disk has no room for fail the job and give its charge back.

#include "fake_provider_server.h"
#include "gateway_accounts.h"
#include "owned_process.h"
#include "small_disk.h"
#include "wait_task.h"
#include "worker_process.h"

#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <csignal>

using testsupport::waitTask;

namespace {

QByteArray pausedWorkerPng() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

Json pausedWorkerCards(int count) {
    Json cards = Json::array();
    for (int i = 1; i <= count; ++i)
        cards.push_back(Json{{"question", QStringLiteral("new q%1").arg(i)},
                             {"answer", QStringLiteral("new a%1").arg(i)},
                             {"image_prompt", QStringLiteral("picture %1").arg(i)}});
    return Json{{"cards", cards}};
}

// The process is stopped (by a signal), as /proc tells.
bool processStopped(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "T";
}

}  // namespace

class TestPausedWorker final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_providers;
    QTemporaryDir m_files;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QSqlDatabase m_db;
    QProcess m_paused;
    QProcess m_healthy;
    QByteArray m_pausedOutput;
    int m_runs = 0;

    QSqlQuery query(const QString& sql, const QVariantList& values = {}) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        if (!q.exec()) qWarning("query failed: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q;
    }
    QString value(const QString& sql, const QVariantList& values = {}) {
        QSqlQuery q = query(sql, values);
        return q.next() ? q.value(0).toString() : QString();
    }

    void startWorker(QProcess& process, const QString& id, const QString& pauseAt, const QStringList& extra = {}) {
        QStringList lines = extra;
        lines << QStringList{QStringLiteral("OPENAI_API_KEY=sk-paused-test"), QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                          QStringLiteral("WORKER_POLL_MS=200"), QStringLiteral("WORKER_LEASE_SECONDS=2"),
                          QStringLiteral("WORKER_ID=") + id,
                          QStringLiteral("SUPABASE_URL=") + m_backend.url().toString(),
                          QStringLiteral("SUPABASE_SERVICE_ROLE_KEY=") + m_backend.serviceRoleKey(),
                          QStringLiteral("DB_HOST=") + m_backend.config(QStringLiteral("db_host")),
                          QStringLiteral("DB_PORT=") + m_backend.config(QStringLiteral("db_port")),
                          QStringLiteral("DB_NAME=") + m_backend.config(QStringLiteral("db_name")),
                          QStringLiteral("DB_USER=") + m_backend.config(QStringLiteral("db_user")),
                          QStringLiteral("DB_PASSWORD=") + m_backend.cluster().authenticatorPassword()};
        const QString path = m_files.filePath(id + QStringLiteral(".env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(lines.join('\n').toUtf8() + '\n');
        file.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!pauseAt.isEmpty()) env.insert(QStringLiteral("TIVORN_WORKER_PAUSE_AT"), pauseAt);
        process.setProcessEnvironment(env);
        // What the first worker prints is read by the tests.
        process.setProcessChannelMode(&process == &m_paused ? QProcess::MergedChannels : QProcess::ForwardedChannels);
        testsupport::endWithTestProgram(process);
        process.start(QStringLiteral(TIVORN_WORKER_BIN), {QStringLiteral("--config"), path});
        QVERIFY(process.waitForStarted());
    }
    void stopWorker(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process.processId()), SIGCONT);
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(5000);
    }
    // What the paused worker has printed so far.
    const QByteArray& pausedOutput() {
        m_pausedOutput += m_paused.readAll();
        return m_pausedOutput;
    }

    // A learner of `balance` tokens who may have decks made by the backend.
    testsupport::GatewayUser learner(const QString& tag, int balance) {
        const QString email = QStringLiteral("%1%2.%3@example.test").arg(tag).arg(++m_runs).arg(QCoreApplication::applicationPid());
        const testsupport::GatewayUser user =
            testsupport::signUpClient(m_backend, email, this, Json{{"role", "free"}, {"balance_tokens", balance}, {"total_spend_usd", 0}});
        query(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || '{\"allow_backend_generation\": true}' "
                             "WHERE id = ?::uuid"),
              {user.id});
        return user;
    }
    // A new deck of three cards with pictures on `topic`, or three more such cards for `deck`,
    // queued by `user`; the job's id.
    QString queueDeckJob(const testsupport::GatewayUser& user, const QString& topic, const std::optional<QString>& deck = std::nullopt) {
        GenerationJobService jobs(user.client);
        if (deck)
            return waitTask(jobs.enqueueJob(Json{{"deck_id", *deck}, {"add_cards", 3}, {"generate_images", true}, {"generate_audio", false},
                                                 {"batch_image_mode", false}, {"token_batches", 1}},
                                            user.id, deck));
        return waitTask(jobs.enqueueJob(testsupport::spanishPictureDeckJob(topic, 3), user.id, std::nullopt));
    }
    // A private deck of `user` with two cards of its own (q0, q1).
    void makeTwoCardDeck(const testsupport::GatewayUser& user, const QString& deck, const QString& topic) {
        query(QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, owner_id, visibility, card_count) "
                             "VALUES (?, ?, 'Spanish', 'English', ?, 'private', 2)"),
              {deck, topic, user.id});
        for (int i = 0; i < 2; ++i)
            query(QStringLiteral("INSERT INTO public.deck_cards (deck_id, card_id, card_index, question, answer) VALUES (?, ?, ?, ?, ?)"),
                  {deck, QStringLiteral("c%1").arg(i), i, QStringLiteral("q%1").arg(i), QStringLiteral("a%1").arg(i)});
    }
    qint64 balanceOf(const testsupport::GatewayUser& user) {
        return value(QStringLiteral("SELECT raw_user_meta_data ->> 'balance_tokens' FROM auth.users WHERE id = ?::uuid"), {user.id}).toLongLong();
    }
    QString jobValue(const QString& id, const char* column) {
        return value(QStringLiteral("SELECT %1::text FROM public.generation_jobs WHERE id = ?").arg(QLatin1String(column)), {id});
    }

    // The deck as it stands: its cards (question, index, picture) in order, and the job's files
    // in its folder.
    QString deckState(const QString& deck) {
        return value(QStringLiteral("SELECT coalesce(string_agg(question || '@' || card_index || ':' || coalesce(image_path, '-'), ' | ' "
                                    "ORDER BY card_index, card_id), '') || ' / ' || (SELECT coalesce(string_agg(name, ' ' ORDER BY name), '') "
                                    "FROM storage.objects WHERE name LIKE 'decks/' || ? || '/%') FROM public.deck_cards WHERE deck_id = ?"),
                     {deck, deck});
    }

private slots:
    void initTestCase() {
        QVERIFY(m_files.isValid());
        QVERIFY(m_providers.start());
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(pausedWorkerCards(3)));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(pausedWorkerPng()));
    }

    void cleanup() {
        stopWorker(m_paused);
        stopWorker(m_healthy);
        m_pausedOutput.clear();
    }

    void cleanupTestCase() {
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    // A learner's expansion of a two-card deck by three cards with pictures, or a new deck of
    // three; the first worker stops at `point`, the second takes the job over once its lease ran
    // out and finishes it, then the first goes on.
    void aPausedWorkerChangesNothingAfterItsClaimPassed_data() {
        QTest::addColumn<bool>("expansion");
        QTest::addColumn<QString>("point");
        for (const char* point : {"charged", "drafted", "marked", "uploading", "uploaded", "cards", "counted", "finishing"})
            QTest::addRow("expansion, stopped %s", point) << true << QString::fromLatin1(point);
        for (const char* point : {"deck", "uploaded", "cards"})
            QTest::addRow("new deck, stopped %s", point) << false << QString::fromLatin1(point);
    }
    void aPausedWorkerChangesNothingAfterItsClaimPassed() {
        QFETCH(bool, expansion);
        QFETCH(QString, point);
        const testsupport::GatewayUser user = learner(QStringLiteral("paused"), 50);
        const int run = m_runs;
        const QString topic = QStringLiteral("Paused topic %1").arg(run);
        QString deck = QStringLiteral("paused-deck-%1").arg(run);
        if (expansion) makeTwoCardDeck(user, deck, topic);
        const qint64 before = balanceOf(user);

        startWorker(m_paused, QStringLiteral("paused-%1").arg(run), point);
        const QString id = queueDeckJob(user, topic, expansion ? std::optional(deck) : std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(processStopped(m_paused.processId()), 30000);

        startWorker(m_healthy, QStringLiteral("healthy-%1").arg(run), QString());
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT status FROM public.generation_jobs WHERE id = ?"), {id}),
                                  QStringLiteral("completed"), 30000);
        QCOMPARE(value(QStringLiteral("SELECT claimed_by FROM public.generation_jobs WHERE id = ?"), {id}),
                 QStringLiteral("healthy-%1").arg(run));
        if (!expansion) deck = value(QStringLiteral("SELECT result_deck_id FROM public.generation_jobs WHERE id = ?"), {id});
        QVERIFY(!deck.isEmpty());
        const QString preview = QStringLiteral("deck_id = ? AND job_type = 'deck_preview'");
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT count(*) FILTER (WHERE status = 'completed') || '/' || count(*) "
                                                       "FROM public.generation_jobs WHERE ") + preview, {deck}),
                                  QStringLiteral("1/1"), 30000);
        const QString made = deckState(deck);

        // The first worker goes on, and finds the job is another claim's.
        ::kill(pid_t(m_paused.processId()), SIGCONT);
        QTRY_VERIFY2_WITH_TIMEOUT(pausedOutput().contains("is no longer this worker's"), pausedOutput().constData(), 30000);
        QTest::qWait(300);
        QCOMPARE(deckState(deck), made);

        // Exactly the cards of one run, after the deck's own, each picture named by one claim.
        const int total = expansion ? 5 : 3;
        QCOMPARE(value(QStringLiteral("SELECT count(*) || ' ' || count(DISTINCT card_index) || ' ' || min(card_index) || ' ' || max(card_index) "
                                      "FROM public.deck_cards WHERE deck_id = ?"), {deck}),
                 QStringLiteral("%1 %1 0 %2").arg(total).arg(total - 1));
        QCOMPARE(value(QStringLiteral("SELECT count(*) || ' ' || count(DISTINCT substring(image_path from '-([0-9a-f-]{36})\\.png$')) "
                                      "FROM public.deck_cards WHERE deck_id = ? AND question LIKE 'new %'"), {deck}),
                 QStringLiteral("3 1"));
        QCOMPARE(value(QStringLiteral("SELECT card_count FROM public.decks WHERE id = ?"), {deck}), QString::number(total));
        if (!expansion) QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = ?"), {topic}), QStringLiteral("1"));
        // Every file a row names is there; the job left none that no row names.
        QSqlQuery named = query(QStringLiteral("SELECT image_path FROM public.deck_cards WHERE deck_id = ? AND image_path IS NOT NULL"), {deck});
        int files = 0;
        while (named.next()) {
            const QByteArray bytes = waitTask(user.client->storage(ApiConfig::supabaseImagesBucket()).download(named.value(0).toString()));
            QVERIFY(!QImage::fromData(bytes).isNull());
            ++files;
        }
        QCOMPARE(files, 3);
        QCOMPARE(value(QStringLiteral("SELECT count(*) FROM storage.objects o WHERE o.name LIKE 'decks/' || ? || '/%' AND NOT EXISTS "
                                      "(SELECT 1 FROM public.deck_cards c WHERE c.deck_id = ? AND o.name IN (c.image_path, c.audio_path))"),
                       {deck, deck}),
                 QStringLiteral("0"));
        // Charged once, for the one run.
        const QString charge = value(QStringLiteral("SELECT tokens || ' ' || refunded FROM private.generation_job_charges WHERE job_id = ?"), {id});
        QVERIFY2(charge.endsWith(QLatin1String(" false")), qPrintable(charge));
        const qint64 tokens = charge.section(QLatin1Char(' '), 0, 0).toLongLong();
        QVERIFY(tokens > 0);
        QCOMPARE(balanceOf(user), before - tokens);
        QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status <> 'completed' AND ") + preview, {deck}),
                 QStringLiteral("0"));
    }

    // Stopped while it waits for its provider (the request held), its lease run out and the job
    // claimed by another worker meanwhile: once continued, the first renewal it tries is refused,
    // and its run stops there, the request in flight abandoned and no other made.
    void aWorkerWhoseRenewalIsRefusedStopsItsRun() {
        const testsupport::GatewayUser user = learner(QStringLiteral("renewal"), 50);
        const QString chat = QStringLiteral("/chat/completions");
        const qsizetype chats = m_providers.requestsTo(chat).size();
        const qsizetype pictures = m_providers.requestsTo(QStringLiteral("/images/generations")).size();
        m_providers.hold(chat);
        const auto released = qScopeGuard([this, chat] { m_providers.release(chat); });
        startWorker(m_paused, QStringLiteral("refused-%1").arg(m_runs), QString());
        const QString id = queueDeckJob(user, QStringLiteral("Renewal topic %1").arg(m_runs));
        QTRY_COMPARE_WITH_TIMEOUT(m_providers.requestsTo(chat).size(), chats + 1, 30000);
        ::kill(pid_t(m_paused.processId()), SIGSTOP);
        QTRY_VERIFY_WITH_TIMEOUT(processStopped(m_paused.processId()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT (lease_expires_at < now())::text FROM public.generation_jobs WHERE id = ?"), {id}),
                                  QStringLiteral("true"), 30000);
        QCOMPARE(value(QStringLiteral("SELECT id FROM public.claim_generation_job('taking-over', ARRAY['']::text[], 300, 3)")), id);

        ::kill(pid_t(m_paused.processId()), SIGCONT);
        QTRY_VERIFY2_WITH_TIMEOUT(pausedOutput().contains("was taken over by another claim; this run stops"), pausedOutput().constData(),
                                  30000);
        // Its run ends while the provider still holds the request: it was abandoned.
        QTRY_VERIFY2_WITH_TIMEOUT(pausedOutput().contains("is no longer this worker's"), pausedOutput().constData(), 30000);
        m_providers.release(chat);
        QCOMPARE(m_providers.requestsTo(chat).size(), chats + 1);
        QCOMPARE(m_providers.requestsTo(QStringLiteral("/images/generations")).size(), pictures);
        QCOMPARE(jobValue(id, "claimed_by"), QStringLiteral("taking-over"));
        QCOMPARE(jobValue(id, "progress"), QString());
        // Nobody works it on: no later worker takes it up.
        query(QStringLiteral("UPDATE public.generation_jobs SET status = 'canceled', lease_expires_at = NULL WHERE id = ?"), {id});
    }

    // Stopped inside its charge's transaction, after the claim's check (which holds the claim's
    // row): once the session's idle time-out has passed, the server ends it, and another worker
    // takes the job over when its lease has run out. It is charged once.
    void aWorkerPausedInItsQueueTransactionLosesItsJob() {
        const testsupport::GatewayUser user = learner(QStringLiteral("idle"), 50);
        const qint64 before = balanceOf(user);
        startWorker(m_paused, QStringLiteral("idle-%1").arg(m_runs), QStringLiteral("queue-transaction"),
                    {QStringLiteral("DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=1000")});
        const QString id = queueDeckJob(user, QStringLiteral("Idle topic %1").arg(m_runs));
        QTRY_VERIFY_WITH_TIMEOUT(processStopped(m_paused.processId()), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(pausedOutput().contains("pausing inside a queue transaction"), pausedOutput().constData(), 30000);
        startWorker(m_healthy, QStringLiteral("after-idle-%1").arg(m_runs), QString());
        QTRY_COMPARE_WITH_TIMEOUT(jobValue(id, "status"), QStringLiteral("completed"), 30000);
        QCOMPARE(jobValue(id, "claimed_by"), QStringLiteral("after-idle-%1").arg(m_runs));
        ::kill(pid_t(m_paused.processId()), SIGCONT);
        QTRY_VERIFY2_WITH_TIMEOUT(pausedOutput().contains("is no longer this worker's"), pausedOutput().constData(), 30000);
        const QString charge = value(QStringLiteral("SELECT tokens || ' ' || refunded FROM private.generation_job_charges WHERE job_id = ?"), {id});
        QVERIFY2(charge.endsWith(QLatin1String(" false")), qPrintable(charge));
        QCOMPARE(balanceOf(user), before - charge.section(QLatin1Char(' '), 0, 0).toLongLong());
    }

    // An expansion whose pictures the gateway's disk has no room for (a small file system mounted
    // under its storage folder, full): the job fails, its charge goes back, and the deck keeps only
    // its own cards, with no file of the job.
    void aFullDiskFailsTheJobAndGivesItsChargeBack() {
        const testsupport::GatewayUser user = learner(QStringLiteral("full"), 50);
        const QString deck = QStringLiteral("full-disk-deck-%1").arg(m_runs);
        makeTwoCardDeck(user, deck, deck);
        const qint64 before = balanceOf(user);
        SmallDisk disk(QDir(m_backend.dataDir()).filePath(QStringLiteral("storage")), 64 * 1024);
        if (!disk.mounted()) QSKIP(qPrintable(disk.error()));
        QVERIFY(disk.leaveRoom(0));

        startWorker(m_healthy, QStringLiteral("full-%1").arg(m_runs), QString());
        const QString id = queueDeckJob(user, deck, deck);
        QTRY_COMPARE_WITH_TIMEOUT(jobValue(id, "status"), QStringLiteral("failed"), 30000);
        QCOMPARE(deckState(deck), QStringLiteral("q0@0:- | q1@1:- / "));
        QCOMPARE(balanceOf(user), before);
        QCOMPARE(value(QStringLiteral("SELECT refunded::text FROM private.generation_job_charges WHERE job_id = ?"), {id}), QStringLiteral("true"));
        QCOMPARE(jobValue(id, "publishing_at"), QString());
    }

    // The gateway goes away while a new deck is written (after the deck's row, before its cards)
    // and stays away while the worker would remove what it wrote: the job is neither failed nor
    // refunded but stays running with its publishing mark; once the gateway is back, the next
    // claim removes the part written and makes the deck whole, charged once. (Last: the gateway
    // comes back on another port.)
    void aPublishThatCouldNotBeUndoneIsSettledByTheNextClaim() {
        const testsupport::GatewayUser user = learner(QStringLiteral("stalled"), 50);
        const qint64 before = balanceOf(user);
        startWorker(m_paused, QStringLiteral("cut-off-%1").arg(m_runs), QStringLiteral("deck"));
        const QString id = queueDeckJob(user, QStringLiteral("Cut-off topic %1").arg(m_runs));
        QTRY_VERIFY_WITH_TIMEOUT(processStopped(m_paused.processId()), 30000);
        m_backend.killGateway();
        ::kill(pid_t(m_paused.processId()), SIGCONT);
        QTRY_VERIFY2_WITH_TIMEOUT(pausedOutput().contains("keeps its publish for the next claim"), pausedOutput().constData(), 30000);
        stopWorker(m_paused);
        QCOMPARE(jobValue(id, "status"), QStringLiteral("running"));
        QVERIFY(!jobValue(id, "publishing_at").isEmpty());
        QCOMPARE(value(QStringLiteral("SELECT refunded::text FROM private.generation_job_charges WHERE job_id = ?"), {id}), QStringLiteral("false"));

        QVERIFY2(m_backend.restartGateway(), qPrintable(m_backend.error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        startWorker(m_healthy, QStringLiteral("settling-%1").arg(m_runs), QString());
        QTRY_COMPARE_WITH_TIMEOUT(jobValue(id, "status"), QStringLiteral("completed"), 30000);
        const QString deck = jobValue(id, "result_deck_id");
        QCOMPARE(value(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ? AND image_path IS NOT NULL"), {deck}),
                 QStringLiteral("3"));
        const QString charge = value(QStringLiteral("SELECT tokens || ' ' || refunded FROM private.generation_job_charges WHERE job_id = ?"), {id});
        QVERIFY2(charge.endsWith(QLatin1String(" false")), qPrintable(charge));
        QCOMPARE(balanceOf(user), before - charge.section(QLatin1Char(' '), 0, 0).toLongLong());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestPausedWorker)
#include "test_paused_worker.moc"
