// The gateway's database sessions when the server runs out of them. A request thread left idle
// past db_idle_timeout ends and gives its session back. With another program holding every free
// session, each call answers 503 at once; once they are freed, the same threads (which never
// expire here) open their sessions again and every call is served, without a restart.

#include "gateway_config.h"
#include "gateway_fixture.h"
#include "gateway_http.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"

#include <memory>
#include <vector>

namespace {

// Well within a connection attempt's own bound (2 to 10 s): a server out of sessions refuses at once.
constexpr int kRefusedWithinMs = 5000;

}  // namespace

class TestSessionRecovery : public QObject {
    Q_OBJECT

    GatewayFixture m_gateway;

    static quint16 portOf(const GatewayFixture& gateway) { return quint16(gateway.url().port()); }

    // The sessions the gateways hold on the server.
    int gatewaySessions() {
        return m_gateway.value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tivorn-backend'")).toInt();
    }

    // Two calls of the slow procedure at once: both request threads (threads=2) hold a session.
    QList<int> twoAtOnce(quint16 port) {
        const QByteArray request = rawRequestHead("POST", "/rest/v1/rpc/recovery_slow",
                                                  {"apikey: " + m_gateway.anonKey().toUtf8(), "Content-Type: application/json"}, 2) +
                                   "{}";
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 2; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            if (!openRaw(*socket, port)) return {};
            socket->write(request);
            socket->flush();
            sockets.push_back(std::move(socket));
        }
        QList<int> statuses;
        for (auto& socket : sockets) statuses << readRawReply(*socket).status;
        return statuses;
    }

    RawReply read(quint16 port) { return rawRequest(port, m_gateway.anonKey(), "GET", "/rest/v1/recovery_notes?select=body", {}); }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_SESSION_RECOVERY_FIXTURE)}, {QStringLiteral("threads=2"), QStringLiteral("db_idle_timeout=1")}),
                 qPrintable(m_gateway.error()));
    }

    void theSettingIsChecked() {
        QCOMPARE(GatewayConfig{}.dbIdleTimeoutSeconds, 60);
        QCOMPARE(GatewayConfig{}.threadExpiryMs(), 60000);
        GatewayConfig kept;
        kept.dbIdleTimeoutSeconds = 0;
        QCOMPARE(kept.threadExpiryMs(), -1);  // QThreadPool's "never"
        QHash<QString, QString> values = m_gateway.configValues();
        values.insert(QStringLiteral("db_idle_timeout"), QStringLiteral("-1"));
        QString problem;
        QVERIFY(!GatewayConfig::fromValues(values, &problem));
        QVERIFY2(problem.contains(QStringLiteral("db_idle_timeout")), qPrintable(problem));
    }

    // Both request threads open a session under load; idle past db_idle_timeout (1 s) they end and
    // give both back, and the next calls are served by new threads.
    void idleThreadsGiveTheirSessionsBack() {
        const quint16 port = portOf(m_gateway);
        QTRY_COMPARE_WITH_TIMEOUT(twoAtOnce(port), (QList<int>{200, 200}), 20000);
        const int busy = gatewaySessions();
        QTRY_VERIFY2_WITH_TIMEOUT(gatewaySessions() <= busy - 2, qPrintable(QStringLiteral("%1 held").arg(gatewaySessions())), 15000);
        QCOMPARE(twoAtOnce(port), (QList<int>{200, 200}));
        QCOMPARE(read(port).status, 200);
    }

    // Another gateway whose threads keep their sessions for life (db_idle_timeout=0), started with
    // none open. Another program takes every free session: each data read and procedure call answers
    // 503 at once, on both request threads. Once the sessions are freed, the same threads open
    // theirs again and every call is served.
    void callsAreServedAgainOnceSessionsAreFreed() {
        GatewayFixture kept(m_gateway);
        QVERIFY2(kept.start({}, {QStringLiteral("threads=2"), QStringLiteral("db_idle_timeout=0")}), qPrintable(kept.error()));
        const quint16 port = portOf(kept);

        QList<QSqlDatabase> hoard;
        const auto release = qScopeGuard([&hoard] {
            for (QSqlDatabase& db : hoard) db.close();
        });
        for (int i = 0; i < 200; ++i) {
            QSqlDatabase db = m_gateway.cluster().connect(PgCluster::Login::Authenticator);
            if (!db.isOpen()) break;
            hoard << db;
        }
        QVERIFY(!hoard.isEmpty());

        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            const RawReply refused = read(port);
            QCOMPARE(refused.status, 503);
            QList<int> both = twoAtOnce(port);
            QCOMPARE(both, (QList<int>{503, 503}));
            QVERIFY2(timer.elapsed() < GatewayFixture::timeBound(kRefusedWithinMs), qPrintable(QString::number(timer.elapsed())));
        }

        for (QSqlDatabase& db : hoard) db.close();
        QTRY_COMPARE_WITH_TIMEOUT(m_gateway.value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = 'authenticator' "
                                                                 "AND application_name = ''"))
                                      .toInt(),
                                  0, 10000);
        for (int round = 0; round < 3; ++round) {
            const RawReply served = read(port);
            QCOMPARE(served.status, 200);
            QVERIFY(served.body.contains("kept"));
            QCOMPARE(twoAtOnce(port), (QList<int>{200, 200}));
        }
    }

    void cleanupTestCase() { m_gateway.stop(); }
};

TIVORN_TEST_GUILESS_MAIN(TestSessionRecovery)
#include "test_session_recovery.moc"
