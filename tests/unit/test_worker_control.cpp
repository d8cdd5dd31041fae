// Worker control: the reply reader, the process-wide cooldown in whole seconds, and the calls to
// the worker function against a local stand-in for the backend's auth and functions endpoints.

#include "fake_timers.h"
#include "fakes.h"
#include "wait_task.h"

#include "models/worker_status.h"
#include "services/api_config.h"
#include "services/supabase_worker_service.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTest>
#include "test_main.h"

#include <deque>

Q_DECLARE_METATYPE(WorkerStatus)

namespace {

struct Seen {
    QByteArray body;
    QByteArray apikey;
    QByteArray authorization;
};

// Answers password and refresh-token grants with numbered tokens, and the worker function from a
// queue of scripted replies.
class FakeBackend {
public:
    struct Scripted {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };
    std::deque<Scripted> workerReplies;
    QList<Seen> workerCalls;
    // Fails refresh grants only. Password grants still work, so a test can sign in first and lose
    // the session later.
    bool refuseRefresh = false;
    // Counts grants over the whole run; cleanup leaves it alone. Tests must work out the expected
    // token from it, not write a fixed number.
    int tokens = 0;

    bool start() {
        // The handlers run in the event loop of the test's own thread, so they need no lock, but a
        // request is answered only while the test waits with that loop running.
        m_server.route("/auth/v1/token", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
            if (request.query().queryItemValue("grant_type") == "refresh_token" && refuseRefresh) {
                return QHttpServerResponse("application/json", R"({"error":"invalid_grant","error_description":"Refresh Token Not Found"})",
                                           QHttpServerResponse::StatusCode::BadRequest);
            }
            ++tokens;
            const QByteArray reply = QByteArray(R"({"access_token":"access-)") + QByteArray::number(tokens) +
                                     R"(","token_type":"bearer","expires_in":3600,"refresh_token":"refresh-)" +
                                     QByteArray::number(tokens) + R"(","user":{"id":"u1","email":"owner@example.com"}})";
            return QHttpServerResponse("application/json", reply);
        });
        m_server.route("/functions/v1/fly-worker", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
            workerCalls.append({request.body(), request.value("apikey"), request.value("Authorization")});
            // An unplanned call gets a 404 at once, so the caller sees a failure instead of
            // waiting for an answer.
            if (workerReplies.empty()) return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
            // Copied out, because pop_front destroys the element before the reply is built.
            const Scripted reply = workerReplies.front();
            workerReplies.pop_front();
            return QHttpServerResponse(reply.contentType, reply.body, QHttpServerResponse::StatusCode(reply.status));
        });
        // Port 0 lets the system choose a free port, so parallel runs don't collide. listen
        // returns the port it got, or 0 on failure.
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
        return m_port != 0;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    QHttpServer m_server;
    quint16 m_port = 0;
};

// Each call makes its own in-memory store, so no session passes from one test to the next or
// touches the disk. Automatic refresh is off so that no grant happens behind the test's back and
// shifts the token count.
SupabaseClientOptions memoryOptions() {
    SupabaseClientOptions o;
    o.sessionStorage = std::make_shared<MemorySessionStorage>();
    o.autoRefreshToken = false;
    return o;
}

// Runs the task to its end and hands back the exception's text, so failures can be compared like
// values. A task that succeeds gives "(no failure)", which matches no expected message and so
// shows up in the compare.
QString workerControlFailureOf(QCoro::Task<WorkerStatus> task) {
    try {
        testsupport::waitTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(no failure)");
}

}  // namespace

// The cooldown, its clock and timers, and the configuration are process-wide, so the tests share
// them and rely on cleanup to start fresh. One FakeBackend serves them all; its port and token
// counter last for the whole run.
class TestWorkerControl final : public QObject {
    Q_OBJECT

    FakeBackend m_backend;

    void useBackend(const QString& anonKey = QStringLiteral("anon-key")) {
        ApiConfig::setValues({{"SUPABASE_URL", m_backend.url()}, {"SUPABASE_ANON_KEY", anonKey}});
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void cleanup() {
        // The fake clock and timers are locals of a test and are gone by the time this runs, so
        // the service must let go of its pointers to them before the next test.
        SupabaseWorkerService::setCooldownClock(nullptr);
        SupabaseWorkerService::setCooldownTimers(nullptr);
        SupabaseWorkerService::resetCooldown();
        m_backend.workerReplies.clear();
        m_backend.workerCalls.clear();
        m_backend.refuseRefresh = false;
        ApiConfig::setValues({});
    }

    void readsReplies_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<WorkerStatus>("expected");
        // The fields follow the order state, region, cpus, memory, cpu kind, size; empty braces
        // mean the reply gave no value.
        const WorkerStatus running{WorkerPowerState::running, {}, {}, {}, {}, {}};
        QTest::newRow("capitals, no machine") << Json::parse(R"({"status":"RUNNING"})") << running;
        // Letter case is ignored, as the row above shows, but blanks are not trimmed, so this
        // falls to the default status.
        QTest::newRow("leading blank") << Json::parse(R"({"status":" running"})") << WorkerStatus{};
        QTest::newRow("stopped") << Json::parse(R"({"status":"stopped"})")
                                 << WorkerStatus{WorkerPowerState::stopped, {}, {}, {}, {}, {}};
        QTest::newRow("absent") << Json::parse(R"({"status":"absent","machine":null})")
                                << WorkerStatus{WorkerPowerState::absent, {}, {}, {}, {}, {}};
        QTest::newRow("status missing") << Json::parse(R"({"machine":{"region":"fra"}})")
                                        << WorkerStatus{WorkerPowerState::unknown, QStringLiteral("fra"), {}, {}, {}, {}};
        QTest::newRow("machine as text") << Json::parse(R"({"status":"running","machine":"big"})") << running;
        // Numbers are read leniently: the text "2" gives 2 cpus, and 2048.9 is cut to 2048, not
        // rounded to 2049.
        QTest::newRow("full machine")
            << Json::parse(R"({"status":"running","machine":{"region":"ams","cpus":"2","memory_mb":2048.9,"cpu_kind":"shared","size":"shared-cpu-2x"}})")
            << WorkerStatus{WorkerPowerState::running, QStringLiteral("ams"), 2, 2048, QStringLiteral("shared"), QStringLiteral("shared-cpu-2x")};
        // Neither "two" nor true counts as a number, so both fields stay empty instead of becoming
        // 0 or 1.
        QTest::newRow("unreadable cpus") << Json::parse(R"({"status":"stopped","machine":{"cpus":"two","memory_mb":true}})")
                                         << WorkerStatus{WorkerPowerState::stopped, {}, {}, {}, {}, {}};
    }
    void readsReplies() {
        QFETCH(Json, reply);
        QFETCH(WorkerStatus, expected);
        const WorkerStatus status = WorkerStatus::fromJson(reply);
        // Compared first and as text, so a wrong state is printed by name; the QVERIFY below
        // covers the other fields but prints no values.
        QCOMPARE(toString(status.state), toString(expected.state));
        QVERIFY(status == expected);
    }

    void cooldownCountsWholeSeconds_data() {
        QTest::addColumn<int>("cooldown");
        QTest::addColumn<qint64>("elapsedMicros");
        QTest::addColumn<bool>("allowed");
        // Elapsed time counts in whole seconds: 119.9 s is 119, below 120, so the action is
        // refused. Rounding would give 120 and let it through early.
        QTest::newRow("119.9 s of 120") << 120 << qint64(119'900'000) << false;
        QTest::newRow("120 s of 120") << 120 << qint64(120'000'000) << true;
        QTest::newRow("just recorded, cooldown 0") << 0 << qint64(0) << true;
        QTest::newRow("negative cooldown") << -5 << qint64(0) << true;
        QTest::newRow("0.999 s of 1") << 1 << qint64(999'999) << false;
        // -10 s is below 60, so a clock set back keeps the cooldown going rather than ending it.
        QTest::newRow("clock set back") << 60 << qint64(-10'000'000) << false;
    }
    void cooldownCountsWholeSeconds() {
        QFETCH(int, cooldown);
        QFETCH(qint64, elapsedMicros);
        QFETCH(bool, allowed);
        FakeClock clock;
        SupabaseWorkerService::setCooldownClock(&clock);
        // Holds for the second and later rows only because cleanup reset the cooldown after the
        // row before.
        QVERIFY(SupabaseWorkerService::canTriggerAction(cooldown));  // nothing recorded yet
        SupabaseWorkerService::recordAction();
        clock.advance(elapsedMicros);
        QCOMPARE(SupabaseWorkerService::canTriggerAction(cooldown), allowed);
    }

    void cooldownIsSharedByTheProcess() {
        FakeClock clock;
        SupabaseWorkerService::setCooldownClock(&clock);
        SupabaseWorkerService::recordAction();
        SupabaseWorkerService a(nullptr);
        SupabaseWorkerService b(nullptr);
        Q_UNUSED(a);
        Q_UNUSED(b);
        clock.advance(30'000'000);
        // Only the time of the action is kept; each caller brings its own length. After 30 s a
        // cooldown of 60 still holds and one of 30 is just over.
        QVERIFY(!SupabaseWorkerService::canTriggerAction(60));
        QVERIFY(SupabaseWorkerService::canTriggerAction(30));
    }

    // A start the cooldown refused waits for the cooldown's end only when the action that holds
    // the cooldown was not a start: after a stop the worker is down and the queued job needs it;
    // after a start that went through it is running, and no second start goes out.
    void refusedStartWaitsOnlyAfterAStop_data() {
        QTest::addColumn<QStringList>("recorded");  // 10 s apart, the last one 10 s ago
        QTest::addColumn<bool>("retried");
        QTest::newRow("stop") << QStringList{"stop"} << true;
        QTest::newRow("start") << QStringList{"start"} << false;
        QTest::newRow("start, then stop") << QStringList{"start", "stop"} << true;
        QTest::newRow("stop, then start") << QStringList{"stop", "start"} << false;
    }
    void refusedStartWaitsOnlyAfterAStop() {
        QFETCH(QStringList, recorded);
        QFETCH(bool, retried);
        FakeClock clock;
        // The timers drive the same clock, so one advance moves the cooldown's elapsed time and
        // the pending delay together.
        FakeTimers timers(&clock);
        SupabaseWorkerService::setCooldownClock(&clock);
        SupabaseWorkerService::setCooldownTimers(&timers);
        for (const QString& action : recorded) {
            // recordStart also notes that the action was a start, which is what decides later
            // whether a refused start may wait.
            if (action == QLatin1String("start")) SupabaseWorkerService::recordStart();
            else SupabaseWorkerService::recordAction();
            timers.advance(std::chrono::seconds(10));
        }
        QVERIFY(!SupabaseWorkerService::canTriggerAction(60));
        int runs = 0;
        // The result says whether a retry was armed. The last action was 10 s ago, so 60 - 10 = 50
        // s are left: nothing may run at 49,999 ms, and the callback runs at 50,000.
        QCOMPARE(SupabaseWorkerService::retryWhenCooldownEnds(60, [&runs] { ++runs; }), retried);
        timers.advance(std::chrono::milliseconds(49'999));
        QCOMPARE(runs, 0);
        timers.advance(std::chrono::milliseconds(1));  // 60 s after the last action
        QCOMPARE(runs, retried ? 1 : 0);
        timers.advance(std::chrono::minutes(10));
        QCOMPARE(runs, retried ? 1 : 0);
    }

    void withoutClientOrSession() {
        useBackend();
        // A missing client and a missing session fail with different messages, and both before any
        // request: workerCalls stays empty.
        QCOMPARE(workerControlFailureOf(SupabaseWorkerService(nullptr).startWorker()), QStringLiteral("Supabase is not configured."));
        SupabaseClient client(QUrl(m_backend.url()), QStringLiteral("anon-key"), memoryOptions());
        QCOMPARE(workerControlFailureOf(SupabaseWorkerService(&client).fetchStatus()), QStringLiteral("Sign in again to use admin controls."));
        QVERIFY(m_backend.workerCalls.isEmpty());
    }

    void callsCarryTheRefreshedUserToken_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("start") << QStringLiteral("start");
        QTest::newRow("stop") << QStringLiteral("stop");
        QTest::newRow("stop_if_idle") << QStringLiteral("stop_if_idle");
        QTest::newRow("status") << QStringLiteral("status");
    }
    void callsCarryTheRefreshedUserToken() {
        QFETCH(QString, action);
        useBackend();
        SupabaseClient client(QUrl(m_backend.url()), QStringLiteral("anon-key"), memoryOptions());
        // The sign-in takes one token and the service's refresh before the call takes the next. In
        // the first row these are access-1 and access-2, and the call must carry access-2.
        testsupport::waitTask(client.auth().signInWithPassword(QStringLiteral("owner@example.com"), QStringLiteral("pw")));
        m_backend.workerReplies.push_back({200, R"({"status":"running","machine":{"cpus":1}})"});
        SupabaseWorkerService service(&client);
        QCoro::Task<WorkerStatus> task = action == "start"          ? service.startWorker()
                                         : action == "stop"         ? service.stopWorker()
                                         : action == "stop_if_idle" ? service.stopWorkerIfIdle()
                                                                    : service.fetchStatus();
        const WorkerStatus status = testsupport::waitTask(std::move(task));
        QVERIFY(status.state == WorkerPowerState::running);
        QCOMPARE(status.cpus, 1);
        QCOMPARE(m_backend.workerCalls.size(), 1);
        const Seen& call = m_backend.workerCalls.first();
        const QByteArray token = "access-" + QByteArray::number(m_backend.tokens);  // the one after the refresh
        // Both sides are dumped from parsed JSON, so spacing in the body doesn't count. The user's
        // token travels in the body as well as in the Authorization header, while apikey stays the
        // anon key.
        QCOMPARE(json::dump(json::parse(call.body)), json::dump(Json({{"action", action.toStdString()}, {"token", token.toStdString()}})));
        QCOMPARE(call.authorization, "Bearer " + token);
        QCOMPARE(call.apikey, QByteArray("anon-key"));
    }

    // A refusal reaches the user in the function's own words, whatever shape the reply has; only
    // a reply without any reason falls back to naming the status.
    void refusalsSayTheirReason_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        const QByteArray json = "application/json";
        QTest::addRow("error text") << 403 << json << QByteArray(R"({"error":"Only owners can stop the worker."})")
                                    << QStringLiteral("Only owners can stop the worker.");
        // An error text wins over a status that reads like a normal answer.
        QTest::addRow("error and status") << 400 << json << QByteArray(R"({"status":"stopped","error":"Bad action."})")
                                          << QStringLiteral("Bad action.");
        QTest::addRow("error object") << 502 << json << QByteArray(R"({"error":{"message":"Machine API down."}})")
                                      << QStringLiteral("Machine API down.");
        QTest::addRow("message") << 500 << json << QByteArray(R"({"message":"boom"})") << QStringLiteral("boom");
        QTest::addRow("msg") << 401 << json << QByteArray(R"({"code":401,"msg":"Invalid JWT"})") << QStringLiteral("Invalid JWT");
        // Plain text gives its first line that isn't blank, trimmed; "retry later" is dropped.
        QTest::addRow("plain text") << 503 << QByteArray("text/plain") << QByteArray("\n  Worker pool exhausted  \nretry later")
                                    << QStringLiteral("Worker pool exhausted");
        // A null error is no reason, so the message names the status code instead.
        QTest::addRow("no reason") << 500 << json << QByteArray(R"({"error":null})")
                                   << QStringLiteral("Edge Function returned a non-2xx status code (500");
        QTest::addRow("empty body") << 503 << QByteArray("text/plain") << QByteArray()
                                    << QStringLiteral("Edge Function returned a non-2xx status code (503");
    }
    void refusalsSayTheirReason() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        useBackend();
        SupabaseClient client(QUrl(m_backend.url()), QStringLiteral("anon-key"), memoryOptions());
        testsupport::waitTask(client.auth().signInWithPassword(QStringLiteral("owner@example.com"), QStringLiteral("pw")));
        m_backend.workerReplies.push_back({status, body, contentType});
        const QString failure = workerControlFailureOf(SupabaseWorkerService(&client).stopWorker());
        // The fallback text is compared by its start only, while a reason must match in full.
        if (expected.startsWith(QLatin1String("Edge Function"))) QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        else QCOMPARE(failure, expected);
    }

    void failures() {
        useBackend();
        SupabaseClient client(QUrl(m_backend.url()), QStringLiteral("anon-key"), memoryOptions());
        testsupport::waitTask(client.auth().signInWithPassword(QStringLiteral("owner@example.com"), QStringLiteral("pw")));
        SupabaseWorkerService service(&client);

        m_backend.workerReplies.push_back({200, R"(["running"])"});
        QCOMPARE(workerControlFailureOf(service.startWorker()), QStringLiteral("Invalid response from fly-worker."));
        // A 200 reply with an error is a failure, even when its status looks fine; a null error,
        // further down, is not.
        m_backend.workerReplies.push_back({200, R"({"status":"running","error":"Worker control is disabled."})"});
        QCOMPARE(workerControlFailureOf(service.startWorker()), QStringLiteral("Worker control is disabled."));
        m_backend.workerReplies.push_back({200, R"({"status":"stopped","error":null})"});
        QVERIFY(testsupport::waitTask(service.fetchStatus()).state == WorkerPowerState::stopped);
        // An answered "error" is raised as its own text: an object or a number as its JSON, a
        // string untrimmed.
        m_backend.workerReplies.push_back({200, R"({"status":"running","error":{"message":"Worker control is paused."}})"});
        // On a 200 reply the object is kept whole. On a non-2xx one the same shape is unwrapped,
        // as the "error object" row shows.
        QCOMPARE(workerControlFailureOf(service.startWorker()), QStringLiteral(R"({"message":"Worker control is paused."})"));
        m_backend.workerReplies.push_back({200, R"({"error":429})"});
        QCOMPARE(workerControlFailureOf(service.startWorker()), QStringLiteral("429"));
        m_backend.workerReplies.push_back({200, R"({"error":"  Busy. "})"});
        QCOMPARE(workerControlFailureOf(service.startWorker()), QStringLiteral("  Busy. "));

        m_backend.refuseRefresh = true;
        // Six calls have reached the worker function by now, and the failed start must leave it at
        // six.
        const int calls = int(m_backend.workerCalls.size());
        QCOMPARE(workerControlFailureOf(service.startWorker()), QStringLiteral("Session expired. Sign in again."));
        QCOMPARE(m_backend.workerCalls.size(), calls);  // nothing sent on a stale token
    }
};

TIVORN_TEST_GUILESS_MAIN(TestWorkerControl)
#include "test_worker_control.moc"
