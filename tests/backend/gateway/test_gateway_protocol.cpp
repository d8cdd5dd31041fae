// The gateway's PostgREST dialect where a slip would go unnoticed: comparison bounds, names that
// hold a double quote, the shaping of a set-returning function's rows, functions that may write
// called by GET, and the message of a request that names a missing column (clients recognise a
// missing column by that message alone).

#include "gateway_fixture.h"

#include "platform/json.h"
#include "test_checks.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"
#include <QUrl>

namespace {

// Each data row becomes a Case, which check() sends over HTTP to one running gateway and compares
// by status and, where given, by JSON body. The gateway and its database start in initTestCase and
// are shared by the whole class, so what one test writes is there for the next. Qt Test runs the
// slots in the order they are declared, and the tests rely on it: the row with id 10 is deleted
// again before the function tests count rows, and the column is dropped in the last slot. Error
// replies and ranges need more than check() compares, so those slots call send() themselves.
struct Request {
    QByteArray method = "GET";
    QString path;  // below /rest/v1, query already encoded
    // Null means no body is sent at all; Json::object() is a real body, the text {}, as the
    // function calls by POST need.
    Json body = nullptr;
    QByteArray prefer;
};

struct Expected {
    int status = 200;
    Json body;  // compared whole when not null
};

// The data rows fill this by nested braces in member order (method, path, body, prefer, then
// status, body), so a new member belongs at the end of its struct.
struct Case {
    Request request;
    Expected expected;
};

// send() fills this by position. The status stays 0 when no HTTP answer came, which matches no
// expected status.
struct GatewayProtocolReply {
    int status = 0;
    QByteArray body;
    QByteArray allow;
    // Parses anew at each call. The method's name does not hide the json namespace, because a name
    // in front of :: is looked up only among namespaces and types.
    Json json() const { return json::parse(body); }
};

// The client's missing-column test: the lower-cased message names the column in one of the two
// phrases the database and the schema cache use.
bool namesMissingColumn(const QString& message, const QString& column) {
    // Only the message is lower-cased, so the column must be given in lower case, as "nope" and
    // "gone" are.
    const QString m = message.toLower();
    // The quotes are part of the match: column "nope" does not exist is recognised, while a
    // table-qualified column gp_marks.nope without quotes is not.
    return m.contains(QStringLiteral("could not find the '") + column + QStringLiteral("' column")) ||
           m.contains(QStringLiteral("column \"") + column + QStringLiteral("\" does not exist"));
}

// Builds the rows that select=id answers with: ids({2, 3}) is [{"id": 2}, {"id": 3}].
Json ids(std::initializer_list<int> values) {
    // Started as an array so that an empty list gives [] and not null, which check() would take as
    // "do not compare".
    Json rows = Json::array();
    for (int v : values) rows.push_back(Json{{"id", v}});
    return rows;
}

}  // namespace

// QTest::addColumn needs the meta type of a column's type. The macro specialises a Qt template, so
// it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Case)

class TestGatewayProtocol final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QNetworkAccessManager m_nam;

    // `range`: a Range header, when not empty.
    GatewayProtocolReply send(const Request& r, const QByteArray& range = {}) {
        // The path is joined as text, so its question mark starts the query and its percent signs
        // stay as the row encoded them.
        QNetworkRequest request(QUrl(m_gateway.url().toString() + "/rest/v1/" + r.path));
        // No Authorization header goes out, so the cases can use only what the anon key may do.
        request.setRawHeader("apikey", m_gateway.anonKey().toUtf8());
        request.setRawHeader("Content-Type", "application/json");
        if (!r.prefer.isEmpty()) request.setRawHeader("Prefer", r.prefer);
        if (!range.isEmpty()) request.setRawHeader("Range", range);
        // The method goes as plain text, which lets GET, POST, PATCH and DELETE share this one
        // call.
        QNetworkReply* reply = m_nam.sendCustomRequest(request, r.method, r.body.is_null() ? QByteArray() : json::dump(r.body));
        QEventLoop loop;
        // The reply advances only through events, and none run between sending and this connect,
        // so the signal cannot be missed. It is emitted for failed requests too, so a 400 also
        // ends the loop.
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Qt counts a 4xx answer as a network error, yet its status, body and headers can still be
        // read, and the error tests live on that.
        GatewayProtocolReply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply->rawHeader("Allow")};
        reply->deleteLater();
        return out;
    }

    // A failed check macro returns from this function only, not from the slot that called it, so a
    // slot should do nothing after check() that relies on its success.
    void check(const Case& c) {
        const GatewayProtocolReply reply = send(c.request);
        // The body goes into the failure text because the gateway's own message usually tells why
        // the status differs.
        QVERIFY2(reply.status == c.expected.status,
                 qPrintable(QStringLiteral("status %1, expected %2: %3").arg(reply.status).arg(c.expected.status).arg(QString::fromUtf8(reply.body))));
        // Rows that expect null fix the status alone, and their body is not even parsed.
        if (!c.expected.body.is_null()) COMPARE_JSON(reply.json(), c.expected.body);
    }

    // Encodes one name or value, not a whole query, since & and = would be encoded as well. The
    // text id,"we\"ird" becomes id%2C%22we%5C%22ird%22.
    static QString encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

private slots:
    void initTestCase() {
        // A failure in initTestCase makes Qt Test skip the other tests, so they never run against
        // a gateway that did not start.
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_PROTOCOL_FIXTURE)}), qPrintable(m_gateway.error()));
    }

    void cleanupTestCase() { m_gateway.stop(); }

    // lte and gte take their bound, lt and gt leave it out, on numbers, texts and times alike.
    void comparisonsAndTheirBounds_data() {
        QTest::addColumn<Case>("c");
        auto add = [](const char* why, const QString& filter, Json expected) {
            // The fixed order=id makes the expected array well defined, as SQL promises no order
            // without it. The name goes through "%s" because addRow takes a printf format.
            QTest::addRow("%s", why) << Case{{"GET", "gp_marks?select=id&order=id&" + filter, nullptr, {}}, {200, std::move(expected)}};
        };
        add("lte takes its bound", "id=lte.3", ids({1, 2, 3}));
        add("lt leaves it out", "id=lt.3", ids({1, 2}));
        add("gte takes its bound", "id=gte.3", ids({3, 4, 5}));
        add("gt leaves it out", "id=gt.3", ids({4, 5}));
        add("lte on text", "label=lte.b", ids({1, 2}));
        add("gte on text", "label=gte.d", ids({4, 5}));
        add("lte on a time", "at=lte.2026-01-02T00:00:00Z", ids({1, 2}));
        add("gt on a time", "at=gt.2026-01-04T00:00:00Z", ids({5}));
        // Negation turns the bound round: of the ids 1 to 5, "not at most 4" leaves only 5.
        add("negated lte", "id=not.lte.4", ids({5}));
        // Both filters carry the same key and both must hold. A parser keeping one value per key
        // would answer 1 to 4 or 2 to 5.
        add("a closed range", "id=gte.2&id=lte.4", ids({2, 3, 4}));
        // No whole number lies between 3 and 4, and an empty result is still 200 with [], not an
        // error.
        add("an empty range", "id=gt.3&id=lt.4", Json::array());
    }
    void comparisonsAndTheirBounds() {
        QFETCH(Case, c);
        check(c);
    }

    // A Range header "a-b" is the rows a to b, both included (counted from 0); "a-" all from a.
    void rangeHeadersTakeBothEnds_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<Case>("c");
        auto add = [](const char* why, const QByteArray& range, Json expected) {
            // The rows are ordered by id from 1, so row number n of the range is the id n + 1.
            QTest::addRow("%s", why) << range << Case{{"GET", "gp_marks?select=id&order=id", nullptr, {}}, {200, std::move(expected)}};
        };
        // Rows 1 and 2, counted from 0, are the ids 2 and 3.
        add("two rows inside", "1-2", ids({2, 3}));
        // Equal ends mean one row, not none, which catches an end taken as exclusive.
        add("one row", "0-0", ids({1}));
        add("every row", "0-4", ids({1, 2, 3, 4, 5}));
        // Seven rows are asked for and two are left; the range is cut short and the status stays
        // 200.
        add("past the end", "3-9", ids({4, 5}));
        add("open at its end", "2-", ids({3, 4, 5}));
    }
    void rangeHeadersTakeBothEnds() {
        QFETCH(QByteArray, range);
        QFETCH(Case, c);
        // The range is an argument of send() and not part of Request, so check() cannot be used
        // here.
        const GatewayProtocolReply reply = send(c.request, range);
        QVERIFY2(reply.status == c.expected.status, reply.body.constData());
        COMPARE_JSON(reply.json(), c.expected.body);
    }

    // A name holding a double quote stays one quoted identifier and comes back as that very key.
    void quotedNamesStayNames_data() {
        QTest::addColumn<Case>("c");
        auto add = [](const char* why, Request r, Expected e) { QTest::addRow("%s", why) << Case{std::move(r), std::move(e)}; };
        // Without the C++ escapes the select is id,"we\"ird": inside a quoted name a backslash
        // protects the quote, and the column is really called we"ird.
        add("a column holding a quote", {"GET", "gp_marks?id=eq.2&select=" + encoded("id,\"we\\\"ird\""), nullptr, {}},
            {200, Json::parse("[{\"id\": 2, \"we\\\"ird\": \"q2\"}]")});
        add("an alias holding a quote", {"GET", "gp_marks?id=eq.3&select=" + encoded("\"a\\\"lias\":label"), nullptr, {}},
            {200, Json::parse("[{\"a\\\"lias\": \"c\"}]")});
        // The alias is the text x" , 1 as "y. Put into SQL without doubling its quotes it would
        // end early and add a column y; here it must come back as one key.
        add("an alias that tries to end its quotes",
            {"GET", "gp_marks?id=eq.1&select=" + encoded("\"x\\\" , 1 as \\\"y\":label"), nullptr, {}},
            {200, Json::parse("[{\"x\\\" , 1 as \\\"y\": \"a\"}]")});
        // Two backslashes in the select stand for one in the alias, and the expected JSON escapes
        // that one again.
        add("an alias holding a backslash", {"GET", "gp_marks?id=eq.1&select=" + encoded("\"back\\\\slash\":id"), nullptr, {}},
            {200, Json::parse("[{\"back\\\\slash\": 1}]")});
        // A filter's name is the query key itself and carries no surrounding quotes, so its inner
        // quote is percent-encoded but has no backslash.
        add("a filter on it", {"GET", "gp_marks?select=id&" + encoded("we\"ird") + "=eq.q4", nullptr, {}}, {200, ids({4})});
        add("an order by it", {"GET", "gp_marks?select=id&limit=2&order=" + encoded("\"we\\\"ird\".desc"), nullptr, {}},
            {200, ids({5, 4})});
        add("a function's rows by it",
            {"GET", "rpc/gp_marks_from?low=5&select=" + encoded("\"we\\\"ird\""), nullptr, {}}, {200, Json::parse("[{\"we\\\"ird\": \"q5\"}]")});
        // From here to the last entry the rows depend on each other: this one creates id 10, the
        // next two change it and the last deletes it. Run alone, a later one fails.
        add("an insert of it",
            {"POST", "gp_marks?select=" + encoded("id,\"we\\\"ird\""), Json::parse("{\"id\": 10, \"we\\\"ird\": \"ten\"}"), "return=representation"},
            {201, Json::parse("[{\"id\": 10, \"we\\\"ird\": \"ten\"}]")});
        // Id 10 exists by now, so the conflict path runs: "ten" becomes "TEN", and the status is
        // still 201 although nothing new was inserted.
        add("an upsert of it",
            {"POST", "gp_marks?on_conflict=id&select=" + encoded("\"we\\\"ird\""), Json::parse("[{\"id\": 10, \"we\\\"ird\": \"TEN\"}]"),
             "resolution=merge-duplicates,return=representation"},
            {201, Json::parse("[{\"we\\\"ird\": \"TEN\"}]")});
        add("an update of it", {"PATCH", "gp_marks?id=eq.10&select=id", Json::parse("{\"we\\\"ird\": \"x\"}"), "return=representation"},
            {200, ids({10})});
        // Exactly one row coming back shows that the upsert added no second one. Deleting it also
        // matters below, where the two highest ids are expected to be 5 and 4.
        add("the rows are intact", {"DELETE", "gp_marks?id=eq.10&select=id", nullptr, "return=representation"}, {200, ids({10})});
    }
    void quotedNamesStayNames() {
        QFETCH(Case, c);
        check(c);
    }

    // select, filters, order, limit and offset shape a set-returning function's rows; on GET the
    // function's own argument names are arguments, every other key shapes.
    void procedureRowsAreShaped_data() {
        QTest::addColumn<Case>("c");
        auto add = [](const char* why, Request r, Expected e) { QTest::addRow("%s", why) << Case{std::move(r), std::move(e)}; };
        // By POST the arguments come from the body and the query only shapes: low 2 leaves ids 2
        // to 5, of which the two highest are 5 and 4.
        add("POST: select, order and limit", {"POST", "rpc/gp_marks_from?select=id&order=id.desc&limit=2", Json{{"low", 2}}, {}},
            {200, ids({5, 4})});
        add("POST: a filter", {"POST", "rpc/gp_marks_from?select=id&id=lte.3", Json{{"low", 2}}, {}}, {200, ids({2, 3})});
        // The empty object leaves low at its default. The ids then start at 1, and skipping one
        // and taking two gives 2 and 3.
        add("POST: offset", {"POST", "rpc/gp_marks_from?select=id&order=id&offset=1&limit=2", Json::object(), {}}, {200, ids({2, 3})});
        // Both kinds of key share one query here: low goes to the function and gives 2 to 5, then
        // id=gte.4 keeps 4 and 5.
        add("GET: argument and filter", {"GET", "rpc/gp_marks_from?low=2&select=id&id=gte.4", nullptr, {}}, {200, ids({4, 5})});
        add("GET: default argument, filter only", {"GET", "rpc/gp_marks_from?select=id&label=eq.c", nullptr, {}}, {200, ids({3})});
        // The filter is on v while only k is selected, so filtering must see the function's full
        // rows and not the selected ones.
        add("GET: a table's columns", {"GET", "rpc/gp_pairs?n=3&select=k&v=eq.v2", nullptr, {}}, {200, Json::parse("[{\"k\": 2}]")});
        add("GET: a table's order and limit", {"GET", "rpc/gp_pairs?n=3&order=k.desc&limit=1", nullptr, {}},
            {200, Json::parse("[{\"k\": 3, \"v\": \"v3\"}]")});
        add("GET: a select alias", {"GET", "rpc/gp_pairs?n=1&select=key:k", nullptr, {}}, {200, Json::parse("[{\"key\": 1}]")});
        // The function yields 1 to 5 as bare values, not objects; the window skips 1 and takes 2
        // and 3.
        add("GET: scalars take a window", {"GET", "rpc/gp_numbers?n=5&limit=2&offset=1", nullptr, {}}, {200, Json::parse("[2, 3]")});
        add("GET: no shaping, all rows", {"GET", "rpc/gp_numbers?n=3", nullptr, {}}, {200, Json::parse("[1, 2, 3]")});
        add("a missing column", {"GET", "rpc/gp_pairs?n=2&select=nope", nullptr, {}}, {400, nullptr});
        // By POST the key k cannot be an argument, so it is read as a filter, and "near" is no
        // known operator.
        add("a bad filter", {"POST", "rpc/gp_pairs?k=near.2", Json{{"n", 2}}, {}}, {400, nullptr});
    }
    void procedureRowsAreShaped() {
        QFETCH(Case, c);
        check(c);
    }

    // A GET never runs a function that may write; POST does; stable ones answer either.
    void volatileFunctionsNeedPost() {
        GatewayProtocolReply r = send({"GET", "rpc/gp_bump", nullptr, {}});
        QCOMPARE(r.status, 405);
        // 25006 is PostgreSQL's own code for a write tried in a read-only transaction, so a client
        // sees the same code as from the database.
        QCOMPARE(QString::fromStdString(r.json()["code"].get<std::string>()), QStringLiteral("25006"));
        QCOMPARE(QString::fromStdString(r.json()["message"].get<std::string>()),
                 QStringLiteral("cannot execute public.gp_bump() in a read-only transaction"));
        QVERIFY(r.allow.contains("POST"));
        // A null note shows that the refused GET did not run the function. This has to come before
        // the POST below, which sets the note to "bumped".
        r = send({"GET", "gp_marks?select=note&id=eq.1", nullptr, {}});
        COMPARE_JSON(r.json(), Json::parse("[{\"note\": null}]"));
        QCOMPARE(send({"GET", "rpc/gp_volatile_read", nullptr, {}}).status, 405);

        r = send({"POST", "rpc/gp_bump?select=id,note", Json::object(), {}});
        QCOMPARE(r.status, 200);
        COMPARE_JSON(r.json(), Json::parse("[{\"id\": 1, \"note\": \"bumped\"}]"));
        // A single scalar is answered as the bare text 1, neither as an array nor as an object,
        // hence the comparison of raw bytes.
        QCOMPARE(send({"POST", "rpc/gp_volatile_read", Json::object(), {}}).body, QByteArray("1"));
        QCOMPARE(send({"GET", "rpc/gp_numbers?n=1", nullptr, {}}).status, 200);
        QCOMPARE(send({"POST", "rpc/gp_numbers", Json{{"n", 1}}, {}}).status, 200);
    }

    // Every way of naming a missing column fails in PostgREST's shape and code, with a message a
    // client recognises as "this column is missing".
    void missingColumnsAreNamed_data() {
        QTest::addColumn<Request>("request");
        QTest::addColumn<QByteArray>("code");
        // The code is turned into a QByteArray because the cell's type must be exactly that of its
        // column; Qt Test stores a plain C string as a QString.
        auto add = [](const char* why, Request r, const char* code) { QTest::addRow("%s", why) << r << QByteArray(code); };
        // Names that are read fail with PostgreSQL's 42703 (undefined column); names in what is to
        // be written fail with PGRST204.
        add("select", {"GET", "gp_marks?select=id,nope", nullptr, {}}, "42703");
        add("select under an alias", {"GET", "gp_marks?select=x:nope", nullptr, {}}, "42703");
        add("filter", {"GET", "gp_marks?select=id&nope=eq.1", nullptr, {}}, "42703");
        add("order", {"GET", "gp_marks?select=id&order=nope.desc", nullptr, {}}, "42703");
        // The insert by itself is valid and only the returned column is wrong. The row must still
        // not be stored, which the end of the test checks.
        add("returned columns of an insert", {"POST", "gp_marks?select=nope", Json{{"id", 20}}, "return=representation"}, "42703");
        add("insert", {"POST", "gp_marks", Json{{"id", 20}, {"nope", 1}}, {}}, "PGRST204");
        // Only the second row names the missing column, and the first, id 20, must not be stored
        // either.
        add("bulk insert", {"POST", "gp_marks", Json::array({Json{{"id", 20}}, Json{{"id", 21}, {"nope", 1}}}), {}}, "PGRST204");
        add("insert columns", {"POST", "gp_marks?columns=id,nope", Json{{"id", 20}}, {}}, "PGRST204");
        add("upsert conflict column", {"POST", "gp_marks?on_conflict=nope", Json{{"id", 20}}, "resolution=merge-duplicates"}, "PGRST204");
        add("update", {"PATCH", "gp_marks?id=eq.1", Json{{"nope", 1}}, {}}, "PGRST204");
        add("a function's rows", {"GET", "rpc/gp_marks_from?select=nope", nullptr, {}}, "42703");
        add("a function's filter", {"POST", "rpc/gp_marks_from?nope=eq.1", Json::object(), {}}, "42703");
    }
    void missingColumnsAreNamed() {
        QFETCH(Request, request);
        QFETCH(QByteArray, code);
        const GatewayProtocolReply reply = send(request);
        QCOMPARE(reply.status, 400);
        const Json error = reply.json();
        for (const char* key : {"code", "details", "hint", "message"}) QVERIFY2(json::has(error, key), key);
        QCOMPARE(QByteArray::fromStdString(error["code"].get<std::string>()), code);
        const QString message = QString::fromStdString(error["message"].get<std::string>());
        // The code alone is not enough: the wording has to pass the same test that clients apply.
        QVERIFY2(namesMissingColumn(message, QStringLiteral("nope")), qPrintable(message));
        // The inserts above use the ids 20 and 21, so an empty answer from 20 upwards shows that
        // none of them left a row, even in part.
        QCOMPARE(send({"GET", "gp_marks?select=id&id=gte.20", nullptr, {}}).body, QByteArray("[]"));  // nothing written
    }

    // A column dropped while the gateway runs is still in its schema snapshot, so the database
    // itself reports it; the message still names it the way clients recognise.
    void droppedColumnsAreNamedToo() {
        // Shows that the column is there and readable first; otherwise the 400s below could come
        // from a column that never existed.
        QCOMPARE(send({"GET", "gp_marks?select=gone&id=eq.1", nullptr, {}}).status, 200);
        {
            // The inner block ends the query and then the connection handle before the gateway is
            // asked again.
            QSqlDatabase db = m_gateway.cluster().connect();
            QSqlQuery ddl(db);
            QVERIFY2(ddl.exec(QStringLiteral("ALTER TABLE public.gp_marks DROP COLUMN gone")), qPrintable(ddl.lastError().text()));
        }
        // The three ways in which the outdated snapshot still lets the column through: selecting
        // it, filtering by it and writing it.
        const Request requests[] = {
            {"GET", "gp_marks?select=id,gone", nullptr, {}},
            {"GET", "gp_marks?select=id&gone=eq.x", nullptr, {}},
            {"POST", "gp_marks", Json{{"id", 30}, {"gone", "x"}}, {}},
        };
        for (const Request& request : requests) {
            const GatewayProtocolReply reply = send(request);
            QCOMPARE(reply.status, 400);
            const QString message = QString::fromStdString(reply.json()["message"].get<std::string>());
            QVERIFY2(namesMissingColumn(message, QStringLiteral("gone")), qPrintable(message));
        }
    }
};

// send() needs a QCoreApplication for its network manager and event loop, so this class cannot run
// under a main that creates none.
TIVORN_TEST_GUILESS_MAIN(TestGatewayProtocol)
#include "test_gateway_protocol.moc"
