// The generation queue against the local backend: jobs queued by a signed-in user, worked by a
// stand-in worker (the claim, progress and finish procedures as the service role), followed
// through the table's realtime stream and polling, tracked by the application state, cancelled
// through the backend procedure, and kept from other users.

#include "fake_timers.h"
#include "fakes.h"
#include "gateway_accounts.h"
#include "wait_task.h"

#include "models/generation_job.h"
#include "services/api_config.h"
#include "services/deck_library_store.h"
#include "services/generation_job_service.h"
#include "services/generation_job_store.h"
#include "services/open_ai_cost_estimator.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "state/app_state.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include "test_main.h"

#include <nlohmann/json.hpp>

#include <functional>

using testsupport::waitTask;

namespace {

using GenerationJobsUser = testsupport::GatewayUser;

// Compares JSON texts regardless of key order (the database keeps objects unordered).
bool sameJson(const QString& a, const QString& b) {
    // Parsing turns both texts into values, so spacing and key order drop out while array order
    // still counts. Text that is not JSON, such as the empty string column() gives for a missing
    // row, makes parse throw instead of comparing unequal.
    return nlohmann::json::parse(a.toStdString()) == nlohmann::json::parse(b.toStdString());
}

// The spy must already hold an emission, since last() on an empty list is not allowed. Tests
// therefore wait for a count of at least one before they look at the newest update.
GenerationJobUpdate lastUpdate(const QSignalSpy& spy) { return spy.last().at(0).value<GenerationJobUpdate>(); }

QList<GenerationJobUpdate> updates(const QSignalSpy& spy) {
    QList<GenerationJobUpdate> list;
    for (const QList<QVariant>& args : spy) list.append(args.at(0).value<GenerationJobUpdate>());
    return list;
}

QList<RemoteJobNotice> noticesOf(const QSignalSpy& spy) {
    QList<RemoteJobNotice> list;
    for (const QList<QVariant>& args : spy) list.append(args.at(0).value<RemoteJobNotice>());
    return list;
}

// The expected JSON in queueingWritesTheRowAsGiven mirrors these values, so a change here must be
// made there too. Fields left untouched here still reach the row from their defaults, for example
// generate_audio as false and visibility as public.
DeckRequest kitchenRequest() {
    DeckRequest request;
    request.topic = QStringLiteral("Kitchen verbs");
    request.difficulty = QStringLiteral("Intermediate");
    request.category = QStringLiteral("Languages > Spanish > Verbs");
    request.language = QStringLiteral("Spanish");
    request.answerLanguage = QStringLiteral("English");
    request.cardCount = 12;
    request.generateText = true;
    request.generateImages = true;
    request.batchImageMode = true;
    request.batchGridSize = 3;
    request.mirrorCards = true;
    return request;
}

}  // namespace

// QSignalSpy keeps signal arguments as QVariant, and value<T>() can take them out again once the
// type is known to the meta-type system. The macro specialises a Qt template, so it has to stand
// outside the anonymous namespace.
Q_DECLARE_METATYPE(GenerationJobUpdate)
Q_DECLARE_METATYPE(RemoteJobNotice)

class TestGenerationJobs final : public QObject {
    Q_OBJECT

private:
    // One backend serves all the tests, so rows written by one test are still in the queue table
    // for the next. Tests stay apart by signing up their own users and by leaving no job queued
    // behind them.
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    // Opened in initTestCase and switched there to the service role; worker(), and through it
    // claim(), progress(), finish() and column(), depends on that having happened.
    QSqlDatabase m_worker;
    QTemporaryDir m_files;
    int m_users = 0;

    // The counter and the process id together give each call a new address, so a test starts with
    // an account that owns no jobs. Counts and lists filtered by user id can then be compared
    // exactly.
    GenerationJobsUser signUp() {
        return testsupport::signUpClient(
            m_backend, QStringLiteral("jobs%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid()), this);
    }

    // One statement on the worker's connection (the service role); the first column of the first row.
    QVariant worker(const QString& sql, const QVariantList& binds = {}) {
        // Values are bound by position, so `binds` must follow the order of the question marks. A
        // failing statement ends the whole run through qFatal, because QVERIFY returns without a
        // value and cannot be used in a function that returns one.
        QSqlQuery q(m_worker);
        q.prepare(sql);
        for (const QVariant& v : binds) q.addBindValue(v);
        if (!q.exec()) qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        // No row gives a null QVariant, which the callers read as an empty string, false or zero.
        return q.next() ? q.value(0) : QVariant();
    }

    // The oldest queued deck job, claimed as a worker would; the test queue holds one at a time.
    QString claim() {
        // An empty string means there was nothing to claim, which the cancelling test relies on. A
        // job left queued by an earlier test could be handed out here instead of the expected one,
        // so each test cancels or finishes what it queues.
        return worker(QStringLiteral("select id from public.claim_generation_job('test-worker', array[''])")).toString();
    }
    // The JSON travels as bound text and is cast to jsonb on the server. Call it after claim(), as
    // the tests do, so that the job is already running; the procedure has to answer true.
    void progress(const QString& id, const QString& progressJson) {
        QVERIFY(worker(QStringLiteral("select public.update_generation_job_progress(?, ?::jsonb)"), {id, progressJson}).toBool());
    }
    // A null QVariant is bound as SQL NULL. A completed job passes it for the error, and a failed
    // one passes it for the result deck.
    void finish(const QString& id, const QString& status, const QVariant& error, const QVariant& resultDeckId) {
        QVERIFY(worker(QStringLiteral("select public.finish_generation_job(?, ?, ?, ?)"), {id, status, error, resultDeckId}).toBool());
    }
    // A column name cannot be a bound value, so it is pasted into the statement and must be a
    // literal from the test. The cast to text lets ids, statuses and JSON be read alike. NULL and
    // a missing row both come back as an empty string, which is why tests for NULL ask the server
    // with their own query.
    QString column(const QString& id, const QString& name) {
        return worker(QStringLiteral("select %1::text from public.generation_jobs where id = ?").arg(name), {id}).toString();
    }

    // Waits for `done`, letting the poll timer tick when realtime alone has not brought it.
    static bool follow(FakeTimers& timers, const std::function<bool()>& done) {
        // Up to 30 rounds of 500 ms give realtime about 15 seconds of real time. The fake poll
        // timer is advanced after each fruitless wait, so the stream has the first chance in every
        // round.
        for (int i = 0; i < 30; ++i) {
            if (QTest::qWaitFor(done, 500)) return true;
            timers.advance(GenerationJobService::kPollInterval);
        }
        // The last advance may have brought the awaited state, so the condition is looked at once
        // more.
        return done();
    }

    // The clock and timers are passed as pointers and must outlive the returned state, so tests
    // declare them first. The name picks the files of the three local stores: a second state with
    // the same name starts from what the first one saved, which is how a restart is played, while
    // a new name starts empty.
    std::unique_ptr<AppState> appState(const GenerationJobsUser& user, FakeClock& clock, FakeTimers& timers, const QString& name) {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(m_files.filePath(name + QStringLiteral("_library.json")));
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(m_files.filePath(name + QStringLiteral("_srs.json"))), clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(m_files.filePath(name + QStringLiteral("_jobs.json")));
        parts.backend = user.client;
        parts.clock = &clock;
        parts.timers = &timers;
        return std::make_unique<AppState>(std::move(parts));
    }

private slots:
    // The order matters: the backend must run before the worker can connect, the role must be set
    // before worker() is used, and the URL and key for ApiConfig exist once the backend is up.
    void initTestCase() {
        qRegisterMetaType<GenerationJobUpdate>();
        qRegisterMetaType<RemoteJobNotice>();
        QVERIFY(m_files.isValid());
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        m_worker = m_backend.cluster().connect();
        QVERIFY(m_worker.isOpen());
        // The role belongs to the database session, so setting it once covers all later statements
        // on this connection.
        QSqlQuery q(m_worker);
        QVERIFY2(q.exec(QStringLiteral("set role service_role")), qPrintable(q.lastError().text()));
        // Learners may queue deck generations here; the decks the previews and expansions name
        // are theirs to work on.
        worker(QStringLiteral("insert into public.app_settings (id, allow_user_backend_generation) values (1, true)"));
        // This deck has no owner and is public, in contrast to deck-9 below, which is inserted as
        // the user's own.
        worker(QStringLiteral("insert into public.decks (id, topic, visibility) values ('deck-1', 'Shown', 'public')"));
        // The application state takes the queue service only when the backend is configured.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
    }

    // The configuration is process-wide and is emptied again. The worker's handle is let go before
    // the backend stops, so this object holds no connection to a server that is going away.
    void cleanupTestCase() {
        ApiConfig::setValues({});
        m_worker = QSqlDatabase();
        m_backend.stop();
    }

    void queueingWritesTheRowAsGiven() {
        const GenerationJobsUser user = signUp();
        GenerationJobService service(user.client);
        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 3;
        // The two costs are stored as one sum rounded to four decimals: 0.012345 + 0.04 =
        // 0.052345, which the row shows as 0.0523.
        estimate.textCostUsd = 0.012345;
        estimate.imageCostUsd = 0.04;
        const QString id = waitTask(service.enqueueJob(jobrequest::deckGeneration(kitchenRequest(), estimate), user.id));
        QVERIFY(!id.isEmpty());
        QCOMPARE(column(id, "user_id"), user.id);
        QCOMPARE(column(id, "status"), QStringLiteral("queued"));
        // Asked on the server because column() would show NULL and an empty text alike.
        QVERIFY(worker(QStringLiteral("select deck_id is null and job_type is null from public.generation_jobs where id = ?"), {id}).toBool());
        const QString expected = QStringLiteral(
            "{\"topic\":\"Kitchen verbs\",\"difficulty\":\"Intermediate\",\"category\":\"Languages > Spanish > Verbs\","
            "\"language\":\"Spanish\",\"answer_language\":\"English\",\"card_count\":12,\"generate_images\":true,"
            "\"generate_audio\":false,\"batch_image_mode\":true,\"batch_grid_size\":3,\"mirror_cards\":true,"
            "\"auto_skill_category\":false,\"visibility\":\"public\",\"token_batches\":3,\"estimated_cost_usd\":0.0523}");
        // The whole object is compared, so an unexpected extra key fails the test just as a
        // missing one does.
        QVERIFY2(sameJson(column(id, "request"), expected), qPrintable(column(id, "request")));
        // Nobody works it in this test.
        QVERIFY(waitTask(service.cancelJob(id)));

        // A preview names its deck inside the request and leaves the deck_id column NULL. The
        // padded job type checks that the surrounding spaces are gone from the stored value.
        const QString preview = waitTask(service.enqueueJob(jobrequest::deckPreview(QStringLiteral("deck-1")), user.id, QString(),
                                                           QStringLiteral("  deck_preview  ")));
        QCOMPARE(column(preview, "job_type"), QStringLiteral("deck_preview"));
        QVERIFY(worker(QStringLiteral("select deck_id is null from public.generation_jobs where id = ?"), {preview}).toBool());
        QVERIFY(sameJson(column(preview, "request"), QStringLiteral("{\"deck_id\":\"deck-1\"}")));
        QVERIFY(waitTask(service.cancelJob(preview)));

        // The deck has to exist and belong to the user before a job can name it in its deck_id
        // column, which is where an expansion carries it.
        worker(QStringLiteral("insert into public.decks (id, topic, owner_id) values ('deck-9', 'Verbs', ?)"), {user.id});
        Json expansionRequest = Json::object();
        expansionRequest["topic"] = "More verbs";
        // A job type of nothing but spaces is stored as NULL, the same as when none is given.
        const QString expansion =
            waitTask(service.enqueueJob(expansionRequest, user.id, QStringLiteral("deck-9"), QStringLiteral("   ")));
        QCOMPARE(column(expansion, "deck_id"), QStringLiteral("deck-9"));
        QVERIFY(worker(QStringLiteral("select job_type is null from public.generation_jobs where id = ?"), {expansion}).toBool());
        QVERIFY(waitTask(service.cancelJob(expansion)));

        // A client cannot queue a job as someone else.
        const GenerationJobsUser other = signUp();
        // The refusal arrives as an exception out of waitTask. The flag is checked after the try
        // block, so an insert that goes through fails the test as well.
        bool refused = false;
        try {
            waitTask(GenerationJobService(other.client).enqueueJob(Json::object(), user.id));
        } catch (const std::exception&) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void jobsAreListedNewestFirstWithinTheFilters() {
        const GenerationJobsUser user = signUp();
        // 32 finished maintenance jobs, one minute apart; "list-01" is the newest.
        worker(QStringLiteral(
                   "insert into public.generation_jobs (id, user_id, job_type, status, request, updated_at) "
                   "select format('list-%s', lpad(n::text, 2, '0')), ?, 'master_category_sync', "
                   "case when n % 2 = 0 then 'completed' else 'failed' end, jsonb_build_object('limit', n), "
                   "now() - make_interval(mins => n) from generate_series(1, 32) n"),
               {user.id});
        GenerationJobService service(user.client);
        const QList<GenerationJobStatus> anyStatus;
        const QList<GenerationJobUpdate> all = waitTask(service.fetchJobs(anyStatus, user.id, std::nullopt));
        // An empty status list and no start time mean no filter, yet 30 of the 32 rows come back:
        // list-31 and list-32, the oldest, fall off the end.
        QCOMPARE(all.size(), 30);
        QCOMPARE(all.first().id, QStringLiteral("list-01"));
        QCOMPARE(all.last().id, QStringLiteral("list-30"));
        QCOMPARE(all.first().jobType.value_or(QString()), QStringLiteral("master_category_sync"));

        // The limit is taken from the database clock, the same one that stamped the rows. The
        // extra 30 seconds keep list-10, ten minutes old when inserted, inside the window even if
        // some seconds pass between the insert and this query.
        const std::optional<Timestamp> since = Timestamp::parse(
            worker(QStringLiteral("select to_char((now() - interval '10 minutes 30 seconds') at time zone 'UTC', "
                                  "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"))
                .toString());
        QVERIFY(since);
        // Even numbers are completed and odd ones failed, so the filter leaves 2, 4, 6, 8 and 10;
        // list-12 is completed too but older than the limit.
        QList<GenerationJobStatus> completed;
        completed << GenerationJobStatus::Completed;
        const QList<GenerationJobUpdate> recent = waitTask(service.fetchJobs(completed, user.id, since));
        QStringList ids;
        for (const GenerationJobUpdate& job : recent) ids.append(job.id);
        QCOMPARE(ids, QStringList({"list-02", "list-04", "list-06", "list-08", "list-10"}));
    }

    // The probe row is written finished and stays in the queue.
    void insertLatencyIsMeasuredWithAProbeRow() {
        const GenerationJobsUser user = signUp();
        GenerationJobService service(user.client);
        const std::chrono::microseconds elapsed = waitTask(service.measureInsertLatency(user.id));
        QVERIFY(elapsed.count() > 0);
        // The user is new, so exactly one matching row must be the probe. Comparing as jsonb
        // ignores how the JSON was spaced.
        QCOMPARE(worker(QStringLiteral("select count(*) from public.generation_jobs where user_id = ? and job_type = 'latency_check' "
                                       "and status = 'completed' and request = '{\"latency_check\": true}'::jsonb"),
                        {user.id})
                     .toInt(),
                 1);
    }

    // Realtime alone: the poll timer never ticks, so everything after the first poll arrives
    // through the table's stream.
    void realtimeFollowsAJobToItsEnd() {
        // This record is shared by the whole process, so it is reset before the watch starts;
        // activity from earlier tests must not answer the realtimeActive() check below.
        JobRealtimeActivity::instance().reset();
        const GenerationJobsUser user = signUp();
        FakeTimers timers;
        GenerationJobService service(user.client, &timers);
        OpenAiCostEstimate estimate;
        const QString id = waitTask(service.enqueueJob(jobrequest::deckGeneration(kitchenRequest(), estimate), user.id));
        std::unique_ptr<GenerationJobWatch> watch = service.watchJob(id);
        QSignalSpy spy(watch.get(), &GenerationJobWatch::updated);
        // The queued state has to be seen before the job is claimed. Claiming earlier could let
        // the first read find a running job, and the sequence compared at the end would lack its
        // first entry.
        QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 20000);
        QCOMPARE(toString(lastUpdate(spy).status), QStringLiteral("queued"));
        QCOMPARE(lastUpdate(spy).topic.value_or(QString()), QStringLiteral("Kitchen verbs"));

        QCOMPARE(claim(), id);
        // Each step of the worker waits until the previous one has been reported. Otherwise two
        // row changes could be read as one, and the list of four states would not hold.
        QTRY_VERIFY_WITH_TIMEOUT(lastUpdate(spy).status == GenerationJobStatus::Running, 20000);
        QVERIFY(GenerationJobService::realtimeActive());
        progress(id, QStringLiteral("{\"stage\":\"images\",\"completed\":2,\"total\":5,\"step_index\":2,\"step_total\":4,"
                                    "\"card_index\":2,\"card_total\":5}"));
        QTRY_VERIFY_WITH_TIMEOUT(lastUpdate(spy).progress.has_value(), 20000);
        // The row carries a stage name and counts but no message; the text is derived from the
        // stage, here "images" giving "Rendering images".
        const GenerationProgress p = *lastUpdate(spy).progress;
        QCOMPARE(p.message, QStringLiteral("Rendering images"));
        QCOMPARE(p.completed, 2);
        QCOMPARE(p.cardTotal.value_or(0), 5);
        finish(id, QStringLiteral("completed"), QVariant(), QStringLiteral("deck-42"));
        QTRY_VERIFY_WITH_TIMEOUT(lastUpdate(spy).status == GenerationJobStatus::Completed, 20000);
        QCOMPARE(lastUpdate(spy).resultDeckId.value_or(QString()), QStringLiteral("deck-42"));

        // Each state once, then nothing: no poll is armed and later row changes are not followed.
        QStringList seen;
        // Progress is marked beside the status because the running state appears twice, first from
        // the claim and then from the progress report. Finishing keeps the last progress, hence
        // "completed+progress".
        for (const GenerationJobUpdate& u : updates(spy)) seen.append(toString(u.status) + (u.progress ? "+progress" : ""));
        QCOMPARE(seen, QStringList({"queued", "running", "running+progress", "completed+progress"}));
        QCOMPARE(timers.armed(), 0);
        // A change to the finished row, followed by 1.5 seconds of real time, gives a stream still
        // listening the chance to show itself as a fifth update.
        worker(QStringLiteral("update public.generation_jobs set error = 'late change' where id = ?"), {id});
        QTest::qWait(1500);
        QCOMPARE(spy.count(), 4);
    }

    void appStateAnnouncesAFinishedJobOnceAndDropsItLater() {
        const GenerationJobsUser user = signUp();
        FakeClock clock(*Timestamp::parse(QStringLiteral("2020-01-01T00:00:00Z")));
        FakeTimers timers(&clock);
        GenerationJobService queue(user.client);
        // The spy goes away with the first state, so its surplus count is carried out of the
        // block. It is compared last because a failing QCOMPARE leaves the test, and the restart
        // part should run first.
        int reannounced = 0;
        QString id;
        {
            std::unique_ptr<AppState> state = appState(user, clock, timers, QStringLiteral("once"));
            QSignalSpy notices(state.get(), &AppState::remoteJobNotice);
            waitTask(state->syncRemoteJobs(user.id));  // signing in: nothing to resume or announce
            QCOMPARE(notices.count(), 0);

            // The job is queued through a separate service, so the application state learns of it
            // from trackRemoteJob.
            id = waitTask(queue.enqueueJob(jobrequest::deckGeneration(kitchenRequest(), OpenAiCostEstimate{}), user.id));
            state->trackRemoteJob(id, QStringLiteral("Kitchen verbs"));
            // The task is listed at once, before any answer about the row has been awaited, with
            // "Queued" as its message and the topic given by the caller behind the "Backend • "
            // prefix.
            QCOMPARE(state->activeGenerationTasks().size(), 1);
            QCOMPARE(state->activeGenerationTasks().first().topic.value_or(QString()), QStringLiteral("Backend • Kitchen verbs"));
            QCOMPARE(state->activeGenerationTasks().first().progress.message, QStringLiteral("Queued"));

            QCOMPARE(claim(), id);
            progress(id, QStringLiteral("{\"stage\":\"audio\",\"completed\":1,\"total\":12}"));
            // value(0) yields a default task when the list is empty, so the condition can be
            // evaluated at any moment; first() would not allow that.
            QVERIFY(follow(timers, [&] { return state->activeGenerationTasks().value(0).progress.message == "Synthesizing audio"; }));
            finish(id, QStringLiteral("completed"), QVariant(), QStringLiteral("deck-7"));
            QVERIFY(follow(timers, [&] { return notices.count() > 0; }));
            QTest::qWait(500);  // a late poll answer or realtime echo must not announce it twice
            QCOMPARE(notices.count(), 1);
            const RemoteJobNotice notice = noticesOf(notices).first();
            QCOMPARE(toString(notice.status), QStringLiteral("completed"));
            QCOMPARE(notice.resultDeckId.value_or(QString()), QStringLiteral("deck-7"));
            QVERIFY(!notice.jobType);

            // Listed with its last progress for six seconds, then dropped with a change notification.
            QSignalSpy changed(state.get(), &AppState::changed);
            // The linger is tested at its edge: one millisecond short of it the job is still
            // listed, and the last millisecond removes it.
            timers.advance(AppState::kFinishedJobLinger - std::chrono::milliseconds(1));
            QCOMPARE(state->activeGenerationTasks().size(), 1);
            QCOMPARE(state->activeGenerationTasks().first().id, id);
            timers.advance(std::chrono::milliseconds(1));
            QVERIFY(state->activeGenerationTasks().isEmpty());
            QCOMPARE(changed.count(), 1);

            // Back in the foreground: the job was announced already.
            waitTask(state->syncRemoteJobs(user.id));
            // One notice is the expected announcement, so anything above zero here is a repeat.
            reannounced = int(notices.count()) - 1;
        }
        // A restart on the same device does not announce it again, though the list still has it
        // (the clock stands years back, so only the remembered ids keep it quiet).
        {
            // The same name opens the files left by the first state, which was destroyed at the
            // end of its block. The ids of announced jobs come from there.
            std::unique_ptr<AppState> state = appState(user, clock, timers, QStringLiteral("once"));
            QSignalSpy notices(state.get(), &AppState::remoteJobNotice);
            waitTask(state->syncRemoteJobs(user.id));
            QCOMPARE(notices.count(), 0);
            QVERIFY(state->activeGenerationTasks().isEmpty());
        }
        QCOMPARE(reannounced, 0);
    }

    // A job that a worker takes and finishes 250 ms after it was queued, while the stream that
    // follows it may still be joining and selecting its row: the application state reaches the
    // end through realtime and its first read alone (the poll timer never ticks), announces it
    // once, and drops it after the linger.
    void jobEndingRightAfterItsInsertIsFollowedToItsEnd() {
        const GenerationJobsUser user = signUp();
        FakeClock clock(*Timestamp::parse(QStringLiteral("2020-01-01T00:00:00Z")));
        FakeTimers timers(&clock);
        GenerationJobService queue(user.client);
        std::unique_ptr<AppState> state = appState(user, clock, timers, QStringLiteral("quick"));
        QSignalSpy notices(state.get(), &AppState::remoteJobNotice);
        const QString id = waitTask(queue.enqueueJob(jobrequest::deckGeneration(kitchenRequest(), OpenAiCostEstimate{}), user.id));
        state->trackRemoteJob(id, QStringLiteral("Kitchen verbs"));
        bool worked = false;
        // The callback runs inside the event loop of the waits below and uses local variables by
        // reference, so the test must not move on before `worked` is set. A failed check in the
        // lambda leaves only the lambda; `worked` then stays false and the wait times out.
        QTimer::singleShot(250, this, [&] {
            QCOMPARE(claim(), id);
            progress(id, QStringLiteral("{\"stage\":\"images\",\"completed\":3,\"total\":12,\"step_index\":2,\"step_total\":4}"));
            finish(id, QStringLiteral("completed"), QVariant(), QStringLiteral("deck-quick"));
            worked = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(worked, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(notices.count(), 1, 20000);
        QCOMPARE(toString(noticesOf(notices).first().status), QStringLiteral("completed"));
        // The finished job stays listed until it lingers out, then goes.
        QCOMPARE(state->activeGenerationTasks().size(), 1);
        // This is the first time the fake timers move in this test, so no poll can have helped to
        // bring the notice above.
        timers.advance(AppState::kFinishedJobLinger);
        QVERIFY(state->activeGenerationTasks().isEmpty());
        QCOMPARE(notices.count(), 1);
    }

    void cancellingGoesThroughTheProcedure() {
        const GenerationJobsUser user = signUp();
        FakeClock clock;
        FakeTimers timers(&clock);
        std::unique_ptr<AppState> state = appState(user, clock, timers, QStringLiteral("cancel"));
        GenerationJobService queue(user.client);
        const QString id = waitTask(queue.enqueueJob(jobrequest::deckGeneration(kitchenRequest(), OpenAiCostEstimate{}), user.id));
        state->trackRemoteJob(id, QStringLiteral("Kitchen verbs"));
        // The spy is in place before the cancel, since the notice may be sent while that call is
        // still being waited for.
        QSignalSpy notices(state.get(), &AppState::remoteJobNotice);

        waitTask(state->cancelRemoteJob(id));
        QCOMPARE(column(id, "status"), QStringLiteral("canceled"));
        // The procedure's answer or the watch's own view of the row, whichever came first.
        QVERIFY(notices.count() >= 1);
        QCOMPARE(toString(noticesOf(notices).first().status), QStringLiteral("canceled"));
        // A canceled job lingers like a completed one and keeps the topic it was tracked under.
        QCOMPARE(state->activeGenerationTasks().value(0).topic.value_or(QString()), QStringLiteral("Backend • Kitchen verbs"));
        // The watch then sees the canceled row itself (by realtime or the next poll).
        QTest::qWait(500);
        // Advancing by one poll interval between two real waits lets a second sighting of the
        // canceled row arrive before the notices are counted.
        timers.advance(GenerationJobService::kPollInterval);
        QTest::qWait(500);
        // The count is taken here but compared at the end of the test, so the checks on the
        // procedure still run if it is wrong.
        const qsizetype announced = notices.count();
        timers.advance(AppState::kFinishedJobLinger);
        QVERIFY(state->activeGenerationTasks().isEmpty());

        // A finished job is answered as it stands; the worker can no longer finish a canceled one.
        const std::optional<GenerationJobUpdate> again = waitTask(queue.cancelJob(id));
        QVERIFY(again);
        QCOMPARE(again->id, id);
        QCOMPARE(toString(again->status), QStringLiteral("canceled"));
        // The canceled job was the one this test queued, so an empty claim shows that canceled
        // rows are not handed to workers.
        QCOMPARE(claim(), QString());

        QCOMPARE(announced, qsizetype(1));
    }

    void anotherUsersJobStaysInvisible() {
        const GenerationJobsUser owner = signUp();
        const GenerationJobsUser stranger = signUp();
        FakeTimers timers;
        GenerationJobService mine(owner.client, &timers);
        GenerationJobService theirs(stranger.client, &timers);
        const QString id = waitTask(mine.enqueueJob(jobrequest::deckGeneration(kitchenRequest(), OpenAiCostEstimate{}), owner.id));

        // A hidden row looks like a missing one: the stranger gets an empty optional and no error.
        QVERIFY(!waitTask(theirs.fetchJob(id)));
        const QList<GenerationJobStatus> anyStatus;
        // The filter names the owner's id, so the rows would match; the list is empty because of
        // who is asking.
        QVERIFY(waitTask(theirs.fetchJobs(anyStatus, owner.id, std::nullopt)).isEmpty());
        QVERIFY(!waitTask(theirs.cancelJob(id)));
        // Read as the service role, which shows that the stranger's cancel left the row itself
        // unchanged.
        QCOMPARE(column(id, "status"), QStringLiteral("queued"));

        // Both watches share one set of timers, so each advance gives the stranger's watch the
        // same chance to poll as the owner's.
        std::unique_ptr<GenerationJobWatch> ownerWatch = mine.watchJob(id);
        std::unique_ptr<GenerationJobWatch> strangerWatch = theirs.watchJob(id);
        QSignalSpy ownerSpy(ownerWatch.get(), &GenerationJobWatch::updated);
        QSignalSpy strangerSpy(strangerWatch.get(), &GenerationJobWatch::updated);
        QTRY_VERIFY_WITH_TIMEOUT(ownerSpy.count() >= 1, 20000);
        QCOMPARE(claim(), id);
        // The owner sees the change (by realtime or the next poll); the stranger sees nothing.
        QVERIFY(follow(timers, [&] { return lastUpdate(ownerSpy).status == GenerationJobStatus::Running; }));
        // One more poll and a second of real time give an update to the stranger the chance to
        // arrive before its absence is checked.
        timers.advance(GenerationJobService::kPollInterval);
        QTest::qWait(1000);
        QCOMPARE(strangerSpy.count(), 0);
        // A failure carries an error text and no result deck, and it must reach the owner's watch
        // with that text intact.
        finish(id, QStringLiteral("failed"), QStringLiteral("Stopped by the test."), QVariant());
        QVERIFY(follow(timers, [&] { return lastUpdate(ownerSpy).status == GenerationJobStatus::Failed; }));
        QCOMPARE(lastUpdate(ownerSpy).error.value_or(QString()), QStringLiteral("Stopped by the test."));
        QCOMPARE(strangerSpy.count(), 0);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included after it.
TIVORN_TEST_GUILESS_MAIN(TestGenerationJobs)
#include "test_generation_jobs.moc"
