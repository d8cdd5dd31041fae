// The gateway's memory budget: a gateway with a small budget and low connection caps against
// fifty clients at once doing each of the things that used to make it grow without bound (bodies
// sent without a key, anonymous bodies, answers nobody reads, JSON bodies of tiny values, more
// connections than an address may open). Throughout, health answers another client; afterwards
// the gateway's peak memory stayed within the budget and a large write is acknowledged and kept.
// Then the budget's bounds one by one: bodies held per address and in all (declared and chunked),
// a body's charge kept until its request is answered, and a parse charged by what it builds.

#include "api_message.h"
#include "gateway_config.h"
#include "gateway_fixture.h"
#include "gateway_http.h"
#include "memory_budget.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kClients = 50;
constexpr int kAnonBodyBytes = 4096;
constexpr int kConnectionsPerAddress = 16;
constexpr qint64 kHeldBytes = 16 * kMiB;
constexpr qint64 kPerAddress = 12 * kMiB;  // max_held_bytes_per_address
constexpr qint64 kBodyOverhead = 1024;     // what a held body is charged beyond its bytes
constexpr int kThreads = 2;
constexpr qint64 kAnswerBytes = 6 * kMiB;  // the largest answer of the fixture
// How much a case may raise the gateway's peak: its budget, what each handler thread holds while it
// builds an answer (the database's result, its JSON and the answer: about three times the answer;
// the handlers' working memory, bounded by their number, not by the budget), and the rest of a
// request's objects.
constexpr qint64 kAllowedGrowth = kHeldBytes + kThreads * 3 * kAnswerBytes + 16 * kMiB;

const QStringList kBudgetLimits = {
    QStringLiteral("max_held_bytes=%1").arg(kHeldBytes),
    QStringLiteral("max_held_bytes_per_address=%1").arg(kPerAddress),
    QStringLiteral("max_client_connections=%1").arg(3 * kClients),
    QStringLiteral("max_client_connections_per_address=%1").arg(kConnectionsPerAddress),
    QStringLiteral("anon_max_body_bytes=%1").arg(kAnonBodyBytes),
    QStringLiteral("threads=%1").arg(kThreads),
    QStringLiteral("idle_timeout=60"),
    QStringLiteral("anon_write_rate=100000"),
    // A write held behind the test's lock waits for as long as the test needs.
    QStringLiteral("lock_timeout=60000"),
    QStringLiteral("statement_timeout=60000"),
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

// The head of the first reply `socket` gets (an interim 100 Continue included): its status line
// and headers; status 0 when none came within `ms`. The rest of the reply is left unread.
RawReply firstHead(QTcpSocket& socket, int ms) {
    RawReply r;
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (!data.contains("\r\n\r\n") && timer.elapsed() < ms) {
        if (!socket.waitForReadyRead(50) && socket.state() != QAbstractSocket::ConnectedState) {
            data += socket.readAll();
            break;
        }
        data += socket.readAll();
    }
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0) return r;
    r.headerLines = data.left(end).split('\n');
    for (QByteArray& line : r.headerLines) line = line.trimmed();
    r.status = r.headerLines.value(0).split(' ').value(1).toInt();
    return r;
}

// The transport's refusal of a body the budget cannot take now.
bool isBudgetRefusal(const RawReply& r) { return r.status == 503 && r.header("retry-after") == "1"; }

// A JSON text of about `bytes` holding one array of zeros under "payload" (half a million values
// a MiB: what parsing builds is many times the text), with `id` beside it unless it is negative.
QByteArray zerosRow(qint64 id, qint64 bytes) {
    QByteArray body = (id < 0 ? QByteArray("{") : "{\"id\":" + QByteArray::number(id) + ',') + "\"payload\":[0";
    body.reserve(bytes + 16);
    while (body.size() < bytes - 2) body += ",0";
    return body + "]}";
}

// The most memory grows while `text` is parsed as a request body: measured in a child process (its
// peak resident memory from just before the parse), so nothing else this process does counts. The
// parser runs once first, so its code's pages are not counted, and memory is taken in small pages,
// so what is resident is what was written.
qint64 parsePeak(const QByteArray& text) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
        {
            QByteArray warm = "[0";
            while (warm.size() < 128 * 1024) warm += ",{\"key\":\"a text longer than any short string\"}";
            parseRequestJson(warm + "]");
        }
        ::malloc_trim(0);
        resetPeak(::getpid());
        const qint64 before = procStatus(::getpid(), "VmRSS");
        qint64 grown = -1;
        {
            const Json parsed = parseRequestJson(text);
            if (!parsed.is_discarded()) grown = procStatus(::getpid(), "VmHWM") - before;
        }
        const bool written = ::write(pipeFds[1], &grown, sizeof grown) == sizeof grown;
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    qint64 grown = -1;
    if (child < 0 || ::read(pipeFds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
    ::close(pipeFds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return grown;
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

    // A service-role body to a path that reads it whole and answers 404 (no such function): its
    // head alone, a declared length (waiting for 100 Continue before its bytes) or chunked when
    // `length` is negative.
    std::unique_ptr<QTcpSocket> bodyHead(const QString& from, qint64 length) {
        auto socket = connectFrom(from, m_port);
        if (!socket) return nullptr;
        QList<QByteArray> headers = serviceHeaders();
        headers << "apikey: " + m_gateway.serviceRoleKey().toUtf8() << "Content-Type: application/json";
        headers << (length < 0 ? QByteArray("Transfer-Encoding: chunked") : QByteArray("Expect: 100-continue"));
        socket->write(rawRequestHead("POST", "/functions/v1/budget-probe", headers, length));
        socket->flush();
        return socket;
    }

    // The rest of a body whose head was answered 100 Continue: read whole and answered.
    static bool bodyIsRead(QTcpSocket& socket, qint64 length) {
        socket.write(QByteArray(length, ' '));
        const RawReply r = readRawReply(socket, 20000);
        return r.status == 404 && r.body.contains("NOT_FOUND");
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

    // A body is charged from its head, against its address's budget and the one of all addresses:
    // one that fits exactly is read; one byte more is refused at once (503, Retry-After, the
    // connection closed) while health is answered from another address, and the bodies held
    // before it are read afterwards. A chunked body is charged as it grows, a keyed caller's too:
    // refused once past a budget, before it ends.
    void bodiesAreChargedAgainstEachBudget_data() {
        QTest::addColumn<bool>("oneAddress");  // the bodies held before come from the probe's address
        QTest::addColumn<QList<qint64>>("held");
        QTest::addColumn<qint64>("probe");  // negative: that many bytes chunked, the body not ended
        QTest::addColumn<bool>("fits");
        const qint64 half = kPerAddress / 2 - kBodyOverhead;
        const qint64 third = kHeldBytes - 2 * (half + kBodyOverhead) - kBodyOverhead;
        QTest::newRow("one address at its bound") << true << QList<qint64>{half} << half << true;
        QTest::newRow("one address a byte past it") << true << QList<qint64>{half} << half + 1 << false;
        QTest::newRow("three addresses at the total") << false << QList<qint64>{half, half} << third << true;
        QTest::newRow("three addresses a byte past the total") << false << QList<qint64>{half, half} << third + 1 << false;
        QTest::newRow("a chunked body within its address's bound") << true << QList<qint64>{half} << -kMiB << true;
        QTest::newRow("a chunked body past its address's bound") << true << QList<qint64>{half} << -(7 * kMiB + kMiB / 2) << false;
        QTest::newRow("a chunked body past the total") << false << QList<qint64>{half, half} << -(7 * kMiB + kMiB / 2) << false;
    }
    void bodiesAreChargedAgainstEachBudget() {
        QFETCH(bool, oneAddress);
        QFETCH(QList<qint64>, held);
        QFETCH(qint64, probe);
        QFETCH(bool, fits);
        // Addresses of this row alone; what other rows held may still be being given back, so a
        // row whose bodies all fit (or whose held bodies are refused) is tried again meanwhile.
        static int row = 0;
        ++row;
        QElapsedTimer timer;
        timer.start();
        for (int attempt = 0;; ++attempt) {
            const QString probeFrom = QStringLiteral("127.0.3.%1").arg(row * 10 + attempt % 10);
            std::vector<std::unique_ptr<QTcpSocket>> holders;
            bool allHeld = true;
            for (int i = 0; i < held.size(); ++i) {
                auto holder = bodyHead(oneAddress ? probeFrom : QStringLiteral("127.0.4.%1").arg(row * 20 + 2 * (attempt % 10) + i), held[i]);
                QVERIFY(holder);
                const int status = firstHead(*holder, 20000).status;
                QVERIFY2(status == 100 || status == 503, qPrintable(QString::number(status)));
                allHeld = allHeld && status == 100;
                holders.push_back(std::move(holder));
            }
            RawReply answer;
            std::unique_ptr<QTcpSocket> prober;
            if (allHeld) {
                prober = bodyHead(probeFrom, probe < 0 ? -1 : probe);
                QVERIFY(prober);
                if (probe < 0) {
                    // Sent in pieces; a body that fits is ended, one that does not never is.
                    const QByteArray piece(64 * 1024, ' ');
                    for (qint64 sent = 0; sent < -probe; sent += piece.size())
                        prober->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
                    if (fits) prober->write("0\r\n\r\n");
                    answer = readRawReply(*prober, 20000);
                } else {
                    answer = firstHead(*prober, 20000);
                }
            }
            const bool retry = (!allHeld || (fits && isBudgetRefusal(answer))) && timer.elapsed() < 20000;
            if (retry) {
                QTest::qWait(100);
                continue;
            }
            QVERIFY2(allHeld, "the bodies held before the probe were refused");
            if (fits) {
                if (probe >= 0) {
                    QVERIFY2(answer.status == 100, qPrintable(QString::number(answer.status)));
                    QVERIFY(bodyIsRead(*prober, probe));
                } else {
                    QVERIFY2(answer.status == 404, answer.body.left(300).constData());
                }
            } else {
                QVERIFY2(isBudgetRefusal(answer), answer.headerLines.join('\n').constData());
                QVERIFY2(closedByServer(*prober, 10000), "the refused connection was kept");
                QVERIFY2(healthAnswers(), "health did not answer while the budget was full");
            }
            for (size_t i = 0; i < holders.size(); ++i) QVERIFY2(bodyIsRead(*holders[i], held[int(i)]), "a held body was not read");
            break;
        }
    }

    // A data API body stays charged, with what parsing it builds, until its request is answered:
    // while its insert waits for a lock, a body its address's budget would hold beside the text
    // alone is refused; once the insert is answered, that body is read.
    void aBodyStaysChargedUntilAnswered() {
        const QString from = QStringLiteral("127.0.5.1");
        const qint64 id = m_nextId++;
        const QByteArray body = json::dump(Json{{"id", id}, {"body", std::string(2 * kMiB, 'h')}});
        // Fits beside the body's bytes alone, not beside them and their parse (more than the text
        // again).
        const qint64 probe = kPerAddress - 2 * (body.size() + kBodyOverhead);
        QSqlDatabase db = m_gateway.cluster().connect();
        QVERIFY(db.isOpen());
        QVERIFY(db.transaction());
        // Let go of on any failure too, so the cases after this one are not held behind it.
        auto unlock = qScopeGuard([&db] { db.rollback(); });
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("LOCK TABLE public.budget_notes IN ACCESS EXCLUSIVE MODE")));
        auto writer = connectFrom(from, m_port);
        QVERIFY(writer);
        QList<QByteArray> headers = serviceHeaders();
        headers << "apikey: " + m_gateway.serviceRoleKey().toUtf8() << "Content-Type: application/json";
        writer->write(rawRequestHead("POST", "/rest/v1/budget_notes", headers, body.size()) + body);
        QElapsedTimer timer;
        timer.start();
        const QString waiting = QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'public.budget_notes'::regclass");
        while (m_gateway.value(waiting).toLongLong() == 0 && timer.elapsed() < 20000) {
            writer->waitForBytesWritten(50);
            QTest::qWait(50);
        }
        QVERIFY2(m_gateway.value(waiting).toLongLong() > 0, "the insert never waited for the lock");
        auto prober = bodyHead(from, probe);
        QVERIFY(prober);
        const RawReply refused = firstHead(*prober, 20000);
        QVERIFY2(isBudgetRefusal(refused), refused.headerLines.join('\n').constData());
        QVERIFY(db.commit());
        unlock.dismiss();
        const RawReply written = readRawReply(*writer, 20000);
        QVERIFY2(written.status == 201, written.body.left(300).constData());
        QCOMPARE(rowsWithId(id), 1);
        // Given back once answered (the handler may let go of it just after its answer is out).
        timer.restart();
        for (;;) {
            prober = bodyHead(from, probe);
            QVERIFY(prober);
            const RawReply r = firstHead(*prober, 20000);
            if (r.status == 100 || !isBudgetRefusal(r) || timer.elapsed() > 20000) {
                QVERIFY2(r.status == 100, qPrintable(QString::number(r.status)));
                break;
            }
            QTest::qWait(50);
        }
        QVERIFY(bodyIsRead(*prober, probe));
    }

    // Insert, upsert and rpc bodies are charged what parsing them builds before they are parsed:
    // a MiB of zeros builds many times the per-address budget, so it is refused without a write
    // (at a tenth of that it would fit), valid or not (`bytes` negative: its last bracket cut);
    // a tenth of it fits and is written.
    void aParseIsChargedBeforeItRuns_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("prefer");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("status");
        QTest::newRow("insert past the budget") << QByteArray("/rest/v1/budget_notes") << QByteArray() << kMiB << 413;
        QTest::newRow("upsert past the budget") << QByteArray("/rest/v1/budget_notes?on_conflict=id") << QByteArray("resolution=merge-duplicates") << kMiB << 413;
        QTest::newRow("rpc past the budget") << QByteArray("/rest/v1/rpc/budget_count") << QByteArray() << kMiB << 413;
        // Refused as too large, not as invalid: the parse never runs.
        QTest::newRow("invalid insert past the budget") << QByteArray("/rest/v1/budget_notes") << QByteArray() << -kMiB << 413;
        QTest::newRow("invalid rpc past the budget") << QByteArray("/rest/v1/rpc/budget_count") << QByteArray() << -kMiB << 413;
        QTest::newRow("insert within the budget") << QByteArray("/rest/v1/budget_notes") << QByteArray() << kMiB / 10 << 201;
        QTest::newRow("rpc within the budget") << QByteArray("/rest/v1/rpc/budget_count") << QByteArray() << kMiB / 10 << 200;
    }
    void aParseIsChargedBeforeItRuns() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, prefer);
        QFETCH(qint64, bytes);
        QFETCH(int, status);
        const qint64 id = m_nextId++;
        QList<QByteArray> headers = serviceHeaders();
        if (!prefer.isEmpty()) headers << "Prefer: " + prefer;
        const bool rpc = path.contains("/rpc/");
        QByteArray body = zerosRow(rpc ? -1 : id, std::abs(bytes));
        if (bytes < 0) body.chop(2);
        const RawReply r = rawRequest(m_port, m_gateway.serviceRoleKey(), "POST", path, headers, body, kWellBehaved);
        QVERIFY2(r.status == status, r.body.left(300).constData());
        if (status == 413) QVERIFY2(r.body.contains("PGRST413") && r.body.contains("memory budget"), r.body.constData());
        if (!rpc) QCOMPARE(rowsWithId(id), status == 201 ? 1 : 0);
    }

    // What the budget's estimate charges for a parse covers what the parse builds at its peak,
    // and not many times more (a budget charged far past what is used refuses what would fit).
    void aParseEstimateCoversWhatParsingBuilds_data() {
        QTest::addColumn<QByteArray>("text");
        const qint64 size = 4 * kMiB;
        QByteArray zeros = "[0", rows = "[", members = "{", strings = "[";
        for (int i = 0; zeros.size() < size; ++i) zeros += ",0";
        for (int i = 0; rows.size() < size; ++i)
            rows += "{\"id\":" + QByteArray::number(i) + ",\"front\":\"the capital of France\",\"back\":\"Paris, on the Seine\"},";
        for (int i = 0; members.size() < size; ++i) members += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ',';
        for (int i = 0; strings.size() < size; ++i) strings += '"' + QByteArray(1000, 's') + "\",";
        rows.chop(1);
        members.chop(1);
        strings.chop(1);
        QTest::newRow("zeros") << zeros + ']';
        QTest::newRow("rows") << rows + ']';
        QTest::newRow("members of one object") << members + '}';
        QTest::newRow("long strings") << strings + ']';
        QTest::newRow("one string") << '"' + QByteArray(size, 'o') + '"';
    }
    void aParseEstimateCoversWhatParsingBuilds() {
        QFETCH(QByteArray, text);
        // Held as the transport holds a body: exactly its bytes.
        const QByteArray body(text.constData(), text.size());
        const qint64 peak = parsePeak(body);
        QVERIFY(peak > 0);
        const qint64 estimate = jsonParseCost(body);
        const QString figures = QStringLiteral("estimate %1 MiB, peak %2 MiB").arg(double(estimate) / double(kMiB), 0, 'f', 1).arg(double(peak) / double(kMiB), 0, 'f', 1);
        // The allocator's own pages beside what the parse builds.
        QVERIFY2(estimate + 256 * 1024 >= peak, qPrintable(figures));
        QVERIFY2(estimate <= 3 * peak, qPrintable(figures));
    }

    // The budget's bounds in numbers: a charge that reaches a bound exactly is taken, one byte
    // more is not; one larger than a budget by itself never fits; what is given back fits again.
    void budgetBoundsAreExact() {
        auto budget = std::make_shared<MemoryBudget>(100, 60);
        QCOMPARE(budget->take(QStringLiteral("a"), 60), MemoryBudget::Take::Taken);
        QCOMPARE(budget->take(QStringLiteral("a"), 1), MemoryBudget::Take::NotNow);
        QCOMPARE(budget->take(QStringLiteral("b"), 40), MemoryBudget::Take::Taken);
        QCOMPARE(budget->take(QStringLiteral("c"), 1), MemoryBudget::Take::NotNow);
        QCOMPARE(budget->take(QStringLiteral("c"), 61), MemoryBudget::Take::Never);
        QCOMPARE(budget->held(), 100);
        budget->give(QStringLiteral("b"), 40);
        QCOMPARE(budget->heldBy(QStringLiteral("b")), 0);
        {
            HeldBytes holder(budget, QStringLiteral("c"));
            QCOMPARE(holder.grow(39), MemoryBudget::Take::Taken);
            QCOMPARE(holder.grow(1), MemoryBudget::Take::Taken);
            QCOMPARE(holder.grow(1), MemoryBudget::Take::NotNow);  // the total is full
            budget->give(QStringLiteral("a"), 60);
            QCOMPARE(holder.grow(20), MemoryBudget::Take::Taken);  // its address's bound exactly
            QCOMPARE(holder.grow(1), MemoryBudget::Take::Never);   // past it by itself
            QCOMPARE(budget->heldBy(QStringLiteral("c")), 60);
        }
        QCOMPARE(budget->held(), 0);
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
