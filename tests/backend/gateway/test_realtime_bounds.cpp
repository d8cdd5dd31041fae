// Realtime channels against a real gateway: what one join may ask for is bounded (values of a
// filter, bindings of a channel, the bytes of the join), a refused join says why without echoing
// what it was sent and leaves nothing held; many subscribers are matched while the gateway goes on
// answering; and each channel is authorised by its own session, so signing one session out closes
// its channels while another session of the same user goes on receiving the user's rows.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "realtime_test_client.h"

#include "platform/json.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <memory>
#include <vector>

namespace {

constexpr qint64 kRealtimeBoundsMiB = 1024 * 1024;
constexpr int kRealtimeBoundsSockets = 50;
constexpr int kRealtimeBoundsChannels = 100;  // per socket, the default bound

// The bounds under test are the defaults; only the per-address counts are raised, so one test
// client may hold many channels as many clients would.
const QStringList kRealtimeBoundsLimits = {QStringLiteral("realtime_max_sockets_per_address=60"),
                                           QStringLiteral("realtime_max_anon_channels=6000")};

// `bindings` bindings on gw_items, each filtering the title by an in-list of `values` values none
// of which is a title, the last value padded to `padding` characters.
Json realtimeBindings(int bindings, int values, int padding = 0) {
    Json list = Json::array();
    for (int b = 0; b < bindings; ++b) {
        std::string filter = "title=in.(";
        for (int v = 0; v < values; ++v) filter += (v ? "," : "") + std::string("none-") + std::to_string(b) + '-' + std::to_string(v);
        if (padding > 0) filter += std::string(size_t(padding), 'p');
        filter += ')';
        list.push_back(Json{{"event", "*"}, {"schema", "public"}, {"table", "gw_items"}, {"filter", filter}});
    }
    return list;
}

QString realtimeReplyStatus(const Json& frame) { return json::text(json::at(frame[4], "status")).value_or(QString()); }
QString realtimeReplyReason(const Json& frame) {
    return json::text(json::at(json::at(frame[4], "response"), "reason")).value_or(QString());
}

}  // namespace

class TestRealtimeBounds final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    quint16 m_port = 0;
    QTimer m_heartbeat;  // keeps every open socket clear of the idle time-out

    std::unique_ptr<RealtimeTestClient> connectClient() { return openRealtimeTestClient(m_gateway.realtimeUrl(), m_heartbeat); }

    RawReply call(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, const QByteArray& body = {}) {
        return rawRequest(m_port, m_gateway.anonKey(), method, path, headers, body);
    }

    bool healthAnswers() { return call("GET", "/auth/v1/health", {}).status == 200; }

    // A fresh session of `email`: its access token (which names the session).
    QByteArray signIn(const QString& email) {
        const RawReply r = call("POST", "/auth/v1/token?grant_type=password", {},
                                json::dump(Json{{"email", email.toStdString()}, {"password", "realtime password"}}));
        const Json body = json::parse(r.body);
        const Json& token = json::at(body, "access_token");
        return token.is_string() ? QByteArray::fromStdString(token.get<std::string>()) : QByteArray();
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE)}, kRealtimeBoundsLimits), qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery publish(db);  // a statement that cannot be prepared
        QVERIFY(publish.exec(QStringLiteral("alter publication supabase_realtime add table public.gw_items")));
        m_heartbeat.start(2000);
        QVERIFY(healthAnswers());
    }

    void cleanupTestCase() {
        m_heartbeat.stop();
        m_gateway.stop();
    }

    // Joins over a bound are refused in the protocol's own error reply, which names the bound and
    // does not repeat what was sent; fifty of them in a row leave nothing held, and the socket
    // then joins a channel at every bound.
    void joinsOverTheBoundsAreRefused_data() {
        QTest::addColumn<int>("bindings");
        QTest::addColumn<int>("values");
        QTest::addColumn<int>("padding");
        QTest::addColumn<QString>("reason");
        QTest::addRow("one value over the filter's bound") << 1 << 101 << 0 << QStringLiteral("at most 100 values");
        QTest::addRow("an in-list of 4,000 values") << 1 << 4000 << 0 << QStringLiteral("at most 100 values");
        QTest::addRow("one binding over the channel's bound") << 21 << 1 << 0 << QStringLiteral("at most 20 bindings");
        QTest::addRow("500 bindings") << 500 << 1 << 0 << QStringLiteral("at most 20 bindings");
        QTest::addRow("an in-list of 20,000 values, over the join's bytes") << 1 << 20000 << 0 << QStringLiteral("at most 65536 bytes");
        QTest::addRow("2,000 bindings, over the join's bytes") << 2000 << 1 << 0 << QStringLiteral("at most 65536 bytes");
        QTest::addRow("a join of 200 KB") << 1 << 1 << 200 * 1024 << QStringLiteral("at most 65536 bytes");
    }

    void joinsOverTheBoundsAreRefused() {
        QFETCH(int, bindings);
        QFETCH(int, values);
        QFETCH(int, padding);
        QFETCH(QString, reason);
        auto client = connectClient();
        QVERIFY(client);
        const qint64 before = m_gateway.residentBytes();
        const Json config = Json{{"postgres_changes", realtimeBindings(bindings, values, padding)}};
        for (int n = 0; n < 50; ++n) {
            const std::string ref = std::to_string(n);
            client->ws.sendTextMessage(realtimeTestFrame(ref, "realtime:over" + ref, "phx_join", Json{{"config", config}}));
        }
        QTRY_COMPARE_WITH_TIMEOUT(client->replies.size(), 50, 60000);
        for (int n = 0; n < 50; ++n) {
            QCOMPARE(realtimeReplyStatus(client->replies[n]), QStringLiteral("error"));
            QVERIFY2(realtimeReplyReason(client->replies[n]).contains(reason), qPrintable(realtimeReplyReason(client->replies[n])));
            QVERIFY2(client->replySizes[n] < 1024, qPrintable(QString::number(client->replySizes[n])));
        }
        QTest::qWait(2500);  // the heap is trimmed a moment after channels go
        const qint64 after = m_gateway.residentBytes();
        QVERIFY2(after - before < GatewayFixture::growthBound(32 * kRealtimeBoundsMiB),
                 qPrintable(QStringLiteral("memory grew by %1 MiB").arg(double(after - before) / double(kRealtimeBoundsMiB), 0, 'f', 1)));

        // At the bounds the same socket is served.
        client->ws.sendTextMessage(realtimeTestFrame("at", "realtime:at-bounds", "phx_join",
                                                 Json{{"config", Json{{"postgres_changes", realtimeBindings(20, 100)}}}}));
        QTRY_COMPARE_WITH_TIMEOUT(client->replies.size(), 51, 10000);
        QCOMPARE(realtimeReplyStatus(client->replies.last()), QStringLiteral("ok"));
        QCOMPARE(json::at(json::at(client->replies.last()[4], "response"), "postgres_changes").size(), size_t(20));
        QVERIFY(healthAnswers());
    }

    // 5,000 channels, each with an in-list at its bound that no change matches, and one that every
    // change matches: a burst of changes is matched against all of them while health answers,
    // and the matching channel receives every change.
    void healthAnswersWhileManySubscribersAreMatched() {
        std::vector<std::unique_ptr<RealtimeTestClient>> clients;
        for (int s = 0; s < kRealtimeBoundsSockets; ++s) {
            clients.push_back(connectClient());
            QVERIFY(clients.back());
            for (int c = 0; c < kRealtimeBoundsChannels; ++c) {
                const std::string ref = std::to_string(c);
                clients.back()->ws.sendTextMessage(realtimeTestFrame(
                    ref, "realtime:many" + ref, "phx_join", Json{{"config", Json{{"postgres_changes", realtimeBindings(1, 100)}}}}));
            }
        }
        for (auto& client : clients) QTRY_COMPARE_WITH_TIMEOUT(client->replies.size(), kRealtimeBoundsChannels, 60000);
        for (auto& client : clients)
            for (const Json& reply : client->replies) QCOMPARE(realtimeReplyStatus(reply), QStringLiteral("ok"));

        auto watcher = connectClient();
        QVERIFY(watcher);
        const Json watched = Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "gw_items"}, {"filter", "topic=eq.burst"}}});
        watcher->ws.sendTextMessage(realtimeTestFrame("w", "realtime:watch", "phx_join", Json{{"config", Json{{"postgres_changes", watched}}}}));
        QTRY_COMPARE_WITH_TIMEOUT(watcher->replies.size(), 1, 10000);
        QCOMPARE(realtimeReplyStatus(watcher->replies.front()), QStringLiteral("ok"));

        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (title, topic, visibility) "
                                              "SELECT 'burst ' || g, 'burst', 'public' FROM generate_series(1, 1000) g")));
        // Health is asked again and again while the changes are matched and delivered.
        for (int asked = 0; watcher->changes.size() < 1000 && asked < 50; ++asked) {
            QVERIFY2(healthAnswers(), "health did not answer while the changes were matched");
            QTest::qWait(100);
        }
        QTRY_COMPARE_WITH_TIMEOUT(watcher->changes.size(), 1000, 120000);
        for (auto& client : clients) QVERIFY(client->changes.isEmpty());
        QVERIFY(healthAnswers());
    }

    // Two sessions of one user, each with its own socket and channel on the user's private rows.
    // When one session ends, its channel is closed at the next change and hears nothing of it,
    // while the other session's channel goes on receiving the user's rows.
    void eachChannelFollowsItsOwnSession_data() {
        QTest::addColumn<bool>("endedSignsOut");  // the ended session signs itself out, else the live one signs out the others
        QTest::addColumn<QByteArray>("scope");
        QTest::addRow("session A signs out") << true << QByteArray("local");
        QTest::addRow("session B signs the others out") << false << QByteArray("others");
    }

    void eachChannelFollowsItsOwnSession() {
        QFETCH(bool, endedSignsOut);
        QFETCH(QByteArray, scope);
        const QString email = QStringLiteral("rt-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        QVERIFY2(m_gateway.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data) "
                                               "VALUES (?, auth.hash_password('realtime password'), now(), '{\"provider\": \"email\"}')"),
                                {email}),
                 qPrintable(m_gateway.error()));
        const QString userId = m_gateway.value(QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"), {email}).toString();
        const QByteArray tokenA = signIn(email), tokenB = signIn(email);
        QVERIFY(!tokenA.isEmpty() && !tokenB.isEmpty());

        auto a = connectClient(), b = connectClient();
        QVERIFY(a && b);
        const Json bindings = Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "gw_items"}}});
        a->ws.sendTextMessage(realtimeTestFrame("1", "realtime:mine", "phx_join",
                                            Json{{"config", Json{{"postgres_changes", bindings}}}, {"access_token", tokenA.toStdString()}}));
        b->ws.sendTextMessage(realtimeTestFrame("1", "realtime:mine", "phx_join",
                                            Json{{"config", Json{{"postgres_changes", bindings}}}, {"access_token", tokenB.toStdString()}}));
        QTRY_VERIFY_WITH_TIMEOUT(a->replies.size() == 1 && b->replies.size() == 1, 10000);
        QCOMPARE(realtimeReplyStatus(a->replies.front()), QStringLiteral("ok"));
        QCOMPARE(realtimeReplyStatus(b->replies.front()), QStringLiteral("ok"));

        auto insertPrivate = [&](const QString& title) {
            return m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (title, user_id, visibility) VALUES (?, ?::uuid, 'private')"),
                                  {title, userId});
        };
        auto titles = [](const RealtimeTestClient& c) {
            QStringList out;
            for (const Json& change : c.changes)
                out << json::text(json::at(json::at(json::at(change, "data"), "record"), "title")).value_or(QString());
            return out;
        };
        const QString first = QStringLiteral("%1 first").arg(email), second = QStringLiteral("%1 second").arg(email),
                      third = QStringLiteral("%1 third").arg(email);
        QVERIFY(insertPrivate(first));
        QTRY_VERIFY_WITH_TIMEOUT(titles(*a).contains(first) && titles(*b).contains(first), 10000);

        const QByteArray signingOut = endedSignsOut ? tokenA : tokenB;
        QCOMPARE(call("POST", "/auth/v1/logout?scope=" + scope, {"Authorization: Bearer " + signingOut}).status, 204);
        QVERIFY(insertPrivate(second));
        QTRY_VERIFY_WITH_TIMEOUT(titles(*b).contains(second), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!a->closes.isEmpty(), 10000);
        QVERIFY(insertPrivate(third));
        QTRY_VERIFY_WITH_TIMEOUT(titles(*b).contains(third), 10000);
        QCOMPARE(titles(*a), QStringList{first});
        QCOMPARE(json::dump(a->closes.last()[2]), QByteArray("\"realtime:mine\""));
        // The channel is gone: a push on it is an unmatched topic.
        a->ws.sendTextMessage(realtimeTestFrame("2", "realtime:mine", "access_token", Json{{"access_token", tokenA.toStdString()}}));
        QTRY_COMPARE_WITH_TIMEOUT(a->replies.size(), 2, 10000);
        QCOMPARE(realtimeReplyReason(a->replies.last()), QStringLiteral("unmatched topic"));
        QVERIFY(b->closes.isEmpty());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimeBounds)
#include "test_realtime_bounds.moc"
