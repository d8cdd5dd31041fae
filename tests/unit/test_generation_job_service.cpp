// The queue client against a scripted PostgREST: what an insert, a list and a cancel send, how a
// watch polls (realtime cannot connect here, so polling is all there is), which updates it
// delivers, and when it stops.

#include "fake_provider_server.h"
#include "fake_timers.h"
#include "wait_task.h"

#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_realtime.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"
#include <QUrlQuery>

using testsupport::waitTask;

namespace {

const QString kTablePath = QStringLiteral("/rest/v1/generation_jobs");
const QString kCancelPath = QStringLiteral("/rest/v1/rpc/cancel_generation_job");

FakeReply reply(int status, const QByteArray& body) {
    FakeReply r;
    r.status = status;
    r.body = body;
    return r;
}

// Takes any JSON value, not just a list: the insert and cancel tests pass a single object.
FakeReply rows(const Json& list) { return reply(200, json::dump(list)); }

// The topic has spaces around it so that trimming can be seen in the update. The time is a
// parameter so that two rows can differ in nothing else, and progress left out is sent as an
// explicit null.
Json jobServiceRow(const QString& status, const Json& progress = nullptr, const QString& updatedAt = QStringLiteral("2025-01-01T00:00:00Z")) {
    Json r = Json::object();
    r["id"] = "j1";
    r["status"] = status;
    r["progress"] = progress;
    r["request"] = Json{{"topic", " Kitchen verbs "}};
    r["updated_at"] = updatedAt;
    return r;
}

// Decodes fully, so expected filters can be written as plain text with their quotes and commas.
// Without a question mark indexOf gives -1 and the whole target is read as the query.
QString jobServiceQueryValue(const RecordedRequest& request, const QString& key) {
    const QString target = request.target;
    return QUrlQuery(target.mid(target.indexOf('?') + 1)).queryItemValue(key, QUrl::FullyDecoded);
}

// Needs at least one recorded signal, so callers check or wait for the count first.
GenerationJobUpdate lastUpdate(const QSignalSpy& spy) { return spy.last().at(0).value<GenerationJobUpdate>(); }

// One row of the sameUpdate table. An empty previous stands for a listener that has not been told
// anything yet, and why becomes the name of the row.
struct SameCase {
    const char* why;
    std::optional<GenerationJobUpdate> previous;
    GenerationJobUpdate next;
    bool same;
};

}  // namespace

// Both types travel inside a QVariant, the update through QSignalSpy and the case through the test
// table. The declarations have to stand outside any namespace.
Q_DECLARE_METATYPE(GenerationJobUpdate)
Q_DECLARE_METATYPE(SameCase)

class TestGenerationJobService final : public QObject {
    Q_OBJECT

private:
    // The server lives for the whole run, while each test gets a new client. Members are destroyed
    // in reverse order, so a client still present at the end goes before the server it talks to.
    FakeProviderServer m_server;
    std::unique_ptr<SupabaseClient> m_client;

    // Lets a poll's answer arrive (or be dropped) before the next step.
    int pollsTo(int expected) {
        // Gives -1 if the expected number of requests has not arrived within five seconds.
        // Otherwise the count is taken again after a further 100 ms, so one poll too many shows up
        // as a higher number.
        if (!QTest::qWaitFor([&] { return m_server.requestsTo(kTablePath).size() >= expected; }, 5000)) return -1;
        QTest::qWait(100);
        return int(m_server.requestsTo(kTablePath).size());
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<GenerationJobUpdate>();
        QVERIFY(m_server.start());
    }

    void init() {
        // The tests compare absolute request counts, so nothing recorded or scripted by an earlier
        // test may remain.
        m_server.reset();
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        // A token refresh would send requests of its own in the middle of a test.
        options.autoRefreshToken = false;
        m_client = std::make_unique<SupabaseClient>(QUrl(m_server.baseUrl()), QStringLiteral("anon-test-key"), options);
    }

    // Runs after the test's own locals are gone, so no service or watch still holds the raw client
    // pointer when the client is destroyed.
    void cleanup() { m_client.reset(); }

    void watchDeliversEachChangeOnceAndStopsAtTheEnd() {
        const Json progress = Json{{"stage", "images"}, {"completed", 1}, {"total", 4}};
        // The replies are used up in order, one for each poll. Of the six, three reach the
        // listener: the first queued row, the first running row and the completed one.
        m_server.enqueue(kTablePath, rows(Json::array({jobServiceRow("queued")})));
        m_server.enqueue(kTablePath, rows(Json::array({jobServiceRow("queued")})));                  // a repeat: dropped
        m_server.enqueue(kTablePath, reply(500, "{\"message\":\"down\"}"));  // swallowed
        m_server.enqueue(kTablePath, rows(Json::array({jobServiceRow("running", progress)})));
        m_server.enqueue(kTablePath, rows(Json::array({jobServiceRow("running", progress, "2025-01-01T00:01:00Z")})));  // only updated_at
        m_server.enqueue(kTablePath, rows(Json::array({jobServiceRow("completed")})));
        FakeTimers timers;
        GenerationJobService service(m_client.get(), &timers);
        std::unique_ptr<GenerationJobWatch> watch = service.watchJob(QStringLiteral("j1"));
        // The spy can only be attached once watchJob has returned, so an update sent from inside
        // it would be lost. The first delivery has to wait for the event loop.
        QSignalSpy spy(watch.get(), &GenerationJobWatch::updated);
        QCOMPARE(spy.count(), 0);  // nothing from inside watchJob()

        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(lastUpdate(spy).topic.value_or(QString()), QStringLiteral("Kitchen verbs"));
        QCOMPARE(toString(lastUpdate(spy).status), QStringLiteral("queued"));
        // Polls 2 to 5 bring a repeat, a server error, the running row and a change of time alone.
        // Only the running row is news, so the count goes from 1 to 2, and the error does not end
        // the polling. Waiting in each step lets an answer be read before the next poll is sent.
        for (int poll = 2; poll <= 5; ++poll) {
            timers.advance(GenerationJobService::kPollInterval);
            QCOMPARE(pollsTo(poll), poll);
        }
        QCOMPARE(spy.count(), 2);
        QCOMPARE(toString(lastUpdate(spy).status), QStringLiteral("running"));
        // The row carries only the stage name images; the listener gets a readable message for it.
        QCOMPARE(lastUpdate(spy).progress->message, QStringLiteral("Rendering images"));
        QCOMPARE(m_server.requestsTo(kTablePath).first().target.contains("id=eq.j1"), true);

        timers.advance(GenerationJobService::kPollInterval);
        QTRY_COMPARE(spy.count(), 3);
        QCOMPARE(toString(lastUpdate(spy).status), QStringLiteral("completed"));
        QCOMPARE(timers.armed(), 0);
        // Three more intervals pass after the end. A timer left running would send a seventh
        // request, which the count below would show.
        timers.advance(GenerationJobService::kPollInterval * 3);
        QTest::qWait(100);
        QCOMPARE(m_server.requestsTo(kTablePath).size(), 6);
        QCOMPARE(spy.count(), 3);
    }

    void watchOfAMissingJobKeepsPollingQuietly() {
        // One served reply answers every poll, whereas an enqueued one is used once. An empty list
        // means that no such job was found, which is neither an error nor an update.
        m_server.serve(kTablePath, rows(Json::array()));
        FakeTimers timers;
        GenerationJobService service(m_client.get(), &timers);
        std::unique_ptr<GenerationJobWatch> watch = service.watchJob(QStringLiteral("nobody"));
        QSignalSpy spy(watch.get(), &GenerationJobWatch::updated);
        QCOMPARE(pollsTo(1), 1);
        timers.advance(GenerationJobService::kPollInterval);
        QCOMPARE(pollsTo(2), 2);
        QCOMPARE(spy.count(), 0);
        // The one armed timer is the next poll. Destroying the watch has to take it away as well,
        // or it would fire for a watch that no longer exists.
        QCOMPARE(timers.armed(), 1);
        watch.reset();  // the listener leaves
        QCOMPARE(timers.armed(), 0);
    }

    // The realtime stream reports the job's end while a poll that will report the same end is
    // on its way (their copies of the row differing in the final progress): the listener hears
    // of the end once. When the poll is first, the stream is let go at once.
    void jobEndSeenByStreamAndPollIsDeliveredOnce() {
        Json done = jobServiceRow("completed");
        done["result_deck_id"] = "deck-1";
        // Copied after the deck id is set, so both reports carry it and differ in progress and
        // time alone. Differing progress makes them different updates, so comparing with the last
        // one would not hold the second back; only a watch that knows it has ended does.
        Json streamed = done;
        streamed["progress"] = Json{{"stage", "finalizing"}, {"completed", 4}, {"total", 4}};
        streamed["updated_at"] = "2025-01-01T00:02:00Z";
        m_server.enqueue(kTablePath, rows(Json::array({done})));
        FakeTimers timers;
        GenerationJobService service(m_client.get(), &timers);
        // Attached before the first poll is sent, so its end cannot be missed. A poll answer that
        // is dropped leaves no trace in the listener's spy, and this count is the only sign that
        // it has arrived.
        QSignalSpy answered(&m_client->network(), &QNetworkAccessManager::finished);
        std::unique_ptr<GenerationJobWatch> watch = service.watchJob(QStringLiteral("j1"));
        QSignalSpy spy(watch.get(), &GenerationJobWatch::updated);
        // The stream is found as a QObject child of the realtime object, which lets the test emit
        // its signal as though the server had sent the rows.
        auto* stream = m_client->realtime().findChild<RealtimeTableStream*>();
        QVERIFY(stream);
        // The first poll is in flight: its answer cannot have been read before the event loop runs.
        emit stream->rows(Json::array({streamed}));
        // The emit runs its receivers before it returns, so no waiting is needed. The poll timer
        // is already gone although the first poll has not been answered.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(toString(lastUpdate(spy).status), QStringLiteral("completed"));
        QCOMPARE(timers.armed(), 0);
        QTRY_COMPARE(answered.count(), 1);  // the poll's answer has been read
        QCOMPARE(spy.count(), 1);
        QCOMPARE(lastUpdate(spy).resultDeckId, std::optional(QStringLiteral("deck-1")));
    }

    void pollReportingTheEndLetsTheStreamGo() {
        Json done = jobServiceRow("completed");
        m_server.enqueue(kTablePath, rows(Json::array({done})));
        FakeTimers timers;
        GenerationJobService service(m_client.get(), &timers);
        std::unique_ptr<GenerationJobWatch> watch = service.watchJob(QStringLiteral("j1"));
        QSignalSpy spy(watch.get(), &GenerationJobWatch::updated);
        // A QPointer turns null when its object is destroyed, so the last check can watch the
        // stream go without touching freed memory.
        QPointer<RealtimeTableStream> stream = m_client->realtime().findChild<RealtimeTableStream*>();
        QVERIFY(stream);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(timers.armed(), 0);
        // The stream is cancelled and goes: nothing it might still carry reaches the listener.
        QTRY_VERIFY(stream.isNull());
    }

    void sameUpdate_data() {
        QTest::addColumn<SameCase>("c");
        // The variants below are copies of this one with a single field changed, so a wrong
        // verdict points straight at the field. The initialisers have to follow the order in which
        // the members are declared.
        GenerationJobUpdate base{.id = QStringLiteral("j1"),
                                 .status = GenerationJobStatus::Running,
                                 .progress = GenerationProgress{.message = QStringLiteral("Drafting cards"), .stepIndex = 1, .stepTotal = 1},
                                 .error = std::nullopt,
                                 .resultDeckId = std::nullopt,
                                 .topic = QStringLiteral("Verbs"),
                                 .jobType = std::nullopt};
        GenerationJobUpdate cardMoved = base;
        cardMoved.progress->cardIndex = 2;
        GenerationJobUpdate noProgress = base;
        noProgress.progress.reset();
        GenerationJobUpdate failed = base;
        failed.status = GenerationJobStatus::Failed;
        GenerationJobUpdate withError = base;
        withError.error = QStringLiteral("boom");
        const SameCase cases[] = {
            {"nothing delivered yet", std::nullopt, base, false},
            {"an exact repeat", base, base, true},
            {"the card index moved", base, cardMoved, false},
            {"the progress went away", base, noProgress, false},
            {"the status changed", base, failed, false},
            {"an error appeared", base, withError, false},
        };
        // addRow reads its first argument as a printf format, so the text is passed through %s.
        for (const SameCase& c : cases) QTest::addRow("%s", c.why) << c;
    }

    void sameUpdate() {
        QFETCH(SameCase, c);
        QCOMPARE(GenerationJobService::isSameUpdate(c.previous, c.next), c.same);
    }

    void enqueueWritesOnlyWhatIsGiven() {
        // The insert asks for a single object through its accept header, so the reply is an object
        // and not a list.
        m_server.serve(kTablePath, rows(Json{{"id", "new-job"}}));
        GenerationJobService service(m_client.get());
        const Json request = jobrequest::deckPreview(QStringLiteral("d1"), true);
        // This call gives an empty deck id and a job type with spaces around it: the first is left
        // out of the body and the second is trimmed. The next call does the reverse, with a real
        // deck id and a blank job type that has to disappear.
        QCOMPARE(waitTask(service.enqueueJob(request, QStringLiteral("u1"), QString(), QStringLiteral("  deck_preview  "))),
                 QStringLiteral("new-job"));
        QCOMPARE(waitTask(service.enqueueJob(request, QStringLiteral("u1"), QStringLiteral("d1"), QStringLiteral("  "))),
                 QStringLiteral("new-job"));
        const QList<RecordedRequest> sent = m_server.requestsTo(kTablePath);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].method, QByteArray("POST"));
        QCOMPARE(jobServiceQueryValue(sent[0], "select"), QStringLiteral("id"));
        QCOMPARE(sent[0].header("accept").value_or(QByteArray()), QByteArray("application/vnd.pgrst.object+json"));
        // Comparing the whole text shows that a field not given is missing altogether and not sent
        // as null. It also fixes the order of the keys.
        QCOMPARE(json::dumpText(sent[0].json),
                 QStringLiteral("{\"user_id\":\"u1\",\"request\":{\"deck_id\":\"d1\",\"force\":true},\"job_type\":\"deck_preview\"}"));
        QCOMPARE(json::dumpText(sent[1].json),
                 QStringLiteral("{\"user_id\":\"u1\",\"request\":{\"deck_id\":\"d1\",\"force\":true},\"deck_id\":\"d1\"}"));

        m_server.reset();
        m_server.serve(kTablePath, rows(Json{{"id", ""}}));
        try {
            // An empty id counts as a failed insert even though the status is 200, so the awaited
            // task has to throw.
            waitTask(service.enqueueJob(request, QStringLiteral("u1")));
            QFAIL("an insert without an id was taken as queued");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Failed to enqueue generation job."));
        }
    }

    void listAsksForTheUsersNewestJobs() {
        m_server.serve(kTablePath, rows(Json::array({jobServiceRow("failed"), Json::object(), Json("junk")})));
        GenerationJobService service(m_client.get());
        QList<GenerationJobStatus> statuses;
        statuses << GenerationJobStatus::Queued << GenerationJobStatus::Running;
        const std::optional<Timestamp> after = Timestamp::parse(QStringLiteral("2025-03-01T10:00:00Z"));
        const QList<GenerationJobUpdate> jobs = waitTask(service.fetchJobs(statuses, QStringLiteral("u1"), after));
        // A row without an id is kept with an empty id; what is not a row is not.
        QCOMPARE(jobs.size(), 2);
        QCOMPARE(jobs.first().id, QStringLiteral("j1"));
        QCOMPARE(jobs.last().id, QString());
        // A row without a status is read as queued.
        QCOMPARE(toString(jobs.last().status), QStringLiteral("queued"));
        const RecordedRequest sent = m_server.lastRequest();
        QCOMPARE(jobServiceQueryValue(sent, "select"), QStringLiteral("id,status,progress,error,result_deck_id,request,job_type,updated_at"));
        QCOMPARE(jobServiceQueryValue(sent, "user_id"), QStringLiteral("eq.u1"));
        QCOMPARE(jobServiceQueryValue(sent, "status"), QStringLiteral("in.(\"queued\",\"running\")"));
        // The time filter includes the given moment itself, so a job updated exactly then is still
        // listed.
        QCOMPARE(jobServiceQueryValue(sent, "updated_at"), QStringLiteral("gte.") + after->toIso());
        QCOMPARE(jobServiceQueryValue(sent, "order"), QStringLiteral("updated_at.desc"));
        QCOMPARE(jobServiceQueryValue(sent, "limit"), QStringLiteral("30"));

        // An empty status list and no time mean no filter at all, so both keys have to be missing
        // from the query. An empty in list would ask for no rows rather than for any.
        const QList<GenerationJobStatus> anyStatus;
        waitTask(service.fetchJobs(anyStatus, QStringLiteral("u1"), std::nullopt));
        QVERIFY(!QUrlQuery(m_server.lastRequest().target.mid(m_server.lastRequest().target.indexOf('?') + 1)).hasQueryItem("status"));
        QVERIFY(!QUrlQuery(m_server.lastRequest().target.mid(m_server.lastRequest().target.indexOf('?') + 1)).hasQueryItem("updated_at"));
    }

    void cancelReadsTheProceduresAnswer() {
        // Three shapes of answer: an object without an id, a bare null and a list. Only the object
        // gives an update, with its id filled in from the call; the other two give none, although
        // the list holds a row.
        m_server.enqueue(kCancelPath, rows(Json{{"status", "canceled"}, {"error", nullptr}}));
        m_server.enqueue(kCancelPath, FakeProviderServer::raw(200, "null", "application/json"));
        m_server.enqueue(kCancelPath, rows(Json::array({Json{{"id", "j1"}}})));
        GenerationJobService service(m_client.get());
        const std::optional<GenerationJobUpdate> canceled = waitTask(service.cancelJob(QStringLiteral("j9")));
        QVERIFY(canceled);
        QCOMPARE(canceled->id, QStringLiteral("j9"));  // the reply named none
        QCOMPARE(toString(canceled->status), QStringLiteral("canceled"));
        // Read before the next two calls, which would replace the last request.
        QCOMPARE(json::dumpText(m_server.lastRequest().json), QStringLiteral("{\"job_id\":\"j9\"}"));
        QVERIFY(!waitTask(service.cancelJob(QStringLiteral("j9"))));
        QVERIFY(!waitTask(service.cancelJob(QStringLiteral("j9"))));
    }

    void deckGenerationRequestFollowsTheWorkersForm() {
        // Difficulty, visibility and several flags are left as they are, so the expected text also
        // pins their defaults, such as Beginner and public.
        DeckRequest request;
        request.topic = QStringLiteral("Colours");
        request.language = QStringLiteral("French");
        request.focus = QStringLiteral("everyday words");
        request.cardCount = 8;
        request.generateText = true;
        request.generateAudio = true;
        request.batchGridSize = 2;
        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 2;
        // The two costs add up to 0.00005, which becomes 0.0001 at four decimals. Each alone would
        // round to zero, so they have to be added before rounding.
        estimate.textCostUsd = 0.00004;
        estimate.imageCostUsd = 0.00001;
        QCOMPARE(json::dumpText(jobrequest::deckGeneration(request, estimate)),
                 QStringLiteral("{\"topic\":\"Colours\",\"difficulty\":\"Beginner\",\"focus\":\"everyday words\",\"language\":\"French\","
                                "\"card_count\":8,\"generate_images\":false,\"generate_audio\":true,\"batch_image_mode\":false,"
                                "\"batch_grid_size\":2,\"mirror_cards\":false,\"auto_skill_category\":false,\"visibility\":\"public\","
                                "\"token_batches\":2,\"estimated_cost_usd\":0.0001}"));
    }

    void withoutABackendNothingIsWrittenOrWatched() {
        FakeTimers timers;
        // A null client is a permitted state. Reads give empty results and a watch is still handed
        // out, so callers need no special case, but an insert throws because the job would
        // otherwise be lost silently.
        GenerationJobService service(nullptr, &timers);
        QVERIFY(!GenerationJobService::forBackend(nullptr));
        const QList<GenerationJobStatus> anyStatus;
        QVERIFY(waitTask(service.fetchJobs(anyStatus, QStringLiteral("u1"), std::nullopt)).isEmpty());
        QVERIFY(!waitTask(service.fetchJob(QStringLiteral("j1"))));
        std::unique_ptr<GenerationJobWatch> watch = service.watchJob(QStringLiteral("j1"));
        QVERIFY(watch);
        // With no backend to ask, the watch must not start polling.
        QCOMPARE(timers.armed(), 0);
        try {
            waitTask(service.enqueueJob(Json::object(), QStringLiteral("u1")));
            QFAIL("queued without a backend");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Supabase is not configured."));
        }
    }
};

// Network replies arrive through the event loop, so this suite needs an application object, unlike
// the scheduler tests, but no display.
TIVORN_TEST_GUILESS_MAIN(TestGenerationJobService)
#include "test_generation_job_service.moc"
