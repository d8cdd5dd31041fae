// The gateway across a crash of its database server: the postmaster killed outright (SIGKILL) and
// started again on its port, as local-backend's supervision does, under a gateway whose
// connections were all open. Every session the gateway held ended with the server; the first
// request of each kind after the server runs again must be served, not answered 500 or 503 by
// a connection that had not noticed. A gateway started while its database is down waits for it.
// One data thread and one auth thread, so that the thread
// serving each request is the one whose connections the crash broke. A sign-in whose counting
// session cannot be opened answers 503.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "test_paths.h"

#include "platform/json.h"

#include <QNetworkAccessManager>
#include <QTest>
#include "test_main.h"

#include <functional>

namespace {

const QString kEmail = QStringLiteral("restart-learner@example.test");
const QString kFriendEmail = QStringLiteral("restart-friend@example.test");
constexpr const char* kPassword = "restart password";

}  // namespace

class TestDatabaseRestart final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QNetworkAccessManager m_nam;
    QByteArray m_accessToken;
    QByteArray m_refreshToken;
    int m_serial = 0;

    GatewayReply call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                      const QList<QPair<QByteArray, QByteArray>>& extra = {}, const QString& apiKey = {}) {
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        headers << extra;
        return sendGatewayRequest(m_nam, method, m_gateway.url().toString() + path, body, headers,
                                  apiKey.isEmpty() ? m_gateway.anonKey() : apiKey);
    }
    GatewayReply signIn(const QString& email) {
        return call("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                    json::dump(Json{{"email", email.toStdString()}, {"password", kPassword}}));
    }
    QList<QPair<QByteArray, QByteArray>> bearer(const QByteArray& token) { return {{"Authorization", "Bearer " + token}}; }

    // The requests, each as the application sends it: what it answers when served.
    using Request = std::function<GatewayReply()>;
    Request request(const QByteArray& kind) {
        if (kind == "sign-in") return [this] { return signIn(kEmail); };
        if (kind == "refresh")
            return [this] {
                const GatewayReply r = call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                            json::dump(Json{{"refresh_token", m_refreshToken.toStdString()}}));
                if (r.status == 200) m_refreshToken = r.text("refresh_token").toUtf8();
                return r;
            };
        if (kind == "signed-in read")
            return [this] { return call("GET", QStringLiteral("/rest/v1/decks?select=id&limit=1"), {}, bearer(m_accessToken)); };
        if (kind == "anonymous write")
            return [this] { return call("POST", QStringLiteral("/rest/v1/request_notes"), json::dump(Json{{"id", ++m_serial}})); };
        if (kind == "search")
            return [this] {
                return call("POST", QStringLiteral("/rest/v1/rpc/browse_goal_index"), json::dump(Json{{"scope", "both"}, {"search", "food"}}));
            };
        if (kind == "share")
            return [this] {
                return call("POST", QStringLiteral("/functions/v1/share-deck"),
                            json::dump(Json{{"deck_id", "restart-deck"}, {"email", kFriendEmail.toStdString()}}), bearer(m_accessToken));
            };
        if (kind == "upload")
            return [this] {
                const QByteArray service = m_gateway.serviceRoleKey().toUtf8();
                return call("POST", QStringLiteral("/storage/v1/object/request-any/note-%1.txt").arg(++m_serial), "a note",
                            {{"Authorization", "Bearer " + service}, {"Content-Type", "text/plain"}}, m_gateway.serviceRoleKey());
            };
        return {};
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_REQUEST_KINDS_FIXTURE)}, {QStringLiteral("threads=1"), QStringLiteral("auth_threads=1")}),
                 qPrintable(m_gateway.error()));
        for (const QString& email : {kEmail, kFriendEmail}) {
            const GatewayReply r = call("POST", QStringLiteral("/auth/v1/signup"),
                                        json::dump(Json{{"email", email.toStdString()}, {"password", kPassword}}));
            QVERIFY2(r.status == 200, r.body.constData());
        }
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.decks (id, topic, owner_id) "
                                              "SELECT 'restart-deck', 'Shared after a restart', id FROM auth.users WHERE email = ?"),
                               {kEmail}));
        const GatewayReply r = signIn(kEmail);
        m_accessToken = r.text("access_token").toUtf8();
        m_refreshToken = r.text("refresh_token").toUtf8();
        QVERIFY2(!m_accessToken.isEmpty() && !m_refreshToken.isEmpty(), r.body.constData());
    }

    void cleanupTestCase() { m_gateway.stop(); }

    // Each kind of request is served before the crash (so that every connection of its thread is
    // open), and the first one after the server runs again is served as well. A sign-in or a
    // refresh comes as a client's does, once the data API answers again (the auth threads hold
    // sessions of their own); the others come first.
    void theFirstRequestAfterARestartIsServed_data() {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("afterRead");
        QTest::newRow("sign-in") << QByteArray("sign-in") << 200 << true;
        QTest::newRow("refresh") << QByteArray("refresh") << 200 << true;
        QTest::newRow("signed-in read") << QByteArray("signed-in read") << 200 << false;
        QTest::newRow("anonymous write") << QByteArray("anonymous write") << 201 << false;
        QTest::newRow("search") << QByteArray("search") << 200 << false;
        QTest::newRow("share") << QByteArray("share") << 200 << false;
        QTest::newRow("upload") << QByteArray("upload") << 200 << false;
    }
    void theFirstRequestAfterARestartIsServed() {
        QFETCH(QByteArray, kind);
        QFETCH(int, status);
        QFETCH(bool, afterRead);
        const Request send = request(kind);
        QVERIFY(send);
        const auto said = [](const GatewayReply& r) { return QByteArray::number(r.status) + ' ' + r.body; };
        const auto read = [this] { return call("GET", QStringLiteral("/rest/v1/decks?select=id&limit=1")); };
        GatewayReply r = send();
        QVERIFY2(r.status == status, said(r).constData());
        r = read();
        QVERIFY2(r.status == 200, said(r).constData());

        QVERIFY2(m_gateway.cluster().crashAndRestart(), qPrintable(m_gateway.cluster().error()));
        if (afterRead) QTRY_COMPARE_WITH_TIMEOUT(read().status, 200, 30000);
        r = send();
        QVERIFY2(r.status == status, said(r).constData());
        // And the next ones, on the connections the first opened.
        r = send();
        QVERIFY2(r.status == status, said(r).constData());
        r = read();
        QVERIFY2(r.status == 200, said(r).constData());
    }

    // While the database cannot be reached, sign-in and health answer 503 as the data API does (a
    // 500 would say the gateway failed). A gateway started then waits for it, answering 503 (its
    // log says so at each attempt), and serves once the database runs, without a restart.
    void aGatewayStartedBeforeItsDatabaseWaitsForIt() {
        const auto said = [](const GatewayReply& r) { return QByteArray::number(r.status) + ' ' + r.body; };
        const auto health = [this] { return call("GET", QStringLiteral("/auth/v1/health")); };
        const auto read = [this] { return call("GET", QStringLiteral("/rest/v1/decks?select=id&limit=1")); };
        QCOMPARE(health().status, 200);
        QVERIFY2(m_gateway.cluster().stopServer(), qPrintable(m_gateway.cluster().error()));
        for (const GatewayReply& r : {signIn(kEmail), health(), read()}) QVERIFY2(r.status == 503, said(r).constData());

        m_gateway.killGateway();
        QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));
        for (const GatewayReply& r : {signIn(kEmail), health(), read()}) QVERIFY2(r.status == 503, said(r).constData());
        QVERIFY2(signIn(kEmail).body.contains("database"), signIn(kEmail).body.constData());
        QTRY_VERIFY_WITH_TIMEOUT(m_gateway.log().contains("the database cannot be reached"), 15000);

        QVERIFY2(m_gateway.cluster().resumeServer(), qPrintable(m_gateway.cluster().error()));
        QTRY_COMPARE_WITH_TIMEOUT(health().status, 200, 60000);
        GatewayReply r = signIn(kEmail);
        QVERIFY2(r.status == 200, said(r).constData());
        r = read();
        QVERIFY2(r.status == 200, said(r).constData());
    }

    // Sign-in counts each attempt on a session of its own. When that session ended and cannot be
    // opened again (the backend's login out of sessions) while the request's own one works, the
    // sign-in answers 503 like any request whose database is out of reach, never 500; once sessions
    // can be had again it is served.
    void aSignInWhoseCountingSessionCannotBeOpenedAnswers503() {
        const auto said = [](const GatewayReply& r) { return QByteArray::number(r.status) + ' ' + r.body; };
        GatewayReply r = signIn(kEmail);
        QVERIFY2(r.status == 200, said(r).constData());
        const QVariant counting = m_gateway.value(QStringLiteral(
            "SELECT pid FROM pg_stat_activity WHERE usename = 'authenticator' AND query LIKE '%_rate_slot(%' ORDER BY backend_start DESC LIMIT 1"));
        QVERIFY(counting.isValid());
        // No session more for the login than it holds without the counting one.
        const qlonglong held = m_gateway.value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = 'authenticator'")).toLongLong();
        QVERIFY(m_gateway.exec(QStringLiteral("ALTER ROLE authenticator CONNECTION LIMIT %1").arg(held - 1)));
        QVERIFY(m_gateway.exec(QStringLiteral("SELECT pg_terminate_backend(?)"), {counting}));
        r = signIn(kEmail);
        const bool refused = r.status == 503 && r.body.contains("database_unavailable");
        QVERIFY(m_gateway.exec(QStringLiteral("ALTER ROLE authenticator CONNECTION LIMIT -1")));
        QVERIFY2(refused, said(r).constData());
        r = signIn(kEmail);
        QVERIFY2(r.status == 200, said(r).constData());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestDatabaseRestart)
#include "test_database_restart.moc"
