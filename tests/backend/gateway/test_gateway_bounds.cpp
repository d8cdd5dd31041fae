// The gateway's bounds on work, transfers, bodies and sockets, each against a real gateway: a
// select whose embeds grow without end stops at the statement time-out with the hosted service's
// error while sign-in's health check answers; a request whose client hangs up has its statement
// cancelled; storage streams objects (ranges too) and keeps uploads out of memory; bodies have a
// deadline; anonymous writes and realtime sockets are capped. After each, an ordinary client is
// still served and the health check answers.

#include "gateway_fixture.h"
#include "gateway_http.h"

#include "platform/json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kGatewayBoundsMiB = 1024 * 1024;
constexpr qint64 kObjectBytes = 20 * kGatewayBoundsMiB;
constexpr int kRateLimit = 5;

// Short limits keep the cases quick; the patient gateway's time-out is far beyond any case.
const QStringList kGatewayBoundsLimits = {QStringLiteral("statement_timeout=2000"),        QStringLiteral("max_response_bytes=65536"),
                                          QStringLiteral("body_timeout=3"),                QStringLiteral("header_timeout=2"),
                                          QStringLiteral("idle_timeout=6"),                QStringLiteral("anon_write_rate=%1").arg(kRateLimit),
                                          QStringLiteral("anon_write_window=600"),         QStringLiteral("realtime_max_sockets_per_address=20"),
                                          QStringLiteral("realtime_max_anon_channels=30"), QStringLiteral("max_insert_rows=5000"),
                                          QStringLiteral("anon_statement_timeout=1000")};
const QStringList kPatient = {QStringLiteral("statement_timeout=600000"), QStringLiteral("anon_statement_timeout=600000")};

QByteArray requestHead(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, qint64 length = -1) {
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray& h : headers) head += h + "\r\n";
    if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head + "\r\n";
}

// "gw_items" embedding notes and items in turn, `depth` embeds deep.
QByteArray deepEmbed(int depth) {
    QByteArray select = "id";
    for (int level = depth; level >= 1; --level) select = "id," + QByteArray(level % 2 ? "gw_notes(" : "gw_items(") + select + ')';
    return "/rest/v1/gw_items?select=" + select;
}

// `chains` embeds side by side, each nesting owners and items in turn `depth` deep, all of them
// empty (the items of the bounds fixture have no owner), so only their number counts.
QByteArray nestedEmbeds(int chains, int depth) {
    QByteArray select = "id";
    for (int chain = 0; chain < chains; ++chain) {
        QByteArray nested = "id";
        for (int level = depth; level >= 1; --level) nested = "id," + QByteArray(level % 2 ? "gw_owners(" : "gw_items(") + nested + ')';
        select += ",c" + QByteArray::number(chain) + ':' + nested.mid(3);
    }
    return "/rest/v1/gw_items?select=" + select;
}

// A select of gw_cards naming the question `times` times, each under a name of its own.
QByteArray renamedQuestions(int times, const QByteArray& card) {
    QByteArray select = "id";
    for (int i = 0; i < times; ++i) select += ",q" + QByteArray::number(i) + ":question";
    return "/rest/v1/gw_cards?select=" + select + "&id=eq." + card;
}

// Bytes whose every window differs, so a range read from the wrong place shows.
QByteArray pattern(qint64 size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) data[i] = char((i * 7 + (i >> 11)) & 0xff);
    return data;
}

qint64 procStatus(qint64 pid, const QByteArray& key) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':')) return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

}  // namespace

class TestGatewayBounds final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    std::unique_ptr<GatewayFixture> m_patient;  // same cluster, a statement time-out no case reaches
    quint16 m_port = 0;
    QByteArray m_object;  // the large public object, as uploaded

    QList<QByteArray> anonHeaders() const { return {"apikey: " + m_gateway.anonKey().toUtf8()}; }
    QList<QByteArray> serviceHeaders() const {
        return {"apikey: " + m_gateway.serviceRoleKey().toUtf8(), "Authorization: Bearer " + m_gateway.serviceRoleKey().toUtf8()};
    }

    RawReply call(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, const QByteArray& body = {},
                  quint16 port = 0) {
        QTcpSocket socket;
        if (!openRaw(socket, port ? port : m_port)) return {};
        socket.write(requestHead(method, path, headers, method == "GET" ? -1 : body.size()) + body);
        return readRawReply(socket);
    }

    bool healthAnswers() { return call("GET", "/auth/v1/health", anonHeaders()).status == 200; }
    bool othersServed() { return call("GET", "/rest/v1/gw_items?select=id&limit=1", anonHeaders()).status == 200; }

    // Statements of the gateways running now, matching `like` (any when empty).
    int activeQueries(const QString& like = {}) {
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tivorn-backend' "
                                 "AND state = 'active' AND query LIKE ?"));
        q.addBindValue(like.isEmpty() ? QStringLiteral("%") : QStringLiteral("%%1%").arg(like));
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }

    // The gateway's peak resident memory is measured from here on (VmHWM reset).
    void resetPeak(qint64 pid = 0) {
        QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid ? pid : m_gateway.processId()));
        QVERIFY(refs.open(QIODevice::WriteOnly));
        refs.write("5");
    }
    qint64 rss(qint64 pid = 0) const { return procStatus(pid ? pid : m_gateway.processId(), "VmRSS"); }
    qint64 peak(qint64 pid = 0) const { return procStatus(pid ? pid : m_gateway.processId(), "VmHWM"); }

    void checkGrowth(qint64 before, qint64 after, qint64 allowed) {
        QVERIFY(before > 0 && after > 0);
        QVERIFY2(after - before < GatewayFixture::growthBound(allowed),
                 qPrintable(QStringLiteral("memory grew by %1 MiB").arg(double(after - before) / double(kGatewayBoundsMiB), 0, 'f', 1)));
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE), QStringLiteral(TIVORN_BOUNDS_FIXTURE)}, kGatewayBoundsLimits),
                 qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
        m_patient = std::make_unique<GatewayFixture>(m_gateway.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_patient->start({}, kPatient), qPrintable(m_patient->error()));
        // Owners with long names: all of them answer more than max_response_bytes.
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_owners (name) SELECT repeat('n', 2000) || g FROM generate_series(1, 100) g")));
        m_object = pattern(kObjectBytes);
        const RawReply upload = call("POST", "/storage/v1/object/bounds-big/large.bin",
                                     serviceHeaders() << "Content-Type: application/octet-stream", m_object);
        QVERIFY2(upload.status == 200, upload.body.constData());
        QVERIFY(othersServed());
    }

    void cleanupTestCase() {
        if (m_patient) m_patient->stop();
        m_gateway.stop();
    }

    // Twelve selects whose embeds nest eleven deep (millions of rows): the related rows are
    // measured as they are read, so each ends at the answer bound (413, 54000) long before its
    // time-out, health answers, and none is left running in the database.
    void deepEmbedEndsAtTheAnswerBound() {
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < 12; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(openRaw(*socket, m_port));
            socket->write(requestHead("GET", deepEmbed(11), anonHeaders()));
            socket->flush();
            slow.push_back(std::move(socket));
        }
        QVERIFY(healthAnswers());
        for (auto& socket : slow) {
            const RawReply reply = readRawReply(*socket);
            QVERIFY2(reply.status == 413, reply.body.left(300).constData());
            const Json body = json::parse(reply.body);
            QCOMPARE(json::text(json::at(body, "code")).value_or(QString()), QStringLiteral("54000"));
            QCOMPARE(json::text(json::at(body, "message")).value_or(QString()), QStringLiteral("The answer is longer than the 65536 bytes allowed"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(activeQueries(QStringLiteral("gw_notes")), 0, 10000);
        QVERIFY(othersServed());
    }

    // Clients that hang up while their statement runs (or waits for a thread): the running ones
    // are cancelled in the database, long before their 30 s would end, and the waiting ones
    // never start.
    void abandonedRequestsAreCancelled() {
        const quint16 port = quint16(m_patient->url().port());
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        const QByteArray body = R"({"seconds":30})";
        for (int i = 0; i < 7; ++i) {  // the gateway has 4 data threads
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(openRaw(*socket, port));
            socket->write(requestHead("POST", "/rest/v1/rpc/gw_sleep", {"apikey: " + m_patient->anonKey().toUtf8(),
                                                                         "Content-Type: application/json"},
                                      body.size()) +
                          body);
            socket->flush();
            sockets.push_back(std::move(socket));
        }
        QTRY_COMPARE_WITH_TIMEOUT(activeQueries(QStringLiteral("gw_sleep")), 4, 10000);
        for (auto& socket : sockets) socket->abort();
        QTRY_COMPARE_WITH_TIMEOUT(activeQueries(QStringLiteral("gw_sleep")), 0, 10000);
        QTest::qWait(1000);
        QCOMPARE(activeQueries(QStringLiteral("gw_sleep")), 0);
        QCOMPARE(call("GET", "/rest/v1/gw_items?select=id&limit=1", {"apikey: " + m_patient->anonKey().toUtf8()}, {}, port).status, 200);
    }

    void embedsAndAnswersAreBounded_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");
        QByteArray manyEmbeds = "/rest/v1/gw_items?select=id";
        for (int i = 0; i < 33; ++i) manyEmbeds += ",n" + QByteArray::number(i) + ":gw_notes(id)";
        QTest::addRow("33 embeds side by side") << manyEmbeds << 400 << QByteArray("too many embedded resources");
        // One item: the notes of all of them under 32 names pass max_response_bytes.
        QTest::addRow("32 embeds side by side") << manyEmbeds.left(manyEmbeds.lastIndexOf(",n32")) + "&id=eq.bound-1" << 200
                                                << QByteArray("\"n31\"");
        QTest::addRow("33 embeds nested") << nestedEmbeds(3, 11) << 400 << QByteArray("too many embedded resources");
        QTest::addRow("32 embeds nested") << nestedEmbeds(4, 8) << 200 << QByteArray("\"c3\":null");
        QTest::addRow("answer over max_response_bytes")
            << QByteArray("/rest/v1/gw_owners?select=name") << 413 << QByteArray("\"code\":\"54000\"");
        QTest::addRow("the same rows in pages") << QByteArray("/rest/v1/gw_owners?select=name&limit=20") << 200 << QByteArray("nnnn");
        // The body limit (8 MiB) is far above max_response_bytes (64 KiB): a function's answer
        // between the two is refused.
        QTest::addRow("function answer over max_response_bytes")
            << QByteArray("/rest/v1/rpc/gw_text?size=1000000") << 413 << QByteArray("\"code\":\"54000\"");
        QTest::addRow("function answer within it") << QByteArray("/rest/v1/rpc/gw_text?size=60000") << 200 << QByteArray("xxxx");
        QByteArray manyItems = "/rest/v1/gw_cards?select=id";
        for (int i = 1; i < 100; ++i) manyItems += ",id";
        // 100 items of distinct names: the item's eleven columns and one renamed, and 22 embeds
        // of a note's three columns.
        QByteArray hundredItems = "/rest/v1/gw_items?id=eq.bound-1&select=id,owner_id,user_id,title,topic,score,price,is_active,visibility,meta,"
                                  "created_at,renamed:title";
        for (int i = 0; i < 22; ++i) hundredItems += ",n" + QByteArray::number(i) + ":gw_notes(id,item_id,body)";
        QTest::addRow("100 select items") << hundredItems << 200 << QByteArray("\"n21\":[{");
        QTest::addRow("101 select items") << manyItems + ",id" << 400 << QByteArray("too many items");
        QTest::addRow("101 select items inside an embed")
            << QByteArray("/rest/v1/gw_items?select=id,gw_notes(" + QByteArray("id,").repeated(98) + "id)") << 400 << QByteArray("too many items");
        QTest::addRow("20 renamed columns") << renamedQuestions(20, "small") << 200 << QByteArray("\"q19\":\"What is two and two?\"");
        QTest::addRow("21 renamed columns") << renamedQuestions(21, "small") << 400 << QByteArray("too many renamed columns");
    }

    void embedsAndAnswersAreBounded() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        const RawReply reply = call("GET", path, anonHeaders());
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(says), reply.body.left(300).constData());
    }

    // Selects naming a 7 MiB question twelve times (84 MiB answers) and a function answering
    // 40 MB, in parallel, against the default max_response_bytes (32 MiB) and time-outs no case
    // reaches: each ends in 413 while its answer stays in the database, so the gateway's peak
    // memory hardly moves.
    void largeAnswersStayInTheDatabase() {
        const qint64 pid = m_patient->processId();
        const qint64 before = rss(pid);
        resetPeak(pid);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        const QList<QByteArray> paths = {renamedQuestions(12, "huge"), renamedQuestions(12, "huge"),
                                         QByteArray("/rest/v1/rpc/gw_text?size=40000000")};
        for (const QByteArray& path : paths) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(openRaw(*socket, quint16(m_patient->url().port())));
            socket->write(requestHead("GET", path, {"apikey: " + m_patient->anonKey().toUtf8()}));
            sockets.push_back(std::move(socket));
        }
        for (auto& socket : sockets) {
            const RawReply reply = readRawReply(*socket);
            QVERIFY2(reply.status == 413, reply.body.left(300).constData());
            QVERIFY2(reply.body.contains("\"code\":\"54000\""), reply.body.left(300).constData());
        }
        checkGrowth(before, peak(pid), 16 * kGatewayBoundsMiB);
        QVERIFY(othersServed());
    }

    // A bulk insert that takes the defaults of missing keys: 4000 rows, some naming a label or
    // an id and most not, go in within the statement time-out, each with its own defaults. One
    // row more than max_insert_rows is refused before anything is written.
    void bulkInsertsGrowWithTheirBody() {
        const QList<QByteArray> headers = serviceHeaders() << "Content-Type: application/json" << "Prefer: missing=default";
        Json rows = Json::array();
        for (int i = 0; i < 4000; ++i) {
            Json row{{"n", i}};
            if (i % 4 == 0) row["label"] = "x";
            if (i % 1000 == 7) row["id"] = 1'000'000 + i;
            rows.push_back(std::move(row));
        }
        RawReply reply = call("POST", "/rest/v1/gw_bulk", headers, json::dump(rows));
        QVERIFY2(reply.status == 201, reply.body.left(300).constData());
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.gw_bulk")).toInt(), 4000);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.gw_bulk WHERE label = 'x' AND n % 4 = 0")).toInt(), 1000);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.gw_bulk WHERE label = 'unnamed' AND n % 4 <> 0")).toInt(), 3000);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.gw_bulk WHERE id = 1000000 + n AND n % 1000 = 7")).toInt(), 4);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(DISTINCT id) FROM public.gw_bulk WHERE made_at IS NOT NULL")).toInt(), 4000);

        Json tooMany = Json::array();
        for (int i = 0; i < 5001; ++i) tooMany.push_back(Json{{"n", i}});
        reply = call("POST", "/rest/v1/gw_bulk", serviceHeaders() << "Content-Type: application/json", json::dump(tooMany));
        QCOMPARE(reply.status, 413);
        QVERIFY2(reply.body.contains("Too many rows in one request: 5001, at most 5000"), reply.body.constData());
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.gw_bulk")).toInt(), 4000);
        QVERIFY(healthAnswers());
    }

    // Statements run under the caller's role's time-out: 1 s for the anon key alone, 2 s
    // (statement_timeout) for a signed-in user and the service role.
    void statementTimeoutsFollowTheRole_data() {
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");
        QTest::addRow("anon") << "anon" << QByteArray("/rest/v1/rpc/gw_timeout") << 200 << QByteArray("\"1s\"");
        QTest::addRow("signed-in user") << "user" << QByteArray("/rest/v1/rpc/gw_timeout") << 200 << QByteArray("\"2s\"");
        QTest::addRow("service role") << "service" << QByteArray("/rest/v1/rpc/gw_timeout") << 200 << QByteArray("\"2s\"");
        QTest::addRow("anon past its time-out") << "anon" << QByteArray("/rest/v1/rpc/gw_nap?seconds=1.8") << 500
                                                 << QByteArray("canceling statement due to statement timeout");
    }

    void statementTimeoutsFollowTheRole() {
        QFETCH(QString, caller);
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        QList<QByteArray> headers = anonHeaders();
        if (caller == QLatin1String("service")) headers = serviceHeaders();
        if (caller == QLatin1String("user")) {
            const QByteArray account = json::dump(Json{{"email", "timeouts@example.com"}, {"password", "correct horse 1"}});
            RawReply signedUp = call("POST", "/auth/v1/signup", anonHeaders() << "Content-Type: application/json", account);
            if (signedUp.status != 200)
                signedUp = call("POST", "/auth/v1/token?grant_type=password", anonHeaders() << "Content-Type: application/json", account);
            const QString token = json::text(json::at(json::parse(signedUp.body), "access_token")).value_or(QString());
            QVERIFY2(!token.isEmpty(), signedUp.body.constData());
            headers << "Authorization: Bearer " + token.toUtf8();
        }
        const RawReply reply = call("GET", path, headers);
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(says), reply.body.left(300).constData());
    }

    // 24 parallel downloads of a 20 MiB public object: every byte arrives, and the gateway's
    // peak memory stays far below one copy per download.
    void downloadsStream() {
        const qint64 before = rss();
        resetPeak();
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        std::vector<qint64> received(24, 0);
        std::vector<QByteArray> heads(24);
        QEventLoop loop;
        int done = 0;
        for (int i = 0; i < 24; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QTcpSocket* s = socket.get();
            connect(s, &QTcpSocket::readyRead, &loop, [&, s, i] {
                QByteArray data = s->readAll();
                if (!heads[i].contains("\r\n\r\n")) {
                    heads[i] += data;
                    const qsizetype end = heads[i].indexOf("\r\n\r\n");
                    if (end < 0) return;
                    data = heads[i].mid(end + 4);
                    heads[i].truncate(end + 4);
                }
                received[i] += data.size();
                if (received[i] == kObjectBytes && ++done == 24) loop.quit();
            });
            QVERIFY(openRaw(*s, m_port));
            s->write(requestHead("GET", "/storage/v1/object/public/bounds-big/large.bin", {}));
            sockets.push_back(std::move(socket));
        }
        QTimer::singleShot(GatewayFixture::timeBound(120000), &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(done, 24);
        for (const QByteArray& head : heads) QVERIFY2(head.startsWith("HTTP/1.1 200"), head.left(60).constData());
        checkGrowth(before, peak(), 64 * kGatewayBoundsMiB);
        QVERIFY(healthAnswers());
    }

    void rangesAreHonoured_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        const qint64 end = kObjectBytes - 1;
        QTest::addRow("first byte") << QByteArray("bytes=0-0") << 206 << qint64(0) << qint64(0);
        QTest::addRow("inner window") << QByteArray("bytes=1000000-1065535") << 206 << qint64(1000000) << qint64(1065535);
        QTest::addRow("open end") << QByteArray("bytes=20971000-") << 206 << qint64(20971000) << end;
        QTest::addRow("last 16 bytes") << QByteArray("bytes=-16") << 206 << kObjectBytes - 16 << end;
        QTest::addRow("end past the object") << QByteArray("bytes=20971510-30000000") << 206 << qint64(20971510) << end;
        QTest::addRow("start past the object") << QByteArray("bytes=20971520-") << 416 << qint64(-1) << qint64(-1);
        QTest::addRow("not a byte range") << QByteArray("items=0-1") << 200 << qint64(0) << end;
    }

    void rangesAreHonoured() {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        const RawReply reply = call("GET", "/storage/v1/object/public/bounds-big/large.bin", {"Range: " + range});
        QCOMPARE(reply.status, status);
        if (status == 416) {
            QCOMPARE(reply.header("content-range"), QByteArray("bytes */") + QByteArray::number(kObjectBytes));
            return;
        }
        QCOMPARE(reply.body.size(), last - first + 1);
        QVERIFY(reply.body == m_object.mid(first, last - first + 1));
        if (status == 206)
            QCOMPARE(reply.header("content-range"),
                     "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(kObjectBytes));
    }

    // Eight 45 MB uploads to a bucket of 10 MiB: each is refused from its header, before a byte
    // of its body; one within the limit is kept whole; one chunked past the limit is refused
    // as it grows. Peak memory stays bounded throughout.
    void uploadsAreBoundedBeforeTheirBody() {
        const qint64 before = rss();
        resetPeak();
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 8; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(openRaw(*socket, m_port));
            QList<QByteArray> headers = serviceHeaders() << "Content-Type: application/octet-stream";
            if (i % 2) headers << "Expect: 100-continue";
            socket->write(requestHead("POST", "/storage/v1/object/bounds-small/big-" + QByteArray::number(i) + ".bin", headers, 45 * kGatewayBoundsMiB));
            sockets.push_back(std::move(socket));
        }
        for (auto& socket : sockets) {
            const RawReply reply = readRawReply(*socket);
            QCOMPARE(reply.status, 400);
            QVERIFY2(reply.body.contains("\"statusCode\":\"413\"") && reply.body.contains("EntityTooLarge"), reply.body.constData());
        }

        // Within the limit: stored as sent (its ETag is the MD5 of the bytes) and read back.
        const QByteArray fits = pattern(5 * kGatewayBoundsMiB).mid(7);
        const RawReply stored = call("POST", "/storage/v1/object/bounds-small/fits.bin", serviceHeaders(), fits);
        QVERIFY2(stored.status == 200, stored.body.constData());
        const RawReply read = call("GET", "/storage/v1/object/public/bounds-small/fits.bin", {});
        QCOMPARE(read.status, 200);
        QVERIFY(read.body == fits);
        QCOMPARE(read.header("etag"), '"' + QCryptographicHash::hash(fits, QCryptographicHash::Md5).toHex() + '"');

        // Chunked, so only its growth shows it is too large.
        QTcpSocket chunked;
        QVERIFY(openRaw(chunked, m_port));
        chunked.write(requestHead("POST", "/storage/v1/object/bounds-small/chunked.bin", serviceHeaders() << "Transfer-Encoding: chunked"));
        const QByteArray piece(kGatewayBoundsMiB, 'c');
        for (int i = 0; i < 20 && chunked.state() == QAbstractSocket::ConnectedState && chunked.bytesAvailable() == 0; ++i) {
            chunked.write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            chunked.waitForBytesWritten(1000);
            chunked.waitForReadyRead(20);
        }
        const RawReply refused = readRawReply(chunked);
        QCOMPARE(refused.status, 400);
        QVERIFY2(refused.body.contains("EntityTooLarge"), refused.body.constData());
        QCOMPARE(call("GET", "/storage/v1/object/public/bounds-small/chunked.bin", {}).status, 400);  // not stored

        checkGrowth(before, peak(), 64 * kGatewayBoundsMiB);
        QVERIFY(QDir(m_gateway.dataDir() + QStringLiteral("/storage/uploads")).entryList(QDir::Files).isEmpty());
        QVERIFY(healthAnswers());
    }

    // 200 bodies sent a byte every half second: each connection ends at the body deadline (the
    // idle time-out alone would never end it), and others are served meanwhile.
    void slowBodiesHaveADeadline() {
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < 200; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(openRaw(*socket, m_port));
            socket->write(requestHead("POST", "/rest/v1/gw_items", anonHeaders() << "Content-Type: application/json", 100));
            slow.push_back(std::move(socket));
        }
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, this, [&slow] {
            for (auto& socket : slow)
                if (socket->state() == QAbstractSocket::ConnectedState) socket->write(" ");
        });
        trickle.start(500);
        QVERIFY(othersServed());
        QVERIFY(healthAnswers());
        auto open = [&slow] {
            int n = 0;
            for (auto& socket : slow) n += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(open(), 0, 30000);
        trickle.stop();
        QVERIFY(slow.front()->readAll().startsWith("HTTP/1.1 408"));
        QVERIFY(othersServed());
    }

    // Writes with the anon key alone: the client's own batch goes in; an event over the size
    // bound, a body over its cap and writes past the rate are refused with their errors; the
    // service role is not limited.
    void anonymousWritesAreBounded() {
        Json batch = Json::array();
        for (int i = 0; i < 24; ++i)
            batch.push_back(Json{{"event_name", "screen_view"}, {"user_id", nullptr}, {"session_id", "1-2"}, {"screen", "browse"},
                                 {"metadata", Json{{"query", "verbs"}, {"page", i}}}, {"role", nullptr}, {"is_demo", false},
                                 {"duration_ms", nullptr}, {"success", nullptr}, {"source", "app"}, {"deck_id", nullptr},
                                 {"job_id", nullptr}, {"platform", "linux"}});
        const QList<QByteArray> headers = anonHeaders() << "Content-Type: application/json";
        RawReply reply = call("POST", "/rest/v1/analytics_events", headers, json::dump(batch));
        QVERIFY2(reply.status == 201, reply.body.constData());

        const Json big = Json{{"event_name", "big"}, {"metadata", Json{{"x", std::string(20000, 'x')}}}};
        reply = call("POST", "/rest/v1/analytics_events", headers, json::dump(big));
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.contains("analytics event too large"), reply.body.constData());

        const Json huge = Json{{"event_name", "huge"}, {"metadata", Json{{"x", std::string(100000, 'x')}}}};
        reply = call("POST", "/rest/v1/analytics_events", headers, json::dump(huge));
        QCOMPARE(reply.status, 413);

        for (int i = 2; i < kRateLimit; ++i) QCOMPARE(call("POST", "/rest/v1/analytics_events", headers, json::dump(batch[0])).status, 201);
        reply = call("POST", "/rest/v1/analytics_events", headers, json::dump(batch[0]));
        QCOMPARE(reply.status, 429);
        QVERIFY(reply.header("retry-after").toInt() > 0);
        QVERIFY2(reply.body.contains("Too many writes"), reply.body.constData());

        reply = call("POST", "/rest/v1/analytics_events", serviceHeaders() << "Content-Type: application/json", json::dump(batch));
        QCOMPARE(reply.status, 201);
        QVERIFY(healthAnswers());
        QVERIFY(othersServed());
    }

    // Browse searches are held to the gateway's bounds on their length and words before any
    // database work (400), and an rpc call with the anon key alone to the anonymous body bound
    // (413), as anonymous writes are.
    void browseSearchesAreBounded_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<bool>("anon");
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");
        QStringList words;
        for (int i = 0; i < 20000; ++i) words << QStringLiteral("w%1").arg(i);
        const QByteArray goals = "browse_goal_index", decks = "browse_decks_by_category";
        QTest::addRow("anonymous body over its bound")
            << QByteArray("POST") << goals << true << QString(70000, u'x') << 413
            << QByteArray("Request body too large for a request without a signed-in user");
        QTest::addRow("20,000 words") << QByteArray("POST") << goals << false << words.join(u' ') << 400
                                      << QByteArray("characters long; at most 256 are allowed");
        QTest::addRow("eleven words") << QByteArray("POST") << decks << true << words.mid(0, 11).join(u' ') << 400
                                      << QByteArray("The search has 11 words; at most 10 are allowed.");
        QTest::addRow("eleven words asked with GET") << QByteArray("GET") << goals << true << words.mid(0, 11).join(u" > ") << 400
                                                     << QByteArray("The search has 11 words; at most 10 are allowed.");
        QTest::addRow("ten words") << QByteArray("POST") << goals << true << words.mid(0, 10).join(u' ') << 200 << QByteArray("[");
        QTest::addRow("a word of 65 characters") << QByteArray("POST") << decks << true << QString(65, u'y') << 400
                                                 << QByteArray("A word of the search is 65 characters long; at most 64 are allowed.");
        QTest::addRow("257 characters") << QByteArray("POST") << decks << false << (QString(200, u'z') + u' ' + QString(56, u'z')) << 400
                                        << QByteArray("The search is 257 characters long; at most 256 are allowed.");
        QTest::addRow("an ordinary search") << QByteArray("GET") << decks << true << QStringLiteral("French vocabulary") << 200
                                            << QByteArray("[");
    }
    void browseSearchesAreBounded() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, function);
        QFETCH(bool, anon);
        QFETCH(QString, search);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        QList<QByteArray> headers = anon ? anonHeaders() : serviceHeaders();
        RawReply reply;
        if (method == "GET") {
            reply = call("GET", "/rest/v1/rpc/" + function + "?search=" + QUrl::toPercentEncoding(search), headers);
        } else {
            const Json body{{"scope", "both"}, {"search", search.toStdString()}, {"offset_count", 0}};
            reply = call("POST", "/rest/v1/rpc/" + function, headers << "Content-Type: application/json", json::dump(body));
        }
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(says), reply.body.left(300).constData());
        QVERIFY(healthAnswers());
    }

    // Realtime sockets of one address and its anonymous channels are capped; the counts are
    // given back when sockets close, so the same numbers can connect and join again.
    void realtimeSocketsAreBounded() {
        const qint64 before = rss();
        for (int round = 0; round < 2; ++round) {
            std::vector<std::unique_ptr<QWebSocket>> sockets;
            std::vector<QList<Json>> replies(25);
            int settled = 0;
            for (int i = 0; i < 25; ++i) {
                auto ws = std::make_unique<QWebSocket>();
                connect(ws.get(), &QWebSocket::textMessageReceived, this, [&replies, i](const QString& t) {
                    const Json frame = json::parse(t.toUtf8());
                    if (frame[3] == "phx_reply" && frame[2] != "phoenix") replies[size_t(i)].append(frame);
                });
                ws->open(m_gateway.realtimeUrl());
                sockets.push_back(std::move(ws));
            }
            // Those over the cap are closed by the server, saying why; the others stay.
            std::vector<QWebSocket*> open;
            auto sort = [&] {
                open.clear();
                settled = 0;
                for (auto& ws : sockets) {
                    if (ws->state() == QAbstractSocket::ConnectedState) open.push_back(ws.get());
                    else if (ws->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated &&
                             ws->closeReason().contains(QLatin1String("Too many realtime connections from this address")))
                        ++settled;
                }
                return settled == 5 && open.size() == 20;
            };
            QTRY_VERIFY_WITH_TIMEOUT(sort(), 10000);
            // 31 anonymous joins over the open sockets: the 31st is refused.
            for (int n = 0; n < 31; ++n) {
                const std::string ref = std::to_string(n);
                open[size_t(n) % open.size()]->sendTextMessage(
                    QString::fromUtf8(json::dump(Json::array({ref, ref, "realtime:anon" + ref, "phx_join", Json{{"config", Json::object()}}}))));
            }
            auto count = [&](const char* status) {
                int n = 0;
                for (const auto& list : replies)
                    for (const Json& frame : list) n += json::text(json::at(frame[4], "status")).value_or(QString()) == QLatin1String(status);
                return n;
            };
            QTRY_COMPARE_WITH_TIMEOUT(count("ok") + count("error"), 31, 10000);
            QCOMPARE(count("error"), 1);
            bool said = false;
            for (const auto& list : replies)
                for (const Json& frame : list) said = said || json::dump(frame[4]).contains("Too many channels without a signed-in user");
            QVERIFY(said);
            QVERIFY(healthAnswers());
            QVERIFY(othersServed());
            for (QWebSocket* ws : open) ws->close();
            QTRY_VERIFY_WITH_TIMEOUT(std::all_of(open.begin(), open.end(), [](QWebSocket* ws) { return ws->state() == QAbstractSocket::UnconnectedState; }),
                                     10000);
            QTest::qWait(500);  // the server sees the closes
        }
        QTest::qWait(2500);  // the heap is trimmed a moment after sockets close
        checkGrowth(before, rss(), 32 * kGatewayBoundsMiB);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestGatewayBounds)
#include "test_gateway_bounds.moc"
