// The gateway against hostile clients: each attack runs against a real gateway, and afterwards the
// gateway must still answer an ordinary client and its resident memory must have stayed bounded.
// Attacks: replies to connections already gone, deep nesting (JSON bodies, frames, selects),
// many tokens of one user on realtime channels, oversized bodies and frames, slow and idle clients.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "jwt.h"

#include "platform/json.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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

// Limits of the gateway under test: short time-outs keep the slow-client cases quick.
const QStringList kHostileTransportLimits = {QStringLiteral("header_timeout=2"), QStringLiteral("idle_timeout=6"),
                                             QStringLiteral("realtime_max_channels=100"), QStringLiteral("realtime_max_user_channels=150")};
constexpr qint64 kHostileTransportMiB = 1024 * 1024;

QByteArray nested(int levels, char open, char close, const QByteArray& inner = {}) {
    return QByteArray(levels, open) + inner + QByteArray(levels, close);
}

// "ok" or "error" of a phx_reply array frame.
QString replyStatus(const Json& frame) { return json::text(json::at(frame[4], "status")).value_or(QString()); }

QString selectNested(int levels) {
    QString s;
    for (int i = 0; i < levels; ++i) s += QStringLiteral("a(");
    s += 'a';
    return s + QString(levels, ')');
}

}  // namespace

class TestHostileTransport final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    quint16 m_port = 0;
    QNetworkAccessManager m_nam;

    // Resident memory of the gateway process, in bytes.
    // An ordinary client: a keyed read through the data API answers 200.
    bool othersServed() {
        QNetworkRequest request{QUrl(m_gateway.url().toString() + "/rest/v1/gw_items?select=id&limit=1")};
        request.setRawHeader("apikey", m_gateway.anonKey().toUtf8());
        request.setTransferTimeout(20000);
        QNetworkReply* reply = m_nam.get(request);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status == 200;
    }

    // The attack left the gateway serving and within `allowed` bytes of its memory before.
    void checkAfterAttack(qint64 rssBefore, qint64 allowed) {
        QVERIFY2(othersServed(), "the gateway no longer answers an ordinary client");
        const qint64 rssAfter = m_gateway.residentBytes();
        QVERIFY(rssAfter > 0);
        QVERIFY2(rssAfter - rssBefore < GatewayFixture::growthBound(allowed),
                 qPrintable(QStringLiteral("memory grew by %1 MiB").arg(double(rssAfter - rssBefore) / double(kHostileTransportMiB), 0, 'f', 1)));
    }

    QByteArray userToken(const QString& userId, int session) const {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Json claims = Json::object();
        claims["sub"] = userId.toStdString();
        claims["role"] = "authenticated";
        claims["aud"] = "authenticated";
        claims["iat"] = now - session;
        claims["exp"] = now + 3600;
        claims["app_metadata"] = Json{{"provider", "email"}};
        return jwt::sign(claims, m_gateway.jwtSecret().toUtf8());
    }

    // A raw socket past the WebSocket handshake, for frames no client library would send.
    bool upgradeRaw(QTcpSocket& socket) {
        if (!openRaw(socket, m_port)) return false;
        socket.write("GET /realtime/v1/websocket?apikey=" + m_gateway.anonKey().toUtf8() +
                     "&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray head;
        QElapsedTimer timer;
        timer.start();
        while (!head.contains("\r\n\r\n") && timer.elapsed() < 10000) {
            socket.waitForReadyRead(100);
            head += socket.read(1);  // byte by byte: nothing past the handshake is taken
        }
        return head.startsWith("HTTP/1.1 101");
    }

    static QByteArray maskedFrameHeader(quint64 length) {
        QByteArray h;
        h.append(char(0x81));  // final text frame
        h.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) h.append(char((length >> shift) & 0xff));
        h.append(QByteArray(4, '\0'));  // a zero mask leaves the payload as is
        return h;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE)}, kHostileTransportLimits), qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery publish(db);  // a statement that cannot be prepared
        QVERIFY(publish.exec(QStringLiteral("alter publication supabase_realtime add table public.gw_items")));
        QVERIFY(othersServed());
    }

    void cleanupTestCase() { m_gateway.stop(); }

    // Clients that hang up before their reply: the reply finds no connection and is dropped.
    void repliesToVanishedClientsAreDropped() {
        const qint64 before = m_gateway.residentBytes();
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < 50; ++i) {
                auto socket = std::make_unique<QTcpSocket>();
                QVERIFY(openRaw(*socket, m_port));
                socket->write("GET /auth/v1/verify?token=x&type=signup HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                socket->waitForBytesWritten(1000);
                sockets.push_back(std::move(socket));
            }
            for (auto& socket : sockets) socket->abort();
        }
        checkAfterAttack(before, 32 * kHostileTransportMiB);
    }

    void deepNestingIsRefused_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");  // in the module's own error shape
        QTest::addColumn<bool>("service");     // sent with the service role's key (else the anon key alone)
        const QByteArray deep = nested(200000, '[', ']');
        QTest::addRow("REST insert of arrays nested 200,000 deep")
            << QByteArray("POST") << QStringLiteral("/rest/v1/gw_items") << deep << 400 << QByteArray("\"code\":\"PGRST102\"") << true;
        QTest::addRow("REST insert of objects nested 200,000 deep")
            << QByteArray("POST") << QStringLiteral("/rest/v1/gw_items") << QByteArray("{\"meta\":" + nested(200000, '[', ']') + "}")
            << 400 << QByteArray("\"code\":\"PGRST102\"") << true;
        // Without an account the body is over the anonymous bound: refused before it is read.
        QTest::addRow("anonymous REST insert of arrays nested 200,000 deep")
            << QByteArray("POST") << QStringLiteral("/rest/v1/gw_items") << deep << 413 << QByteArray("\"code\":\"PGRST413\"") << false;
        // Sign-up is made with the anon key alone: nested as deep as its bound allows.
        QTest::addRow("sign-up data nested 20,000 deep")
            << QByteArray("POST") << QStringLiteral("/auth/v1/signup")
            << QByteArray(R"({"email":"deep@example.test","password":"secret password","data":{"x":)" + nested(20000, '[', ']') + "}}") << 400
            << QByteArray("\"error_code\":\"bad_json\"") << false;
        QTest::addRow("select nested 20,000 deep (URL over its cap)")
            << QByteArray("GET") << QStringLiteral("/rest/v1/gw_items?select=") + selectNested(20000) << QByteArray() << 414
            << QByteArray("request URL too long") << false;
        QTest::addRow("select nested 2,000 deep")
            << QByteArray("GET") << QStringLiteral("/rest/v1/gw_items?select=") + selectNested(2000) << QByteArray() << 400
            << QByteArray("nested deeper than 16 levels") << false;
        QTest::addRow("select nested 17 deep")
            << QByteArray("GET") << QStringLiteral("/rest/v1/gw_items?select=") + selectNested(17) << QByteArray() << 400
            << QByteArray("nested deeper than 16 levels") << false;
    }

    void deepNestingIsRefused() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        QFETCH(bool, service);
        const qint64 before = m_gateway.residentBytes();
        QTcpSocket socket;
        QVERIFY(openRaw(socket, m_port));
        const QByteArray key = (service ? m_gateway.serviceRoleKey() : m_gateway.anonKey()).toUtf8();
        const QByteArray bearer = service ? "\r\nAuthorization: Bearer " + key : QByteArray();
        socket.write(method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + key + bearer +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        const RawReply reply = readRawReply(socket, 20000);
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(says), reply.body.left(300).constData());
        checkAfterAttack(before, 32 * kHostileTransportMiB);
    }

    // A request whose header arrives in pieces is answered once it is whole, an upgrade too.
    void headersInPiecesAreAnswered() {
        const QList<QByteArray> requests = {
            "GET /rest/v1/gw_items?select=id HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + m_gateway.anonKey().toUtf8() + "\r\n\r\n",
            "GET /realtime/v1/websocket?apikey=" + m_gateway.anonKey().toUtf8() +
                "&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"};
        for (const QByteArray& request : requests) {
            QTcpSocket socket;
            QVERIFY(openRaw(socket, m_port));
            const qsizetype third = request.size() / 3;
            for (const QByteArray& piece : {request.left(12), request.mid(12, third), request.mid(12 + third)}) {
                QVERIFY(!socket.waitForReadyRead(300));  // nothing is answered before the header is whole
                socket.write(piece);
                socket.flush();
            }
            QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 12 || socket.waitForReadyRead(100), 10000);
            const QByteArray head = socket.readAll();
            QVERIFY2(head.startsWith("HTTP/1.1 200") || head.startsWith("HTTP/1.1 101"), head.left(100).constData());
        }
    }

    // A PROXY header begun and left unfinished is a header not received in time: the header's
    // time-out answers it (the idle time-out would only drop the connection, and later).
    void aStalledProxyHeaderIsTimedOut() {
        for (const QByteArray& start : {QByteArray("PROXY TCP4 192.0.2.1 19"), QByteArray("\r\n\r\n\0\r\nQU", 9),
                                        QByteArray("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc0\x00", 18)}) {
            QTcpSocket socket;
            QVERIFY(openRaw(socket, m_port));
            socket.write(start);
            socket.flush();
            const RawReply reply = readRawReply(socket, 20000);
            QVERIFY2(reply.status == 408, qPrintable(QStringLiteral("status %1 after %2 bytes of a PROXY header")
                                                         .arg(reply.status).arg(start.size())));
            QVERIFY(reply.body.contains("request header not received in time"));
        }
    }

    // A frame nested 200,000 deep is no frame of the protocol; the socket goes on working.
    void deepFrameIsIgnored() {
        const qint64 before = m_gateway.residentBytes();
        QWebSocket ws;
        QList<Json> frames;
        connect(&ws, &QWebSocket::textMessageReceived, &ws, [&frames](const QString& t) { frames.append(json::parse(t.toUtf8())); });
        QSignalSpy connected(&ws, &QWebSocket::connected);
        ws.open(m_gateway.realtimeUrl());
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, 10000);
        ws.sendTextMessage(QString::fromLatin1(R"(["1","2","realtime:deep","phx_join",{"config":)" + nested(200000, '[', ']') + "}]"));
        ws.sendTextMessage(QStringLiteral(R"(["1","7","phoenix","heartbeat",{}])"));
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 1, 10000);
        QCOMPARE(json::dump(frames.front()[1]), QByteArray("\"7\""));
        ws.close();
        checkAfterAttack(before, 32 * kHostileTransportMiB);
    }

    // Many tokens of one user: joins are capped per connection and per user, and a change is
    // re-read once per access (role, user, application role), not once per token.
    void manyTokensOfOneUser() {
        const QString user = QUuid::createUuid().toString(QUuid::WithoutBraces);
        struct Socket {
            QWebSocket ws;
            QList<Json> replies;
            int changes = 0;
        };
        Socket a, b;
        QTimer heartbeat;  // keeps both sockets clear of the idle time-out
        for (Socket* s : {&a, &b}) {
            connect(&s->ws, &QWebSocket::textMessageReceived, &s->ws, [s](const QString& t) {
                const Json frame = json::parse(t.toUtf8());
                if (frame[3] == "postgres_changes") ++s->changes;
                else if (frame[3] == "phx_reply" && frame[2] != "phoenix") s->replies.append(frame);
            });
            QSignalSpy connected(&s->ws, &QWebSocket::connected);
            s->ws.open(m_gateway.realtimeUrl());
            QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, 10000);
            connect(&heartbeat, &QTimer::timeout, &s->ws, [s] { s->ws.sendTextMessage(QStringLiteral(R"([null,"hb","phoenix","heartbeat",{}])")); });
        }
        heartbeat.start(1000);
        const Json changes = Json{{"postgres_changes", Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "gw_items"}}})}};
        auto join = [&](Socket& s, int n) {
            const std::string ref = std::to_string(n);
            s.ws.sendTextMessage(QString::fromUtf8(json::dump(Json::array(
                {ref, ref, "realtime:t" + ref, "phx_join", Json{{"config", changes}, {"access_token", userToken(user, n).toStdString()}}}))));
        };
        for (int n = 0; n < 101; ++n) join(a, n);
        QTRY_COMPARE_WITH_TIMEOUT(a.replies.size(), 101, 20000);
        for (int n = 0; n < 100; ++n) QCOMPARE(replyStatus(a.replies[n]), QStringLiteral("ok"));
        QCOMPARE(replyStatus(a.replies[100]), QStringLiteral("error"));
        QVERIFY(json::dump(a.replies[100][4]).contains("Too many channels on this connection"));
        for (int n = 101; n < 152; ++n) join(b, n);
        QTRY_COMPARE_WITH_TIMEOUT(b.replies.size(), 51, 20000);
        QCOMPARE(replyStatus(b.replies[49]), QStringLiteral("ok"));
        QCOMPARE(replyStatus(b.replies[50]), QStringLiteral("error"));
        QVERIFY(json::dump(b.replies[50][4]).contains("Too many channels for this user"));

        const qint64 before = m_gateway.residentBytes();
        QSqlDatabase db = m_gateway.cluster().connect();
        auto rollbacks = [&db] {
            QSqlQuery q(db);
            return q.exec(QStringLiteral("SELECT sum(xact_rollback)::bigint FROM pg_stat_database")) && q.next() ? q.value(0).toLongLong() : -1;
        };
        const qint64 rollbacksBefore = rollbacks();
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (title, visibility) "
                                              "SELECT 'fan-out ' || g, 'public' FROM generate_series(1, 60) g")));
        QVERIFY(othersServed());
        QTRY_COMPARE_WITH_TIMEOUT(a.changes, 60 * 100, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(b.changes, 60 * 50, 60000);
        // Changes are read in batches, many in one transaction (undone after): fewer transactions
        // than changes. The statistics arrive late, the last of them once the reader is idle for 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(rollbacks() - rollbacksBefore >= 1, 30000);
        QTest::qWait(11000);
        QVERIFY2(rollbacks() - rollbacksBefore < 60, qPrintable(QString::number(rollbacks() - rollbacksBefore)));
        heartbeat.stop();
        a.ws.close();
        b.ws.close();
        checkAfterAttack(before, 64 * kHostileTransportMiB);
    }

    void oversizedRequestsAreRefusedBeforeBuffering_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        const QByteArray host = "Host: 127.0.0.1\r\n";
        QTest::addRow("200 MB body without a key")
            << QByteArray("POST /rest/v1/gw_items HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 209715200\r\n\r\n") << 413;
        // No length to judge: refused for its missing key, from the header.
        QTest::addRow("200 MB chunked body without a key")
            << QByteArray("POST /rest/v1/gw_items HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n") << 401;
        QTest::addRow("200 MB storage upload")
            << QByteArray("POST /storage/v1/object/media/a.bin HTTP/1.1\r\n" + host + "Content-Length: 209715200\r\n\r\n") << 413;
        QTest::addRow("URL over its cap") << QByteArray("GET /rest/v1/gw_items?x=" + QByteArray(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n") << 414;
        QTest::addRow("headers over their cap")
            << QByteArray("GET /rest/v1/gw_items HTTP/1.1\r\n" + host + "X-Filler: " + QByteArray(40000, 'a') + "\r\n\r\n") << 431;
    }

    void oversizedRequestsAreRefusedBeforeBuffering() {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        const qint64 before = m_gateway.residentBytes();
        QTcpSocket socket;
        QVERIFY(openRaw(socket, m_port));
        socket.write(head);
        // Keep sending body while the reply is awaited, as a client streaming a large upload does.
        const bool chunked = head.contains("chunked");
        const QByteArray piece(kHostileTransportMiB, 'x');
        QByteArray status413;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 200 && socket.state() == QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0 &&
                        timer.elapsed() < 20000 && head.startsWith("POST");
             ++i) {
            socket.write(chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
            socket.waitForBytesWritten(200);
            socket.waitForReadyRead(10);
        }
        const RawReply reply = readRawReply(socket, 20000);
        QCOMPARE(reply.status, status);
        checkAfterAttack(before, 48 * kHostileTransportMiB);
    }

    // A frame announcing 200 MB closes its socket from the frame's header.
    void oversizedFrameClosesTheSocket() {
        const qint64 before = m_gateway.residentBytes();
        QTcpSocket socket;
        QVERIFY(upgradeRaw(socket));
        socket.write(maskedFrameHeader(200 * kHostileTransportMiB));
        const QByteArray piece(kHostileTransportMiB, 'x');
        for (int i = 0; i < 200 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
            socket.write(piece);
            socket.waitForBytesWritten(200);
        }
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 20000);
        checkAfterAttack(before, 48 * kHostileTransportMiB);
    }

    // 3,000 requests that never finish their header, and connections that never send anything:
    // all are closed by the time-outs, and ordinary clients are served meanwhile.
    void slowAndIdleClientsAreClosed() {
        const qint64 before = m_gateway.residentBytes();
        std::vector<std::unique_ptr<QTcpSocket>> halfSent;
        for (int i = 0; i < 3000; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QStringLiteral("127.0.0.1"), m_port);
            halfSent.push_back(std::move(socket));
        }
        for (auto& socket : halfSent) {
            QVERIFY(socket->waitForConnected(10000));
            socket->write("GET /rest/v1/gw_items HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        }
        QTcpSocket idle;
        QVERIFY(openRaw(idle, m_port));
        QVERIFY(othersServed());
        auto open = [&halfSent] {
            int n = 0;
            for (auto& socket : halfSent) n += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(open(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 30000);
        checkAfterAttack(before, 96 * kHostileTransportMiB);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestHostileTransport)
#include "test_hostile_transport.moc"
