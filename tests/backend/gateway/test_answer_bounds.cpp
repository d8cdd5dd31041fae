// The size of a data API answer, against a real gateway and database: an answer of exactly
// max_response_bytes is served and one byte more is refused, on a table read, a function's answer
// and a write's representation; rows a window leaves out do not count; one object never holds two
// members of one name; and a select that repeats a long value or fans out through its embeds stops
// at the bound while it is built, so neither a database server nor the gateway grows by more than
// a few tens of MiB.

#include "gateway_fixture.h"
#include "gateway_http.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"

class TestAnswerBounds final : public QObject {
    Q_OBJECT

private:
    static constexpr qint64 kMiB = 1024 * 1024;
    static constexpr qint64 kBound = 65536;  // max_response_bytes of the small gateway

    GatewayFixture m_small{QStringLiteral(TIVORN_BACKEND_BIN)};
    // The same cluster under the default max_response_bytes (32 MiB) and one data thread, whose
    // database server is the one a request grows.
    std::unique_ptr<GatewayFixture> m_default;

    static QList<QByteArray> anonHeaders(const GatewayFixture& g) { return {"apikey: " + g.anonKey().toUtf8()}; }
    static QList<QByteArray> serviceHeaders(const GatewayFixture& g) {
        return {"apikey: " + g.serviceRoleKey().toUtf8(), "Authorization: Bearer " + g.serviceRoleKey().toUtf8()};
    }

    static RawReply call(const GatewayFixture& g, const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers,
                         const QByteArray& body = {}) {
        QTcpSocket socket;
        if (!openRaw(socket, quint16(g.url().port()))) return {};
        QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const QByteArray& h : headers) head += h + "\r\n";
        if (method != "GET") head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket.write(head + "\r\n" + body);
        return readRawReply(socket, 60000);
    }

    static qint64 procStatus(qint64 pid, const QByteArray& key) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(key + ':')) return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
        return -1;
    }
    // From here on /proc's peak resident size (VmHWM) of `pid` starts at its current size.
    static bool resetPeak(qint64 pid) {
        QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
        return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
    }

    // The database servers of the gateways' connections.
    QList<qint64> gatewayServers() {
        QList<qint64> pids;
        QSqlDatabase db = m_small.cluster().connect();
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'tivorn-backend'"))) return pids;
        while (q.next()) pids.append(q.value(0).toLongLong());
        return pids;
    }

    // A select of ab_cards naming the question `times` times, each but the first under a name of its own.
    static QByteArray questions(int times) {
        QByteArray list = "question";
        for (int i = 1; i < times; ++i) list += ",q" + QByteArray::number(i) + ":question";
        return list;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_small.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE), QStringLiteral(TIVORN_ANSWER_FIXTURE)},
                               {QStringLiteral("max_response_bytes=%1").arg(kBound)}),
                 qPrintable(m_small.error()));
        m_default = std::make_unique<GatewayFixture>(m_small.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_default->start({}, {QStringLiteral("threads=1")}), qPrintable(m_default->error()));
        // An answer `[{"question":"…"}]` is 17 bytes more than its question; a double quote is
        // written as two bytes.
        const QString insert = QStringLiteral("INSERT INTO public.ab_cards VALUES (?, 'edge', ?)");
        QVERIFY(m_small.exec(insert, {QStringLiteral("plain-in"), QString(int(kBound - 17), QLatin1Char('p'))}));
        QVERIFY(m_small.exec(insert, {QStringLiteral("plain-out"), QString(int(kBound - 16), QLatin1Char('p'))}));
        const QString quotes(int((kBound - 18) / 2), QLatin1Char('"'));
        QVERIFY(m_small.exec(insert, {QStringLiteral("quoted-in"), quotes + QLatin1Char('p')}));
        QVERIFY(m_small.exec(insert, {QStringLiteral("quoted-out"), quotes + QStringLiteral("pp")}));
    }

    void cleanupTestCase() {
        if (m_default) m_default->stop();
        m_small.stop();
    }

    // Both sides of max_response_bytes: where the statement can tell the length while it builds
    // the answer (plain text), and where only the whole answer can (escaped text, a function's
    // value, a write's representation, which is undone when refused).
    void answersOfTheBoundAreServed_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("length");  // of a served answer
        QTest::addColumn<QByteArray>("says");  // of a refused one: where it was refused
        const QByteArray read = "/rest/v1/ab_cards?select=question&id=eq.";
        const QByteArray inTheDatabase = "The answer is longer than the 65536 bytes allowed";
        const QByteArray whenJoined = "The answer would be 65537 bytes, more than the 65536 allowed";
        QTest::addRow("plain text, exactly the bound") << QByteArray("GET") << read + "plain-in" << QByteArray() << 200 << kBound << QByteArray();
        QTest::addRow("plain text, a byte more") << QByteArray("GET") << read + "plain-out" << QByteArray() << 413 << qint64(0) << inTheDatabase;
        QTest::addRow("escaped text, exactly the bound") << QByteArray("GET") << read + "quoted-in" << QByteArray() << 200 << kBound << QByteArray();
        QTest::addRow("escaped text, a byte more") << QByteArray("GET") << read + "quoted-out" << QByteArray() << 413 << qint64(0) << whenJoined;
        // A function's text is written with two quotes.
        QTest::addRow("function, exactly the bound") << QByteArray("GET") << "/rest/v1/rpc/ab_text?size=" + QByteArray::number(kBound - 2)
                                                     << QByteArray() << 200 << kBound << QByteArray();
        QTest::addRow("function, a byte more") << QByteArray("GET") << "/rest/v1/rpc/ab_text?size=" + QByteArray::number(kBound - 1)
                                               << QByteArray() << 413 << qint64(0) << whenJoined;
        const auto card = [](const char* id, qint64 size) {
            return json::dump(Json{{"id", id}, {"deck_id", "edge"}, {"question", std::string(size_t(size), 'w')}});
        };
        QTest::addRow("representation, exactly the bound")
            << QByteArray("POST") << QByteArray("/rest/v1/ab_cards?select=question") << card("written-in", kBound - 17) << 201 << kBound << QByteArray();
        QTest::addRow("representation, a byte more")
            << QByteArray("POST") << QByteArray("/rest/v1/ab_cards?select=question") << card("written-out", kBound - 16) << 413 << qint64(0) << inTheDatabase;
        // Rows before the window are read and left out: they are no part of the answer.
        QTest::addRow("a window past long rows") << QByteArray("GET")
                                                 << QByteArray("/rest/v1/ab_cards?select=question&deck_id=eq.fan&order=id&offset=10&limit=1")
                                                 << QByteArray() << 200 << qint64(40000 + 17) << QByteArray();
        QTest::addRow("long rows in an embed") << QByteArray("GET") << QByteArray("/rest/v1/ab_decks?select=title,ab_cards(question)&id=eq.fan")
                                               << QByteArray() << 413 << qint64(0) << QByteArray("bytes allowed");
    }

    void answersOfTheBoundAreServed() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(qint64, length);
        QFETCH(QByteArray, says);
        QList<QByteArray> headers = method == "GET" ? anonHeaders(m_small) : serviceHeaders(m_small);
        if (method == "POST") headers << "Content-Type: application/json" << "Prefer: return=representation";
        const RawReply reply = call(m_small, method, path, headers, body);
        QVERIFY2(reply.status == status, reply.body.left(300).constData());
        if (status == 413) {
            QVERIFY2(reply.body.contains("\"code\":\"54000\""), reply.body.left(300).constData());
            QVERIFY2(reply.body.contains(says), reply.body.left(300).constData());
        } else {
            QCOMPARE(qint64(reply.body.size()), length);
            QVERIFY(!json::parse(reply.body).is_discarded());
        }
        if (method == "POST") {
            const QString id = QString::fromStdString(json::parse(body)["id"].get<std::string>());
            QCOMPARE(m_small.value(QStringLiteral("SELECT count(*) FROM public.ab_cards WHERE id = ?"), {id}).toInt(), status == 413 ? 0 : 1);
            QVERIFY(m_small.exec(QStringLiteral("DELETE FROM public.ab_cards WHERE id = ?"), {id}));
        }
    }

    // One JSON object cannot hold two members of one name: a select giving one name twice at
    // one level is refused before it reaches the database; one name at two levels is two objects.
    void repeatedNamesAreRefused_data() {
        QTest::addColumn<QByteArray>("select");
        QTest::addColumn<int>("status");
        QTest::addRow("a column twice") << QByteArray("id,question,question") << 400;
        QTest::addRow("a column and its star") << QByteArray("*,question") << 400;
        QTest::addRow("two stars") << QByteArray("*,*") << 400;
        QTest::addRow("a name given to two columns") << QByteArray("id,id:question") << 400;
        QTest::addRow("an embed named as a column") << QByteArray("question,question:ab_decks(id)") << 400;
        QTest::addRow("twice inside an embed") << QByteArray("id,ab_decks(title,title)") << 400;
        QTest::addRow("one name at two levels") << QByteArray("id,ab_decks(id)") << 200;
        QTest::addRow("renamed once") << QByteArray("id,question,q:question") << 200;
    }

    void repeatedNamesAreRefused() {
        QFETCH(QByteArray, select);
        QFETCH(int, status);
        const RawReply reply = call(m_small, "GET", "/rest/v1/ab_cards?id=eq.small&select=" + select, anonHeaders(m_small));
        QVERIFY2(reply.status == status, reply.body.left(300).constData());
        if (status == 400) {
            QVERIFY2(reply.body.contains("\"code\":\"PGRST100\""), reply.body.constData());
            QVERIFY2(reply.body.contains("one JSON object cannot hold two members of one name"), reply.body.constData());
        }
    }

    // Anonymous selects asking for hundreds of MiB under the default bound (32 MiB): a 7 MiB
    // question under twenty names, and twenty cards of 40 kB each embedding their deck's twenty
    // cards under twenty names. Each ends in 413 while the database server and the gateway each
    // grow by less than 64 MiB.
    void longAnswersStopWhileBuilt_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addRow("one long value repeated") << "/rest/v1/ab_cards?id=eq.huge&select=" + questions(20);
        QTest::addRow("rows fanned out through embeds")
            << "/rest/v1/ab_cards?deck_id=eq.fan&select=question,ab_decks(ab_cards(" + questions(20) + "))";
    }

    void longAnswersStopWhileBuilt() {
        QFETCH(QByteArray, path);
        // Every connection of the gateway is open and has its caches filled before the peak is taken.
        QCOMPARE(call(*m_default, "GET", "/rest/v1/ab_cards?deck_id=eq.edge&select=id,ab_decks(ab_cards(id))", anonHeaders(*m_default)).status,
                 200);
        const QList<qint64> servers = gatewayServers();
        QVERIFY(!servers.isEmpty());
        QHash<qint64, qint64> before;
        for (qint64 pid : servers) {
            before[pid] = procStatus(pid, "VmRSS");
            QVERIFY(resetPeak(pid));
        }
        const qint64 gateway = m_default->processId();
        const qint64 gatewayBefore = procStatus(gateway, "VmRSS");
        QVERIFY(resetPeak(gateway));

        QElapsedTimer clock;
        clock.start();
        const RawReply reply = call(*m_default, "GET", path, anonHeaders(*m_default));
        const qint64 elapsed = clock.elapsed();
        qint64 serverGrowth = 0;
        for (qint64 pid : servers) serverGrowth = std::max(serverGrowth, procStatus(pid, "VmHWM") - before[pid]);
        const qint64 gatewayGrowth = procStatus(gateway, "VmHWM") - gatewayBefore;
        qInfo("status %d after %lld ms; peak growth: database server %.1f MiB, gateway %.1f MiB", reply.status, elapsed,
              double(serverGrowth) / kMiB, double(gatewayGrowth) / kMiB);
        QVERIFY2(reply.status == 413, reply.body.left(300).constData());
        QVERIFY2(reply.body.contains("\"code\":\"54000\""), reply.body.left(300).constData());
        QVERIFY2(serverGrowth < 64 * kMiB, qPrintable(QStringLiteral("a database server grew by %1 MiB").arg(serverGrowth / kMiB)));
        QVERIFY2(gatewayGrowth < 64 * kMiB, qPrintable(QStringLiteral("the gateway grew by %1 MiB").arg(gatewayGrowth / kMiB)));
        // An ordinary read still answers.
        QCOMPARE(call(*m_default, "GET", "/rest/v1/ab_cards?id=eq.fan-01&select=id", anonHeaders(*m_default)).status, 200);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAnswerBounds)
#include "test_answer_bounds.moc"
