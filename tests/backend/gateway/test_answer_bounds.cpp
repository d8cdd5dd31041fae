// The size of a data API answer, against a real gateway and database: an answer of exactly
// max_response_bytes is served and one byte more is refused, on a table read, a function's answer
// and a write's representation; rows a window leaves out do not count; the running size the
// statement keeps is an upper bound of what it sends, for every column type of the schema and
// every class of value; one object never holds two members of one name, nor two names the
// database would cut to one; a select nested to the depth bound is served; and a select that
// repeats a long value or fans out through its embeds stops at the bound while it is built, so
// neither a database server nor the gateway grows by more than a few tens of MiB, eight such
// readers at once included.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "jwt.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QUuid>
#include <QDateTime>

#include <functional>
#include <memory>
#include <vector>
#include "test_main.h"

class TestAnswerBounds final : public QObject {
    Q_OBJECT

private:
    static constexpr qint64 kMiB = 1024 * 1024;
    static constexpr qint64 kBound = 65536;  // max_response_bytes of the small gateway

    GatewayFixture m_small{QStringLiteral(TIVORN_BACKEND_BIN)};
    // The same cluster under the default max_response_bytes (32 MiB) and one data thread, whose
    // database server is the one a request grows. Anonymous statements have a minute: what is
    // measured is the memory a request takes on its way to its answer, not the time it takes on a
    // busy machine.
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

    // A select naming `column` `times` times, each but the first under a name of its own.
    static QByteArray repeated(int times, const QByteArray& column = "question") {
        QByteArray list = column;
        for (int i = 1; i < times; ++i) list += ",q" + QByteArray::number(i) + ':' + column;
        return list;
    }

    // Starts from the card with one huge question: its deck, that deck's cards, their deck, and so
    // on, `levels` embeddings deep, each naming its id alone.
    static QByteArray nestedSelect(int levels) {
        QByteArray select = "id";
        for (int level = levels; level >= 1; --level) select = "id," + QByteArray(level % 2 ? "ab_decks(" : "ab_cards(") + select + ')';
        return select;
    }

    // Peak growth of the gateway and of each of its database servers while `work` runs.
    struct Growth {
        qint64 gateway = 0;
        qint64 server = 0;  // the most any one server grew
    };
    Growth measureGrowth(const GatewayFixture& g, const std::function<void()>& work) {
        QHash<qint64, qint64> before;
        for (qint64 pid : gatewayServers()) {
            before[pid] = procStatus(pid, "VmRSS");
            resetPeak(pid);
        }
        const qint64 gatewayBefore = procStatus(g.processId(), "VmRSS");
        resetPeak(g.processId());
        work();
        Growth growth;
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            growth.server = std::max(growth.server, procStatus(it.key(), "VmHWM") - it.value());
        growth.gateway = procStatus(g.processId(), "VmHWM") - gatewayBefore;
        return growth;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_small.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE), QStringLiteral(TIVORN_ANSWER_FIXTURE)},
                               {QStringLiteral("max_response_bytes=%1").arg(kBound)}),
                 qPrintable(m_small.error()));
        m_default = std::make_unique<GatewayFixture>(m_small.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_default->start({}, {QStringLiteral("threads=1"), QStringLiteral("anon_statement_timeout=60000")}), qPrintable(m_default->error()));
        // An answer `[{"question":"…"}]` is 17 bytes more than its question; a double quote is
        // written as two bytes.
        const QString insert = QStringLiteral("INSERT INTO public.ab_cards VALUES (?, 'edge', ?)");
        QVERIFY(m_small.exec(insert, {QStringLiteral("plain-in"), QString(int(kBound - 17), QLatin1Char('p'))}));
        QVERIFY(m_small.exec(insert, {QStringLiteral("plain-out"), QString(int(kBound - 16), QLatin1Char('p'))}));
        const QString quotes(int((kBound - 18) / 2), QLatin1Char('"'));
        QVERIFY(m_small.exec(insert, {QStringLiteral("quoted-in"), quotes + QLatin1Char('p')}));
        QVERIFY(m_small.exec(insert, {QStringLiteral("quoted-out"), quotes + QStringLiteral("pp")}));
        // Two public decks whose topic is a million control characters, six bytes each in JSON.
        QVERIFY(m_small.exec(QStringLiteral("INSERT INTO public.decks (id, topic, visibility) SELECT 'escaped-' || i, "
                                            "repeat(chr(1), 1000000), 'public' FROM generate_series(1, 2) i")));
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
        const QByteArray whileRead = "The answer passed the 65536 bytes allowed while it was read";
        QTest::addRow("plain text, exactly the bound") << QByteArray("GET") << read + "plain-in" << QByteArray() << 200 << kBound << QByteArray();
        QTest::addRow("plain text, a byte more") << QByteArray("GET") << read + "plain-out" << QByteArray() << 413 << qint64(0) << inTheDatabase;
        QTest::addRow("escaped text, exactly the bound") << QByteArray("GET") << read + "quoted-in" << QByteArray() << 200 << kBound << QByteArray();
        QTest::addRow("escaped text, a byte more") << QByteArray("GET") << read + "quoted-out" << QByteArray() << 413 << qint64(0) << inTheDatabase;
        QTest::addRow("one object, exactly the bound") << QByteArray("GET") << read + "quoted-in" << QByteArray() << 200 << kBound - 2 << QByteArray();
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
        // Two rows of a representation are 36 bytes more than their questions (the database
        // parts them with a comma, a line break and a blank).
        const auto cards = [&](const char* first, const char* second, qint64 size) {
            return json::dump(Json::array({json::parse(card(first, size / 2)), json::parse(card(second, size - size / 2))}));
        };
        QTest::addRow("two rows' representation, exactly the bound")
            << QByteArray("POST") << QByteArray("/rest/v1/ab_cards?select=question") << cards("pair-in-1", "pair-in-2", kBound - 36) << 201
            << kBound << QByteArray();
        QTest::addRow("two rows' representation, a byte more")
            << QByteArray("POST") << QByteArray("/rest/v1/ab_cards?select=question") << cards("pair-out-1", "pair-out-2", kBound - 35) << 413
            << qint64(0) << inTheDatabase;
        // Rows before the window are read and left out: they are no part of the answer.
        QTest::addRow("a window past long rows") << QByteArray("GET")
                                                 << QByteArray("/rest/v1/ab_cards?select=question&deck_id=eq.fan&order=id&offset=10&limit=1")
                                                 << QByteArray() << 200 << qint64(40000 + 17) << QByteArray();
        QTest::addRow("long rows in an embed") << QByteArray("GET") << QByteArray("/rest/v1/ab_decks?select=title,ab_cards(question)&id=eq.fan")
                                               << QByteArray() << 413 << qint64(0) << QByteArray("bytes allowed");
        // The answer's own row and its embedded row each stay within the bound in the
        // statement's counts, but together may pass it: the reading stops there.
        const QByteArray split = "/rest/v1/ab_cards?select=question,ab_decks(title)&id=eq.";
        QTest::addRow("a row and its embed, exactly the bound") << QByteArray("GET") << split + "split-in" << QByteArray() << 200 << kBound
                                                                << QByteArray();
        QTest::addRow("a row and its embed, a byte more") << QByteArray("GET") << split + "split-out" << QByteArray() << 413 << qint64(0)
                                                          << whileRead;
        // A set-returning function's rows are measured as a table's.
        QTest::addRow("function rows, a byte more") << QByteArray("GET") << "/rest/v1/rpc/ab_rows?size=" + QByteArray::number(kBound - 16)
                                                    << QByteArray() << 413 << qint64(0) << inTheDatabase;
        QTest::addRow("function rows, exactly the bound") << QByteArray("GET") << "/rest/v1/rpc/ab_rows?size=" + QByteArray::number(kBound - 17)
                                                          << QByteArray() << 200 << kBound << QByteArray();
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
        if (QByteArray(QTest::currentDataTag()).startsWith("one object")) headers << "Accept: application/vnd.pgrst.object+json";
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
            const Json written = json::parse(body);
            for (const Json& row : written.is_array() ? written : Json::array({written})) {
                const QString id = QString::fromStdString(row["id"].get<std::string>());
                QCOMPARE(m_small.value(QStringLiteral("SELECT count(*) FROM public.ab_cards WHERE id = ?"), {id}).toInt(), status == 413 ? 0 : 1);
                QVERIFY(m_small.exec(QStringLiteral("DELETE FROM public.ab_cards WHERE id = ?"), {id}));
            }
        }
    }

    // One JSON object cannot hold two members of one name: a select giving one name twice at
    // one level is refused before it reaches the database; one name at two levels is two objects.
    // An output name is held to what the database keeps of an identifier, counted in bytes: a
    // longer one is refused, so two names alike in those bytes never give one key twice.
    void repeatedNamesAreRefused_data() {
        QTest::addColumn<QByteArray>("select");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");  // a refusal's details, or a served row's renamed member
        const QByteArray twice = "one JSON object cannot hold two members of one name";
        const QByteArray tooLong = "is longer than 63 bytes";
        QTest::addRow("a column twice") << QByteArray("id,question,question") << 400 << twice;
        QTest::addRow("a column and its star") << QByteArray("*,question") << 400 << twice;
        QTest::addRow("two stars") << QByteArray("*,*") << 400 << twice;
        QTest::addRow("a name given to two columns") << QByteArray("id,id:question") << 400 << twice;
        QTest::addRow("an embed named as a column") << QByteArray("question,question:ab_decks(id)") << 400 << twice;
        QTest::addRow("twice inside an embed") << QByteArray("id,ab_decks(title,title)") << 400 << twice;
        QTest::addRow("one name at two levels") << QByteArray("id,ab_decks(id)") << 200 << QByteArray("ab_decks");
        QTest::addRow("renamed once") << QByteArray("id,question,q:question") << 200 << QByteArray("q");
        const QByteArray longest(63, 'n');
        const QByteArray twoByteLetters = QByteArray("%C3%BC").repeated(31);  // 62 bytes
        QTest::addRow("63 bytes") << "id," + longest + ":question" << 200 << longest;
        QTest::addRow("64 bytes") << "id," + longest + "x:question" << 400 << tooLong;
        QTest::addRow("two names alike in their first 63 bytes") << "id," + longest + "1:question," + longest + "2:question" << 400 << tooLong;
        QTest::addRow("63 bytes in 32 letters") << "id," + twoByteLetters + "n:question" << 200 << twoByteLetters + 'n';
        QTest::addRow("64 bytes in 32 letters") << "id," + twoByteLetters + "%C3%BC:question" << 400 << tooLong;
        QTest::addRow("64 bytes inside an embed") << "id,ab_decks(" + longest + "x:title)" << 400 << tooLong;
    }

    void repeatedNamesAreRefused() {
        QFETCH(QByteArray, select);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        const RawReply reply = call(m_small, "GET", "/rest/v1/ab_cards?id=eq.small&select=" + select, anonHeaders(m_small));
        QVERIFY2(reply.status == status, reply.body.left(300).constData());
        if (status == 400) {
            QVERIFY2(reply.body.contains("\"code\":\"PGRST100\""), reply.body.constData());
            QVERIFY2(reply.body.contains(says), reply.body.constData());
            return;
        }
        const Json row = json::parse(reply.body).at(0);
        QVERIFY2(row.contains(QUrl::fromPercentEncoding(says).toStdString()), reply.body.constData());
    }

    // The running size is an upper bound of the bytes sent, for every column type of the schema
    // and every class of value the type takes (see answer_fixture.sql), under two names, one of
    // them written with an escape: padded to one byte past the bound, each row is refused by the
    // statement itself, before the database builds it.
    void runningSizeBoundsWhatIsSent() {
        QSqlDatabase db = m_small.cluster().connect();
        QSqlQuery rows(db);
        QVERIFY(rows.exec(QStringLiteral("SELECT v.id, v.col, c.type FROM public.ab_values v JOIN public.ab_value_columns c USING (col) ORDER BY v.id")));
        QSet<QString> types;
        int cases = 0;
        while (rows.next()) {
            const QString id = rows.value(0).toString();
            const QByteArray column = rows.value(1).toByteArray();
            const QString what = id + QStringLiteral(" (") + rows.value(2).toString() + ')';
            const QByteArray path = "/rest/v1/ab_values?select=v:" + column + ",%22w%01%22:" + column + ",pad&id=eq." + id.toUtf8();
            QVERIFY(m_small.exec(QStringLiteral("UPDATE public.ab_values SET pad = '' WHERE id = ?"), {id}));
            const RawReply plain = call(m_small, "GET", path, anonHeaders(m_small));
            QVERIFY2(plain.status == 200, qPrintable(what + ": " + QString::fromUtf8(plain.body.left(300))));
            QVERIFY2(plain.body.size() < kBound, qPrintable(what));
            // Both names are members of the row, the one written with an escape read back as named.
            const Json rowsRead = json::parse(plain.body);
            const Json row = rowsRead.is_array() && rowsRead.size() == 1 ? rowsRead.at(0) : Json();
            QVERIFY2(row.is_object() && row.contains("v") && row.contains("w\x01") && row["v"] == row["w\x01"],
                     qPrintable(what + ": " + QString::fromUtf8(plain.body.left(300))));
            QVERIFY(m_small.exec(QStringLiteral("UPDATE public.ab_values SET pad = repeat('p', ?) WHERE id = ?"),
                                 {int(kBound + 1 - plain.body.size()), id}));
            const RawReply padded = call(m_small, "GET", path, anonHeaders(m_small));
            QVERIFY2(padded.status == 413 && padded.body.contains("The answer is longer than the 65536 bytes allowed"),
                     qPrintable(what + ": " + QString::number(padded.status) + ' ' + QString::fromUtf8(padded.body.left(300))));
            types.insert(rows.value(2).toString());
            ++cases;
        }
        qInfo("%d values of %lld types", cases, qint64(types.size()));
        QVERIFY(types.size() >= 20);
    }

    // One object asked of a function: its array's one element, taken from the text as it is.
    void oneObjectFromAFunction_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addRow("an array of one") << QByteArray("/rest/v1/rpc/ab_objects?n=1") << 200 << QByteArray(R"({"n" : 1})");
        QTest::addRow("an array of two") << QByteArray("/rest/v1/rpc/ab_objects?n=2") << 406 << QByteArray();
        QTest::addRow("an empty array") << QByteArray("/rest/v1/rpc/ab_objects?n=0") << 406 << QByteArray();
        QTest::addRow("a function's one row") << QByteArray("/rest/v1/rpc/ab_rows?size=3") << 200 << QByteArray(R"({"question":"xxx"})");
        QTest::addRow("a table's one row") << QByteArray("/rest/v1/ab_cards?id=eq.small&select=id") << 200 << QByteArray(R"({"id":"small"})");
        QTest::addRow("a table's row of no columns") << QByteArray("/rest/v1/ab_nothing") << 200 << QByteArray(R"({"_empty":null})");
    }

    void oneObjectFromAFunction() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const RawReply reply = call(m_small, "GET", path, anonHeaders(m_small) << "Accept: application/vnd.pgrst.object+json");
        QVERIFY2(reply.status == status, reply.body.left(300).constData());
        if (status == 200) QCOMPARE(reply.body, body);
        else QVERIFY2(reply.body.contains("PGRST116"), reply.body.left(300).constData());
    }

    // A select nested exactly to the depth bound is served, one level more refused.
    void nestingToTheDepthBound_data() {
        QTest::addColumn<int>("levels");
        QTest::addColumn<int>("status");
        QTest::addRow("at the bound") << 16 << 200;
        QTest::addRow("a level more") << 17 << 400;
    }

    void nestingToTheDepthBound() {
        QFETCH(int, levels);
        QFETCH(int, status);
        const RawReply reply = call(m_small, "GET", "/rest/v1/ab_cards?id=eq.huge&select=" + nestedSelect(levels), anonHeaders(m_small));
        QVERIFY2(reply.status == status, reply.body.left(300).constData());
        if (status == 400) {
            QVERIFY2(reply.body.contains("nested deeper than 16 levels"), reply.body.left(300).constData());
            return;
        }
        // Down to the innermost object, one level at a time.
        Json level = json::parse(reply.body).at(0);
        int depth = 0;
        while (true) {
            const Json* next = level.contains("ab_decks") ? &level["ab_decks"] : level.contains("ab_cards") ? &level["ab_cards"] : nullptr;
            if (!next) break;
            level = next->is_array() ? next->at(0) : *next;
            ++depth;
        }
        QCOMPARE(depth, levels);
    }

    // Anonymous selects asking for hundreds of MiB under the default bound (32 MiB): a 7 MiB
    // question under twenty names, and twenty cards of 40 kB each embedding their deck's twenty
    // cards under twenty names. Each ends in 413 while the database server and the gateway each
    // grow by less than 64 MiB.
    void longAnswersStopWhileBuilt_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addRow("one long value repeated") << "/rest/v1/ab_cards?id=eq.huge&select=" + repeated(20) << 413;
        QTest::addRow("rows fanned out through embeds")
            << "/rest/v1/ab_cards?deck_id=eq.fan&select=question,ab_decks(ab_cards(" + repeated(20) + "))" << 413;
        // 2 × 16 × 6 MB in JSON, from 2 MB of text.
        QTest::addRow("escaped text under 16 names") << "/rest/v1/decks?id=like.escaped-*&select=" + repeated(16, "topic") << 413;
        // The browse procedure's rows are read and measured as a table's: one row of 6 MB
        // served, then the rows under 16 names refused.
        QTest::addRow("browse procedure") << QByteArray("/rest/v1/rpc/browse_decks_by_category?limit_count=1&select=id,topic") << 200;
        QTest::addRow("browse procedure under 16 names")
            << "/rest/v1/rpc/browse_decks_by_category?select=" + repeated(16, "topic") << 413;
        // Rows within the bound each, whose long members the database gives one at a time: one
        // row of 3 × 6 MB served, two rows of 5 × 6 MB refused at the second.
        QTest::addRow("browse procedure, one row of three long members")
            << "/rest/v1/rpc/browse_decks_by_category?limit_count=1&select=" + repeated(3, "topic") << 200;
        QTest::addRow("browse procedure under 5 names") << "/rest/v1/rpc/browse_decks_by_category?select=" + repeated(5, "topic") << 413;
        QTest::addRow("escaped text under 5 names") << "/rest/v1/decks?id=like.escaped-*&select=" + repeated(5, "topic") << 413;
    }

    void longAnswersStopWhileBuilt() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        // Every connection of the gateway is open and has its caches filled before the peak is taken.
        QCOMPARE(call(*m_default, "GET", "/rest/v1/ab_cards?deck_id=eq.edge&select=id,ab_decks(ab_cards(id))", anonHeaders(*m_default)).status,
                 200);
        QElapsedTimer clock;
        RawReply reply;
        qint64 elapsed = 0;
        const Growth growth = measureGrowth(*m_default, [&] {
            clock.start();
            reply = call(*m_default, "GET", path, anonHeaders(*m_default));
            elapsed = clock.elapsed();
        });
        qInfo("status %d after %lld ms; peak growth: database server %.1f MiB, gateway %.1f MiB", reply.status, elapsed,
              double(growth.server) / kMiB, double(growth.gateway) / kMiB);
        QVERIFY2(reply.status == status, reply.body.left(300).constData());
        if (status == 413) QVERIFY2(reply.body.contains("\"code\":\"54000\""), reply.body.left(300).constData());
        else QVERIFY(reply.body.size() > 6000000 && !json::parse(reply.body).is_discarded());
        QVERIFY2(growth.server < 64 * kMiB, qPrintable(QStringLiteral("a database server grew by %1 MiB").arg(growth.server / kMiB)));
        QVERIFY2(growth.gateway < GatewayFixture::growthBound(64 * kMiB), qPrintable(QStringLiteral("the gateway grew by %1 MiB").arg(growth.gateway / kMiB)));
        // An ordinary read still answers.
        QCOMPARE(call(*m_default, "GET", "/rest/v1/ab_cards?id=eq.fan-01&select=id", anonHeaders(*m_default)).status, 200);
    }

    // An answer the gateway stops reading at the bound, though the statement's own running sizes
    // (its rows, and the embedded rows apart) have not passed it: the statement is cancelled
    // there. The thousands of rows after the stopping one, which cost the database work each,
    // are not read, and the gateway's database session is idle once the 413 has come.
    void aStatementStopsWhereItsReadingStops() {
        auto reads = [&] { return m_small.value(QStringLiteral("SELECT last_value FROM public.ab_slow_reads")).toLongLong(); };
        const qint64 before = reads();
        // A signed-in reader: her statement time-out leaves the statement time to read its rows.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const Json claims = Json{{"sub", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}, {"role", "authenticated"},
                                 {"aud", "authenticated"}, {"iat", now}, {"exp", now + 600}};
        const QByteArray token = jwt::sign(claims, m_small.jwtSecret().toUtf8());
        const RawReply reply = call(m_small, "GET", "/rest/v1/ab_slow?select=note,ab_decks(title)",
                                    {"apikey: " + m_small.anonKey().toUtf8(), "Authorization: Bearer " + token});
        QVERIFY2(reply.status == 413 && reply.body.contains("\"code\":\"54000\""), reply.body.left(300).constData());
        QSqlDatabase db = m_small.cluster().connect();
        QSqlQuery busy(db);
        int active = -1;
        for (int tries = 0; tries < 100 && active != 0; ++tries) {
            if (tries > 0) QTest::qWait(50);
            QVERIFY(busy.exec(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tivorn-backend' "
                                             "AND state <> 'idle' AND query LIKE '%ab_slow%'")));
            QVERIFY(busy.next());
            active = busy.value(0).toInt();
        }
        const qint64 read = reads() - before;
        qInfo("%lld of 5001 rows read", read);
        QCOMPARE(active, 0);
        // Left to itself the statement reads some 1,150 rows before its own running size stops it.
        QVERIFY2(read < 500, qPrintable(QString::number(read)));
    }

    // Eight anonymous readers at once asking for the escaped topics under 16 names, against a
    // gateway with its default threads: each is refused, the gateway and every database server
    // stay within 64 MiB of growth, and another caller's one-row read is answered meanwhile
    // (its delay is reported).
    void eightReadersAtOnce() {
        GatewayFixture gateway(m_small.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(gateway.start(), qPrintable(gateway.error()));
        const QByteArray hostile = "/rest/v1/decks?id=like.escaped-*&select=" + repeated(16, "topic");
        const QByteArray oneRow = "/rest/v1/ab_cards?id=eq.small&select=id";
        const QByteArray head = " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + gateway.anonKey().toUtf8() + "\r\n\r\n";
        const quint16 port = quint16(gateway.url().port());
        auto sendAll = [&](const QList<QByteArray>& paths, QList<RawReply>* replies, qint64* lastMs) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (qsizetype i = 0; i < paths.size(); ++i) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                if (!openRaw(*sockets.back(), port)) return;
            }
            QElapsedTimer clock;
            clock.start();
            for (qsizetype i = 0; i < paths.size(); ++i) sockets[size_t(i)]->write("GET " + paths[i] + head);
            for (auto& socket : sockets) socket->flush();
            // The last request's reply first: its delay is the one reported.
            replies->append(readRawReply(*sockets.back(), 60000));
            *lastMs = clock.elapsed();
            for (size_t i = 0; i + 1 < sockets.size(); ++i) replies->append(readRawReply(*sockets[i], 60000));
        };
        // Every thread's connection open, its caches filled.
        QList<QByteArray> warm;
        for (int i = 0; i < 32; ++i) warm << "/rest/v1/decks?id=like.escaped-*&select=id,created_at" << oneRow;
        QList<RawReply> replies;
        qint64 aloneMs = 0;
        sendAll(warm, &replies, &aloneMs);
        replies.clear();
        sendAll({oneRow}, &replies, &aloneMs);
        QCOMPARE(replies.value(0).status, 200);

        replies.clear();
        qint64 meanwhileMs = 0;
        QElapsedTimer clock;
        clock.start();
        const Growth growth = measureGrowth(gateway, [&] {
            QList<QByteArray> paths(8, hostile);
            paths << oneRow;
            sendAll(paths, &replies, &meanwhileMs);
        });
        const qint64 allMs = clock.elapsed();
        qInfo("one-row read %lld ms alone, %lld ms among eight readers (all answered in %lld ms); peak growth: database server "
              "%.1f MiB, gateway %.1f MiB",
              aloneMs, meanwhileMs, allMs, double(growth.server) / kMiB, double(growth.gateway) / kMiB);
        QCOMPARE(replies.size(), 9);
        QCOMPARE(replies.front().status, 200);
        for (qsizetype i = 1; i < replies.size(); ++i)
            QVERIFY2(replies[i].status == 413 && replies[i].body.contains("\"code\":\"54000\""), replies[i].body.left(300).constData());
        QVERIFY2(growth.server < 64 * kMiB, qPrintable(QStringLiteral("a database server grew by %1 MiB").arg(growth.server / kMiB)));
        QVERIFY2(growth.gateway < GatewayFixture::growthBound(64 * kMiB), qPrintable(QStringLiteral("the gateway grew by %1 MiB").arg(growth.gateway / kMiB)));
        gateway.stop();
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAnswerBounds)
#include "test_answer_bounds.moc"
