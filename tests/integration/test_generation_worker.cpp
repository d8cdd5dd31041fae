// The generation worker against the local backend and the fake providers: jobs queued by a
// signed-in user are claimed by tivorn-worker (started through fly-worker, or directly), worked
// through the generation pipeline into catalogue decks, followed over realtime, canceled and
// failed cleanly; the token charge holds under concurrent spenders and workers.

#include "worker_process.h"
#include "fake_provider_server.h"
#include "fake_timers.h"
#include "fakes.h"
#include "gateway_accounts.h"
#include "owned_process.h"
#include "wait_task.h"

#include "job_queue.h"

#include "models/generation_job.h"
#include "services/api_config.h"
#include "services/deck_generation_service.h"
#include "services/deck_library_store.h"
#include "services/generation_job_service.h"
#include "services/generation_job_store.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "services/supabase_worker_service.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QBuffer>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <set>
#include <thread>

using testsupport::waitTask;

namespace {

// Builds the JSON body that the fake chat provider answers with. Cards are numbered from `first`,
// so a case can tell the cards of one reply from those already in a deck: a count of 2 with first
// 10 gives q10 and q11, beside the q1 and q2 of an earlier reply with the default start.
Json generationWorkerCardsReply(int count, int first = 1) {
    Json cards = Json::array();
    for (int i = first; i < first + count; ++i)
        cards.push_back(Json{{"question", QStringLiteral("q%1").arg(i)},
                             {"answer", QStringLiteral("a%1").arg(i)},
                             {"image_prompt", QStringLiteral("picture %1").arg(i)},
                             {"audio_text", QStringLiteral("say %1").arg(i)}});
    return Json{{"cards", cards}};
}

// Text is always asked for, while `media` switches pictures and speech together. With `media`
// false the request asks for neither, which keeps a case down to the chat reply it has set up. A
// case that wants just one of the two sets that flag on the returned request afterwards.
DeckRequest smallRequest(const QString& topic, qint64 cards, bool media) {
    DeckRequest request;
    request.topic = topic;
    request.language = QStringLiteral("Spanish");
    request.answerLanguage = QStringLiteral("English");
    request.voiceId = QStringLiteral("voice-es");
    request.cardCount = cards;
    request.generateText = true;
    request.generateImages = media;
    request.generateAudio = media;
    request.batchGridSize = 2;
    return request;
}

// An estimate with a cost tied to its size, 0.01 for a batch, so totals can be worked out by hand:
// twelve reservations of 3 batches add up to 36 batches and 0.36. In a deck job it is merely the
// figure the client claims; what the worker takes comes from price().
OpenAiCostEstimate batches(qint64 n) {
    OpenAiCostEstimate estimate;
    estimate.tokenBatches = n;
    estimate.textCostUsd = 0.01 * double(n);
    return estimate;
}

using GenerationWorkerUser = testsupport::GatewayUser;

// The advisory lock that the hold trigger of these tests waits for.
constexpr int kGenerationWorkerHold = 7340;

// Turns the outcome of a task into text: the exception's message, or an empty string when the task
// went through. Callers look for the expected wording in it, so a call that unexpectedly succeeds
// fails the check as well.
QString generationWorkerFailure(QCoro::Task<std::optional<GenerationJobUpdate>> task) {
    try {
        waitTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace


// Qt Test runs the private slots in the order they are declared, and the cases depend on it.
// deckGenerationEndToEnd leaves a deck that the two cases after it build on, maintenance jobs need
// the worker started in initTestCase, and flyWorkerReportsAndStopsTheWorker ends that worker. The
// cases after that start workers of their own or claim through JobQueue, so a case moved across
// that point meets the wrong worker, or none.
class TestGenerationWorker final : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the worker processes and the backend below go
    // before the provider server they call and the directory holding their configuration files.
    FakeProviderServer m_providers;
    QTemporaryDir m_files;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    // Signs up as a free user with 50 tokens, and becomes an owner in
    // flyWorkerReportsAndStopsTheWorker. The cases after that one which check a balance sign up a
    // user of their own.
    GenerationWorkerUser m_user;
    // The account for work reserved to owners: the preview over an existing one, the catalogue
    // maintenance and the master language jobs. Those jobs are queued in its name.
    GenerationWorkerUser m_owner;
    // The worker that startDirectWorker runs. One case leaves it running for the next to stop, so
    // a case that expects an idle queue has to stop it first.
    QProcess m_directWorker;
    // One connection for the checks of all cases, opened by the first query() or ddl() and dropped
    // in cleanupTestCase. Statements on it commit one by one; a case that needs a transaction or a
    // lock kept open uses another connection.
    QSqlDatabase m_db;
    // Counts sign-ups so that no two users of a run share an email address. The process number in
    // the address sets runs apart.
    int m_users = 0;

    // Opening the file for writing empties it first, so a worker started again under the same name
    // gets just its new lines. A file that cannot be written ends the whole program, since a
    // worker would otherwise start with the wrong settings.
    QString writeConfig(const QString& name, const QStringList& lines) {
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
        file.write(lines.join('\n').toUtf8() + '\n');
        return path;
    }

    // The settings shared by the workers here. Both base addresses point at the fake server, so no
    // request leaves for a real provider. The lines carry the server's address, which is why
    // initTestCase starts the providers before it asks for them.
    QStringList providerLines() const {
        return {QStringLiteral("OPENAI_API_KEY=sk-worker-test"), QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                QStringLiteral("ELEVENLABS_API_KEY=el-worker-test"), QStringLiteral("ELEVENLABS_BASE_URL=") + m_providers.baseUrl(),
                QStringLiteral("WORKER_POLL_MS=500")};
    }

    // A learner whom the owners allowed to generate on the backend; `appRole` as stored.
    GenerationWorkerUser signUp(const QString& appRole = QStringLiteral("free")) {
        // The counter goes up before it is used, so the first address starts with worker1. The
        // address doubles as the login of the second client in
        // twoClientsSpendingAtOnceEndAtTheExactBalance.
        const QString email = QStringLiteral("worker%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid());
        // The 50 tokens are the starting point of the sums further down, for example 46 after a
        // charge of 4. Changing the figure here means working those checks out again.
        const GenerationWorkerUser user = testsupport::signUpClient(m_backend, email, this, Json{{"role", "free"}, {"balance_tokens", 50}, {"total_spend_usd", 0}});
        // The || operator merges into the stored object: the two keys are added or replaced and
        // whatever else the application metadata holds stays. Without the permission the account
        // could not have its jobs worked on the backend, so a failed update ends the program.
        if (!exec(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || "
                                 "jsonb_build_object('allow_backend_generation', true, 'role', ?::text) WHERE id = ?::uuid"),
                  {appRole, user.id}))
            qFatal("cannot grant backend generation");
        return user;
    }

    // What the worker charges for a deck generation: the client's own estimate of the request.
    static qint64 price(const DeckRequest& request) { return OpenAiCostEstimator().estimateDeck(request).tokenBatches; }

    // Values are bound to the ? marks by position. A failing statement is only logged, and the
    // query that comes back is inactive, so next() returns false and the readers below fall back
    // to -1 or an empty string. The checks then fail on that value, with the SQL in the log.
    QSqlQuery query(const QString& sql, const QVariantList& values = {}) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        if (!q.exec()) qWarning("query failed: %s", qPrintable(sql));
        return q;
    }

    // The fixture's own exec opens a connection per call; these tests run many statements.
    bool exec(const QString& sql, const QVariantList& values = {}) { return query(sql, values).isActive(); }

    // Reads the stored metadata straight from the database, not from the client's session, so a
    // charge made by the worker shows at once. A user who does not exist gives a null value.
    Json userMetadata(const QString& userId) {
        QSqlQuery q = query(QStringLiteral("SELECT raw_user_meta_data::text FROM auth.users WHERE id = ?::uuid"), {userId});
        return q.next() ? json::parse(q.value(0).toString()) : Json(nullptr);
    }

    // Returns -1 when there is no balance to read as a whole number, which keeps a missing balance
    // apart from one spent down to 0.
    qint64 balance(const QString& userId) { return json::integer(json::at(userMetadata(userId), "balance_tokens")).value_or(-1); }

    // The column name goes into the SQL as text because a name cannot be bound as a value; callers
    // pass literals. The cast lets states, times and JSON all come back as strings. A NULL column
    // and a missing row both read as an empty string, which is how the cases test that
    // publishing_at or result_deck_id is unset.
    QString jobColumn(const QString& jobId, const QString& column) {
        QSqlQuery q = query(QStringLiteral("SELECT %1::text FROM public.generation_jobs WHERE id = ?").arg(column), {jobId});
        return q.next() ? q.value(0).toString() : QString();
    }

    // Queues a deck job as m_user and returns its id without waiting for it. `tokenBatches`
    // becomes the figure claimed in the job's row and may differ from the real price:
    // deckGenerationEndToEnd claims 3 and is charged 2.
    QString enqueueDeck(const DeckRequest& request, qint64 tokenBatches) {
        GenerationJobService jobs(m_user.client);
        return waitTask(jobs.enqueueJob(jobrequest::deckGeneration(request, batches(tokenBatches)), m_user.id));
    }

    // The same login that startWorkerProcess writes into a worker's settings, here for the
    // JobQueue objects that a case runs inside the test program to play a worker step by step.
    PgLogin databaseLogin() {
        return PgLogin{m_backend.config(QStringLiteral("db_host")), m_backend.config(QStringLiteral("db_port")).toInt(),
                       m_backend.config(QStringLiteral("db_name")), m_backend.config(QStringLiteral("db_user")),
                       m_backend.cluster().authenticatorPassword()};
    }

    void startDirectWorker(const QStringList& lines) { startWorkerProcess(m_directWorker, QStringLiteral("direct-worker"), lines); }

    // Completes the given lines with the backend's address, key and database login, writes them to
    // a file named after the worker and starts it on that file. The process must not be running
    // already, because QProcess refuses a second start. Restarting under the same name replaces
    // the earlier file.
    void startWorkerProcess(QProcess& process, const QString& name, const QStringList& lines) {
        QStringList all = lines;
        all << QStringLiteral("SUPABASE_URL=") + m_backend.url().toString()
            << QStringLiteral("SUPABASE_SERVICE_ROLE_KEY=") + m_backend.serviceRoleKey()
            << QStringLiteral("DB_HOST=") + m_backend.config(QStringLiteral("db_host"))
            << QStringLiteral("DB_PORT=") + m_backend.config(QStringLiteral("db_port"))
            << QStringLiteral("DB_NAME=") + m_backend.config(QStringLiteral("db_name"))
            << QStringLiteral("DB_USER=") + m_backend.config(QStringLiteral("db_user"))
            << QStringLiteral("DB_PASSWORD=") + m_backend.cluster().authenticatorPassword();
        const QString path = writeConfig(name + QStringLiteral(".env"), all);
        // The worker's output goes straight into the test's own, so its messages stand next to the
        // check that failed. Forwarding also means no pipe fills up while nobody reads it.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        testsupport::endWithTestProgram(process);
        process.start(QStringLiteral(TIVORN_WORKER_BIN), {QStringLiteral("--config"), path});
        // A check in a helper marks the case as failed but returns from the helper alone; the case
        // that called it goes on to its next line.
        QVERIFY(process.waitForStarted());
    }

    // Asks the worker to end and gives it ten seconds to do so before killing it; the last wait
    // collects a killed process. A process that was never started, or has ended, returns at once,
    // so cleanup may call this for each worker without knowing which cases ran.
    void stopWorkerProcess(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(5000);
    }

    // Holds every statement that fires the trigger `when` on `table` (before `event`) until
    // releaseHold(): the trigger waits for an advisory lock the test holds on its own connection.
    bool holdAt(const QString& table, const QString& event, const QString& when) {
        // The lock needs a session of its own. An advisory lock belongs to the session that took
        // it, and that session may take it again without waiting, so a lock taken on m_db would
        // not hold a statement that m_db itself runs.
        if (!m_holder.isOpen()) m_holder = m_backend.cluster().connect();
        QSqlQuery lock(m_holder);
        // Noted before any statement runs, so that releaseHold() also tidies up when the lock, the
        // function or the trigger below fails halfway.
        m_heldTable = table;
        // The lock is taken before the trigger exists, so no matching statement can slip through
        // in between. The trigger takes its lock for the transaction, which means the held
        // statements pass one after the other once the test lets go. `when` is SQL text placed in
        // the trigger's condition and may name the new row, and for an update the old one.
        return lock.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kGenerationWorkerHold)) &&
               ddl(QStringLiteral("CREATE OR REPLACE FUNCTION public.test_hold() RETURNS trigger LANGUAGE plpgsql AS "
                                  "$$ BEGIN PERFORM pg_advisory_xact_lock(%1); RETURN NEW; END $$").arg(kGenerationWorkerHold)) &&
               ddl(QStringLiteral("CREATE TRIGGER test_hold BEFORE %1 ON %2 FOR EACH ROW WHEN (%3) EXECUTE FUNCTION public.test_hold()")
                       .arg(event, table, when));
    }
    // Undoes holdAt(). Cases call it at the moment the held statement should go on, and cleanup()
    // calls it after each case, so a second call has to be harmless.
    bool releaseHold() {
        // An empty table name means that nothing is held, which also covers cases that never used
        // holdAt() and a holder connection that was never opened.
        if (m_heldTable.isEmpty()) return true;
        QSqlQuery unlock(m_holder);
        // The lock has to go first. Dropping a trigger waits for the transactions that are using
        // the table, and a held statement is one of them; in the other order the drop would wait
        // for a statement that waits for this very lock.
        const bool released = unlock.exec(QStringLiteral("SELECT pg_advisory_unlock_all()")) &&
                              ddl(QStringLiteral("DROP TRIGGER IF EXISTS test_hold ON %1").arg(m_heldTable));
        // Cleared even if a step failed, so that the call in cleanup() does not repeat the same
        // failing statements.
        m_heldTable.clear();
        return released;
    }
    // A statement without parameters (the driver would take the $ of a function body for one).
    bool ddl(const QString& sql) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        if (q.exec(sql)) return true;
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }
    // Database sessions waiting for an advisory lock (the held statements, and whatever waits behind them).
    int heldSessions() {
        // The view covers the whole server, so sessions of workers and of the backend are counted
        // along with any other. A failed query gives -1, which none of the expected counts equals.
        QSqlQuery q = query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND wait_event = 'advisory'"));
        return q.next() ? q.value(0).toInt() : -1;
    }
    // A learner's private deck of `cards` cards c0, c1, ... (questions q0, q1, ...).
    void makeDeck(const QString& deck, const QString& ownerId, int cards) {
        // The deck's own card_count is written to match the rows added below. The expansion cases
        // later compare that column with the number of rows, so the two must agree from the start.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, voice_id, owner_id, visibility, card_count) "
                                    "VALUES (?, 'Harbour', 'Spanish', 'English', 'voice-es', ?, 'private', ?)"),
                     {deck, ownerId, cards}));
        // Indexes run from 0 to cards - 1. A deck of three holds c0, c1 and c2, and the next free
        // index is 3, which is where the owner's added card goes in
        // anExpansionLeavesTheOwnersEditsStanding.
        for (int i = 0; i < cards; ++i)
            QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_cards (deck_id, card_id, card_index, question, answer) VALUES (?, ?, ?, ?, ?)"),
                         {deck, QStringLiteral("c%1").arg(i), i, QStringLiteral("q%1").arg(i), QStringLiteral("a%1").arg(i)}));
    }
    // Counts the rows themselves. The deck's card_count column is read separately through
    // deckColumn, so a publish that writes one without the other is noticed.
    int cardsOf(const QString& deck) {
        QSqlQuery q = query(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ?"), {deck});
        return q.next() ? q.value(0).toInt() : -1;
    }
    // Works as jobColumn does, for a deck: the column name is a literal placed in the SQL, and
    // NULL and a missing deck both give an empty string.
    QString deckColumn(const QString& deck, const QString& column) {
        QSqlQuery q = query(QStringLiteral("SELECT %1::text FROM public.decks WHERE id = ?").arg(column), {deck});
        return q.next() ? q.value(0).toString() : QString();
    }
    // The worker's id ends up in the claimed_by column of the jobs it takes, which lets a case
    // check which of several workers holds one. `extra` carries the lease length and the number of
    // claims where a case needs them.
    QStringList workerLines(const QString& id, const QStringList& extra = {}) {
        return providerLines() + extra + QStringList{QStringLiteral("WORKER_POLL_MS=200"), QStringLiteral("WORKER_ID=") + id};
    }

    // The job's lease has run out: the next claim may take it over, or give it up.
    bool leaseRanOut(const QString& jobId) {
        // The comparison is made by the database's clock, so the test program's clock plays no
        // part. A job without a lease, or no job at all, reads as false.
        QSqlQuery q = query(QStringLiteral("SELECT lease_expires_at < now() FROM public.generation_jobs WHERE id = ?"), {jobId});
        return q.next() && q.value(0).toBool();
    }

    // `where` is SQL text with ? marks for the values. A failing query gives -1, so a check that
    // expects 0 jobs does not pass because its condition was broken.
    int countJobs(const QString& where, const QVariantList& values = {}) {
        QSqlQuery q = query(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE ") + where, values);
        return q.next() ? q.value(0).toInt() : -1;
    }

private slots:
    void initTestCase() {
        // The order of the steps matters: the providers must be up before their address is written
        // to the file, and the file must exist before the backend is given the command line that
        // names it.
        QVERIFY(m_files.isValid());
        QVERIFY(m_providers.start());
        const QString config = writeConfig(QStringLiteral("worker.env"), providerLines());
        QVERIFY2(m_backend.start({}, {QStringLiteral("worker_command=%1 --config %2").arg(QStringLiteral(TIVORN_WORKER_BIN), config)}),
                 qPrintable(m_backend.error()));
        // One free user and one owner. The free one starts the worker below, while stopping it
        // takes an owner's role.
        m_user = signUp();
        m_owner = signUp(QStringLiteral("owner"));
        // The catalogue services read the backend's address from the configuration.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
        // The worker is started through the backend with the worker_command given above, as the
        // application would do it. It serves the cases up to flyWorkerReportsAndStopsTheWorker.
        SupabaseWorkerService workers(m_user.client);
        const WorkerStatus status = waitTask(workers.startWorker());
        QVERIFY(status.state == WorkerPowerState::running);
    }

    // A case that failed while it held the workers lets them go.
    void cleanup() { releaseHold(); }

    void cleanupTestCase() {
        // Workers go before the database and the backend they talk to. Those that were stopped by
        // their case, or never started because the case did not run, are passed over.
        stopWorkerProcess(m_directWorker);
        stopWorkerProcess(m_killedWorker);
        stopWorkerProcess(m_takeOverWorker);
        stopWorkerProcess(m_crashWorker);
        stopWorkerProcess(m_resumeWorker);
        // The test lets go of its own two database handles before the server under them is
        // stopped.
        m_holder = QSqlDatabase();
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    void deckGenerationEndToEnd() {
        // Drops the replies and the recorded requests of earlier cases. Without it a leftover
        // reply could answer this job, and the request counts checked in other cases would start
        // too high.
        m_providers.reset();
        // A queued reply answers one request, which suits the single drafting call. The picture
        // and speech replies below are served to as many requests as come, so the case does not
        // depend on how many calls two cards take.
        m_providers.enqueueChatJson(generationWorkerCardsReply(2));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::red)));
        m_providers.serve(QStringLiteral("/text-to-speech/voice-es"), FakeProviderServer::speech("mp3-bytes"));
        // Read before the job is queued, because the worker may claim and charge it at any moment
        // after that.
        const qint64 before = balance(m_user.id);

        // Two cards with a picture each are priced at 2, while the row queued next claims 3. The
        // difference is what lets the balance check at the end tell whose figure was used.
        const DeckRequest kitchen = smallRequest(QStringLiteral("Kitchen verbs"), 2, true);
        const QString id = enqueueDeck(kitchen, 3);
        GenerationJobService jobs(m_user.client);
        // The watch has to outlive the spy on it; declared first, it is destroyed last. Updates
        // arrive through its signal, and the wait below looks at the latest one until it reads
        // completed.
        std::unique_ptr<GenerationJobWatch> watch = jobs.watchJob(id);
        QSignalSpy spy(watch.get(), &GenerationJobWatch::updated);
        QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty() && spy.last().at(0).value<GenerationJobUpdate>().status == GenerationJobStatus::Completed, 30000);

        // Progress reached the client in the shape it reads, stage by stage.
        QSet<GenerationStage> stages;
        // Updates without progress are passed over. One of the later stages is enough for the
        // check that follows, since a fast run against fake providers need not show every one of
        // them.
        for (const QList<QVariant>& args : spy) {
            const auto update = args.at(0).value<GenerationJobUpdate>();
            if (update.progress) stages.insert(update.progress->stage);
        }
        QVERIFY2(stages.contains(GenerationStage::Images) || stages.contains(GenerationStage::Audio) ||
                     stages.contains(GenerationStage::Finalizing),
                 "no progress seen");
        QVERIFY(GenerationJobService::realtimeActive());

        const GenerationJobUpdate done = spy.last().at(0).value<GenerationJobUpdate>();
        QVERIFY(done.resultDeckId && !done.resultDeckId->isEmpty());
        // The finished row reads as done (the progress card shows it until the job leaves the list),
        // not as the last step it went through.
        QVERIFY(done.progress);
        QCOMPARE(done.progress->message, QStringLiteral("Done"));
        QCOMPARE(done.progress->overallProgress(), 1.0);
        SupabaseDeckService decks(m_user.client);
        // The deck is read back the way the application reads it, pictures and speech included, so
        // this covers the rows and the stored files together.
        const DeckDraft deck = waitTask(decks.fetchDeckById(*done.resultDeckId));
        QCOMPARE(deck.topic, QStringLiteral("Kitchen verbs"));
        QCOMPARE(deck.cards.size(), 2);
        for (const FlashcardDraft& card : deck.cards) {
            // The colour of one inner pixel is compared, not the bytes, so the check holds even if
            // the picture was encoded anew on its way. The speech has to come back byte for byte,
            // and a card without audio fails the comparison as well.
            QVERIFY(card.imageBytes && QImage::fromData(*card.imageBytes).pixelColor(4, 4) == QColor(Qt::red));
            QVERIFY2(card.audioBytes == std::optional(QByteArray("mp3-bytes")),
                     qPrintable(QStringLiteral("tts requests %1, audio %2").arg(m_providers.requestsTo(QStringLiteral("/text-to-speech/")).size()).arg(card.audioBytes ? QString::fromUtf8(card.audioBytes->left(40)) : QStringLiteral("none"))));
        }
        // The worker runs under the backend's own key, not as the user, so it matters that the
        // deck is filed under the user who asked. A newly generated deck is public.
        QSqlQuery owner = query(QStringLiteral("SELECT owner_id, visibility FROM public.decks WHERE id = ?"), {*done.resultDeckId});
        QVERIFY(owner.next());
        QCOMPARE(owner.value(0).toString(), m_user.id);
        QCOMPARE(owner.value(1).toString(), QStringLiteral("public"));
        // Charged once, on the server, at the server's estimate (not the 3 the row claims).
        QCOMPARE(price(kitchen), 2);
        // From a balance of 50 this leaves 48. With 47 the worker would have believed the row, and
        // with 46 it would have charged twice.
        QCOMPARE(balance(m_user.id), before - price(kitchen));
        // Set at the very end, so the next two cases start with a deck that passed all the checks
        // above. They begin by testing that it is not empty.
        m_lastDeck = *done.resultDeckId;
    }

    void expansionAppendsCards() {
        QVERIFY(!m_lastDeck.isEmpty());
        m_providers.reset();
        // Numbered from 10, the new cards are q10 and q11 and cannot be mistaken for the q1 and q2
        // that the deck already holds.
        m_providers.enqueueChatJson(generationWorkerCardsReply(2, 10));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::blue)));
        m_providers.serve(QStringLiteral("/text-to-speech/voice-es"), FakeProviderServer::speech("mp3-more"));
        // The last index is read before the job is queued; afterwards the new cards could already
        // be counted in.
        QSqlQuery last = query(QStringLiteral("SELECT max(card_index) FROM public.deck_cards WHERE deck_id = ?"), {m_lastDeck});
        QVERIFY(last.next());
        const qint64 lastIndex = last.value(0).toLongLong();
        GenerationJobService jobs(m_user.client);
        // The request says nothing of pictures or speech, yet the checks below expect audio on the
        // new cards. For this deck, leaving those keys out must not turn speech off.
        const Json request{{"deck_id", m_lastDeck}, {"add_cards", 2}, {"token_batches", 1}, {"estimated_cost_usd", 0.01}};
        const QString id = waitTask(jobs.enqueueJob(request, m_user.id, m_lastDeck));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        // An expansion reports the deck it was given as its result, not a new one.
        QCOMPARE(jobColumn(id, QStringLiteral("result_deck_id")), m_lastDeck);
        // The new cards follow the deck's last card.
        QSqlQuery added = query(QStringLiteral("SELECT string_agg(card_index::text, ',' ORDER BY card_index) FROM public.deck_cards "
                                               "WHERE deck_id = ? AND question IN ('q10', 'q11')"),
                                {m_lastDeck});
        QVERIFY(added.next());
        // The query joins the new cards' indexes in order. With a last index of 1 the expected
        // text is "2,3", so a gap, a reused index or a missing card would all show.
        QCOMPARE(added.value(0).toString(), QStringLiteral("%1,%2").arg(lastIndex + 1).arg(lastIndex + 2));
        SupabaseDeckService decks(m_user.client);
        const DeckDraft deck = waitTask(decks.fetchDeckById(m_lastDeck));
        // Two cards from the first case and two new ones. The new cards stand at places 2 and 3
        // with the new speech, and the first card is still q1, so the old ones were neither
        // replaced nor moved.
        QCOMPARE(deck.cards.size(), 4);
        QCOMPARE(deck.cards[2].question, QStringLiteral("q10"));
        QCOMPARE(deck.cards[3].audioBytes, std::optional(QByteArray("mp3-more")));
        QCOMPARE(deck.cards[0].question, QStringLiteral("q1"));
    }

    void previewJobWritesTheRowAndImage() {
        // The providers are not reset in this case: the picture reply served by
        // expansionAppendsCards still stands, should the preview ask for one.
        QVERIFY(!m_lastDeck.isEmpty());
        // A new picture over the one publishing made: the owners' catalogue action.
        GenerationJobService jobs(m_owner.client);
        // The job names a deck that belongs to m_user but is queued by m_owner, and its kind is
        // passed explicitly, since it is not a deck generation.
        const QString id = waitTask(jobs.enqueueJob(jobrequest::deckPreview(m_lastDeck, true), m_owner.id, m_lastDeck,
                                                    QStringLiteral("deck_preview")));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        QSqlQuery row = query(QStringLiteral("SELECT image_path FROM public.deck_previews WHERE deck_id = ?"), {m_lastDeck});
        QVERIFY(row.next());
        const QString path = row.value(0).toString();
        QVERIFY(!path.isEmpty());
        // The picture is fetched as m_user, not as the owner who ordered it, and must decode. A
        // row naming a file that does not exist or holds no picture would fail here.
        const QByteArray bytes = waitTask(m_user.client->storage(ApiConfig::supabaseImagesBucket()).download(path));
        QVERIFY(!QImage::fromData(bytes).isNull());
    }

    void canceledJobStopsAndIsRefunded() {
        m_providers.reset();
        FakeReply slow = FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(1));
        // The answer is held back for 20 seconds, twice as long as the 10 seconds allowed for the
        // refund below. A worker that waited for the provider before noticing the cancel would
        // miss that limit.
        slow.delayMs = 20000;
        m_providers.enqueue(QStringLiteral("/chat/completions"), slow);
        const qint64 before = balance(m_user.id);
        const DeckRequest slowRequest = smallRequest(QStringLiteral("Slow topic"), 1, false);
        const QString id = enqueueDeck(slowRequest, 2);
        // Two waits in order: the job is claimed, then its request has reached the provider. The
        // worker is then known to sit in the drafting step, and the charge, which comes before the
        // first provider call, can be compared at once.
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("running"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_providers.requestsTo(QStringLiteral("/chat/completions")).size(), 1, 20000);
        QCOMPARE(balance(m_user.id), before - price(slowRequest));

        GenerationJobService jobs(m_user.client);
        // A cancel in time returns the updated job. One that comes too late throws instead, as the
        // later cases show.
        const auto canceled = waitTask(jobs.cancelJob(id));
        QVERIFY(canceled);
        QVERIFY(canceled->status == GenerationJobStatus::Canceled);
        // The worker drops the job at once (long before the provider would answer) and gives the charge back.
        QTRY_COMPARE_WITH_TIMEOUT(balance(m_user.id), before, 10000);
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("canceled"));
        // The row stays canceled after the worker has left it, and names no deck.
        QVERIFY(jobColumn(id, QStringLiteral("result_deck_id")).isEmpty());

        // And it is free for the next job.
        m_providers.reset();
        m_providers.enqueueChatJson(generationWorkerCardsReply(1));
        // The 10 seconds allowed for this job are again less than the delay of the slow reply, so
        // a worker still tied to the canceled request could not finish it in time.
        const QString next = enqueueDeck(smallRequest(QStringLiteral("After cancel"), 1, false), 1);
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(next, QStringLiteral("status")), QStringLiteral("completed"), 10000);
    }

    // A cancel at any step of an expansion: either nothing is added and the charge goes back, or
    // the cards are added and charged once. Each step is held where the worker waits: a slow
    // provider for the drafting, pictures and speech, a locked deck row for the publishing.
    void aCanceledExpansionAddsNothingOrIsChargedOnce_data() {
        QTest::addColumn<QString>("slowPath");  // the provider that holds the step; "" for publishing
        QTest::addRow("%s", "drafting cards") << "/chat/completions";
        QTest::addRow("%s", "rendering images") << "/images/generations";
        QTest::addRow("%s", "synthesizing audio") << "/text-to-speech/voice-es";
        QTest::addRow("%s", "publishing deck") << "";
    }
    void aCanceledExpansionAddsNothingOrIsChargedOnce() {
        QFETCH(QString, slowPath);
        // Each row has its own user with a full balance, so the sums of one step do not depend on
        // how the step before ended.
        const GenerationWorkerUser user = signUp();
        const qint64 before = balance(user.id);
        // The function runs anew for each data row, so the counter has to be static to give each
        // run its own deck, cancel-step-1 to cancel-step-4.
        static int n = 0;
        const QString deck = QStringLiteral("cancel-step-%1").arg(++n);
        QVERIFY(exec(QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, voice_id, owner_id, visibility, card_count) "
                                    "VALUES (?, 'Harbour', 'Spanish', 'English', 'voice-es', ?, 'private', 1)"),
                     {deck, user.id}));
        // One card in the deck to start with. The checks at the end read 1 card as nothing added
        // and 3 as both new cards added.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_cards (deck_id, card_id, card_index, question, answer) VALUES (?, 'c0', 0, 'q0', 'a0')"),
                     {deck}));
        const auto cards = [&] {
            QSqlQuery q = query(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ?"), {deck});
            return q.next() ? q.value(0).toInt() : -1;
        };

        m_providers.reset();
        // Delays a reply only when its path is the one the row names. For the publishing row the
        // path is empty and matches none of the three, so all of them answer promptly and the job
        // runs on to its last step.
        const auto held = [&](FakeReply reply, const QString& path) {
            if (path == slowPath) reply.delayMs = 20000;
            return reply;
        };
        m_providers.enqueue(QStringLiteral("/chat/completions"),
                            held(FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(2, 20)), QStringLiteral("/chat/completions")));
        m_providers.serve(QStringLiteral("/images/generations"),
                          held(FakeProviderServer::imageB64(testsupport::solidPng(Qt::cyan)), QStringLiteral("/images/generations")));
        m_providers.serve(QStringLiteral("/text-to-speech/voice-es"),
                          held(FakeProviderServer::speech("mp3-step"), QStringLiteral("/text-to-speech/voice-es")));
        // Publishing writes to the deck's row: a lock held here keeps the worker in that step.
        QSqlDatabase locker = m_backend.cluster().connect();
        QSqlQuery lock(locker);
        if (slowPath.isEmpty()) {
            QVERIFY(locker.transaction());
            // Holds the deck's row until the commit further down. The id is built by this case, so
            // it can be placed in the text directly.
            QVERIFY(lock.exec(QStringLiteral("SELECT 1 FROM public.decks WHERE id = '%1' FOR UPDATE").arg(deck)));
        }

        GenerationJobService jobs(user.client);
        const Json request{{"deck_id", deck}, {"add_cards", 2}, {"card_count", 2}, {"generate_images", true}, {"generate_audio", true},
                           {"batch_image_mode", false}, {"batch_grid_size", 2}, {"token_batches", 2}, {"estimated_cost_usd", 0.02}};
        const QString id = waitTask(jobs.enqueueJob(request, user.id, deck));
        // How to tell that the worker has reached the step differs: a slow provider has received a
        // request, while publishing shows in the message of the job's stored progress. The cancel
        // must not be sent earlier, or it would test another step.
        if (slowPath.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(json::text(json::at(json::parse(jobColumn(id, QStringLiteral("progress")).toUtf8()), "message")),
                                      std::optional(QStringLiteral("Publishing deck")), 30000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!m_providers.requestsTo(slowPath).isEmpty(), 30000);
        }
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("running"));

        // The text stays empty when the cancel is accepted. The error is kept and not treated as a
        // failure here, because being refused is the right end for one of the rows.
        QString refusal;
        try {
            waitTask(jobs.cancelJob(id));
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        }
        // Committed only after the cancel has had its answer, so the refusal comes while the
        // publish is still waiting for the row and has not finished.
        if (slowPath.isEmpty()) QVERIFY(locker.commit());
        QTRY_VERIFY_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")) != QLatin1String("running"), 30000);
        // The worker has left the job once its charge is settled either way.
        QSqlQuery charge = query(QStringLiteral("SELECT tokens, refunded FROM private.generation_job_charges WHERE job_id = ?"), {id});
        QVERIFY(charge.next());
        const qint64 tokens = charge.value(0).toLongLong();
        QVERIFY(tokens > 0);
        // The two ends have separate rules: canceled means the old balance and 1 card, refused
        // means completed, 3 cards and one charge. The last check of the case then ties each step
        // to the end it must have, so a cancel that wrongly succeeds or fails is noticed too.
        if (refusal.isEmpty()) {
            // Canceled in time: nothing added, everything given back.
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("canceled"));
            QTRY_COMPARE_WITH_TIMEOUT(balance(user.id), before, 10000);
            QCOMPARE(cards(), 1);
        } else {
            // Too late, and it says so: the cards are added and charged once.
            QVERIFY2(refusal.contains(QStringLiteral("Too late to cancel")), qPrintable(refusal));
            QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
            QCOMPARE(cards(), 3);
            QCOMPARE(balance(user.id), before - tokens);
        }
        // The drafting, pictures and speech are stopped in time; the publishing is not.
        QCOMPARE(refusal.isEmpty(), !slowPath.isEmpty());
    }

    void failuresAreStoredAsTheJobsError_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addRow("%s", "provider refuses") << 429 << QStringLiteral("Rate limit reached for requests");
        QTest::addRow("%s", "provider breaks") << 500 << QStringLiteral("The server had an error while processing your request.");
    }
    void failuresAreStoredAsTheJobsError() {
        QFETCH(int, status);
        QFETCH(QString, message);
        m_providers.reset();
        // One error reply is queued for the drafting request. The row's message must then appear
        // in the job's error, so the user reads what the provider said.
        m_providers.enqueue(QStringLiteral("/chat/completions"), FakeProviderServer::openAiError(status, message));
        const qint64 before = balance(m_user.id);
        const QString id = enqueueDeck(smallRequest(QStringLiteral("Failing topic"), 1, false), 2);
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("failed"), 20000);
        QVERIFY2(jobColumn(id, QStringLiteral("error")).contains(message), qPrintable(jobColumn(id, QStringLiteral("error"))));
        // Compared once, without waiting: by the time the job reads failed, its charge must be
        // back already.
        QCOMPARE(balance(m_user.id), before);
    }

    void insufficientBalanceFailsTheJob() {
        m_providers.reset();
        // A balance smaller than the most cards a job may ask for.
        const GenerationWorkerUser user = signUp();
        // The merge replaces the balance alone and leaves the rest of the user's metadata as
        // signed up.
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || '{\"balance_tokens\": 7}' WHERE id = ?::uuid"),
                     {user.id}));
        const qint64 before = balance(user.id);
        QCOMPARE(before, 7);
        // One picture a card: a token per card, one card more than the balance holds.
        DeckRequest tooBig = smallRequest(QStringLiteral("Too big"), before + 1, true);
        QCOMPARE(price(tooBig), before + 1);
        // The row claims a price of 1, which the balance would cover. The job must fail all the
        // same, because the worker goes by its own estimate of 8.
        const QString id = waitTask(GenerationJobService(user.client).enqueueJob(jobrequest::deckGeneration(tooBig, batches(1)), user.id));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("failed"), 20000);
        QCOMPARE(jobColumn(id, QStringLiteral("error")),
                 QStringLiteral("Insufficient tokens. Available %1 tokens for an estimated %2 tokens.").arg(before).arg(before + 1));
        // The refusal comes before any provider is asked. The count is meaningful because the case
        // began by resetting the server.
        QCOMPARE(m_providers.requestCount(), 0);
        QCOMPARE(balance(user.id), before);
    }

    void twoWorkersNeverTakeTheSameJob() {
        // Forty jobs of a kind no running worker works, claimed by two queue clients at once.
        for (int i = 0; i < 40; ++i)
            QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type) VALUES (?, 'race_probe')"), {m_user.id}));
        // Fetched once on the main thread; the two threads merely read it, and both are joined
        // before it goes out of scope.
        const PgLogin login = databaseLogin();
        // A list for each thread, so neither needs a lock. They are read after both threads have
        // been joined.
        std::vector<QString> claimed[2];
        auto claimAll = [&login](const QString& name, std::vector<QString>* out) {
            // The queue is created inside the thread that uses it, since a Qt database connection
            // may be used only in the thread that made it. The loop ends when a claim finds
            // nothing more, and each claimed job is finished so that it does not stay with its
            // claimer.
            JobQueue queue(login, name, {QStringLiteral("race_probe")});
            while (auto job = queue.claim()) {
                out->push_back(job->id);
                queue.finish(job->id, true, std::nullopt, std::nullopt);
            }
        };
        std::thread a(claimAll, QStringLiteral("worker-a"), &claimed[0]);
        std::thread b(claimAll, QStringLiteral("worker-b"), &claimed[1]);
        a.join();
        b.join();
        std::set<QString> all(claimed[0].begin(), claimed[0].end());
        // Inserting an id that the first worker already had returns false, so a job taken by both
        // is caught here. A job taken twice by one and the same worker shows in the two counts
        // below: the set would hold 40 ids, but the lists together 41.
        for (const QString& id : claimed[1]) QVERIFY2(all.insert(id).second, "one job was claimed twice");
        QCOMPARE(int(all.size()), 40);
        QCOMPARE(int(claimed[0].size() + claimed[1].size()), 40);
        // The finish of each job must have reached the database as well. A job claimed but not
        // completed would be counted here.
        QSqlQuery left = query(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE job_type = 'race_probe' AND status <> 'completed'"));
        QVERIFY(left.next());
        QCOMPARE(left.value(0).toInt(), 0);
    }

    void spendProcedureChargesOnlyWhatTheBalanceHolds_data() {
        QTest::addColumn<QString>("appRole");
        QTest::addColumn<Json>("metadata");
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<bool>("charged");
        // A null value stands for no balance stored at all, whether the key is missing or null. It
        // is not the same as 0, which the first row expects after spending its last token.
        QTest::addColumn<Json>("balanceAfter");
        QTest::addRow("%s", "exactly the remaining balance leaves 0") << "free" << Json{{"balance_tokens", 1}} << qint64(1) << true << Json(0);
        QTest::addRow("%s", "one more than the balance is refused") << "free" << Json{{"balance_tokens", 1}} << qint64(2) << false << Json(1);
        // The balance is stored as the text " 7 " with blanks around the digit. It must be read as
        // 7, and 3 spent from it leaves 4.
        QTest::addRow("%s", "a balance written as text is read") << "free" << Json{{"balance_tokens", " 7 "}} << qint64(3) << true << Json(4);
        QTest::addRow("%s", "no stored balance charges nothing") << "free" << Json::object() << qint64(1) << false << Json(nullptr);
        QTest::addRow("%s", "subscribers keep no balance") << "subscriber" << Json::object() << qint64(500) << true << Json(nullptr);
        // An owner with this mode set is held to the stored balance: 3 tokens against 2 are
        // refused. The subscriber in the row above is charged 500 without having a balance.
        QTest::addRow("%s", "owner mode spends from the balance") << "owner" << Json{{"balance_tokens", 2}, {"undercover_boss_mode", "yes"}} << qint64(3) << false << Json(2);
    }
    void spendProcedureChargesOnlyWhatTheBalanceHolds() {
        QFETCH(QString, appRole);
        QFETCH(Json, metadata);
        QFETCH(qint64, tokens);
        QFETCH(bool, charged);
        QFETCH(Json, balanceAfter);
        const GenerationWorkerUser user = signUp();
        // Every row starts from a spend of 0.5 and asks for 0.25 more, so the end is 0.75 when
        // charged and 0.5 when refused. These values have exact binary forms, so comparing them
        // for equality is sound.
        metadata["total_spend_usd"] = 0.5;
        // Here the user's metadata is replaced, not merged, so the 50 tokens from the sign-up do
        // not linger in the rows that want no balance. The application metadata is merged, to keep
        // the permission beside the new role.
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = ?::jsonb, "
                                              "raw_app_meta_data = raw_app_meta_data || jsonb_build_object('role', ?::text) WHERE id = ?::uuid"),
                               {QString::fromUtf8(json::dump(metadata)), appRole, user.id}));
        const Json answer = waitTask(user.client->rpc(QStringLiteral("spend_generation_tokens"), Json{{"tokens", tokens}, {"cost_usd", 0.25}}));
        QCOMPARE(json::at(answer, "charged") == Json(true), charged);
        const Json stored = userMetadata(user.id);
        // A row that expects no balance accepts a missing key as well as a stored null; the others
        // must match exactly.
        QVERIFY2(json::at(stored, "balance_tokens") == balanceAfter || (balanceAfter.is_null() && !json::has(stored, "balance_tokens")),
                 json::dump(stored).constData());
        QCOMPARE(json::number(json::at(stored, "total_spend_usd")), std::optional(charged ? 0.75 : 0.5));
    }

    void onlyTheServiceRoleChargesOthersOrRefunds() {
        const GenerationWorkerUser other = signUp();
        // Gives the error text of a call, or an empty string if it went through. Each check below
        // asks for a non-empty text, so a call that is let through fails the case.
        auto failureOf = [](QCoro::Task<Json> task) {
            try {
                waitTask(std::move(task));
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        };
        // A signed-in user names another user's id as the one to pay. The balance of that other
        // user is compared at the end, so an error sent back after the tokens were taken would
        // still be noticed.
        QVERIFY(!failureOf(m_user.client->rpc(QStringLiteral("spend_generation_tokens"),
                                              Json{{"tokens", 1}, {"cost_usd", 0}, {"for_user", other.id}})).isEmpty());
        // Spending a negative amount would add to the balance, so the call must fail even for the
        // user's own account.
        QVERIFY(!failureOf(m_user.client->rpc(QStringLiteral("spend_generation_tokens"), Json{{"tokens", -5}, {"cost_usd", 0}})).isEmpty());
        QVERIFY(!failureOf(m_user.client->rpc(QStringLiteral("refund_generation_job"), Json{{"job_id", "x"}})).isEmpty());
        QVERIFY(!failureOf(m_user.client->rpc(QStringLiteral("charge_generation_job"),
                                              Json{{"job_id", "x"}, {"tokens", 1}, {"cost_usd", 0}})).isEmpty());
        QCOMPARE(balance(other.id), 50);
    }

    void twoClientsSpendingAtOnceEndAtTheExactBalance() {
        const GenerationWorkerUser user = signUp();
        SupabaseClientOptions options;
        // The second client keeps its session in memory of its own, so signing in there does not
        // disturb the first client's session. It stands for the same user on another application
        // instance.
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        SupabaseClient second(m_backend.url(), m_backend.anonKey(), options);
        QVERIFY(waitTask(second.auth().signInWithPassword(user.email, testsupport::kAccountPassword)).isValid());
        // Two controllers over the two clients. Both must have a user before the race starts, or
        // their reservations would test something else.
        AuthController one(user.client);
        AuthController two(&second);
        QVERIFY(one.user() && two.user());
        const qint64 start = balance(user.id);
        QCOMPARE(start, 50);

        // Twelve reservations of 3 tokens from two application instances at once: 36 of 50.
        std::vector<QCoro::Task<std::optional<QString>>> pending;
        for (int i = 0; i < 6; ++i) {
            pending.push_back(one.reserveGenerationTokens(batches(3)));
            pending.push_back(two.reserveGenerationTokens(batches(3)));
        }
        // A reservation returns no value when it succeeded and an error text when it did not, so
        // all twelve must come back empty.
        for (auto& task : pending) QCOMPARE(waitTask(std::move(task)), std::optional<QString>());
        QCOMPARE(balance(user.id), start - 36);
        // The cost of 36 batches at 0.01 each. A lost update between the two clients would leave
        // this or the balance short of the full sum.
        QCOMPARE(json::number(json::at(userMetadata(user.id), "total_spend_usd")), std::optional(0.36));

        // Five more at once, 14 left: four go through, the fifth finds too little.
        std::vector<QCoro::Task<std::optional<QString>>> more;
        // Odd numbers go to the first client and even ones to the second, 2 and 3 requests. From
        // 14 tokens, four of them leave 11, 8, 5 and 2, whichever order they arrive in.
        for (int i = 0; i < 5; ++i) more.push_back((i % 2 ? one : two).reserveGenerationTokens(batches(3)));
        int refused = 0;
        for (auto& task : more)
            if (const auto error = waitTask(std::move(task))) {
                ++refused;
                // The error names the balance that the refused request met, which must be the 2
                // left after the other four. A larger number would mean it was judged by an
                // outdated balance.
                QVERIFY2(error->startsWith(QStringLiteral("Insufficient tokens. Available 2 tokens")), qPrintable(*error));
            }
        QCOMPARE(refused, 1);
        QCOMPARE(balance(user.id), 2);
    }

    void maintenanceJobsChangeTheCatalogue() {
        // Two masters, their decks and one grammar support entry, written as the administration does.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_masters (id, topic, language, domain, category) VALUES "
                                              "('m-food', 'Food', 'Spanish', 'Cooking', 'Old > Path'), "
                                              "('m-trip', 'Trips', 'Spanish', 'Travel', NULL)")));
        QVERIFY(exec(QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, category, master_id, visibility) VALUES "
                                              "('d-food-1', 'Food', 'Spanish', 'English', 'Languages > Spanish > Vocabulary > Food', 'm-food', 'public'), "
                                              "('d-food-2', 'Food', 'Spanish', 'English', 'Languages > Spanish > Vocabulary > Food', 'm-food', 'public'), "
                                              "('d-food-3', 'Food', 'Spanish', 'English', 'Elsewhere', 'm-food', 'public')")));
        QVERIFY(exec(QStringLiteral("INSERT INTO public.language_grammar_domains (language, domain, supported) VALUES ('Spanish', 'Kitchen', true)")));
        // The maintenance kinds are the owners'.
        GenerationJobService jobs(m_owner.client);
        // Queues one job as the owner and waits until it reads completed. The steps below build on
        // each other, so they must not overlap. A wait that fails returns from this helper and
        // marks the case as failed.
        auto run = [&](const Json& request, const QString& type, const std::optional<QString>& deckId = std::nullopt) {
            const QString id = waitTask(jobs.enqueueJob(request, m_owner.id, deckId, type));
            QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 20000);
        };

        // Two of the three decks of m-food share a category and the third sits under Elsewhere.
        // The shared one must replace the master's own Old > Path.
        run(Json{{"limit", 10}}, QStringLiteral("master_category_sync"));
        QSqlQuery food = query(QStringLiteral("SELECT category FROM public.deck_masters WHERE id = 'm-food'"));
        QVERIFY(food.next());
        QCOMPARE(food.value(0).toString(), QStringLiteral("Languages > Spanish > Vocabulary > Food"));

        // Moves m-food from Cooking to Kitchen. The audit that follows needs this, since Kitchen
        // is the domain with a support entry for Spanish.
        run(Json{{"domain_mapping", Json{{"Cooking", "Kitchen"}}}}, QStringLiteral("master_domain_apply"));
        QSqlQuery domain = query(QStringLiteral("SELECT domain FROM public.deck_masters WHERE id = 'm-food'"));
        QVERIFY(domain.next());
        QCOMPARE(domain.value(0).toString(), QStringLiteral("Kitchen"));

        // The audit must come after the mapping: m-food is now in the supported Kitchen, while
        // m-trip is in Travel, which has no entry. Both get a result, and m-trip alone gets an
        // issue.
        run(Json{{"limit", 10}, {"language", "Spanish"}}, QStringLiteral("grammar_audit"));
        QSqlQuery results = query(QStringLiteral("SELECT master_id, supported FROM public.grammar_audit_results ORDER BY master_id"));
        QVERIFY(results.next());
        QCOMPARE(results.value(0).toString(), QStringLiteral("m-food"));
        QVERIFY(results.value(1).toBool());
        QVERIFY(results.next());
        QCOMPARE(results.value(0).toString(), QStringLiteral("m-trip"));
        QVERIFY(!results.value(1).toBool());
        QSqlQuery issues = query(QStringLiteral("SELECT master_id, issue_type FROM public.grammar_audit_issues"));
        QVERIFY(issues.next());
        QCOMPARE(issues.value(0).toString(), QStringLiteral("m-trip"));
        QVERIFY(!issues.next());

        // One deck filed under a domain the language model names.
        m_providers.reset();
        // Replies for what filing a deck may ask of the provider: an embedding, and a drafting
        // reply that names the domain Kitchen. The chat reply is queued once, for the one deck of
        // this step.
        m_providers.serve(QStringLiteral("/embeddings"), FakeProviderServer::embedding(Json::array({0.1, 0.2, 0.3})));
        m_providers.enqueueChatJson(Json{{"domain", "Kitchen"}});
        run(Json{{"deck_id", "d-food-1"}, {"missing_only", true}}, QStringLiteral("domain_backfill"), QStringLiteral("d-food-1"));
        QSqlQuery filed = query(QStringLiteral("SELECT category FROM public.decks WHERE id = 'd-food-1'"));
        QVERIFY(filed.next());
        QVERIFY2(filed.value(0).toString().contains(QStringLiteral("Kitchen")), qPrintable(filed.value(0).toString()));

        // A request without "missing_only" works only the decks that miss their domain: a deck
        // filed under it already stays as it is, though filing every deck would move it.
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(Json{{"domain", "Kitchen"}}));
        // This category already has Kitchen in it, at a place other than where filing would put
        // it. Both runs on this deck rest on that: left alone it stays equal to this text, and
        // filed anew it differs.
        const QString underDomain = QStringLiteral("Languages > Spanish > Kitchen > Vocabulary > Food");
        QVERIFY(exec(QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, category, visibility) "
                                    "VALUES ('d-food-filed', 'Food', 'Spanish', 'English', ?, 'public')"),
                     {underDomain}));
        // Reads the category afresh at each call, because the same deck is looked at again after
        // another run.
        const auto categoryOf = [&](const char* deck) {
            QSqlQuery q = query(QStringLiteral("SELECT category FROM public.decks WHERE id = ?"), {QString::fromLatin1(deck)});
            return q.next() ? q.value(0).toString() : QString();
        };
        run(Json{{"deck_id", "d-food-filed"}}, QStringLiteral("domain_backfill"), QStringLiteral("d-food-filed"));
        QCOMPARE(categoryOf("d-food-filed"), underDomain);
        // The same short request on a deck that lacks its domain does change it, so the run before
        // did not stand still merely because such requests do nothing.
        run(Json{{"deck_id", "d-food-2"}}, QStringLiteral("domain_backfill"), QStringLiteral("d-food-2"));
        QVERIFY2(categoryOf("d-food-2").contains(QStringLiteral("Kitchen")), qPrintable(categoryOf("d-food-2")));
        // With "missing_only" switched off the filed deck is moved. This shows that the earlier
        // run left it alone because of the default, and not because filing would have given the
        // same category.
        run(Json{{"deck_id", "d-food-filed"}, {"missing_only", false}}, QStringLiteral("domain_backfill"), QStringLiteral("d-food-filed"));
        QVERIFY2(categoryOf("d-food-filed") != underDomain, qPrintable(categoryOf("d-food-filed")));
    }

    void flyWorkerReportsAndStopsTheWorker() {
        // Stopping is the owners'.
        QVERIFY(m_backend.setAppRole(m_user.email, QStringLiteral("owner")));
        QVERIFY(waitTask(m_user.client->auth().refreshSession()).isValid());
        SupabaseWorkerService workers(m_user.client);
        const WorkerStatus running = waitTask(workers.fetchStatus());
        QVERIFY(running.state == WorkerPowerState::running);
        const WorkerStatus stopped = waitTask(workers.stopWorker());
        QVERIFY(stopped.state == WorkerPowerState::stopped);
        // Nothing works the queue now.
        const QString id = enqueueDeck(smallRequest(QStringLiteral("Nobody home"), 1, false), 1);
        // Three times the 500 ms at which the worker was set to look for jobs. One that was still
        // running would have claimed the job by then.
        QTest::qWait(1500);
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("queued"));
        // The next case starts a worker, which would otherwise find this job in the queue and work
        // it first.
        QVERIFY(exec(QStringLiteral("DELETE FROM public.generation_jobs WHERE id = ?"), {id}));
    }

    void withoutAKeyTheJobFailsWithTheProvidersText() {
        QStringList lines = providerLines();
        // Takes the key out of the otherwise complete settings, so the missing key is the one
        // thing that can stop this job.
        lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("OPENAI_API_KEY=")); });
        startDirectWorker(lines);
        m_providers.reset();
        const QString id = enqueueDeck(smallRequest(QStringLiteral("No key"), 1, false), 1);
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("failed"), 20000);
        QCOMPARE(jobColumn(id, QStringLiteral("error")), QStringLiteral("Missing OpenAI API key."));
        // The worker notices the missing key by itself; no request went out to be refused. It
        // keeps running after this case, and the next one stops it.
        QCOMPARE(m_providers.requestCount(), 0);
    }

    // From here on no worker runs until a test starts its own.
    void previewIsQueuedAtMostOncePerDeck_data() {
        // A dash stands for no row, because an empty or blank path has to remain usable as a
        // value: one row stores two blanks.
        QTest::addColumn<QString>("previewPath");  // the deck's previews row ("-": none)
        QTest::addColumn<QString>("earlierJob");   // status of a preview job of the deck ("": none)
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("queued");
        QTest::addRow("%s", "a deck without a preview gets one job, however often") << "-" << "" << 3 << 1;
        QTest::addRow("%s", "a deck with a preview gets none") << "previews/p.png" << "" << 1 << 0;
        QTest::addRow("%s", "a blank preview path counts as none") << "  " << "" << 1 << 1;
        QTest::addRow("%s", "a queued preview job is not repeated") << "-" << "queued" << 2 << 0;
        QTest::addRow("%s", "nor a running one") << "-" << "running" << 1 << 0;
        // The first of the two calls queues a new job beside the failed one. The second finds that
        // job waiting and adds nothing, so one new job is expected.
        QTest::addRow("%s", "a failed one is tried again") << "-" << "failed" << 2 << 1;
    }
    void previewIsQueuedAtMostOncePerDeck() {
        QFETCH(QString, previewPath);
        QFETCH(QString, earlierJob);
        QFETCH(int, calls);
        QFETCH(int, queued);
        // Stopped before anything is queued. The worker left over from the case before would claim
        // the preview jobs and change the states that these rows are about.
        stopWorkerProcess(m_directWorker);
        static int n = 0;
        const QString deck = QStringLiteral("preview-once-%1").arg(++n);
        QVERIFY(exec(QStringLiteral("INSERT INTO public.decks (id, topic, visibility) VALUES (?, 'Once', 'public')"), {deck}));
        if (previewPath != QLatin1String("-"))
            QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_previews (deck_id, image_path) VALUES (?, ?)"), {deck, previewPath}));
        if (!earlierJob.isEmpty())
            QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, deck_id, job_type, status, request) "
                                        "VALUES (?, ?, 'deck_preview', ?, jsonb_build_object('deck_id', ?::text))"),
                         {m_user.id, deck, earlierJob, deck}));
        // This queue names no kinds of job, as it is used for queuing and never claims.
        JobQueue queue(databaseLogin(), QStringLiteral("publisher"), {});
        for (int i = 0; i < calls; ++i) queue.queuePreview(deck, m_user.id);
        // The count includes the job put in by hand. The failed row, for example, expects 1 new
        // job and 1 earlier one, 2 in all.
        QCOMPARE(countJobs(QStringLiteral("deck_id = ? AND job_type = 'deck_preview'"), {deck}), queued + (earlierJob.isEmpty() ? 0 : 1));
        // A deck that does not exist gets no job, and the caller is told so.
        QVERIFY(!queue.queuePreview(QStringLiteral("no-such-deck"), m_user.id));
    }

    void aTakenOverJobRefusesItsFormerWorker() {
        QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type) VALUES (?, 'lease_probe')"), {m_user.id}));
        // Both queues run in the test program and ask for the same kind, which no worker process
        // takes. With these settings a lease runs out well within the waits below, and the second
        // claim is the last one a job may have.
        JobQueue stalled(databaseLogin(), QStringLiteral("stalled"), {QStringLiteral("lease_probe")}, JobLeasing{2, 2});
        JobQueue healthy(databaseLogin(), QStringLiteral("healthy"), {QStringLiteral("lease_probe")}, JobLeasing{2, 2});
        const auto first = stalled.claim();
        QVERIFY(first);
        // Nothing to take over while the lease holds.
        QVERIFY(!healthy.claim());
        // The holder may extend its lease while it still has the job. After this line it stays
        // silent, like a worker that hangs, and the lease is left to run out.
        QVERIFY(stalled.renew(first->id));
        // Claimed once only: the macro looks at its condition again after it held.
        std::optional<ClaimedJob> taken;
        QTRY_VERIFY_WITH_TIMEOUT((taken = taken ? taken : healthy.claim()).has_value(), 10000);
        QCOMPARE(taken->id, first->id);
        QCOMPARE(jobColumn(first->id, QStringLiteral("claimed_by")), QStringLiteral("healthy"));
        QCOMPARE(jobColumn(first->id, QStringLiteral("claim_count")), QStringLiteral("2"));
        // The former worker writes nothing more to the job.
        QVERIFY(!stalled.renew(first->id));
        QVERIFY(!stalled.progress(first->id, Json{{"stage", "text"}}));
        QVERIFY(!stalled.finish(first->id, false, QStringLiteral("late"), std::nullopt));
        QCOMPARE(jobColumn(first->id, QStringLiteral("status")), QStringLiteral("running"));

        // Its second lease runs out too: the job has had its claims, so the one claim that follows
        // takes nothing and fails it instead (a claim retried until it fails would hide a claim
        // too many).
        QTRY_VERIFY_WITH_TIMEOUT(leaseRanOut(first->id), 10000);
        // Returns nothing, yet changes the row: a claim also settles jobs whose lease has run out
        // with no claims left. The count stays at 2, so this call did not count as a claim.
        QVERIFY(!healthy.claim());
        QCOMPARE(jobColumn(first->id, QStringLiteral("status")), QStringLiteral("failed"));
        QCOMPARE(jobColumn(first->id, QStringLiteral("claim_count")), QStringLiteral("2"));
        QCOMPARE(jobColumn(first->id, QStringLiteral("error")), QStringLiteral("The job was interrupted on its worker too many times."));

        // A job charged, then canceled while its worker is gone, gets its charge back all the same.
        const GenerationWorkerUser user = signUp();
        // A job of the same kind for a new user with 50 tokens. The earlier job has failed by now,
        // so this is the one that the next claim finds.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type, request) VALUES (?, 'lease_probe', '{\"token_batches\": 4}')"),
                     {user.id}));
        const auto charged = stalled.claim();
        QVERIFY(charged);
        QVERIFY(json::at(stalled.charge(charged->id, 4, 0.04), "charged") == Json(true));
        QCOMPARE(balance(user.id), 46);
        // Canceled directly in the database, with no worker told about it. The charge therefore
        // stays taken until something else gives it back.
        QVERIFY(exec(QStringLiteral("UPDATE public.generation_jobs SET status = 'canceled' WHERE id = ?"), {charged->id}));
        // It is again the claim that does the work: called repeatedly, it takes no job but finds
        // the charged one left behind and returns its 4 tokens, from 46 to 50.
        QTRY_VERIFY_WITH_TIMEOUT(!healthy.claim() && balance(user.id) == 50, 10000);
        QCOMPARE(jobColumn(charged->id, QStringLiteral("status")), QStringLiteral("canceled"));
    }

    // A generation whose publish fails removes its deck, and nothing but the deck's own names:
    // not a file that a row its owner slipped into the new deck names.
    void aFailedPublishRemovesOnlyItsOwnNames() {
        const QString other = QStringLiteral("previews/planted-catalogue.png");
        QString id;
        // What the case installs, its worker and its job go again however it ends, so no later
        // case meets them (the cases after it expect no worker but their own).
        const auto removePlanted = qScopeGuard([this, other, &id] {
            // The worker goes first, so that it cannot claim or publish while the triggers are
            // being taken away under it.
            stopWorkerProcess(m_directWorker);
            // The id is captured by reference because the job is queued after this guard is set
            // up; it is empty if the case ended before that. A job that has finished keeps its
            // row.
            if (!id.isEmpty()) exec(QStringLiteral("DELETE FROM public.generation_jobs WHERE id = ? AND status IN ('queued', 'running')"), {id});
            ddl(QStringLiteral("DROP TRIGGER IF EXISTS test_refuse_cards ON public.deck_cards"));
            ddl(QStringLiteral("DROP TRIGGER IF EXISTS test_plant_card ON public.decks"));
            // The functions come after their triggers, since PostgreSQL does not drop a function
            // that a trigger still uses.
            ddl(QStringLiteral("DROP FUNCTION IF EXISTS public.test_refuse_cards()"));
            ddl(QStringLiteral("DROP FUNCTION IF EXISTS public.test_plant_card()"));
            exec(QStringLiteral("DELETE FROM storage.objects WHERE name = ?"), {other});
        });
        // Registers a file name in the store's table, as if another deck's preview lived there. At
        // the end the row must still be present.
        QVERIFY(exec(QStringLiteral("INSERT INTO storage.objects (bucket_id, name) VALUES (?, ?)"), {ApiConfig::supabaseImagesBucket(), other}));
        // Stands for the owner slipping a card into the deck the moment it is created. The card
        // names the other file, so a cleanup that removed whatever the deck's cards point to would
        // take that file with it.
        QVERIFY(ddl(QStringLiteral("CREATE OR REPLACE FUNCTION public.test_plant_card() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                   "INSERT INTO public.deck_cards (deck_id, card_id, card_index, image_path) VALUES (new.id, 'planted', 99, '%1'); "
                                   "RETURN NULL; END $$").arg(other)));
        QVERIFY(ddl(QStringLiteral("CREATE TRIGGER test_plant_card AFTER INSERT ON public.decks FOR EACH ROW "
                                   "WHEN (new.topic = 'Planted names') EXECUTE FUNCTION public.test_plant_card()")));
        // Refuses the job's own cards but lets the planted one in, so the publish fails after the
        // deck row has been written. The topic belongs to the deck and not to the card, which is
        // why it is looked up here and not tested in the trigger's condition. Cards of other decks
        // pass unchanged.
        QVERIFY(ddl(QStringLiteral("CREATE OR REPLACE FUNCTION public.test_refuse_cards() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                   "IF new.card_id <> 'planted' AND EXISTS (SELECT 1 FROM public.decks d WHERE d.id = new.deck_id "
                                   "AND d.topic = 'Planted names') THEN RAISE EXCEPTION 'cards refused'; END IF; RETURN new; END $$")));
        QVERIFY(ddl(QStringLiteral("CREATE TRIGGER test_refuse_cards BEFORE INSERT ON public.deck_cards FOR EACH ROW "
                                   "EXECUTE FUNCTION public.test_refuse_cards()")));
        m_providers.reset();
        m_providers.enqueueChatJson(generationWorkerCardsReply(1));
        // Started once both triggers are in place, so the job cannot be published before they take
        // effect.
        startDirectWorker(workerLines(QStringLiteral("planted")));
        id = enqueueDeck(smallRequest(QStringLiteral("Planted names"), 1, false), 1);
        QTRY_VERIFY_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")) == QLatin1String("failed"), 30000);
        QCOMPARE(jobColumn(id, QStringLiteral("error")), QStringLiteral("cards refused"));
        // The publishing mark must be lifted again as part of the failure; a job that kept it
        // would look like one whose publish was still open.
        QCOMPARE(countJobs(QStringLiteral("id = ? AND publishing_at IS NULL"), {id}), 1);
        QSqlQuery decks = query(QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = 'Planted names'"));
        QVERIFY(decks.next());
        QCOMPARE(decks.value(0).toInt(), 0);
        QSqlQuery kept = query(QStringLiteral("SELECT count(*) FROM storage.objects WHERE name = ?"), {other});
        QVERIFY(kept.next());
        // The deck is gone, while the file that the planted card named is still registered. The
        // removal went by the names the job made itself.
        QCOMPARE(kept.value(0).toInt(), 1);
    }

    // The publishing mark and its record belong to the worker that holds the job: a former
    // worker's late mark or unmark changes nothing. The record counts only the cards it names,
    // whatever else the deck's owner adds meanwhile. A charged job given up after its claims is
    // refunded.
    void aPublishBelongsToTheJobsCurrentWorker() {
        const GenerationWorkerUser user = signUp();
        const QString deck = QStringLiteral("publish-record");
        makeDeck(deck, user.id, 3);
        QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type, deck_id, request) "
                                    "VALUES (?, 'publish_probe', ?, '{\"token_batches\": 4}')"),
                     {user.id, deck}));
        // Two queues playing two workers, as in aTakenOverJobRefusesItsFormerWorker. The first
        // charges the job and then falls silent, and the second takes it over when the lease has
        // run out.
        JobQueue stalled(databaseLogin(), QStringLiteral("stalled-publisher"), {QStringLiteral("publish_probe")}, JobLeasing{2, 2});
        JobQueue healthy(databaseLogin(), QStringLiteral("healthy-publisher"), {QStringLiteral("publish_probe")}, JobLeasing{2, 2});
        const auto first = stalled.claim();
        QVERIFY(first);
        // Charged by the worker that is about to lose the job. The refund at the end has to find
        // this charge although another worker held the job last.
        QVERIFY(json::at(stalled.charge(first->id, 4, 0.04), "charged") == Json(true));
        QCOMPARE(balance(user.id), 46);
        std::optional<ClaimedJob> taken;
        QTRY_VERIFY_WITH_TIMEOUT((taken = taken ? taken : healthy.claim()).has_value(), 10000);
        QCOMPARE(taken->id, first->id);

        // Lists by id the two cards the job is going to write. The record counts against this
        // list, not against the size of the deck.
        const PublishPlan plan{deck, false, {QStringLiteral("new-1"), QStringLiteral("new-2")}, {}};
        // The former worker's mark is refused and leaves no trace: the time stays unset, and the
        // new holder sees no record.
        QVERIFY(!stalled.beginPublish(first->id, plan));
        QVERIFY(jobColumn(first->id, QStringLiteral("publishing_at")).isEmpty());
        QVERIFY(!healthy.publishRecord(first->id));

        // The holder sets the mark, and the former worker's attempt to lift it must fail.
        // Otherwise a worker returning late could open the job to a cancel in the middle of
        // another's publish.
        QVERIFY(healthy.beginPublish(first->id, plan));
        QVERIFY(!stalled.endPublish(first->id));
        QVERIFY(!jobColumn(first->id, QStringLiteral("publishing_at")).isEmpty());
        // Gives -1 when there is no record, so a lost record is not read as one with 0 cards
        // present. The deck already holds three cards, and the first check expects 0, since none
        // of them is in the plan.
        const auto present = [&] {
            const auto record = healthy.publishRecord(first->id);
            return record ? record->cardsPresent : -1;
        };
        QCOMPARE(present(), 0);
        // The owner adds a card of her own; then the job's first card is in.
        for (const char* card : {"hers", "new-1"})
            QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_cards (deck_id, card_id, card_index) VALUES (?, ?, "
                                        "(SELECT max(card_index) + 1 FROM public.deck_cards WHERE deck_id = ?))"),
                         {deck, QString::fromLatin1(card), deck}));
        QCOMPARE(present(), 1);
        // With new-2 still missing the publish is not complete, so a worker picking it up would
        // know that there is work left.
        QVERIFY(!healthy.publishRecord(first->id)->complete());

        // What it wrote is removed again and the mark lifted; its lease then runs out with its
        // claims used up, and the next claim gives it up with its charge given back.
        QVERIFY(exec(QStringLiteral("DELETE FROM public.deck_cards WHERE deck_id = ? AND card_id = 'new-1'"), {deck}));
        // Allowed now because the planned cards are gone again. After this the record is gone as
        // well, so the job counts as not published, and giving it up with a refund is the right
        // end.
        QVERIFY(healthy.endPublish(first->id));
        QVERIFY(!healthy.publishRecord(first->id));
        QTRY_VERIFY_WITH_TIMEOUT(leaseRanOut(first->id), 10000);
        // This was the job's second and last claim, so the call returns nothing, fails the job and
        // returns the 4 tokens.
        QVERIFY(!healthy.claim());
        QCOMPARE(jobColumn(first->id, QStringLiteral("status")), QStringLiteral("failed"));
        QCOMPARE(balance(user.id), 50);
    }

    // A job given back and taken up again pays again; a repeated charge of a job that was not
    // given back charges nothing more.
    void aJobGivenBackIsChargedAgain() {
        const GenerationWorkerUser user = signUp();
        QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type) VALUES (?, 'recharge_probe')"), {user.id}));
        JobQueue queue(databaseLogin(), QStringLiteral("recharger"), {QStringLiteral("recharge_probe")});
        const auto job = queue.claim();
        QVERIFY(job);
        QVERIFY(json::at(queue.charge(job->id, 4, 0.04), "charged") == Json(true));
        QCOMPARE(balance(user.id), 46);
        // The second charge also answers that the job is charged, but takes nothing: the balance
        // stays at 46. A worker that takes over a job can therefore charge it without first
        // finding out whether its predecessor did.
        QVERIFY(json::at(queue.charge(job->id, 4, 0.04), "charged") == Json(true));
        QCOMPARE(balance(user.id), 46);
        // A refund returns the number of tokens it gave back. Repeating it gives 0 and leaves the
        // balance at 50, so two workers settling the same job do not pay it back twice.
        QCOMPARE(queue.refund(job->id), 4);
        QCOMPARE(balance(user.id), 50);
        QCOMPARE(queue.refund(job->id), 0);
        QCOMPARE(balance(user.id), 50);
        // After the refund the job counts as unpaid, and the same call takes the 4 tokens once
        // more.
        QVERIFY(json::at(queue.charge(job->id, 4, 0.04), "charged") == Json(true));
        QCOMPARE(balance(user.id), 46);
    }

    void aKilledWorkersJobIsFinishedByAnother() {
        m_providers.reset();
        FakeReply stuck = FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(1));
        // Held for 60 seconds, longer than the whole wait for the job. The deck can then come from
        // nothing but the second queued reply, whose card is q7, as the check on the finished deck
        // confirms.
        stuck.delayMs = 60000;
        m_providers.enqueue(QStringLiteral("/chat/completions"), stuck);
        m_providers.enqueueChatJson(generationWorkerCardsReply(1, 7));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::green)));
        // A lease of two seconds lets the second worker take over soon after the first is gone.
        // The voice set here also serves the next case, which keeps using the take-over worker.
        const QStringList lease{QStringLiteral("WORKER_LEASE_SECONDS=2"), QStringLiteral("WORKER_POLL_MS=200"),
                                QStringLiteral("ELEVENLABS_VOICE_ID=voice-any")};
        startWorkerProcess(m_killedWorker, QStringLiteral("killed-worker"), providerLines() + lease + QStringList{QStringLiteral("WORKER_ID=killed")});
        // A user of the free tier, whose balance shows every charge.
        const GenerationWorkerUser user = signUp();
        const qint64 before = balance(user.id);
        GenerationJobService jobs(user.client);
        const DeckRequest orphaned = smallRequest(QStringLiteral("Orphaned topic"), 1, false);
        const QString id = waitTask(jobs.enqueueJob(jobrequest::deckGeneration(orphaned, batches(2)), user.id));
        // Once the request has arrived, the worker has claimed and charged the job and is waiting
        // in the middle of it.
        QTRY_COMPARE_WITH_TIMEOUT(m_providers.requestsTo(QStringLiteral("/chat/completions")).size(), 1, 20000);
        QCOMPARE(jobColumn(id, QStringLiteral("claimed_by")), QStringLiteral("killed"));
        // A kill leaves the worker no chance to hand the job back. The row therefore still reads
        // running under its name, which is the state that a crash leaves.
        m_killedWorker.kill();
        QVERIFY(m_killedWorker.waitForFinished(10000));
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("running"));

        // Started after the first worker is dead, so there is no doubt which of them claimed the
        // job first. Its claim has to wait until the lease has run out.
        startWorkerProcess(m_takeOverWorker, QStringLiteral("take-over-worker"), providerLines() + lease + QStringList{QStringLiteral("WORKER_ID=take-over")});
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        QCOMPARE(jobColumn(id, QStringLiteral("claimed_by")), QStringLiteral("take-over"));
        QCOMPARE(jobColumn(id, QStringLiteral("claim_count")), QStringLiteral("2"));
        // Charged once, although two workers started it.
        QCOMPARE(balance(user.id), before - price(orphaned));
        const QString deck = jobColumn(id, QStringLiteral("result_deck_id"));
        SupabaseDeckService decks(user.client);
        const DeckDraft made = waitTask(decks.fetchDeckById(deck));
        QCOMPARE(made.cards.size(), 1);
        QCOMPARE(made.cards[0].question, QStringLiteral("q7"));

        // The published deck's preview was queued once, for its owner, and made.
        QCOMPARE(countJobs(QStringLiteral("deck_id = ? AND job_type = 'deck_preview' AND user_id = ?"), {deck, user.id}), 1);
        QTRY_COMPARE_WITH_TIMEOUT(countJobs(QStringLiteral("deck_id = ? AND job_type = 'deck_preview' AND status = 'completed'"), {deck}), 1, 20000);
        QSqlQuery preview = query(QStringLiteral("SELECT image_path FROM public.deck_previews WHERE deck_id = ?"), {deck});
        QVERIFY(preview.next() && !preview.value(0).toString().isEmpty());
    }

    void masterLanguageJobsMakeAndRemakeVariants() {
        // Uses the worker that aKilledWorkersJobIsFinishedByAnother left running, and stops here
        // if that case did not get so far.
        QVERIFY(m_takeOverWorker.state() == QProcess::Running);
        // Only this test's masters.
        QVERIFY(exec(QStringLiteral("UPDATE public.decks SET master_id = NULL WHERE master_id IS NOT NULL")));
        // The decks were detached from their masters in the statement before, so this removes the
        // masters alone and leaves the decks of earlier cases in place.
        QVERIFY(exec(QStringLiteral("DELETE FROM public.deck_masters")));
        const QString settings = QStringLiteral("{\"card_count\":2,\"batch_grid_size\":2,\"generate_images\":true}");
        // One vocabulary master and one grammar master. The difference matters in both jobs below,
        // since grammar depends on an entry that its domain is supported in the language.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_masters (id, topic, skill, language, category, domain, card_count) VALUES "
                                    "('m-fruit', 'Fruit', 'Vocabulary', 'Spanish', 'Languages > Spanish > Vocabulary > Fruit', 'Food', 2), "
                                    "('m-past', 'Past tense', 'Grammar', 'Spanish', 'Languages > Spanish > Grammar > Past tense', 'Verbs', 2)")));
        // Fruit exists in Spanish only, Past tense in French only. Both decks belong to m_user,
        // who is also expected to own the variants made from them.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, category, master_id, visibility, "
                                    "owner_id, card_count, generation_settings) VALUES "
                                    "('d-fruit-es', 'Fruit', 'Spanish', 'English', 'Languages > Spanish > Vocabulary > Fruit', 'm-fruit', 'public', ?, 2, ?::jsonb), "
                                    "('d-past-fr', 'Past tense', 'French', 'English', 'Languages > French > Grammar > Past tense', 'm-past', 'public', ?, 2, ?::jsonb)"),
                     {m_user.id, settings, m_user.id, settings}));
        // French is entered as not supporting the domain Verbs. The existing French grammar deck
        // therefore has no support, which is what the second job acts on.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.language_grammar_domains (language, domain, supported) VALUES ('French', 'Verbs', false)")));
        m_providers.reset();
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(2)));
        // The path ends in the voice set in the take-over worker's own settings; the decks above
        // name no voice.
        m_providers.serve(QStringLiteral("/text-to-speech/voice-any"), FakeProviderServer::speech("variant-audio"));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::yellow)));
        GenerationJobService jobs(m_owner.client);
        // Queues as the owner and returns at once. The waiting is left to the caller, because the
        // last two jobs of this case are meant to fail.
        auto queue = [&](const Json& request, const QString& type) { return waitTask(jobs.enqueueJob(request, m_owner.id, std::nullopt, type)); };

        // The fruit master lacks French and German; the grammar master has no support for its
        // domain in Spanish or German, so it gets nothing.
        const QString backfill = queue(Json{{"limit", 10}, {"generate_audio", true}, {"language_targets", Json::array({"Spanish", "French", " french ", "German"})},
                                            {"seed_missing_masters", false}},
                                       QStringLiteral("master_language_backfill"));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(backfill, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        const Json progress = json::parse(jobColumn(backfill, QStringLiteral("progress")).toUtf8());
        // Four targets were named, but " french " repeats French once blanks and case are set
        // aside, and the fruit deck exists in Spanish already. That leaves French and German, two
        // steps.
        QCOMPARE(json::integer(json::at(progress, "step_total")), std::optional<qint64>(2));
        QVERIFY(json::text(json::at(progress, "stage")).has_value());
        // One drafting request for each of the two variants, and none for the grammar master.
        QCOMPARE(m_providers.requestsTo(QStringLiteral("/chat/completions")).size(), 2);
        QSqlQuery made = query(QStringLiteral("SELECT id, language, category, owner_id, visibility FROM public.decks "
                                              "WHERE master_id = 'm-fruit' AND id <> 'd-fruit-es' ORDER BY language"));
        QStringList madeIds;
        // The query sorts by language, so French comes first and its id ends up at place 0 of the
        // list, where the checks below look for it. A third variant would show in the check after
        // the loop.
        for (const char* language : {"French", "German"}) {
            QVERIFY(made.next());
            madeIds << made.value(0).toString();
            QCOMPARE(made.value(1).toString(), QString::fromLatin1(language));
            // The category follows the master's with the language replaced: Languages > Spanish >
            // Vocabulary > Fruit becomes Languages > French > Vocabulary > Fruit.
            QCOMPARE(made.value(2).toString(), QStringLiteral("Languages > %1 > Vocabulary > Fruit").arg(QLatin1String(language)));
            QCOMPARE(made.value(3).toString(), m_user.id);
            QCOMPARE(made.value(4).toString(), QStringLiteral("public"));
        }
        QVERIFY(!made.next());
        // The ids are passed as one PostgreSQL array literal of the form {a,b}. Each new variant
        // must have one preview job queued for it.
        QCOMPARE(countJobs(QStringLiteral("deck_id = ANY(?::text[]) AND job_type = 'deck_preview'"),
                           {QStringLiteral("{%1}").arg(madeIds.join(','))}),
                 2);
        SupabaseDeckService decks(m_user.client);
        const DeckDraft french = waitTask(decks.fetchDeckById(madeIds[0]));
        QCOMPARE(french.cards.size(), 2);
        QCOMPARE(french.cards[0].audioBytes, std::optional(QByteArray("variant-audio")));

        // Remaking French: the fruit deck gets new cards; the grammar deck is blocked instead.
        m_providers.reset();
        // Numbered from 50, so the remade deck can be told from the first version, whose cards
        // begin at q1.
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(2, 50)));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::yellow)));
        const QString regenerate = queue(Json{{"limit", 10}, {"generate_audio", false}, {"language_targets", Json::array({"French"})},
                                              {"include_grammar", true}, {"auto_override", true}},
                                         QStringLiteral("master_language_regenerate"));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(regenerate, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        // One request for two French decks: the grammar deck was not drafted. It gets an entry
        // among the blocked topics instead, checked below.
        QCOMPARE(m_providers.requestsTo(QStringLiteral("/chat/completions")).size(), 1);
        const DeckDraft remade = waitTask(decks.fetchDeckById(madeIds[0]));
        QCOMPARE(remade.cards.size(), 2);
        // The deck keeps its id and has its cards replaced: still two of them, and the first is
        // now q50.
        QCOMPARE(remade.cards[0].question, QStringLiteral("q50"));
        QSqlQuery blocked = query(QStringLiteral("SELECT language, skill, domain, topic, master_id FROM public.grammar_topic_overrides"));
        QVERIFY(blocked.next());
        // The five columns are joined into one text, so a single comparison shows the whole row if
        // one of them is wrong.
        QCOMPARE(blocked.value(0).toString() + '|' + blocked.value(1).toString() + '|' + blocked.value(2).toString() + '|' +
                     blocked.value(3).toString() + '|' + blocked.value(4).toString(),
                 QStringLiteral("French|Grammar|Verbs|Past tense|m-past"));

        // A provider failure is the job's error, in the provider's words; no targets is refused.
        m_providers.reset();
        m_providers.enqueue(QStringLiteral("/chat/completions"), FakeProviderServer::openAiError(429, QStringLiteral("Rate limit reached for requests")));
        const QString failed = queue(Json{{"limit", 10}, {"language_targets", Json::array({"French"})}}, QStringLiteral("master_language_regenerate"));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(failed, QStringLiteral("status")), QStringLiteral("failed"), 30000);
        QVERIFY2(jobColumn(failed, QStringLiteral("error")).contains(QStringLiteral("Rate limit reached for requests")),
                 qPrintable(jobColumn(failed, QStringLiteral("error"))));
        // An empty list must end the job with an error. Completed without doing anything, it would
        // look like a success.
        const QString empty = queue(Json{{"limit", 10}, {"language_targets", Json::array()}}, QStringLiteral("master_language_backfill"));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(empty, QStringLiteral("status")), QStringLiteral("failed"), 30000);
        QCOMPARE(jobColumn(empty, QStringLiteral("error")), QStringLiteral("The job names no target languages."));
    }


    // A worker killed once its deck is handed over (its cards written, its preview being queued)
    // leaves the job to the next claim, which finishes that publish: one deck, the cards added
    // once, charged once; a cancel after the take-over is refused. With one claim allowed the job
    // is claimed again all the same, rather than failed and given back with its deck kept.
    void aWorkerKilledWhilePublishingLeavesAJobTheNextClaimFinishes_data() {
        QTest::addColumn<bool>("expansion");
        QTest::addColumn<int>("maxClaims");
        QTest::addRow("%s", "a new deck") << false << 3;
        QTest::addRow("%s", "a new deck, one claim allowed") << false << 1;
        QTest::addRow("%s", "two cards added to a deck of three") << true << 3;
        QTest::addRow("%s", "two cards added, one claim allowed") << true << 1;
    }
    void aWorkerKilledWhilePublishingLeavesAJobTheNextClaimFinishes() {
        QFETCH(bool, expansion);
        QFETCH(int, maxClaims);
        // Whatever the cases before left running is stopped, so that the crash worker is the one
        // that claims the job.
        stopWorkerProcess(m_takeOverWorker);
        stopWorkerProcess(m_crashWorker);
        stopWorkerProcess(m_resumeWorker);
        const GenerationWorkerUser user = signUp();
        const qint64 before = balance(user.id);
        static int n = 0;
        const QString topic = QStringLiteral("Crash topic %1").arg(++n);
        // Used by the expansion rows alone. A new deck gets its id from the job, so those rows
        // look for the topic instead, which the counter keeps unique.
        const QString expanded = QStringLiteral("crash-deck-%1").arg(n);
        if (expansion) makeDeck(expanded, user.id, 3);
        // Counts the decks by id or by topic, depending on the row. Asked again after the
        // take-over, it shows whether the second worker made another deck.
        const auto decks = [&] {
            QSqlQuery q = query(expansion ? QStringLiteral("SELECT count(*) FROM public.decks WHERE id = ?")
                                          : QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = ?"),
                                {expansion ? expanded : topic});
            return q.next() ? q.value(0).toInt() : -1;
        };
        m_providers.reset();
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(2, 40)));
        // Holds the statement that queues the preview. The cards are written by then and the job
        // is not finished, which is the moment at which the worker is to be killed.
        QVERIFY(holdAt(QStringLiteral("public.generation_jobs"), QStringLiteral("INSERT"), QStringLiteral("new.job_type = 'deck_preview'")));
        // The short lease lets the take-over happen soon. With one claim allowed, the crashed
        // worker has used it up, and the job must be claimed again nevertheless because its
        // publish had begun.
        const QStringList lease{QStringLiteral("WORKER_LEASE_SECONDS=2"), QStringLiteral("WORKER_MAX_CLAIMS=%1").arg(maxClaims)};
        startWorkerProcess(m_crashWorker, QStringLiteral("crash-worker"), workerLines(QStringLiteral("crash"), lease));

        GenerationJobService jobs(user.client);
        const QString id = expansion
            ? waitTask(jobs.enqueueJob(Json{{"deck_id", expanded}, {"add_cards", 2}, {"token_batches", 1}}, user.id, expanded))
            : waitTask(jobs.enqueueJob(jobrequest::deckGeneration(smallRequest(topic, 2, false), batches(1)), user.id));
        // One waiting session means that the worker has reached the preview. Everything checked up
        // to the kill describes that moment: one deck, its cards complete, the charge taken.
        QTRY_COMPARE_WITH_TIMEOUT(heldSessions(), 1, 30000);
        QCOMPARE(decks(), 1);
        const QString deck = expansion ? expanded : [&] {
            QSqlQuery q = query(QStringLiteral("SELECT id FROM public.decks WHERE topic = ?"), {topic});
            return q.next() ? q.value(0).toString() : QString();
        }();
        QCOMPARE(cardsOf(deck), expansion ? 5 : 2);
        // The amount is taken from the balance, so both kinds of job can be checked alike further
        // down: after the take-over the same amount must be missing, not twice as much.
        const qint64 charged = before - balance(user.id);
        QVERIFY(charged > 0);
        m_crashWorker.kill();
        QVERIFY(m_crashWorker.waitForFinished(10000));
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("running"));

        // Taken over; still held at the preview (now behind the killed worker's statement).
        startWorkerProcess(m_resumeWorker, QStringLiteral("resume-worker"), workerLines(QStringLiteral("resume"), lease));
        // Two sessions wait now. The killed worker's statement still waits on the server, which
        // does not notice the lost client while it is blocked, and the new worker's has joined it.
        // The claim alone would not be enough: the cancel below must come once the new worker has
        // reached the publish again.
        QTRY_VERIFY_WITH_TIMEOUT(jobColumn(id, QStringLiteral("claimed_by")) == QLatin1String("resume") && heldSessions() == 2, 30000);
        const QString refusal = generationWorkerFailure(jobs.cancelJob(id));
        QVERIFY2(refusal.contains(QStringLiteral("Too late to cancel")), qPrintable(refusal));
        // Lets both statements go on. Although two of them were trying to queue a preview, one job
        // must remain, as checked near the end.
        QVERIFY(releaseHold());

        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        // Two claims in each row, also in those that allow one.
        QCOMPARE(jobColumn(id, QStringLiteral("claim_count")), QStringLiteral("2"));
        QCOMPARE(jobColumn(id, QStringLiteral("result_deck_id")), deck);
        QCOMPARE(decks(), 1);
        // Still 3 + 2 or 2 cards: the second worker recognised the cards as already written and
        // did not add them again. The deck's own count must agree.
        QCOMPARE(cardsOf(deck), expansion ? 5 : 2);
        QCOMPARE(deckColumn(deck, QStringLiteral("card_count")), expansion ? QStringLiteral("5") : QStringLiteral("2"));
        QCOMPARE(deckColumn(deck, QStringLiteral("owner_id")), user.id);
        QCOMPARE(balance(user.id), before - charged);
        QTRY_COMPARE_WITH_TIMEOUT(countJobs(QStringLiteral("deck_id = ? AND job_type = 'deck_preview'"), {deck}), 1, 10000);
        stopWorkerProcess(m_resumeWorker);
    }

    // An expansion writes only its own cards, and a rolled-back one removes only those: a card the
    // owner adds and an edit she makes while it runs survive both.
    void anExpansionLeavesTheOwnersEditsStanding_data() {
        QTest::addColumn<bool>("publishFails");
        QTest::addRow("%s", "published") << false;
        QTest::addRow("%s", "rolled back") << true;
    }
    void anExpansionLeavesTheOwnersEditsStanding() {
        QFETCH(bool, publishFails);
        // The worker is shared by several cases and started by the first that finds it stopped, so
        // each of them also runs on its own.
        if (m_resumeWorker.state() == QProcess::NotRunning)
            startWorkerProcess(m_resumeWorker, QStringLiteral("resume-worker"), workerLines(QStringLiteral("resume")));
        const GenerationWorkerUser user = signUp();
        const qint64 before = balance(user.id);
        static int n = 0;
        const QString deck = QStringLiteral("own-edits-%1").arg(++n);
        makeDeck(deck, user.id, 3);
        // Three cards, hers, and two new: counting six fails the publish after its cards are in.
        if (publishFails) {
            // Raises an error whenever its trigger fires; the condition for that is in the trigger
            // below.
            QVERIFY(ddl(QStringLiteral("CREATE OR REPLACE FUNCTION public.test_refuse_count() RETURNS trigger LANGUAGE plpgsql AS "
                                       "$$ BEGIN RAISE EXCEPTION 'card count refused'; END $$")));
            // Fires for this deck alone, and only for the final count: 3 cards, hers and 2 new
            // ones make 6. The publish therefore fails at its last write, when there are cards to
            // take out again.
            QVERIFY(ddl(QStringLiteral("CREATE TRIGGER test_refuse_count BEFORE UPDATE ON public.decks FOR EACH ROW "
                                        "WHEN (new.id = '%1' AND new.card_count = 6) EXECUTE FUNCTION public.test_refuse_count()").arg(deck)));
        }
        m_providers.reset();
        FakeReply slow = FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(2, 70));
        // Three seconds of drafting leave time for the two edits below, and the check after them
        // confirms that the job was still running.
        slow.delayMs = 3000;
        m_providers.enqueue(QStringLiteral("/chat/completions"), slow);
        GenerationJobService jobs(user.client);
        const QString id = waitTask(jobs.enqueueJob(Json{{"deck_id", deck}, {"add_cards", 2}, {"token_batches", 1}}, user.id, deck));
        QTRY_COMPARE_WITH_TIMEOUT(m_providers.requestsTo(QStringLiteral("/chat/completions")).size(), 1, 20000);

        // While the cards are drafted, she adds one of her own and edits another.
        const Json mine{{"deck_id", deck}, {"card_id", "mine"}, {"card_index", 3}, {"question", "her question"}, {"answer", "her answer"}};
        // Both edits go through her own client, so they also show that a running job does not lock
        // an owner out of her deck.
        waitTask(user.client->from(ApiConfig::supabaseDeckCardsTable()).insert(mine).execute());
        waitTask(user.client->from(ApiConfig::supabaseDeckCardsTable())
                     .update(Json{{"answer", "edited"}})
                     .eq(QStringLiteral("deck_id"), deck)
                     .eq(QStringLiteral("card_id"), QStringLiteral("c1"))
                     .execute());
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("running"));

        QTRY_VERIFY_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")) != QLatin1String("running"), 30000);
        // Dropped before the checks, so that a failing one cannot leave the trigger behind for the
        // cases that follow.
        if (publishFails) QVERIFY(ddl(QStringLiteral("DROP TRIGGER test_refuse_count ON public.decks")));
        QSqlQuery hers = query(QStringLiteral("SELECT question FROM public.deck_cards WHERE deck_id = ? AND card_id = 'mine'"), {deck});
        QVERIFY(hers.next());
        QCOMPARE(hers.value(0).toString(), QStringLiteral("her question"));
        QSqlQuery edited = query(QStringLiteral("SELECT answer FROM public.deck_cards WHERE deck_id = ? AND card_id = 'c1'"), {deck});
        QVERIFY(edited.next());
        QCOMPARE(edited.value(0).toString(), QStringLiteral("edited"));
        // The new cards are found by their questions, which neither the prepared cards nor hers
        // share.
        QSqlQuery added = query(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ? AND question IN ('q70', 'q71')"), {deck});
        QVERIFY(added.next());
        if (publishFails) {
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("failed"));
            QCOMPARE(added.value(0).toInt(), 0);
            // Four are left: c0, c1, c2 and hers. The deck's count must say 4 as well. Putting
            // back the 3 from before the job would leave her card uncounted.
            QCOMPARE(cardsOf(deck), 4);
            QCOMPARE(deckColumn(deck, QStringLiteral("card_count")), QStringLiteral("4"));
            QTRY_COMPARE_WITH_TIMEOUT(balance(user.id), before, 10000);
        } else {
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"));
            QCOMPARE(added.value(0).toInt(), 2);
            QCOMPARE(cardsOf(deck), 6);
            QCOMPARE(deckColumn(deck, QStringLiteral("card_count")), QStringLiteral("6"));
            QVERIFY(balance(user.id) < before);
        }
    }

    // A cancel that lands between the job's last progress and its publishing mark: the mark is
    // refused, nothing is written, and the charge goes back.
    void aCancelJustBeforeThePublishingMarkWritesNothing() {
        if (m_resumeWorker.state() == QProcess::NotRunning)
            startWorkerProcess(m_resumeWorker, QStringLiteral("resume-worker"), workerLines(QStringLiteral("resume")));
        const GenerationWorkerUser user = signUp();
        const qint64 before = balance(user.id);
        const QString deck = QStringLiteral("cancel-before-mark");
        makeDeck(deck, user.id, 3);
        m_providers.reset();
        m_providers.enqueueChatJson(generationWorkerCardsReply(2, 80));
        // Holds the first update that brings the message Publishing deck, which is the job's last
        // progress before the mark. The comparison with the old row lets later updates with the
        // same message pass, and IS DISTINCT FROM also works when there was no message yet.
        QVERIFY(holdAt(QStringLiteral("public.generation_jobs"), QStringLiteral("UPDATE"),
                       QStringLiteral("new.progress ->> 'message' = 'Publishing deck' AND old.progress ->> 'message' IS DISTINCT FROM 'Publishing deck'")));
        GenerationJobService jobs(user.client);
        const QString id = waitTask(jobs.enqueueJob(Json{{"deck_id", deck}, {"add_cards", 2}, {"token_batches", 1}}, user.id, deck));
        QTRY_COMPARE_WITH_TIMEOUT(heldSessions(), 1, 30000);
        // The charge has been taken by now, so there is something to give back when the cancel
        // wins.
        QVERIFY(balance(user.id) < before);

        // The cancel waits for the row the held progress locked; once that goes through, the
        // cancel comes before the mark.
        auto cancel = jobs.cancelJob(id);
        // Looks for a session that waits for a lock while running the cancel procedure. The test
        // must see it waiting before it lets the progress go.
        const auto cancelWaits = [&] {
            QSqlQuery q = query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                               "AND query LIKE '%cancel_generation_job%'"));
            return q.next() && q.value(0).toInt() == 1;
        };
        // This wait also runs the event loop, through which the cancel's request is sent. Letting
        // go before the cancel is in line could let the worker set its mark first, and the cancel
        // would then be refused.
        QTRY_VERIFY_WITH_TIMEOUT(cancelWaits(), 10000);
        QVERIFY(releaseHold());
        const auto canceled = waitTask(std::move(cancel));
        QVERIFY(canceled && canceled->status == GenerationJobStatus::Canceled);
        QTRY_COMPARE_WITH_TIMEOUT(balance(user.id), before, 10000);
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("canceled"));
        QVERIFY(jobColumn(id, QStringLiteral("publishing_at")).isEmpty());
        // Half a second for a write that should not happen. Without it the checks below could pass
        // simply because they came too early.
        QTest::qWait(500);
        QCOMPARE(cardsOf(deck), 3);
        QCOMPARE(balance(user.id), before);
    }

    // A worker stopped while it writes a job's cards finishes them: the job ends completed and
    // charged once, and the worker then exits.
    void aStopWhilePublishingCompletesTheJob() {
        stopWorkerProcess(m_resumeWorker);
        stopWorkerProcess(m_crashWorker);
        // The other workers are stopped, so the one that is told to end is certain to hold the
        // job.
        startWorkerProcess(m_crashWorker, QStringLiteral("crash-worker"), workerLines(QStringLiteral("stopped")));
        const GenerationWorkerUser user = signUp();
        const qint64 before = balance(user.id);
        const QString deck = QStringLiteral("stop-while-publishing");
        makeDeck(deck, user.id, 3);
        m_providers.reset();
        m_providers.enqueueChatJson(generationWorkerCardsReply(2, 90));
        // The cards' inserts wait for the deck row this test holds.
        QSqlDatabase locker = m_backend.cluster().connect();
        // The lock lives in a transaction on its own connection and is let go by the commit below,
        // once the worker has been told to end.
        QSqlQuery lock(locker);
        QVERIFY(locker.transaction());
        QVERIFY(lock.exec(QStringLiteral("SELECT 1 FROM public.decks WHERE id = '%1' FOR UPDATE").arg(deck)));
        GenerationJobService jobs(user.client);
        const QString id = waitTask(jobs.enqueueJob(Json{{"deck_id", deck}, {"add_cards", 2}, {"token_batches", 1}}, user.id, deck));
        // Any session other than this one that waits for a lock counts, at least one. The check of
        // publishing_at that follows shows that the job had reached its publish.
        const auto waitsForTheDeck = [&] {
            QSqlQuery q = query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> pg_backend_pid()"));
            return q.next() && q.value(0).toInt() >= 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(waitsForTheDeck(), 30000);
        // The mark is already visible to other connections while the cards are still waiting, so
        // it was committed before them.
        QVERIFY(!jobColumn(id, QStringLiteral("publishing_at")).isEmpty());
        const qint64 charged = before - balance(user.id);
        QVERIFY(charged > 0);

        // The worker is asked to end in the middle of its write. Half a second passes before the
        // lock goes, so the request reaches it while it is still waiting and not after the job is
        // done.
        m_crashWorker.terminate();
        QTest::qWait(500);
        QVERIFY(locker.commit());
        // The worker must end by itself within 30 seconds; nothing here kills it. By then the job
        // must be completed, with 3 + 2 cards and no second charge.
        QVERIFY(m_crashWorker.waitForFinished(30000));
        QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"));
        QCOMPARE(cardsOf(deck), 5);
        QCOMPARE(balance(user.id), before - charged);
    }

    // A failed job's last progress says why it failed, and the application's progress card (kept
    // for a while after the job ended) shows it.
    // What a finished job says is what the application shows of it: a failed job's last progress
    // says why (the bar and the step where it stopped); a job whose audio failed completes with
    // its deck saved without audio and says so, as a run on the computer does.
    void aFinishedJobsProgressSaysWhatHappened_data() {
        QTest::addColumn<bool>("audioRefused");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("why");
        QTest::addRow("no voice: failed") << false << QStringLiteral("failed") << QStringLiteral("Missing ElevenLabs voice ID for French.");
        QTest::addRow("audio refused: saved without it")
            << true << QStringLiteral("completed") << DeckGenerationService::kAudioWarning;
    }
    void aFinishedJobsProgressSaysWhatHappened() {
        QFETCH(bool, audioRefused);
        QFETCH(QString, status);
        QFETCH(QString, why);
        if (m_resumeWorker.state() == QProcess::NotRunning)
            startWorkerProcess(m_resumeWorker, QStringLiteral("resume-worker"), workerLines(QStringLiteral("resume")));
        const GenerationWorkerUser user = signUp();
        m_providers.reset();
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(generationWorkerCardsReply(1)));
        m_providers.serve(QStringLiteral("/text-to-speech/"), FakeProviderServer::elevenLabsError(500, Json("voice service down")));
        // The application's clock stands still and moves only when the test advances the timers,
        // so polling and the time a finished job stays on show do not depend on how fast the test
        // runs.
        FakeClock clock(*Timestamp::parse(QStringLiteral("2020-01-01T00:00:00Z")));
        FakeTimers timers(&clock);
        AppState::Parts parts;
        // The first eight characters of the row's name, "no voice" and "audio re", give each row
        // files of its own, so no stored job of the first row turns up in the second.
        const QString files = QString::fromLatin1(QTest::currentDataTag()).left(8);
        parts.library = std::make_unique<DeckLibraryStore>(m_files.filePath(files + QStringLiteral("_library.json")));
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(m_files.filePath(files + QStringLiteral("_srs.json"))), clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(m_files.filePath(files + QStringLiteral("_jobs.json")));
        parts.backend = user.client;
        parts.clock = &clock;
        parts.timers = &timers;
        // Built after the clock and the timers it points to, so it is destroyed before them. The
        // parts have been moved into it and must not be used afterwards.
        AppState state(std::move(parts));

        // Spoken cards: in a language without a voice the worker's pipeline refuses the job; with
        // a voice the speech service refuses every card.
        DeckRequest request = smallRequest(QStringLiteral("Unspoken"), 1, false);
        // With neither a voice in the request nor one in this worker's settings, a French card
        // cannot be spoken. The job then stops with an error that names the language. The other
        // row keeps voice-es and gets as far as the speech service.
        if (!audioRefused) {
            request.language = QStringLiteral("French");
            request.voiceId.reset();
        }
        // Set by hand, because smallRequest would switch on pictures along with the speech.
        request.generateAudio = true;
        const QString id = waitTask(GenerationJobService(user.client).enqueueJob(jobrequest::deckGeneration(request, batches(1)), user.id));
        // Gives the job to the application as if it had queued it. From here the application
        // follows it by itself, and the end of the case compares what it shows with what is
        // stored.
        state.trackRemoteJob(id, request.topic);
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), status, 20000);
        const Json stored = json::parse(jobColumn(id, QStringLiteral("progress")).toUtf8());
        // The same sentence must stand in the stored progress and, further down, on the
        // application's progress card.
        QCOMPARE(json::text(json::at(stored, "message")), std::optional(why));
        const GenerationProgress finished = generationProgressFromJson(stored);
        // A refused voice service is a warning, not a failure: the job has no error, its bar is
        // full, and its single card is saved with no audio path.
        if (audioRefused) {
            QVERIFY(jobColumn(id, QStringLiteral("error")).isEmpty());
            QCOMPARE(finished.overallProgress(), 1.0);
            QSqlQuery audio = query(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ? AND audio_path IS NULL"),
                                    {jobColumn(id, QStringLiteral("result_deck_id"))});
            QVERIFY(audio.next());
            QCOMPARE(audio.value(0).toInt(), 1);
        } else {
            QCOMPARE(jobColumn(id, QStringLiteral("error")), why);
            // The bar and the step stay where the job stopped: not a full bar on a failure.
            QVERIFY2(finished.overallProgress() < 1.0, stored.dump().c_str());
        }
        // True once the application lists exactly one task and that task carries the expected
        // sentence. It is asked again and again while the updates come in.
        const auto shown = [&] {
            const auto tasks = state.activeGenerationTasks();
            return tasks.size() == 1 && tasks.first().progress.message == why;
        };
        // Moves the fake timers on by one polling interval and then gives real time for the
        // answer, up to half a second in each of at most 20 rounds. Both are needed: the timers
        // start a request, but the backend answers in real time.
        for (int i = 0; i < 20 && !QTest::qWaitFor(shown, 500); ++i) timers.advance(GenerationJobService::kPollInterval);
        QVERIFY2(shown(), qPrintable(state.activeGenerationTasks().value(0).progress.message));
        // The card must show the same step and the same bar as the stored progress, so a failed
        // job is not shown as finished.
        QCOMPARE(state.activeGenerationTasks().first().progress.stepLabel(), finished.stepLabel());
        QCOMPARE(state.activeGenerationTasks().first().progress.overallProgress(), finished.overallProgress());
    }

private:
    // The deck made by deckGenerationEndToEnd. It is empty until that case has passed in full.
    QString m_lastDeck;
    // A process of its own for each part a worker plays, since some cases need two at once. All
    // four are listed in cleanupTestCase; another one added here has to be stopped there too.
    QProcess m_killedWorker;
    QProcess m_takeOverWorker;
    QProcess m_crashWorker;
    QProcess m_resumeWorker;
    // The connection that owns the advisory lock of holdAt(). It must stay open between holdAt()
    // and releaseHold(), because closing the session would give the lock up.
    QSqlDatabase m_holder;
    // The table that carries the hold trigger at the moment, empty when there is none.
    // releaseHold() needs the name to drop the trigger.
    QString m_heldTable;
};

TIVORN_TEST_GUILESS_MAIN(TestGenerationWorker)
#include "test_generation_worker.moc"
