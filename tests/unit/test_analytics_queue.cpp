// The analytics service's queue, batching, retries, refusals and usage sessions, on fake timers
// and a scripted sink; the controller's user context and lifecycle handling.

#include "fake_timers.h"
#include "fakes.h"

#include "platform/async.h"
#include "services/analytics/analytics_service.h"
#include "services/analytics/supabase_analytics_sink.h"
#include "state/analytics_controller.h"

#include <QCoreApplication>
#include <QTest>
#include "test_main.h"

#include <deque>

namespace {

// What the sink does with one batch. fail throws an ordinary error, after which the service keeps
// the events for another try; reject throws AnalyticsBatchRejected, after which it drops them;
// hold leaves the send unfinished until the test decides.
enum class Outcome { deliver, fail, reject, hold };

// Records every batch it is handed; answers each from a script (deliver when the script is empty).
class ScriptedSink final : public AnalyticsSink {
public:
    // In the order of the calls and including batches that then failed, so events that are sent
    // again appear in two entries.
    QList<QList<AnalyticsEvent>> batches;
    std::deque<Outcome> script;
    std::shared_ptr<Promise<bool>> held;  // a held batch waits for this; true delivers it
    // Makes each send fail, whatever the script says. It suits tests where the number of flushes
    // is not worth scripting.
    bool alwaysFail = false;

    // The batch is recorded before the outcome is applied, so tests can inspect refused and failed
    // sends too. A QCoro task runs at once up to its first suspension, and only hold suspends; the
    // other outcomes are settled by the time the call returns, so tests need no event loop for
    // them.
    QCoro::Task<> sendBatch(QList<AnalyticsEvent> events) override {
        batches.append(events);
        const Outcome outcome = script.empty() ? Outcome::deliver : script.front();
        if (!script.empty()) script.pop_front();
        if (alwaysFail) throw std::runtime_error("network down");
        if (outcome == Outcome::fail) throw std::runtime_error("network down");
        if (outcome == Outcome::reject) throw AnalyticsBatchRejected("HTTP 400: bad row");
        if (outcome == Outcome::hold) {
            // A new promise for each held batch. Until the first hold is reached the pointer is
            // null, which is why the test checks it before resolving.
            held = std::make_shared<Promise<bool>>();
            const bool ok = co_await held->future();
            if (!ok) throw std::runtime_error("server error");
        }
    }

    QStringList names(int batch) const {
        // value() gives an empty list for an index that was never sent, so a missing batch shows
        // up as a failed comparison and not as an out-of-range access.
        QStringList out;
        for (const auto& e : batches.value(batch)) out << e.eventName;
        return out;
    }
};

QStringList analyticsQueueNames(const QList<AnalyticsEvent>& events) {
    QStringList out;
    for (const auto& e : events) out << e.eventName;
    return out;
}

// A user source set by hand. Changing the fields tells nobody; the test sets as many as it needs
// and then calls notify() once, so listeners see one complete change.
class FakeUser final : public AnalyticsUserSource {
public:
    std::optional<QString> id;
    std::optional<QString> role;
    bool demo = false;
    std::vector<std::function<void()>> listeners;

    std::optional<QString> currentUserId() const override { return id; }
    std::optional<QString> currentRoleName() const override { return role; }
    bool isDemoAccount() const override { return demo; }
    // The context object is ignored, so a listener stays registered for as long as this fake
    // exists.
    void subscribe(QObject*, std::function<void()> listener) override { listeners.push_back(std::move(listener)); }
    void notify() {
        for (auto& l : listeners) l();
    }
};

// The shape of the sign-in controller as the analytics controller reads it.
enum class FakeRole { owner, free };
// Declared next to FakeRole so that a template defined in a header can find it by
// argument-dependent lookup. The sign-in test expects the role as the text "owner".
QString toString(FakeRole role) { return role == FakeRole::owner ? QStringLiteral("owner") : QStringLiteral("free"); }

struct FakeAccount {
    QString id;
    FakeRole role = FakeRole::free;
};

}  // namespace

class FakeAuth final : public QObject {
    Q_OBJECT
public:
    std::optional<FakeAccount> account;
    bool demo = false;
    const std::optional<FakeAccount>& user() const { return account; }
    bool isDemoAccount() const { return demo; }
    // Both fields are assigned before the signal goes out, so a slot reading user() and
    // isDemoAccount() sees the new pair and not a mix of old and new.
    void set(std::optional<FakeAccount> a, bool d) {
        account = std::move(a);
        demo = d;
        emit changed();
    }
signals:
    void changed();
};

namespace {

// Lets the event loop run queued resumptions (held batches are answered through it).
void settle() {
    // Several passes, since a coroutine resumed in one pass may queue further work for the next.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace

class TestAnalyticsQueue final : public QObject {
    Q_OBJECT

    FakeClock m_clock;
    // The service gets raw pointers to the clock, timers and random source. They are declared
    // before it and so destroyed after it.
    std::unique_ptr<FakeTimers> m_timers;
    std::unique_ptr<ScriptedRandom> m_random;
    std::shared_ptr<ScriptedSink> m_sink;
    std::unique_ptr<AnalyticsService> m_service;

    // Giving the service a user opens a session, which queues session_start and starts the flush
    // timer. Counts in the tests below therefore include one event more than they track.
    void signIn(const QString& user = QStringLiteral("u1")) {
        m_service->setUserContext(false, QStringLiteral("free"), user);
    }
    // Names are the prefix plus an index from 0: track(2) records e0 and e1, and track(1, "last")
    // records last0.
    void track(int count, const QString& prefix = QStringLiteral("e")) {
        for (int i = 0; i < count; ++i) m_service->trackEvent(prefix + QString::number(i));
    }

private slots:
    void init() {
        m_clock.set(Timestamp::fromMicros(1'700'000'000'123'456, false));
        m_timers = std::make_unique<FakeTimers>(&m_clock);
        // The first value is the largest an unsigned 32-bit number can hold, so a session id built
        // through a signed type would show. The second differs, so a later session does not repeat
        // the first one's random part.
        m_random = std::make_unique<ScriptedRandom>(QList<quint32>{4294967295u, 7u});
        m_sink = std::make_shared<ScriptedSink>();
        m_service = std::make_unique<AnalyticsService>(std::vector<std::shared_ptr<AnalyticsSink>>{m_sink},
                                                       AnalyticsService::Seams{m_timers.get(), &m_clock, m_random.get()});
    }

    void cleanup() {
        // The service goes first because it still points at the timers and random source that the
        // next init() replaces.
        m_service.reset();
        m_sink.reset();
    }

    // Builds the row without a service. Unset fields must appear as null instead of being left
    // out, so rows have the same keys whatever the event carries.
    void eventRowCarriesEveryKey() {
        AnalyticsEvent e;
        e.eventName = QStringLiteral("deck_downloaded");
        e.userId = QStringLiteral("u1");
        e.metadata = Json{{"cards", 12}};
        e.durationMs = 1500;
        e.success = false;
        const Json row = e.toJson();
        QStringList keys;
        for (const auto& [key, value] : row.items()) keys << QString::fromStdString(key);
        // The order is compared too, so the keys have to stay in the order they are written and
        // not be sorted by name.
        QCOMPARE(keys, QStringList({"event_name", "user_id", "session_id", "screen", "metadata", "role", "is_demo",
                                    "duration_ms", "success", "source", "deck_id", "job_id", "platform"}));
        // The event sets neither source nor platform, so "app" and "windows" come from defaults,
        // as does is_demo false. The explicit success false must stay false and not turn into
        // null.
        QCOMPARE(json::dump(row),
                 QByteArray(R"({"event_name":"deck_downloaded","user_id":"u1","session_id":null,"screen":null,)"
                            R"("metadata":{"cards":12},"role":null,"is_demo":false,"duration_ms":1500,"success":false,)"
                            R"("source":"app","deck_id":null,"job_id":null,"platform":"windows"})"));
    }

    void eventsCarryTheUserContext() {
        m_service->setUserContext(true, QStringLiteral("owner"), QStringLiteral("u1"));
        // After the name come metadata, screen, deck id, duration in milliseconds and success.
        // User, role, demo flag and session are not passed; the service adds them from its current
        // context.
        m_service->trackEvent(QStringLiteral("review_session_ended"), Json{{"cards", 3}}, QStringLiteral("Review"),
                              QStringLiteral("d1"), 4200, true);
        const auto queued = m_service->queuedEvents();
        QCOMPARE(queued.size(), 2);  // session_start, then the event
        const AnalyticsEvent& e = queued.at(1);
        QCOMPARE(e.userId, QStringLiteral("u1"));
        QCOMPARE(e.role, QStringLiteral("owner"));
        QVERIFY(e.isDemo);
        QCOMPARE(e.sessionId, m_service->sessionId());
        QCOMPARE(e.screen, QStringLiteral("Review"));
        QCOMPARE(e.deckId, QStringLiteral("d1"));
        QCOMPARE(e.durationMs, 4200);
        QCOMPARE(e.success, true);
        QCOMPARE(json::dump(e.metadata), QByteArray(R"({"cards":3})"));
        QCOMPARE(e.jobId, std::nullopt);
    }

    void sessionIdIsMicrosAndRandom() {
        signIn();
        // The clock's microseconds, a hyphen, then the first scripted random number.
        QCOMPARE(m_service->sessionId(), QStringLiteral("1700000000123456-4294967295"));
    }

    void nothingIsRecordedWithoutUserOrSink() {
        // Signed out, with a sink present: neither an event nor an explicit session start leaves
        // anything behind, not even a timer.
        m_service->trackEvent(QStringLiteral("x"));
        m_service->startSession();
        QVERIFY(m_service->queuedEvents().isEmpty());
        QCOMPARE(m_service->sessionId(), std::nullopt);
        QCOMPARE(m_timers->armed(), 0);

        // The opposite case, a user but no sink. Testing the two apart shows that either one
        // missing is enough to stop recording.
        AnalyticsService noSink({}, AnalyticsService::Seams{m_timers.get(), &m_clock, m_random.get()});
        noSink.setUserContext(false, QStringLiteral("free"), QStringLiteral("u1"));
        noSink.trackEvent(QStringLiteral("x"));
        QVERIFY(noSink.queuedEvents().isEmpty());
        QCOMPARE(noSink.sessionId(), std::nullopt);
    }

    void twentyFourEventsGoOutAtOnce() {
        signIn();  // session_start is the first of the 24
        // With session_start this makes 23 events, one short of a full batch, so they wait on the
        // timer.
        track(22);
        QVERIFY(m_sink->batches.isEmpty());
        QCOMPARE(m_timers->armed(), 1);
        // The 24th event sends the batch from within trackEvent itself; no time has to pass.
        track(1, QStringLiteral("last"));
        QCOMPARE(m_sink->batches.size(), 1);
        QCOMPARE(m_sink->batches.at(0).size(), 24);
        QCOMPARE(m_sink->names(0).first(), QStringLiteral("session_start"));
        QCOMPARE(m_sink->names(0).last(), QStringLiteral("last0"));
        QVERIFY(m_service->queuedEvents().isEmpty());
        QCOMPARE(m_timers->armed(), 0);  // the pending timer went with the flush
    }

    void smallBatchLeavesSixSecondsAfterItsFirstEvent() {
        signIn();
        m_timers->advance(std::chrono::milliseconds(2000));
        // Together with session_start this is 22 events, below the batch size, so the timer alone
        // can send them.
        track(21);  // a later event does not restart the timer
        // 2000 + 3999 is 5999 ms after session_start, one short of the limit; the next millisecond
        // reaches 6000. Had the later events restarted the timer, the batch would still be waiting
        // then.
        m_timers->advance(std::chrono::milliseconds(3999));
        QVERIFY(m_sink->batches.isEmpty());
        m_timers->advance(std::chrono::milliseconds(1));
        QCOMPARE(m_sink->batches.size(), 1);
        QCOMPARE(m_sink->batches.at(0).size(), 22);
        QCOMPARE(m_timers->armed(), 0);
        track(1);
        // The first event after a flush starts a fresh, full six-second wait.
        QCOMPARE(m_timers->nextDueIn(), qint64(6000));
    }

    void failedBatchGoesBackInFrontOfNewerEvents() {
        signIn();
        track(9);
        m_sink->script = {Outcome::fail};
        m_timers->advance(std::chrono::milliseconds(6000));
        QCOMPARE(m_sink->batches.size(), 1);
        // session_start and the nine tracked events are all back in the queue; a failed send loses
        // nothing.
        QCOMPARE(m_service->queuedEvents().size(), 10);
        QCOMPARE(m_timers->armed(), 0);  // a failed flush starts no timer of its own

        // New events are what start the timer again, so without them the ten would stay queued.
        // The returned batch keeps its place in front, which leaves n0 to n2 at positions 10 to
        // 12.
        track(3, QStringLiteral("n"));
        const auto queued = m_service->queuedEvents();
        QCOMPARE(queued.size(), 13);
        QCOMPARE(analyticsQueueNames(queued).first(), QStringLiteral("session_start"));
        QCOMPARE(analyticsQueueNames(queued).mid(10), QStringList({"n0", "n1", "n2"}));

        // The script is used up, so this send succeeds, and old and new events leave together in
        // one batch of 13.
        m_timers->advance(std::chrono::milliseconds(6000));
        QCOMPARE(m_sink->batches.size(), 2);
        QCOMPARE(m_sink->names(1), analyticsQueueNames(queued));
        QVERIFY(m_service->queuedEvents().isEmpty());
    }

    void refusedBatchIsDroppedAndTheQueueMovesOn() {
        signIn();
        track(4);
        m_sink->script = {Outcome::reject};
        // Has to be registered before the flush that logs the warning. The 5 is session_start plus
        // four tracked events.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Analytics batch of 5 events refused, dropped: HTTP 400"));
        m_timers->advance(std::chrono::milliseconds(6000));
        QVERIFY(m_service->queuedEvents().isEmpty());
        track(2, QStringLiteral("n"));
        m_timers->advance(std::chrono::milliseconds(6000));
        QCOMPARE(m_sink->batches.size(), 2);
        // The second batch holds the new events alone, so the refused five were not sent again.
        QCOMPARE(m_sink->names(1), QStringList({"n0", "n1"}));
    }

    // Of the statuses listed, the 4xx ones are final, since sending the same rows again would meet
    // the same answer. 408 and 429 are the exceptions: they pass with time and are retried, like
    // the 5xx rows and 0.
    void finalRefusals_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("final");
        QTest::newRow("bad request") << 400 << true;
        QTest::newRow("unauthorised") << 401 << true;
        QTest::newRow("forbidden by policy") << 403 << true;
        QTest::newRow("missing table") << 404 << true;
        QTest::newRow("timeout is retried") << 408 << false;
        QTest::newRow("rate limit is retried") << 429 << false;
        QTest::newRow("server error is retried") << 500 << false;
        QTest::newRow("unavailable is retried") << 503 << false;
        QTest::newRow("no status (network)") << 0 << false;
    }
    void finalRefusals() {
        QFETCH(int, status);
        QFETCH(bool, final);
        QCOMPARE(SupabaseAnalyticsSink::isFinalRefusal(status), final);
    }

    void eventsRecordedDuringAFlushFormTheNextBatch() {
        signIn();
        track(2);
        // Keeps the flush open in the middle of its send, so the next events arrive while a batch
        // is neither delivered nor failed.
        m_sink->script = {Outcome::hold};
        m_timers->advance(std::chrono::milliseconds(6000));
        QCOMPARE(m_sink->batches.size(), 1);
        QVERIFY(m_sink->held);
        track(2, QStringLiteral("n"));  // recording is not blocked
        QCOMPARE(analyticsQueueNames(m_service->queuedEvents()), QStringList({"n0", "n1"}));
        m_sink->held->resolve(false);  // the held batch fails
        // The flush continues through the event loop, so the queue cannot be checked straight
        // after resolve().
        settle();
        // The failed batch is put back ahead of the events recorded in the meantime, so the order
        // of recording survives.
        QCOMPARE(analyticsQueueNames(m_service->queuedEvents()), QStringList({"session_start", "e0", "e1", "n0", "n1"}));
    }

    void queueIsBounded() {
        // The fourth seam is the queue limit, lowered to 30 so that a short loop can overrun it.
        AnalyticsService service({m_sink}, AnalyticsService::Seams{m_timers.get(), &m_clock, m_random.get(), 30});
        service.setUserContext(false, QStringLiteral("free"), QStringLiteral("u1"));
        // Without this the flush at 24 events would empty the queue and the limit would never be
        // reached.
        m_sink->alwaysFail = true;
        for (int i = 0; i < 40; ++i) service.trackEvent(QStringLiteral("e%1").arg(i));
        const auto queued = service.queuedEvents();
        QCOMPARE(queued.size(), 30);
        // session_start plus 40 events makes 41. With 30 kept, the oldest 11 go: session_start and
        // e0 to e9.
        QCOMPARE(queued.first().eventName, QStringLiteral("e10"));
        QCOMPARE(queued.last().eventName, QStringLiteral("e39"));
    }

    void sessionsFollowTheUser() {
        signIn(QStringLiteral("u1"));
        const auto first = m_service->sessionId();
        QVERIFY(first);
        m_service->startSession();  // open already: kept
        QCOMPARE(m_service->sessionId(), first);

        // Moves the time part of the id, so the second session gets a new one. Moving the clock
        // alone fires no timer, and the events stay queued for the check below.
        m_clock.advance(1'000'000);
        signIn(QStringLiteral("u2"));  // switching users: a new session, no session_end
        QVERIFY(m_service->sessionId() != first);
        QCOMPARE(analyticsQueueNames(m_service->queuedEvents()), QStringList({"session_start", "session_start"}));
        QCOMPARE(m_service->queuedEvents().at(1).userId, QStringLiteral("u2"));

        // The same context again changes nothing; a new role alone only changes what events carry.
        signIn(QStringLiteral("u2"));
        m_service->setUserContext(false, QStringLiteral("owner"), QStringLiteral("u2"));
        m_service->trackEvent(QStringLiteral("x"));
        QCOMPARE(analyticsQueueNames(m_service->queuedEvents()), QStringList({"session_start", "session_start", "x"}));
        QCOMPARE(m_service->queuedEvents().last().role, QStringLiteral("owner"));

        // Signing out records nothing and closes the session; queued events keep their user.
        m_service->setUserContext(false, std::nullopt, std::nullopt);
        QCOMPARE(m_service->sessionId(), std::nullopt);
        QCOMPARE(m_service->queuedEvents().size(), 3);
        m_timers->advance(std::chrono::milliseconds(6000));
        QCOMPARE(m_sink->batches.size(), 1);
        // Events take their user when recorded, not when sent: this one still says u1 after a
        // switch to u2 and a sign-out.
        QCOMPARE(m_sink->batches.at(0).at(0).userId, QStringLiteral("u1"));
    }

    void endSessionRecordsTheClosingSessionAndSendsAtOnce() {
        signIn();
        const auto session = m_service->sessionId();
        // The closing event has to carry the id of the session it ends, although the service has
        // no session any more once the call returns. The flush does not wait for the timer.
        m_service->endSession();
        QCOMPARE(m_service->sessionId(), std::nullopt);
        QCOMPARE(m_sink->batches.size(), 1);
        QCOMPARE(m_sink->names(0), QStringList({"session_start", "session_end"}));
        QCOMPARE(m_sink->batches.at(0).at(1).sessionId, session);
        // With no session open the second call does nothing: no second session_end and no empty
        // batch.
        m_service->endSession();
        QCOMPARE(m_sink->batches.size(), 1);
        QVERIFY(m_service->queuedEvents().isEmpty());
        // Events between sessions are still recorded, without a session.
        m_service->trackEvent(QStringLiteral("x"));
        QCOMPARE(m_service->queuedEvents().at(0).sessionId, std::nullopt);
    }

    void controllerFollowsSignInAndLifecycle() {
        auto user = std::make_unique<FakeUser>();
        // The controller takes ownership of the source, so the test keeps a plain pointer to steer
        // it. It is valid for as long as the controller lives.
        FakeUser* u = user.get();
        auto sink = std::make_shared<ScriptedSink>();
        AnalyticsController controller(std::move(user), {sink}, AnalyticsService::Seams{m_timers.get(), &m_clock, m_random.get()});
        QCOMPARE(controller.service().userId(), std::nullopt);
        controller.handleLifecycle(AppLifecycleState::resumed);  // signed out: nothing opens
        QCOMPARE(controller.service().sessionId(), std::nullopt);

        u->id = QStringLiteral("u1");
        u->role = QStringLiteral("subscriber");
        u->demo = true;
        // Three fields changed but one notification, so exactly one session_start is expected,
        // already marked as demo.
        u->notify();
        QCOMPARE(controller.service().userId(), QStringLiteral("u1"));
        QCOMPARE(analyticsQueueNames(controller.service().queuedEvents()), QStringList({"session_start"}));
        QVERIFY(controller.service().queuedEvents().at(0).isDemo);

        // Losing focus or being hidden does not end the session; paused and detached do, and they
        // send what is queued at once.
        controller.handleLifecycle(AppLifecycleState::inactive);
        controller.handleLifecycle(AppLifecycleState::hidden);
        QVERIFY(controller.service().sessionId());
        controller.handleLifecycle(AppLifecycleState::paused);
        QCOMPARE(controller.service().sessionId(), std::nullopt);
        QCOMPARE(sink->names(0), QStringList({"session_start", "session_end"}));
        // The user is still signed in, so resuming opens a new session. Its events form the second
        // batch.
        controller.handleLifecycle(AppLifecycleState::resumed);
        QVERIFY(controller.service().sessionId());
        controller.trackEvent(QStringLiteral("deck_downloaded"), Json::object(), QStringLiteral("Browse"), QStringLiteral("d9"));
        const auto last = controller.service().queuedEvents().last();
        QCOMPARE(last.screen, QStringLiteral("Browse"));
        QCOMPARE(last.deckId, QStringLiteral("d9"));
        controller.handleLifecycle(AppLifecycleState::detached);
        QCOMPARE(sink->names(1), QStringList({"session_start", "deck_downloaded", "session_end"}));
    }

    void controllerReadsTheSignInController() {
        FakeAuth auth;
        auto sink = std::make_shared<ScriptedSink>();
        // auth is declared before the controller, so it is destroyed after the source that reads
        // from it.
        AnalyticsController controller(std::make_unique<SignInUserSource<FakeAuth>>(auth), {sink},
                                       AnalyticsService::Seams{m_timers.get(), &m_clock, m_random.get()});
        // Nothing is called on the controller; the changed() signal alone has to carry the new
        // user, role and demo flag across.
        auth.set(FakeAccount{QStringLiteral("u7"), FakeRole::owner}, true);
        const auto queued = controller.service().queuedEvents();
        QCOMPARE(analyticsQueueNames(queued), QStringList({"session_start"}));
        QCOMPARE(queued.at(0).userId, QStringLiteral("u7"));
        QCOMPARE(queued.at(0).role, QStringLiteral("owner"));
        QVERIFY(queued.at(0).isDemo);
        auth.set(std::nullopt, false);
        QCOMPARE(controller.service().userId(), std::nullopt);
        QCOMPARE(controller.service().sessionId(), std::nullopt);
    }

    void controllerWithoutClientRecordsNothing() {
        auto user = std::make_unique<FakeUser>();
        // Set before the controller is built, so a signed-in user is there from the start and the
        // null client is the one thing that prevents recording.
        user->id = QStringLiteral("u1");
        // The cast gives the null pointer a type, which selects the constructor taking a client
        // over the one taking a list of sinks.
        AnalyticsController controller(std::move(user), static_cast<SupabaseClient*>(nullptr));
        controller.handleLifecycle(AppLifecycleState::resumed);
        controller.trackEvent(QStringLiteral("x"), Json::object(), QStringLiteral("Home"));
        QVERIFY(controller.service().queuedEvents().isEmpty());
        QCOMPARE(controller.service().sessionId(), std::nullopt);
    }
};

// The moc include below covers FakeAuth as well as the test class, since both declare Q_OBJECT in
// this .cpp file.
TIVORN_TEST_GUILESS_MAIN(TestAnalyticsQueue)
#include "test_analytics_queue.moc"
