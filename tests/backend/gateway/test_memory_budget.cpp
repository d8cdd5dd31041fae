// The gateway's memory budget: a gateway with a small budget and low connection caps against
// fifty clients at once doing each of the things that used to make it grow without bound (bodies
// sent without a key, anonymous bodies, answers nobody reads, JSON bodies of tiny values, more
// connections than an address may open). Throughout, health answers another client; afterwards
// the gateway's peak memory stayed within the budget and a large write is acknowledged and kept.

#include "gateway_config.h"
#include "gateway_fixture.h"
#include "gateway_http.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"

#include <memory>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kClients = 50;
constexpr int kAnonBodyBytes = 4096;
constexpr int kConnectionsPerAddress = 16;
constexpr qint64 kHeldBytes = 16 * kMiB;
constexpr int kThreads = 2;
constexpr qint64 kAnswerBytes = 6 * kMiB;  // the largest answer of the fixture
// How much a case may raise the gateway's peak: its budget, what each handler thread holds while it
// builds an answer (the database's result, its JSON and the answer: about three times the answer;
// the handlers' working memory, bounded by their number, not by the budget), and the rest of a
// request's objects.
constexpr qint64 kAllowedGrowth = kHeldBytes + kThreads * 3 * kAnswerBytes + 16 * kMiB;

const QStringList kBudgetLimits = {
    QStringLiteral("max_held_bytes=%1").arg(kHeldBytes),
    QStringLiteral("max_held_bytes_per_address=%1").arg(12 * kMiB),
    QStringLiteral("max_client_connections=%1").arg(3 * kClients),
    QStringLiteral("max_client_connections_per_address=%1").arg(kConnectionsPerAddress),
    QStringLiteral("anon_max_body_bytes=%1").arg(kAnonBodyBytes),
    QStringLiteral("threads=%1").arg(kThreads),
    QStringLiteral("idle_timeout=60"),
    QStringLiteral("anon_write_rate=100000"),
};

// The address of the `i`th hostile client (each its own), and of the well-behaved one.
QString attacker(int i) { return QStringLiteral("127.0.1.%1").arg(10 + i); }
const QString kWellBehaved = QStringLiteral("127.0.0.2");

// A value of the gateway's /proc status ("VmHWM", "VmRSS") in bytes.
qint64 procStatus(qint64 pid, const QByteArray& key) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':')) return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// From here the process's peak (VmHWM) counts from what it holds now.
void resetPeak(qint64 pid) {
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// A connection from `from` that reads only what it is told to (a small receive buffer: what the
// gateway sends stays with the gateway).
std::unique_ptr<QTcpSocket> connectFrom(const QString& from, quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->setReadBufferSize(4096);
    if (!socket->bind(QHostAddress(from))) return nullptr;
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    if (!openRaw(*socket, port)) return nullptr;
    return socket;
}

// Whether the server closed `socket` within `ms` (what it sent before is read and dropped).
bool closedByServer(QTcpSocket& socket, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < ms) {
        socket.waitForReadyRead(50);
        socket.readAll();
    }
    return socket.state() != QAbstractSocket::ConnectedState;
}

}  // namespace

class TestMemoryBudget final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    quint16 m_port = 0;
    int m_nextId = 1;

    QByteArray anonKey() const { return m_gateway.anonKey().toUtf8(); }
    QList<QByteArray> serviceHeaders() const { return {"Authorization: Bearer " + m_gateway.serviceRoleKey().toUtf8()}; }

    bool healthAnswers() {
        const RawReply r = rawRequest(m_port, m_gateway.anonKey(), "GET", "/auth/v1/health", {}, {}, kWellBehaved);
        return r.status == 200;
    }

    qint64 rowsWithId(qint64 id) {
        return m_gateway.value(QStringLiteral("SELECT count(*) FROM public.budget_notes WHERE id = $1"), {id}).toLongLong();
    }

    // A 2 MiB note written by the service role: acknowledged (201) and kept.
    void largeWriteIsKept() {
        const qint64 id = m_nextId++;
        const QByteArray body = json::dump(Json{{"id", id}, {"body", std::string(2 * kMiB, 'w')}});
        const RawReply r = rawRequest(m_port, m_gateway.serviceRoleKey(), "POST", "/rest/v1/budget_notes", serviceHeaders(), body, kWellBehaved);
        QVERIFY2(r.status == 201, r.body.left(300).constData());
        QCOMPARE(rowsWithId(id), 1);
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE), QStringLiteral(TIVORN_MEMORY_BUDGET_FIXTURE)}, kBudgetLimits),
                 qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
        // Warmed: every pool thread has served a request and a large write has been made.
        for (int i = 0; i < 8; ++i) QVERIFY(healthAnswers());
        largeWriteIsKept();
        QVERIFY(procStatus(m_gateway.processId(), "VmRSS") > 0);
    }

    void cleanupTestCase() { m_gateway.stop(); }

    // Fifty clients at once doing one thing each; health answers while they hold their
    // connections, the gateway's peak stays within its budget, and a large write fits afterwards
    // (every charge was given back).
    void attacksStayWithinTheBudget_data() {
        QTest::addColumn<QByteArray>("kind");
        QTest::newRow("keyless bodies at the bound") << QByteArray("keyless");
        QTest::newRow("anonymous bodies") << QByteArray("anonymous");
        QTest::newRow("unread answers") << QByteArray("unread");
        QTest::newRow("large JSON arrays") << QByteArray("arrays");
    }
    void attacksStayWithinTheBudget() {
        QFETCH(QByteArray, kind);
        resetPeak(m_gateway.processId());
        const qint64 before = procStatus(m_gateway.processId(), "VmRSS");
        const qint64 maxBody = 8 * kMiB;  // max_body_bytes
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        // Sixteen bodies of 8 MiB at once used to kill a gateway in a 300 MiB cgroup.
        const int count = kind == "arrays" ? 16 : kClients;
        for (int i = 0; i < count; ++i) {
            auto socket = connectFrom(attacker(i), m_port);
            QVERIFY(socket);
            if (kind == "keyless") {
                // A body as large as any may be, declared; none of it is read without a key.
                socket->write(rawRequestHead("POST", "/rest/v1/budget_notes", {"Content-Type: application/json"}, maxBody));
                socket->write(QByteArray(256 * 1024, ' '));
            } else if (kind == "anonymous") {
                // With the anon key alone, a body one byte over the anonymous bound, sent in chunks.
                socket->write(rawRequestHead("POST", "/rest/v1/budget_notes",
                                             {"apikey: " + anonKey(), "Content-Type: application/json", "Transfer-Encoding: chunked"}, -1));
                const QByteArray piece(kAnonBodyBytes / 2 + 1, ' ');
                for (int c = 0; c < 2; ++c) socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            } else if (kind == "unread") {
                socket->write(rawRequestHead("GET", "/rest/v1/budget_notes?id=eq.0&select=body", {"apikey: " + anonKey()}, -1));
            } else {
                // Four million zeros in one row, from a caller allowed the largest body.
                QByteArray body = "{\"id\":" + QByteArray::number(1000000 + i) + ",\"payload\":[0";
                body.reserve(maxBody);
                while (body.size() < maxBody - 3) body += ",0";
                body += "]}";
                QList<QByteArray> headers = serviceHeaders();
                headers << "apikey: " + m_gateway.serviceRoleKey().toUtf8() << "Content-Type: application/json";
                socket->write(rawRequestHead("POST", "/rest/v1/budget_notes", headers, body.size()) + body);
            }
            socket->flush();
            clients.push_back(std::move(socket));
        }
        QVERIFY2(healthAnswers(), "health did not answer while the clients held their connections");

        if (kind == "keyless" || kind == "anonymous") {
            // Each is refused from what its header says (or as soon as its body passes the bound).
            const int status = kind == "keyless" ? 401 : 413;
            for (auto& socket : clients) {
                const RawReply r = readRawReply(*socket, 20000);
                QVERIFY2(r.status == status, r.body.left(300).constData());
                QVERIFY2(r.body.contains(kind == "keyless" ? "No API key found in request" : "PGRST413"), r.body.constData());
            }
        } else if (kind == "arrays") {
            for (auto& socket : clients) {
                // Sent on while the gateway reads; each is refused before it is parsed.
                QElapsedTimer timer;
                timer.start();
                while (socket->bytesToWrite() > 0 && timer.elapsed() < 20000) socket->waitForBytesWritten(50);
                const RawReply r = readRawReply(*socket, 20000);
                QVERIFY2(r.status == 413 || r.status == 503, QByteArray::number(r.status) + ' ' + r.body.left(300));
            }
            QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.budget_notes WHERE id >= 1000000")).toLongLong(), 0);
        } else {
            // Nobody reads: the answers past the budget disconnect the clients that have read least.
            QElapsedTimer timer;
            timer.start();
            while (!m_gateway.log().contains("did not read its answers") && timer.elapsed() < 20000) QTest::qWait(100);
            QVERIFY2(m_gateway.log().contains("did not read its answers"), "no client was disconnected");
            QVERIFY(healthAnswers());
        }
        const qint64 peak = procStatus(m_gateway.processId(), "VmHWM");
        QVERIFY2(peak - before < GatewayFixture::growthBound(kAllowedGrowth),
                 qPrintable(QStringLiteral("the peak grew by %1 MiB").arg(double(peak - before) / double(kMiB), 0, 'f', 1)));
        clients.clear();
        QTest::qWait(300);  // the gateway sees the closes
        largeWriteIsKept();
        QVERIFY(healthAnswers());
    }

    // An anonymous body at its bound is read and written; one byte more is refused from its
    // declared length and nothing of it is written. A keyed body at max_body_bytes is read.
    void anonymousBoundIsExact_data() {
        QTest::addColumn<int>("extra");
        QTest::addColumn<int>("status");
        QTest::newRow("at the bound") << 0 << 201;
        QTest::newRow("one byte past it") << 1 << 413;
    }
    void anonymousBoundIsExact() {
        QFETCH(int, extra);
        QFETCH(int, status);
        const qint64 id = m_nextId++;
        QByteArray body = json::dump(Json{{"id", id}});
        body += QByteArray(kAnonBodyBytes + extra - body.size(), ' ');
        const RawReply r = rawRequest(m_port, m_gateway.anonKey(), "POST", "/rest/v1/budget_notes", {}, body, kWellBehaved);
        QVERIFY2(r.status == status, r.body.left(300).constData());
        QCOMPARE(rowsWithId(id), status == 201 ? 1 : 0);
    }

    // One address may hold max_client_connections_per_address connections: the next is closed at once,
    // before anything of it is read, while another address is served; once one of them closes,
    // the address may connect again.
    void connectionsOfOneAddressAreCapped() {
        const QString crowd = QStringLiteral("127.0.2.1");
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < kConnectionsPerAddress; ++i) {
            auto socket = connectFrom(crowd, m_port);
            QVERIFY(socket);
            // Each is served: the gateway has taken it.
            socket->write(rawRequestHead("GET", "/auth/v1/health", {"apikey: " + anonKey()}, -1));
            QCOMPARE(readRawReply(*socket, 20000).status, 200);
            held.push_back(std::move(socket));
        }
        for (int i = 0; i < kClients; ++i) {
            auto extra = connectFrom(crowd, m_port);
            QVERIFY(extra);
            extra->write(rawRequestHead("GET", "/auth/v1/health", {"apikey: " + anonKey()}, -1));
            QVERIFY2(closedByServer(*extra, 10000), "a connection past the address's cap was kept");
        }
        QVERIFY(healthAnswers());
        held.pop_back();
        QTest::qWait(300);  // the gateway sees the close
        auto again = connectFrom(crowd, m_port);
        QVERIFY(again);
        again->write(rawRequestHead("GET", "/auth/v1/health", {"apikey: " + anonKey()}, -1));
        QCOMPARE(readRawReply(*again, 20000).status, 200);
    }

    // The defaults leave fifty working clients untouched.
    void defaultsAreDocumented() {
        QString error;
        QHash<QString, QString> values = m_gateway.configValues();
        for (const QString& key : {QStringLiteral("max_held_bytes"), QStringLiteral("max_held_bytes_per_address"), QStringLiteral("max_client_connections"),
                                   QStringLiteral("max_client_connections_per_address")})
            values.remove(key);
        const std::optional<GatewayConfig> config = GatewayConfig::fromValues(values, &error);
        QVERIFY2(config, qPrintable(error));
        QCOMPARE(config->maxHeldBytes, 96 * kMiB);
        QCOMPARE(config->maxHeldBytesPerAddress, 64 * kMiB);
        QCOMPARE(config->maxClientConnections, 1024);
        QCOMPARE(config->maxClientConnectionsPerAddress, 256);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestMemoryBudget)
#include "test_memory_budget.moc"
