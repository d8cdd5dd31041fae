// Two gateways on one database behind the real haproxy, which they trust (trusted_proxies): in HTTP
// mode (X-Forwarded-For) and in TCP mode (the PROXY header, versions 1 and 2) one client's spent
// bounds (wrong passwords for an account, sign-ins, anonymous writes, realtime sockets) leave
// another client's whole. Clients are told apart by the loopback address their sockets are bound
// to. A forged client address (forwarding headers, a PROXY header) sent straight to a gateway,
// through the trusted haproxy or through a balancer the gateways do not trust gains nothing.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "owned_process.h"
#include "test_paths.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <memory>
#include <vector>

namespace {

const QString kHaproxy = QStringLiteral("/usr/sbin/haproxy");
constexpr int kBalancedFailures = 3;   // auth_failures_per_email
constexpr int kBalancedSignIns = 7;    // auth_rate_per_address
constexpr int kBalancedWrites = 3;     // anon_write_rate
constexpr int kBalancedSockets = 2;    // realtime_max_sockets_per_address, per gateway
const QString kUntrustedBalancer = QStringLiteral("127.0.0.5");  // the source of the balancer not trusted

// The balancer's front ends: each spreads over both gateways, round robin.
struct BalancerFront {
    const char* name;
    const char* mode;         // haproxy's mode
    const char* serverFlags;  // how it speaks to the gateways
};
const BalancerFront kFronts[] = {
    {"http", "http", ""},
    {"tcp-v1", "tcp", " send-proxy"},
    {"tcp-v2", "tcp", " send-proxy-v2"},
    {"untrusted-http", "http", " source 127.0.0.5"},
    {"untrusted-tcp", "tcp", " send-proxy source 127.0.0.5"},
};

quint16 freeLoopbackPort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A realtime socket opened from a chosen address, kept open while the case runs.
class BalancedSocket {
public:
    // "open" when a gateway took the socket (it answers a heartbeat); else the reason it was closed
    // with, or what went wrong.
    QString open(quint16 port, const QString& from, const QByteArray& apiKey) {
        if (!m_socket.bind(QHostAddress(from))) return QStringLiteral("cannot bind ") + from;
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(5000)) return QStringLiteral("not connected");
        m_socket.write("GET /realtime/v1/websocket?apikey=" + apiKey +
                       "&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray data;
        QElapsedTimer waited;
        waited.start();
        while (!data.contains("\r\n\r\n") && waited.elapsed() < 10000)
            if (m_socket.waitForReadyRead(200)) data += m_socket.readAll();
        if (!data.startsWith("HTTP/1.1 101")) return QStringLiteral("no upgrade: ") + QString::fromUtf8(data.left(200));
        data.remove(0, data.indexOf("\r\n\r\n") + 4);
        m_socket.write(maskedTextFrame(R"([null,"hb","phoenix","heartbeat",{}])"));
        while (waited.elapsed() < 20000) {
            if (data.size() >= 2) {
                const int opcode = quint8(data[0]) & 0x0f;
                qsizetype length = quint8(data[1]) & 0x7f, header = 2;
                if (length == 126 && data.size() >= 4) {
                    length = (qsizetype(quint8(data[2])) << 8) | quint8(data[3]);
                    header = 4;
                }
                if (length < 126 && data.size() >= header + length) {
                    if (opcode == 0x1) return QStringLiteral("open");
                    if (opcode == 0x8) return QString::fromUtf8(data.mid(header + 2, length - 2));
                    data.remove(0, header + length);
                    continue;
                }
            }
            if (m_socket.waitForReadyRead(200)) data += m_socket.readAll();
            else if (m_socket.state() != QAbstractSocket::ConnectedState) return QStringLiteral("closed without a word");
        }
        return QStringLiteral("no answer");
    }

private:
    QTcpSocket m_socket;
};

}  // namespace

class TestBalancedClients final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_first{QStringLiteral(TIVORN_BACKEND_BIN)};
    GatewayFixture m_second{m_first};  // the same configuration, cluster and storage folder
    QTemporaryDir m_dir;
    QProcess m_haproxy;
    QHash<QString, quint16> m_ports;  // the front ends', by name
    int m_serial = 0;
    int m_accounts = 0;

    quint16 gatewayPort() const { return quint16(m_first.url().port()); }
    quint16 portOf(const QString& route) const { return route == QLatin1String("direct") ? gatewayPort() : m_ports.value(route); }

    RawReply send(const QString& route, const QString& from, const QByteArray& method, const QByteArray& path, const Json& body = nullptr,
                  const QList<QByteArray>& headers = {}, const QByteArray& prefix = {}) {
        return rawRequest(portOf(route), m_first.anonKey(), method, path, headers, body.is_null() ? QByteArray() : json::dump(body), from,
                          prefix);
    }
    RawReply signIn(const QString& route, const QString& from, const QString& email, const char* password,
                    const QList<QByteArray>& headers = {}, const QByteArray& prefix = {}) {
        return send(route, from, "POST", "/auth/v1/token?grant_type=password", Json{{"email", email.toStdString()}, {"password", password}},
                    headers, prefix);
    }
    int anonymousWrite(const QString& route, const QString& from) {
        return send(route, from, "POST", "/rest/v1/analytics_events", Json{{"event_name", "screen_view"}, {"source", "app"}}).status;
    }
    // An address no account has: a wrong password for it counts only against the address.
    QString nobody() { return QStringLiteral("nobody-%1@example.test").arg(++m_serial); }
    // A new account, signed up from an address of its own.
    QString account() {
        const QString email = QStringLiteral("balanced-%1@example.test").arg(++m_accounts);
        const RawReply reply = send(QStringLiteral("direct"), QStringLiteral("127.0.200.%1").arg(m_accounts), "POST", "/auth/v1/signup",
                                    Json{{"email", email.toStdString()}, {"password", "right pw 1"}});
        return reply.status == 200 ? email : QString();
    }

    bool startHaproxy() {
        QByteArray config = "defaults\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n  timeout tunnel 120s\n";
        for (const BalancerFront& front : kFronts) {
            const quint16 port = freeLoopbackPort();
            m_ports.insert(QString::fromLatin1(front.name), port);
            const QByteArray mode = front.mode;
            config += "frontend " + QByteArray(front.name) + "\n  mode " + mode + "\n  bind 127.0.0.1:" + QByteArray::number(port) + '\n' +
                      (mode == "http" ? "  option forwardfor\n" : "") + "  default_backend " + front.name + "\nbackend " + front.name +
                      "\n  mode " + mode + "\n  balance roundrobin\n";
            for (const GatewayFixture* gateway : {&m_first, &m_second})
                config += "  server g" + QByteArray::number(gateway->url().port()) + " 127.0.0.1:" + QByteArray::number(gateway->url().port()) +
                          front.serverFlags + '\n';
        }
        QFile file(m_dir.filePath(QStringLiteral("haproxy.cfg")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) return false;
        file.close();
        m_haproxy.setProcessChannelMode(QProcess::ForwardedChannels);
        testsupport::endWithTestProgram(m_haproxy);
        m_haproxy.start(kHaproxy, {QStringLiteral("-db"), QStringLiteral("-f"), file.fileName()});
        if (!m_haproxy.waitForStarted(10000)) return false;
        // Up once every front end takes connections.
        QElapsedTimer waited;
        waited.start();
        for (const quint16 port : std::as_const(m_ports)) {
            for (;;) {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port);
                if (probe.waitForConnected(1000)) break;
                if (waited.elapsed() > 10000 || m_haproxy.state() != QProcess::Running) return false;
                QTest::qWait(50);
            }
        }
        return true;
    }

private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(kHaproxy), "haproxy is not installed (scripts/setup installs it)");
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_first.start({}, {QStringLiteral("trusted_proxies=127.0.0.1"),
                                    QStringLiteral("auth_failures_per_email=%1").arg(kBalancedFailures),
                                    QStringLiteral("auth_rate_per_address=%1").arg(kBalancedSignIns),
                                    QStringLiteral("anon_write_rate=%1").arg(kBalancedWrites), QStringLiteral("anon_write_window=600"),
                                    QStringLiteral("realtime_max_sockets_per_address=%1").arg(kBalancedSockets)}),
                 qPrintable(m_first.error()));
        QVERIFY2(m_second.start(), qPrintable(m_second.error()));
        QVERIFY2(startHaproxy(), "haproxy did not start");
    }

    void cleanupTestCase() {
        if (m_haproxy.state() != QProcess::NotRunning) {
            m_haproxy.terminate();
            if (!m_haproxy.waitForFinished(5000)) m_haproxy.kill();
            m_haproxy.waitForFinished(5000);
        }
        m_second.stop();
        m_first.stop();
    }

    // Behind the balancer in each mode, one client spends every per-address bound and another
    // client, from another address, still has all of its own.
    void oneClientsSpentBoundsLeaveAnothersWhole_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("net");  // the clients are 127.0.net.2 and 127.0.net.3
        QTest::newRow("HTTP mode, X-Forwarded-For") << "http" << 1;
        QTest::newRow("TCP mode, PROXY version 1") << "tcp-v1" << 2;
        QTest::newRow("TCP mode, PROXY version 2") << "tcp-v2" << 3;
    }
    void oneClientsSpentBoundsLeaveAnothersWhole() {
        QFETCH(QString, route);
        QFETCH(int, net);
        const QString spender = QStringLiteral("127.0.%1.2").arg(net), other = QStringLiteral("127.0.%1.3").arg(net);
        const QString email = account();
        QVERIFY(!email.isEmpty());

        // Wrong passwords for the account: the right one is refused to the client that spent them alone.
        QList<int> statuses;
        for (int i = 0; i < kBalancedFailures; ++i) statuses << signIn(route, spender, email, "wrong pw").status;
        statuses << signIn(route, spender, email, "right pw 1").status << signIn(route, other, email, "right pw 1").status;
        QCOMPARE(statuses, (QList<int>{400, 400, 400, 429, 200}));

        // Sign-ins per address: the spender's run out (four of seven spent above), the other's not.
        statuses.clear();
        for (int i = kBalancedFailures + 1; i < kBalancedSignIns; ++i) statuses << signIn(route, spender, nobody(), "wrong pw").status;
        const RawReply refused = signIn(route, spender, nobody(), "wrong pw");
        statuses << refused.status << signIn(route, other, email, "right pw 1").status;
        QCOMPARE(statuses, (QList<int>{400, 400, 400, 429, 200}));
        QVERIFY(refused.header("retry-after").toInt() > 0);

        // Anonymous writes.
        statuses.clear();
        for (int i = 0; i <= kBalancedWrites; ++i) statuses << anonymousWrite(route, spender);
        statuses << anonymousWrite(route, other);
        QCOMPARE(statuses, (QList<int>{201, 201, 201, 429, 201}));

        // Realtime sockets, counted per gateway: the spender fills both gateways' places.
        std::vector<std::unique_ptr<BalancedSocket>> held;
        QStringList outcomes;
        for (int i = 0; i < 2 * kBalancedSockets + 2; ++i) {
            held.push_back(std::make_unique<BalancedSocket>());
            outcomes << held.back()->open(portOf(route), spender, m_first.anonKey().toUtf8());
        }
        QCOMPARE(outcomes.count(QStringLiteral("open")), 2 * kBalancedSockets);
        QCOMPARE(outcomes.count(QStringLiteral("Too many realtime connections from this address (at most 2)")), 2);
        held.push_back(std::make_unique<BalancedSocket>());
        QCOMPARE(held.back()->open(portOf(route), other, m_first.anonKey().toUtf8()), QStringLiteral("open"));
    }

    // A client that forges its address (naming another client's) is counted as itself: once its
    // sign-ins are spent, its forged requests are refused as its own, and the address it named
    // still signs in. A PROXY header from a peer the gateways do not trust is refused.
    void aForgedClientAddressGainsNothing_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("forgery");  // a header naming the other client; "proxy-v1"/"proxy-v2": a PROXY header
        QTest::addColumn<int>("net");           // the forger is 127.0.net.2, the client it names 127.0.net.3
        QTest::newRow("X-Forwarded-For straight to a gateway") << "direct" << "X-Forwarded-For" << 11;
        QTest::newRow("Forwarded straight to a gateway") << "direct" << "Forwarded" << 12;
        QTest::newRow("X-Real-IP straight to a gateway") << "direct" << "X-Real-IP" << 13;
        QTest::newRow("X-Forwarded-For through the trusted balancer") << "http" << "X-Forwarded-For" << 14;
        QTest::newRow("Forwarded through the trusted balancer") << "http" << "Forwarded" << 15;
        QTest::newRow("X-Real-IP through the trusted balancer") << "http" << "X-Real-IP" << 16;
        QTest::newRow("X-Forwarded-For through an untrusted balancer") << "untrusted-http" << "X-Forwarded-For" << 17;
        QTest::newRow("PROXY version 1 straight to a gateway") << "direct" << "proxy-v1" << 18;
        QTest::newRow("PROXY version 2 straight to a gateway") << "direct" << "proxy-v2" << 19;
        QTest::newRow("PROXY through an untrusted balancer") << "untrusted-tcp" << "" << 20;
    }
    void aForgedClientAddressGainsNothing() {
        QFETCH(QString, route);
        QFETCH(QString, forgery);
        QFETCH(int, net);
        const QString forger = QStringLiteral("127.0.%1.2").arg(net), named = QStringLiteral("127.0.%1.3").arg(net);
        QList<QByteArray> headers;
        QByteArray prefix;
        if (forgery == QLatin1String("proxy-v1")) {
            prefix = "PROXY TCP4 " + named.toLatin1() + " 127.0.0.1 40000 443\r\n";
        } else if (forgery == QLatin1String("proxy-v2")) {
            const quint32 address = QHostAddress(named).toIPv4Address();
            prefix = QByteArray("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
            for (const quint32 a : {address, quint32(0x7f000001)})
                for (int shift = 24; shift >= 0; shift -= 8) prefix += char(a >> shift);
            prefix += QByteArray("\x9c\x40\x01\xbb", 4);
        } else if (!forgery.isEmpty()) {
            headers << forgery.toLatin1() + ": " + (forgery == QLatin1String("Forwarded") ? "for=" : "") + named.toLatin1();
        }

        if (!prefix.isEmpty() || route == QLatin1String("untrusted-tcp")) {
            // Refused before anything is read or counted.
            const RawReply reply = signIn(route, forger, nobody(), "wrong pw", headers, prefix);
            QCOMPARE(reply.status, 400);
            QVERIFY2(reply.body.contains("PROXY header from an untrusted peer"), reply.body.constData());
        } else {
            // The forger spends its sign-ins with the forgery; without it, it is refused as well.
            int tries = 0;
            while (tries < kBalancedSignIns + 1 && signIn(route, forger, nobody(), "wrong pw", headers).status != 429) ++tries;
            QCOMPARE(tries, kBalancedSignIns);
            QCOMPARE(signIn(route, forger, nobody(), "wrong pw").status, 429);
        }
        // The client it named has its own sign-ins, straight or through the trusted balancer.
        QCOMPARE(signIn(QStringLiteral("direct"), named, nobody(), "wrong pw").status, 400);
        QCOMPARE(signIn(QStringLiteral("http"), named, nobody(), "wrong pw").status, 400);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestBalancedClients)
#include "test_balanced_clients.moc"
