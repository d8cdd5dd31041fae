// Realtime over several gateways on one database, and over a wall clock that steps. Two gateways
// share one cluster, one configuration and one storage folder, as behind a balancer: a learner's
// channels and an address's anonymous ones are bounded over both together, a gateway that dies
// gives its channels back once its heartbeat lapses, and a change written through one gateway
// reaches a socket on the other. A gateway's idle sweep measures on the monotonic clock: a step of
// the wall clock forward closes no live socket, and a step back keeps a silent socket's limit.

#include "gateway_config.h"
#include "gateway_fixture.h"
#include "gateway_http.h"
#include "gateway_server.h"
#include "jwt.h"
#include "realtime_hub.h"
#include "realtime_test_client.h"
#include "fakes.h"

#include "platform/json.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <memory>
#include <vector>

#include "test_main.h"

namespace {

constexpr int kCap = 4;  // channels per user and anonymous channels per address
constexpr qint64 kHourMs = 3600 * 1000;

const QStringList kSharedConfig = {QStringLiteral("realtime_max_user_channels=%1").arg(kCap),
                                   QStringLiteral("realtime_max_anon_channels=%1").arg(kCap)};

}  // namespace

class TestRealtimeShared final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_first{QStringLiteral(TIVORN_BACKEND_BIN)};
    std::unique_ptr<GatewayFixture> m_second;
    QTimer m_heartbeat;
    int m_topics = 0;

    static QUrl realtimeUrl(const GatewayFixture& gateway) { return gateway.realtimeUrl(); }

    std::unique_ptr<RealtimeTestClient> connect(const GatewayFixture& gateway) { return openRealtimeTestClient(gateway.realtimeUrl(), m_heartbeat); }

    // Joins one more channel watching the user's jobs (all jobs without a user); whether the join
    // was answered ok.
    bool join(RealtimeTestClient& c, const QString& user = {}, const QByteArray& token = {}) {
        Json binding = Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"}};
        if (!user.isEmpty()) binding["filter"] = "user_id=eq." + user.toStdString();
        Json payload = Json{{"config", Json{{"postgres_changes", Json::array({binding})}}}};
        if (!token.isEmpty()) payload["access_token"] = token.toStdString();
        const qsizetype before = c.replies.size();
        c.ws.sendTextMessage(realtimeTestFrame("j", "realtime:shared" + std::to_string(++m_topics), "phx_join", payload));
        QElapsedTimer waited;
        waited.start();
        while (c.replies.size() == before && waited.elapsed() < 10000) QTest::qWait(10);
        return c.replies.size() > before && json::at(c.replies.back()[4], "status") == "ok";
    }

    // A new confirmed account signed in through the first gateway: its id, and its token in `token`.
    QString newUser(QByteArray* token) {
        const QString email = QStringLiteral("shared-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        if (!m_first.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data) "
                                         "VALUES (?, auth.hash_password('shared password'), now(), '{\"provider\": \"email\"}')"),
                          {email}))
            return {};
        const RawReply r = rawRequest(quint16(m_first.url().port()), m_first.anonKey(), "POST", "/auth/v1/token?grant_type=password", {},
                                      json::dump(Json{{"email", email.toStdString()}, {"password", "shared password"}}));
        *token = json::text(json::at(json::parse(r.body), "access_token")).value_or(QString()).toUtf8();
        return m_first.value(QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"), {email}).toString();
    }

    // The channels every gateway counts for a user (or, without one, for the test's address).
    int counted(const QString& user) {
        return m_first
            .value(QStringLiteral("SELECT coalesce(sum(channels), 0) FROM private.realtime_channel_counts WHERE kind = ? AND subject = ?"),
                   {user.isEmpty() ? QStringLiteral("address") : QStringLiteral("user"), user.isEmpty() ? QStringLiteral("127.0.0.1") : user})
            .toInt();
    }

    // Joins channels on `c` until one is refused (at most `most`); how many joined.
    int joinUntilRefused(RealtimeTestClient& c, int most, const QString& user, const QByteArray& token) {
        int joined = 0;
        while (joined < most && join(c, user, token)) ++joined;
        return joined;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_first.start({}, kSharedConfig), qPrintable(m_first.error()));
        m_second = std::make_unique<GatewayFixture>(m_first);
        QVERIFY2(m_second->start(), qPrintable(m_second->error()));
        QVERIFY(m_second->url().port() != m_first.url().port());
        QCOMPARE(m_second->dataDir(), m_first.dataDir());
        m_heartbeat.start(1000);
    }

    void cleanupTestCase() {
        m_heartbeat.stop();
        m_second.reset();
        m_first.stop();
    }

    // A learner's channels, and an address's channels without a user, share one cap over both
    // gateways: three on the first leave one on the second; one given back on either side is
    // free on the other.
    void channelsAreBoundedOverBothGateways_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("a learner's channels") << true;
        QTest::newRow("an address's channels without a user") << false;
    }
    void channelsAreBoundedOverBothGateways() {
        QFETCH(bool, signedIn);
        QByteArray token;
        const QString user = signedIn ? newUser(&token) : QString();
        QVERIFY(!signedIn || !token.isEmpty());
        auto onFirst = connect(m_first);
        auto onSecond = connect(*m_second);
        QVERIFY(onFirst && onSecond);
        QCOMPARE(joinUntilRefused(*onFirst, kCap - 1, user, token), kCap - 1);
        QCOMPARE(joinUntilRefused(*onSecond, kCap, user, token), 1);
        const std::string refusal = json::text(json::at(json::at(onSecond->replies.back()[4], "response"), "reason")).value_or(QString()).toStdString();
        QVERIFY2(refusal.find("Too many channels") != std::string::npos, refusal.c_str());
        QVERIFY(!join(*onFirst, user, token));

        QCOMPARE(counted(user), kCap);

        // A channel left on the first gateway is a place on the second, once it is given back.
        const Json first = onFirst->replies.front();
        onFirst->ws.sendTextMessage(realtimeTestFrame("l", first[2].get<std::string>(), "phx_leave", Json::object()));
        QTRY_VERIFY_WITH_TIMEOUT(onFirst->closes.size() >= 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(counted(user), kCap - 1, 5000);
        QVERIFY(join(*onSecond, user, token));
        QVERIFY(!join(*onSecond, user, token));

        // A socket that goes gives back all its places.
        onSecond->ws.close();
        QTRY_COMPARE_WITH_TIMEOUT(counted(user), kCap - 2, 10000);
        QCOMPARE(joinUntilRefused(*onFirst, kCap, user, token), 2);
        onFirst->ws.close();
        QTRY_COMPARE_WITH_TIMEOUT(counted(user), 0, 10000);
    }

    // A gateway killed with its learner's channels open: they count until its heartbeat lapses,
    // and then no more, on the gateways that live on.
    void aDeadGatewaysChannelsLapse() {
        QByteArray token;
        const QString user = newUser(&token);
        QVERIFY(!token.isEmpty());
        GatewayFixture third(m_first);
        QVERIFY2(third.start(), qPrintable(third.error()));
        auto onThird = connect(third);
        QVERIFY(onThird);
        QCOMPARE(joinUntilRefused(*onThird, kCap, user, token), kCap);
        third.killGateway();
        auto onFirst = connect(m_first);
        QVERIFY(onFirst);
        QVERIFY(!join(*onFirst, user, token));
        // The refusal says that a stopped gateway's channels still count, and for how long.
        const QString refusal = json::text(json::at(json::at(onFirst->replies.back()[4], "response"), "reason")).value_or(QString());
        QCOMPARE(refusal, QStringLiteral("Too many channels for this user (at most %1); channels held through a gateway that stopped still "
                                         "count for up to 30 s after it stopped")
                              .arg(kCap));
        // Time passes for the dead gateway's heartbeat (the live gateways' too: they write theirs again).
        QVERIFY(m_first.exec(QStringLiteral("UPDATE private.realtime_gateways SET heard = heard - interval '1 hour'")));
        QCOMPARE(joinUntilRefused(*onFirst, kCap + 1, user, token), kCap);
        onFirst->ws.close();
    }

    // A gateway that lives on while its counts lapsed (it stalled past the lapse, or the database
    // lost its heartbeat) writes its channels again at its next heartbeat: they count once more,
    // and the other gateway takes exactly the rest of the cap.
    void aLapsedLiveGatewayCountsItsChannelsAgain() {
        QByteArray token;
        const QString user = newUser(&token);
        QVERIFY(!token.isEmpty());
        auto onFirst = connect(m_first);
        auto onSecond = connect(*m_second);
        QVERIFY(onFirst && onSecond);
        QCOMPARE(joinUntilRefused(*onFirst, 2, user, token), 2);
        QCOMPARE(counted(user), 2);
        const QString gateway =
            m_first.value(QStringLiteral("SELECT gateway::text FROM private.realtime_channel_counts WHERE kind = 'user' AND subject = ?"), {user})
                .toString();
        QVERIFY(!gateway.isEmpty());
        QVERIFY(m_first.exec(QStringLiteral("UPDATE private.realtime_gateways SET heard = heard - interval '1 hour' WHERE gateway = ?::uuid"),
                             {gateway}));
        // Its next heartbeat (every few seconds) finds the counts lapsed and writes them again.
        const auto heardAgain = [&] {
            return m_first
                .value(QStringLiteral("SELECT heard > now() - interval '10 seconds' FROM private.realtime_gateways WHERE gateway = ?::uuid"),
                       {gateway})
                .toBool();
        };
        QElapsedTimer waited;
        waited.start();
        while (!heardAgain() && waited.elapsed() < 20000) QTest::qWait(500);
        QVERIFY2(heardAgain(), "the gateway did not write its channels again");
        QCOMPARE(counted(user), 2);
        QCOMPARE(joinUntilRefused(*onSecond, kCap, user, token), kCap - 2);
        onFirst->ws.close();
        onSecond->ws.close();
        QTRY_COMPARE_WITH_TIMEOUT(counted(user), 0, 10000);
    }

    // A change written through one gateway reaches the learner's socket on the other, and only
    // hers.
    void aChangeThroughOneGatewayReachesTheOther() {
        QByteArray token, otherToken;
        const QString user = newUser(&token);
        const QString other = newUser(&otherToken);
        QVERIFY(!token.isEmpty() && !otherToken.isEmpty());
        auto onSecond = connect(*m_second);
        auto otherOnSecond = connect(*m_second);
        QVERIFY(onSecond && otherOnSecond);
        QVERIFY(join(*onSecond, user, token));
        QVERIFY(join(*otherOnSecond, other, otherToken));
        // Written as the service (the worker's way of writing a learner's jobs).
        const RawReply r = rawRequest(quint16(m_first.url().port()), m_first.serviceRoleKey(), "POST", "/rest/v1/generation_jobs",
                                      {"Authorization: Bearer " + m_first.serviceRoleKey().toUtf8(), "Prefer: return=minimal"},
                                      json::dump(Json{{"user_id", user.toStdString()}, {"request", Json::object()}}));
        QVERIFY2(r.status == 201, r.body.constData());
        QTRY_COMPARE_WITH_TIMEOUT(onSecond->changes.size(), 1, 10000);
        const Json record = json::at(json::at(onSecond->changes.front(), "data"), "record");
        QCOMPARE(json::text(json::at(record, "user_id")).value_or(QString()), user);
        QTest::qWait(300);
        QCOMPARE(otherOnSecond->changes.size(), 0);
    }

    // A token issued while its gateway's clock ran two hours ahead expires three hours off: the
    // database's clock refuses its join on either gateway, while the same session's token of an
    // ordinary lifetime joins.
    void aTokenIssuedAheadJoinsNoChannel() {
        QByteArray token;
        const QString user = newUser(&token);
        QVERIFY(!token.isEmpty());
        Json claims = jwt::verify(token, m_first.jwtSecret().toUtf8(), QDateTime::currentSecsSinceEpoch()).claims;
        QVERIFY(claims.is_object());
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const auto issuedAt = [&](qint64 at) {
            claims["iat"] = at;
            claims["exp"] = at + 3600;
            return jwt::sign(claims, m_first.jwtSecret().toUtf8());
        };
        for (GatewayFixture* via : {&m_first, m_second.get()}) {
            auto client = connect(*via);
            QVERIFY(client);
            QVERIFY(!join(*client, user, issuedAt(now + 2 * 3600)));
            QVERIFY(join(*client, user, issuedAt(now)));
        }
    }

    // The idle sweep of a gateway whose wall clock steps: a socket is closed once it has been
    // silent for the idle time as a monotonic clock measures it, never for a step.
    void idleTimeIsMeasuredOnTheMonotonicClock_data() {
        QTest::addColumn<qint64>("stepMs");     // the wall clock alone
        QTest::addColumn<qint64>("passingMs");  // time passing: both clocks
        QTest::addColumn<bool>("stillOpen");
        QTest::newRow("the wall clock steps forward two hours") << 2 * kHourMs << qint64(0) << true;
        QTest::newRow("the wall clock steps back an hour, then the idle time passes") << -kHourMs << qint64(5000) << false;
        QTest::newRow("no step, the idle time passes") << qint64(0) << qint64(5000) << false;
        QTest::newRow("no step, within the idle time") << qint64(0) << qint64(3000) << true;
    }
    void idleTimeIsMeasuredOnTheMonotonicClock() {
        QFETCH(qint64, stepMs);
        QFETCH(qint64, passingMs);
        QFETCH(bool, stillOpen);
        QHash<QString, QString> values = m_first.configValues();
        values.insert(QStringLiteral("port"), QStringLiteral("0"));
        values.insert(QStringLiteral("idle_timeout"), QStringLiteral("4"));  // swept every second
        QString error;
        const std::optional<GatewayConfig> config = GatewayConfig::fromValues(values, &error);
        QVERIFY2(config, qPrintable(error));
        FakeClock clock;
        GatewayServer server(*config);
        RealtimeHub hub(*config, clock);
        hub.attach(server);
        const quint16 port = server.listen();
        QVERIFY(port != 0);
        QUrl url = m_first.realtimeUrl();
        url.setPort(port);
        QTimer noHeartbeat;  // the client says nothing after its join
        auto client = openRealtimeTestClient(url, noHeartbeat);
        QVERIFY(client);
        QVERIFY(join(*client));
        QSignalSpy closed(&client->ws, &QWebSocket::disconnected);
        clock.step(stepMs * 1000);
        clock.advance(passingMs * 1000);
        // Two sweeps run meanwhile.
        QTest::qWait(2500);
        QCOMPARE(client->ws.state() == QAbstractSocket::ConnectedState, stillOpen);
        QCOMPARE(closed.isEmpty(), stillOpen);
        if (stillOpen) {
            // And it still answers.
            client->ws.sendTextMessage(QStringLiteral(R"([null,"hb","phoenix","heartbeat",{}])"));
            QVERIFY(join(*client));
        }
        client->ws.abort();
        QTRY_COMPARE_WITH_TIMEOUT(hub.socketsOpen(), 0, 5000);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimeShared)
#include "test_realtime_shared.moc"
