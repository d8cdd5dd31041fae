// How many round trips to the database a request of each kind takes, counted on the modules' own
// connection (in this process, against a running gateway's cluster). A request counted against a
// rate (a write with the anon key alone, a search) sends its count with its BEGIN and the
// request's settings: it takes no more round trips than the same request not counted, and the
// count stays when the request fails. A data request takes three: BEGIN with the settings, its
// statement, COMMIT.

#include "gateway_config.h"
#include "gateway_fixture.h"
#include "gateway_http.h"
#include "pg_connection.h"
#include "rest_module.h"
#include "schema_cache.h"
#include "test_paths.h"

#include "platform/json.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <algorithm>
#include "test_main.h"

class TestRequestRoundTrips final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    GatewayConfig m_config;
    SchemaCache m_schema;
    std::unique_ptr<RestModule> m_rest;
    QByteArray m_userToken;
    int m_serial = 0;

    ApiRequest request(const QByteArray& method, const QByteArray& target, const QByteArray& body, const QByteArray& token) {
        ApiRequest r = ApiRequest::fromTarget(method, target);
        r.headers = {{"apikey", m_config.anonKey}, {"content-type", "application/json"}};
        if (!token.isEmpty()) r.headers.append({"authorization", "Bearer " + token});
        r.body = body;
        r.remoteAddress = QStringLiteral("127.0.0.9");
        return r;
    }

    // The request of a kind: a write or a search, by the anon key alone (counted) or by a
    // signed-in user (not counted), or a search without search text (not counted).
    ApiRequest kind(const QByteArray& name) {
        const bool signedIn = name.endsWith("signed in");
        const QByteArray token = signedIn ? m_userToken : QByteArray();
        if (name.startsWith("write"))
            return request("POST", "/rest/v1/request_notes", json::dump(Json{{"id", ++m_serial}}), token);
        if (name.startsWith("search"))
            return request("POST", "/rest/v1/rpc/browse_goal_index", json::dump(Json{{"scope", "both"}, {"search", "food"}}), token);
        if (name.startsWith("browse"))
            return request("POST", "/rest/v1/rpc/browse_goal_index", json::dump(Json{{"scope", "both"}}), token);
        return request("GET", "/rest/v1/decks?select=id&limit=1", {}, token);
    }

    // Round trips of the request (its statements prepared, its limiter's clock read already).
    quint64 roundTrips(const QByteArray& name, int* status) {
        for (int warm = 0; warm < 2; ++warm) {
            const ApiRequest r = kind(name);
            m_rest->handle(r, r.path.mid(QStringLiteral("/rest/v1/").size()));
        }
        const ApiRequest r = kind(name);
        const quint64 before = PgConnection::roundTrips();
        *status = m_rest->handle(r, r.path.mid(QStringLiteral("/rest/v1/").size())).status;
        return PgConnection::roundTrips() - before;
    }

private slots:
    void initTestCase() {
        PgConnection::setTokenLifetime(3600);
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_REQUEST_KINDS_FIXTURE)}), qPrintable(m_gateway.error()));
        PgCluster& c = m_gateway.cluster();
        m_config.dbHost = c.host();
        m_config.dbPort = c.port();
        m_config.dbName = c.dbname();
        m_config.dbUser = c.authenticatorUser();
        m_config.dbPassword = c.authenticatorPassword();
        m_config.jwtSecret = m_gateway.jwtSecret().toUtf8();
        m_config.anonKey = m_gateway.anonKey().toUtf8();
        m_config.serviceRoleKey = m_gateway.serviceRoleKey().toUtf8();
        m_config.anonWritesPerWindow = 1'000'000;
        m_config.browseSearchRatePerUser = 1'000'000;
        PgConnection& conn = PgConnection::forThread({m_config.dbHost, m_config.dbPort, m_config.dbName, m_config.dbUser, m_config.dbPassword}, 0);
        PgError error;
        QVERIFY2(m_schema.reload(conn, &error), qPrintable(error.message));
        m_rest = std::make_unique<RestModule>(m_config, m_schema);

        QNetworkAccessManager nam;
        const QByteArray account = json::dump(Json{{"email", "round-trips@example.test"}, {"password", "round trips"}});
        const GatewayReply signedUp = sendGatewayRequest(nam, "POST", m_gateway.url().toString() + QStringLiteral("/auth/v1/signup"), account,
                                                         {{"Content-Type", "application/json"}}, m_gateway.anonKey());
        m_userToken = signedUp.text("access_token").toUtf8();
        QVERIFY2(!m_userToken.isEmpty(), signedUp.body.constData());
    }

    void cleanupTestCase() {
        m_rest.reset();
        m_gateway.stop();
    }

    // The same request counted and not counted (by who sends it, or by what it asks).
    void aRateCountTakesNoRoundTripOfItsOwn_data() {
        QTest::addColumn<QByteArray>("counted");
        QTest::addColumn<QByteArray>("uncounted");
        QTest::addColumn<int>("status");
        QTest::newRow("a write") << QByteArray("write") << QByteArray("write signed in") << 201;
        QTest::newRow("a search") << QByteArray("search") << QByteArray("browse") << 200;
    }
    void aRateCountTakesNoRoundTripOfItsOwn() {
        QFETCH(QByteArray, counted);
        QFETCH(QByteArray, uncounted);
        QFETCH(int, status);
        int countedStatus = 0, uncountedStatus = 0;
        const quint64 withCount = roundTrips(counted, &countedStatus);
        const quint64 without = roundTrips(uncounted, &uncountedStatus);
        QCOMPARE(countedStatus, status);
        QCOMPARE(uncountedStatus, status);
        QCOMPARE(withCount, without);
        QCOMPARE(without, quint64(3));
    }

    // Writes that the database refuses (a key taken) are rolled back, their counts are not: the
    // address's next write is over the rate (429 with the seconds to wait), however it is written.
    void aCountStaysWhenItsRequestFails() {
        GatewayConfig config = m_config;
        config.anonWritesPerWindow = 3;
        RestModule rest(config, m_schema);
        const auto write = [&](int id) {
            ApiRequest r = request("POST", "/rest/v1/request_notes", json::dump(Json{{"id", id}}), {});
            r.remoteAddress = QStringLiteral("127.0.0.10");
            return rest.handle(r, QStringLiteral("request_notes"));
        };
        QCOMPARE(write(1000).status, 201);
        QCOMPARE(write(1000).status, 409);
        QCOMPARE(write(1000).status, 409);
        const ApiResponse refused = write(1001);
        QCOMPARE(refused.status, 429);
        QVERIFY(std::any_of(refused.headers.begin(), refused.headers.end(),
                            [](const auto& h) { return h.first.toLower() == "retry-after" && h.second.toInt() > 0; }));
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.request_notes WHERE id = 1001")).toInt(), 0);
    }

    // A read by a signed-in user: BEGIN with its settings, the rows, COMMIT.
    void aReadTakesThreeRoundTrips() {
        int status = 0;
        QCOMPARE(roundTrips("read signed in", &status), quint64(3));
        QCOMPARE(status, 200);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRequestRoundTrips)
#include "test_request_round_trips.moc"
