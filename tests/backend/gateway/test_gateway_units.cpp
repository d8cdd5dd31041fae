// The gateway's pure pieces: HS256 tokens, PostgREST query parsing, SQL building against a schema
// snapshot (identifiers checked, values bound), and the guard on the money in user metadata.

#include "browse_search_bounds.h"
#include "disk_write.h"
#include "gateway_config.h"
#include "api_message.h"
#include "jwt.h"
#include "postgrest_parser.h"
#include "postgrest_sql.h"
#include "rate_limiter.h"
#include "request_identity.h"
#include "rest_module.h"
#include "user_metadata_guard.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include "test_main.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <unistd.h>

using namespace pgrst;

namespace {

// The tests call the gateway's functions directly, without a running gateway or a database. Each
// builds its input from text, from the configuration values of configWith() or from the small
// schema of testSchema(), and compares the returned value, often an optional or a variant holding
// either a result or an error. State outside the test objects is touched in two ways: the disk
// test swaps process-wide write and flush calls and puts them back, and two tests read running
// counters as a difference before and after a call. Where a time decides, it is mostly passed in,
// so that edges can be hit exactly.
const QByteArray kSecret = "a-test-secret-that-is-long-enough-0123456789";

// The least configuration a gateway starts with, and `key` set to `value`.
QHash<QString, QString> configWith(const QString& key, const QString& value) {
    // GatewayConfig::fromValues is given no time, so the keys are dated from the real clock; fixed
    // dates would one day be in the past.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The caller's pair comes last, and QHash keeps the last value of a repeated key, so a test
    // can also replace one of the three basics.
    return {{QStringLiteral("jwt_secret"), QString::fromLatin1(kSecret)},
            {QStringLiteral("anon_key"), QString::fromLatin1(jwt::sign(Json{{"role", "anon"}, {"exp", now + 3600}}, kSecret))},
            {QStringLiteral("service_role_key"), QString::fromLatin1(jwt::sign(Json{{"role", "service_role"}, {"exp", now + 3600}}, kSecret))},
            {key, value}};
}

// Two tables, one foreign key between them and one function: just enough to look up columns, embed
// one table in another and call by name.
SchemaSnapshot testSchema() {
    SchemaSnapshot s;
    // Defaults are kept as SQL text, cast included; the test of defaulted inserts looks for
    // 'none'::text in the statement.
    TableInfo decks{"decks", false, {{"id", "text"}, {"topic", "text", "'none'::text"}, {"owner_id", "text"}, {"created_at", "timestamp with time zone", "now()"}},
                    {"id"}, {{"id"}}};
    TableInfo shares{"deck_shares", false, {{"deck_id", "text"}, {"user_id", "text"}}, {}, {{"deck_id", "user_id"}}};
    s.tables.insert("decks", decks);
    s.tables.insert("deck_shares", shares);
    // This link is what lets a query on deck_shares embed decks. Without it the embed in
    // valuesAreBoundNeverSpliced would be refused.
    s.foreignKeys.append({"deck_shares_deck_id_fkey", "deck_shares", {"deck_id"}, "decks", {"id"}});
    s.functions["reserve"].append(FunctionInfo{"reserve", {{"p_amount", "integer", false}}, false, false, false});
    return s;
}

}  // namespace

// The class has no members and its slots do not build on one another, so each can be run alone and
// in whatever order.
class TestGatewayUnits final : public QObject {
    Q_OBJECT

private slots:
    // The database out of reach or ending the session (a crash, a shutdown, a start) is 503, as a
    // lack of room is; a cancelled statement is the gateway's own failure.
    void databaseStatesAnswerTheirStatus_data() {
        QTest::addColumn<QByteArray>("sqlstate");
        QTest::addColumn<int>("status");
        for (const char* lost : {"08000", "08003", "08006", "57P01", "57P02", "57P03", "53300"}) QTest::newRow(lost) << QByteArray(lost) << 503;
        // 57014 shares its class, 57, with the three 57P codes above but must not be 503, so the
        // first two characters of a code cannot decide.
        QTest::newRow("57014") << QByteArray("57014") << 500;
        QTest::newRow("42501") << QByteArray("42501") << 403;
    }
    void databaseStatesAnswerTheirStatus() {
        QFETCH(QByteArray, sqlstate);
        QFETCH(int, status);
        // The code is the only thing that varies between the rows; the second argument stays true
        // throughout.
        QCOMPARE(RestModule::statusForSqlState(sqlstate, true), status);
    }

    // Under the seam the disk takes at most `room` bytes more, in pieces of at most `piece`, then
    // reports itself full (an error) or merely takes nothing (a write of 0): a file is written
    // only when all of it went in, and otherwise nothing is left of it.
    void aWriteIsCheckedToItsEnd_data() {
        QTest::addColumn<qint64>("room");
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<QByteArray>("whenFull");  // "error", "nothing" (a write of 0), "lie" (says all went in)
        QTest::addColumn<bool>("flushFails");
        QTest::addColumn<bool>("written");
        // The file has 8192 bytes, so a room of 1 MiB (1 << 20) never runs out and one call takes
        // everything.
        QTest::addRow("room for all, in one piece") << qint64(1 << 20) << qint64(1 << 20) << QByteArray("error") << false << true;
        // Pieces of 1000 make the writer come back nine times: eight full pieces and a last one of
        // 192 bytes.
        QTest::addRow("room for all, in short pieces") << qint64(1 << 20) << qint64(1000) << QByteArray("error") << false << true;
        QTest::addRow("no room, an error") << qint64(0) << qint64(4096) << QByteArray("error") << false << false;
        // The calls take 4096 and then 4095 bytes; the third, for the one byte left, finds no room
        // and fails.
        QTest::addRow("the last piece short, an error") << qint64(8191) << qint64(4096) << QByteArray("error") << false << false;
        // The third call returns 0 without an error. A writer that simply tries again would never
        // end, so 0 has to count as failure.
        QTest::addRow("the last piece short, nothing taken") << qint64(8191) << qint64(4096) << QByteArray("nothing") << false << false;
        // The third call claims the last byte although 8191 bytes are on disk. The return values
        // add up to 8192, so only a look at the file itself can tell.
        QTest::addRow("the last piece kept short, unsaid") << qint64(8191) << qint64(4096) << QByteArray("lie") << false << false;
        // Every byte was accepted, but data counts as written only once the flush succeeds too.
        QTest::addRow("all taken, the flush refused") << qint64(1 << 20) << qint64(4096) << QByteArray("error") << true << false;
    }
    void aWriteIsCheckedToItsEnd() {
        QFETCH(qint64, room);
        QFETCH(qint64, piece);
        QFETCH(QByteArray, whenFull);
        QFETCH(bool, flushFails);
        QFETCH(bool, written);
        // The replacement calls capture nothing and so reach the row's values through statics.
        static qint64 s_room, s_piece;
        static QByteArray s_full;
        // Set again for each row, because statics outlive the call and s_room is used up by the
        // writes.
        s_room = room;
        s_piece = piece;
        s_full = whenFull;
        diskwrite::setWriteCall([](int fd, const void* data, size_t size) -> ssize_t {
            // The least of what is asked, what is left and what one call may take: with 4096 left
            // to write, 4095 of room and pieces of 4096, n is 4095.
            const qint64 n = std::min({qint64(size), s_room, s_piece});
            if (n == 0) {
                if (s_full == "nothing") return 0;
                // Reports a full piece without writing a byte, as a disk might that loses data
                // silently.
                if (s_full == "lie") return ssize_t(std::min<qint64>(qint64(size), s_piece));
                // Behaves like the real write, which returns -1 and leaves the reason in errno.
                errno = ENOSPC;
                return -1;
            }
            // Only n bytes go to the real file, so a caller that trusted its own size and not the
            // returned count would leave a gap.
            s_room -= n;
            return ::write(fd, data, size_t(n));
        });
        // Replaced only for the row that needs it; the other rows flush for real.
        if (flushFails)
            diskwrite::setFlushCall([](int) {
                errno = ENOSPC;
                return -1;
            });
        // The check macros below return early on failure, so only a guard is sure to put the real
        // calls back. Otherwise later file writes in this process would go through the test's
        // disk.
        const auto restore = qScopeGuard([] {
            diskwrite::setWriteCall(nullptr);
            diskwrite::setFlushCall(nullptr);
        });
        // A fresh directory for each row, so that a file found at the path can only come from this
        // row's write.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("object"));
        // 8192 is two pieces of 4096, which makes the room of 8191 fall short by exactly one byte.
        QByteArray bytes(8192, Qt::Uninitialized);
        // The pattern repeats every 256 bytes. As 1000 is no multiple of 256, a piece of 1000 left
        // out or written twice would show in the comparison.
        for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
        // Cleared first so that an old ENOSPC cannot satisfy the check at the end.
        errno = 0;
        QCOMPARE(diskwrite::writeFile(path, bytes.constData(), bytes.size()), written);
        if (written) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), bytes);
        } else {
            // writeFile has to leave a "no space" errno even where the test disk set none, as when
            // it takes nothing or lies, and removing the partial file must not overwrite it. It is
            // read before the next file call, which could change it.
            QVERIFY(diskwrite::noSpace(errno));
            QVERIFY(!QFile::exists(path));
        }
    }

    void jwtRoundTripAndRefusals() {
        // verify() takes the time as an argument, so a fixed one makes the expiry edges exact and
        // the test repeatable.
        const qint64 now = 1'800'000'000;
        Json claims{{"sub", "u1"}, {"role", "authenticated"}, {"aud", "authenticated"}, {"exp", now + 60}};
        const QByteArray token = jwt::sign(claims, kSecret);
        const auto ok = jwt::verify(token, kSecret, now);
        QVERIFY(ok.ok());
        QCOMPARE(ok.claims["sub"].get<std::string>(), std::string("u1"));

        QCOMPARE(jwt::verify(token, kSecret + "x", now).failure, jwt::Failure::BadSignature);
        // The token's exp is now + 60, and at that very second it is already expired: the end is
        // exclusive.
        QCOMPARE(jwt::verify(token, kSecret, now + 60).failure, jwt::Failure::Expired);
        QByteArray tampered = token;
        const auto parts = token.split('.');
        Json forged = claims;
        forged["role"] = "service_role";
        // The first part and the signature are the genuine ones and only the claims are changed,
        // to a higher role; the signature covers both parts, so it no longer fits.
        tampered = parts[0] + '.' + jwt::base64UrlEncode(json::dump(forged)) + '.' + parts[2];
        QCOMPARE(jwt::verify(tampered, kSecret, now).failure, jwt::Failure::BadSignature);
        // The closing dot leaves an empty third part, so the token still has three parts and is
        // refused for its algorithm, not as malformed.
        const QByteArray none = jwt::base64UrlEncode("{\"alg\":\"none\"}") + '.' + parts[1] + '.';
        QCOMPARE(jwt::verify(none, kSecret, now).failure, jwt::Failure::BadAlgorithm);
        // The signature here cannot fit either, yet the failure must be BadAlgorithm: the
        // algorithm is judged before the signature.
        const QByteArray hs512 = jwt::base64UrlEncode("{\"alg\":\"HS512\"}") + '.' + parts[1] + '.' + parts[2];
        QCOMPARE(jwt::verify(hs512, kSecret, now).failure, jwt::Failure::BadAlgorithm);
        Json other = claims;
        other["aud"] = "elsewhere";
        QCOMPARE(jwt::verify(jwt::sign(other, kSecret), kSecret, now).failure, jwt::Failure::WrongAudience);
        // For a signed-in user a missing audience is as wrong as a different one; the API key
        // below may leave it out.
        other.erase("aud");
        QCOMPARE(jwt::verify(jwt::sign(other, kSecret), kSecret, now).failure, jwt::Failure::WrongAudience);
        // API keys carry a role and no audience.
        QVERIFY(jwt::verify(jwt::sign(Json{{"role", "anon"}, {"exp", now + 60}}, kSecret), kSecret, now).ok());
        // A token that never expires is not one this backend accepts, key or not.
        QCOMPARE(jwt::verify(jwt::sign(Json{{"role", "anon"}}, kSecret), kSecret, now).failure, jwt::Failure::NoExpiry);
        // Now sub, role and audience are all in order, so the missing expiry is the only thing
        // left to refuse.
        other = claims;
        other.erase("exp");
        QCOMPARE(jwt::verify(jwt::sign(other, kSecret), kSecret, now).failure, jwt::Failure::NoExpiry);
        // Two parts where a token needs three.
        QCOMPARE(jwt::verify("a.b", kSecret, now).failure, jwt::Failure::Malformed);
    }

    void aRequestsTokenIsJudgedAtEachUse() {
        // The gateway remembers the tokens it has verified; time and the secret still decide.
        const qint64 now = 1'800'000'000;
        GatewayConfig config;
        config.jwtSecret = kSecret;
        // The anon key lasts an hour and the user's token a minute, so at now + 60 only the latter
        // has run out.
        config.anonKey = jwt::sign(Json{{"role", "anon"}, {"exp", now + 3600}}, kSecret);
        const QByteArray token =
            jwt::sign(Json{{"sub", "u1"}, {"role", "authenticated"}, {"aud", "authenticated"}, {"exp", now + 60}}, kSecret);
        ApiRequest request = ApiRequest::fromTarget("GET", "/storage/v1/object/b/x.png");
        // The order matters: the apikey has to stay at index 0, because the rotation below
        // replaces it by position.
        request.headers = {{"apikey", config.anonKey}, {"authorization", "Bearer " + token}};
        // The second round meets a token already verified and must give the same user as the
        // first.
        for (int use = 0; use < 2; ++use) {
            const RequestIdentity identity = RequestIdentity::resolve(request, config, now);
            QVERIFY(identity.ok());
            QCOMPARE(identity.userId, QStringLiteral("u1"));
        }
        // Verified twice a moment ago and still refused once its time is up: what is remembered
        // does not replace the check of the time.
        QCOMPARE(RequestIdentity::resolve(request, config, now + 60).tokenFailure, jwt::Failure::Expired);
        QVERIFY(RequestIdentity::resolve(request, config, now).ok());
        // The new secret comes with an anon key signed by it. With the old key left in place, the
        // failure might be the key's and would say nothing of the user's token.
        GatewayConfig rotated = config;
        rotated.jwtSecret = kSecret + "-rotated";
        rotated.anonKey = jwt::sign(Json{{"role", "anon"}, {"exp", now + 3600}}, rotated.jwtSecret);
        request.headers[0].second = rotated.anonKey;
        // The same token text was accepted under the old secret, so what is remembered must not
        // carry over to another one.
        QCOMPARE(RequestIdentity::resolve(request, rotated, now).tokenFailure, jwt::Failure::BadSignature);
    }

    void selectParsing() {
        SyntaxError e;
        // The commas inside the parentheses belong to the embed, so this text has four items and
        // not five.
        const auto items = parseSelect("id,title:topic,deck:decks!deck_shares_deck_id_fkey(id,\"odd name\"),x:decks!inner(*)", &e);
        QVERIFY(items);
        QCOMPARE(items->size(), 4);
        QCOMPARE(items->at(1).alias, QStringLiteral("title"));
        QCOMPARE(items->at(1).name, QStringLiteral("topic"));
        QCOMPARE(items->at(2).kind, SelectItem::Kind::Embed);
        // The word after the exclamation mark names the foreign key to join by, whereas "inner" in
        // the last item sets a flag instead.
        QCOMPARE(items->at(2).hint, QStringLiteral("deck_shares_deck_id_fkey"));
        QCOMPARE(items->at(2).children.at(1).name, QStringLiteral("odd name"));
        QVERIFY(items->at(3).inner);
        // In turn: a character no bare name may hold, two unclosed parentheses, a cast, a path
        // into JSON, and an empty item between two commas. The last three look close to valid and
        // must not be read as odd names.
        for (const char* bad : {"id;drop", "a,(b", "x:decks(id", "id::text", "meta->x", "a,,b"})
            QVERIFY2(!parseSelect(bad, &e), bad);
    }

    void filterParsing_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("list");
        // What a filter other than in. or is. compares with.
        QTest::addColumn<QString>("operand");
        // Only the first dot separates operator and operand; later dots, commas and parentheses
        // belong to the value.
        QTest::newRow("eq keeps everything after the dot") << "eq.a.b,c)" << true << QStringList() << "a.b,c)";
        // The star is a wildcard for like and ilike only, so eq has to compare with it as it
        // stands.
        QTest::newRow("eq keeps a star") << "eq.a*b" << true << QStringList() << "a*b";
        QTest::newRow("like turns stars into percent signs") << "like.*ca*t*" << true << QStringList() << "%ca%t%";
        QTest::newRow("ilike turns stars into percent signs") << "ilike.Gr*n" << true << QStringList() << "Gr%n";
        // Quotes let an item hold a comma, and a backslash lets it hold a quote. The last item is
        // the empty text, which is still an item: four in all.
        QTest::newRow("in with quotes") << "in.(\"a,b\",c,\"say \\\"hi\\\"\",\"\")" << true << QStringList{"a,b", "c", "say \"hi\"", ""} << "";
        // An empty list is valid and has no items, unlike a list holding one empty text.
        QTest::newRow("in empty") << "in.()" << true << QStringList() << "";
        // The first unquoted parenthesis closes the list, so the text ",b)" after it is an error
        // and not part of an item.
        QTest::newRow("in unquoted paren") << "in.(a),b)" << false << QStringList() << "";
        QTest::newRow("in unterminated") << "in.(\"a,b)" << false << QStringList() << "";
        QTest::newRow("unknown operator") << "regex.x" << false << QStringList() << "";
        // "is" compares only with a few fixed words, so its operand is already checked while
        // parsing.
        QTest::newRow("is bad value") << "is.maybe" << false << QStringList() << "";
        QTest::newRow("no operator") << "justtext" << false << QStringList() << "";
    }

    void filterParsing() {
        QFETCH(QString, value);
        QFETCH(bool, valid);
        QFETCH(QStringList, list);
        QFETCH(QString, operand);
        SyntaxError e;
        const auto f = parseFilter("c", value, &e);
        QCOMPARE(f.has_value(), valid);
        // The two expected columns exclude each other: list counts for in, operand for the rest,
        // and refused rows or is compare neither. That is why those cells are merely empty.
        if (f && f->op == Op::In) QCOMPARE(f->list, list);
        else if (f && f->op != Op::Is) QCOMPARE(f->value, operand);
    }

    void orderAndPrefer() {
        SyntaxError e;
        const auto o = parseOrder("created_at.desc.nullslast,topic,deck(topic).asc", &e);
        QVERIFY(o);
        QCOMPARE(o->size(), 3);
        QVERIFY(o->at(0).descending);
        // Optional on purpose: "nullslast" was said, which differs from saying nothing and leaving
        // the place of nulls to the database.
        QCOMPARE(o->at(0).nullsFirst, std::optional<bool>(false));
        QCOMPARE(o->at(2).relation, QStringLiteral("deck"));
        QVERIFY(!parseOrder("topic.sideways", &e));
        // One comma is followed by a blank and the other is not; both forms have to be understood.
        const Prefer p = parsePrefer("return=representation, count=exact,resolution=merge-duplicates");
        QCOMPARE(p.returning, Prefer::Return::Representation);
        QVERIFY(p.countExact);
        QCOMPARE(p.resolution, Prefer::Resolution::MergeDuplicates);
    }

    void valuesAreBoundNeverSpliced() {
        const SchemaSnapshot schema = testSchema();
        SyntaxError e;
        // Closes a quote, adds a statement and comments out the rest; spliced into SQL, its word
        // "drop" would show up in the text.
        const QString hostile = "x'); drop table decks; --";
        // The parsed parts are used without a check because these texts are known to be valid. The
        // second list item is a lone parenthesis, which only quotes can carry.
        ReadQuery q{"deck_shares", *parseSelect("user_id,deck:decks(id,topic)", &e),
                    {*parseFilter("user_id", "eq." + hostile, &e), *parseFilter("deck_id", "in.(\"a,b\",\")\")", &e)},
                    *parseOrder("deck(topic).desc", &e), 20, 40};
        const auto selected = buildSelect(schema, q);
        QVERIFY(std::holds_alternative<Statement>(selected));
        const Statement& st = std::get<Statement>(selected);
        QVERIFY2(!st.sql.contains("drop"), st.sql.constData());
        QVERIFY(st.sql.contains("\"public\".\"decks\""));
        // One for the equality, two for the list and two for the window, 20 and 40, since even
        // these numbers are bound and not written into the text.
        QCOMPARE(st.params.size(), 5);
        QCOMPARE(QString::fromUtf8(*st.params[0]), hostile);
        QCOMPARE(QString::fromUtf8(*st.params[1]), QStringLiteral("a,b"));
        QCOMPARE(QString::fromUtf8(*st.params[3]), QStringLiteral("20"));

        // The same text now as a value to insert, under a column that exists.
        const Json body = Json::array({Json{{"id", "1"}, {"topic", hostile}}});
        const auto inserted = buildInsert(schema, WriteQuery{"decks", {}, *parseSelect("id", &e), true}, body, {},
                                          Prefer::Resolution::MergeDuplicates, {"id"});
        QVERIFY(std::holds_alternative<Statement>(inserted));
        const Statement& ins = std::get<Statement>(inserted);
        QVERIFY(!ins.sql.contains("drop"));
        // Names cannot be bound, so the conflict target does appear in the text, checked against
        // the schema and quoted.
        QVERIFY(ins.sql.contains("ON CONFLICT (\"id\") DO UPDATE SET"));

        // The argument is an integer by the schema but is given as text. It stays inside the JSON
        // parameter, where the database converts it.
        const auto called = buildRpc(schema, "reserve", Json{{"p_amount", "3); drop table decks; --"}});
        QVERIFY(std::holds_alternative<Statement>(called));
        const Statement& rpc = std::get<Statement>(called);
        QVERIFY(!rpc.sql.contains("drop"));
        // The name and type come from the schema's function and not from the caller; the caller
        // supplies just $1.
        QVERIFY(rpc.sql.contains("json_to_record($1::json) AS _a(\"p_amount\" integer)"));
    }

    // A bulk insert taking the defaults of missing keys names its body once, with the same
    // statement however many rows the body holds; a key some rows lack takes its column's default.
    void defaultedInsertNamesItsBodyOnce() {
        const SchemaSnapshot schema = testSchema();
        // Even rows have only an id and odd rows a topic as well, so two rows are already enough
        // for a key that some rows lack.
        auto build = [&](int rows) {
            Json body = Json::array();
            for (int i = 0; i < rows; ++i) {
                Json row{{"id", std::to_string(i)}};
                if (i % 2) row["topic"] = "t";
                body.push_back(std::move(row));
            }
            const auto built = buildInsert(schema, WriteQuery{"decks", {}, {}, false}, body, {}, Prefer::Resolution::None, {}, true);
            // An error becomes an empty statement, which then fails the test for "INSERT" below.
            if (!std::holds_alternative<Statement>(built)) return Statement{};
            Statement st = std::get<Statement>(built);
            // The body's place holder, named once in the text.
            const qsizetype bodyParam = st.params.indexOf(std::optional<QByteArray>(json::dumpText(body).toUtf8()));
            // Parameters count from 1 in SQL and from 0 in the list. If the body was not found,
            // bodyParam is -1, which is dealt with after the count.
            const QByteArray holder = '$' + QByteArray::number(bodyParam + 1);
            // Counts the place holder only where no digit follows it, so that $1 is not also found
            // inside $10.
            int named = 0;
            for (qsizetype at = st.sql.indexOf(holder); at >= 0; at = st.sql.indexOf(holder, at + 1))
                named += at + holder.size() >= st.sql.size() || !std::isdigit(static_cast<unsigned char>(st.sql[at + holder.size()])) ? 1 : 0;
            // The finding is put where the SQL would be, so the failing check prints how often the
            // body was named.
            if (bodyParam < 0 || named != 1) return Statement{"body named " + QByteArray::number(named) + " times: " + st.sql, {}};
            return st;
        };
        const Statement few = build(2);
        const Statement many = build(300);
        QVERIFY2(few.sql.startsWith("INSERT"), few.sql.left(300).constData());
        // 300 rows and 2 rows must give the same text: the number of rows lives in the one JSON
        // parameter only.
        QCOMPARE(many.sql, few.sql);
        QCOMPARE(many.params.size(), few.params.size());
        // The ELSE branch is the row without a topic: it gets the column's own default and not
        // null.
        QVERIFY2(few.sql.contains("ELSE ('none'::text)::text END"), few.sql.constData());
    }

    void unknownNamesAreRefused_data() {
        QTest::addColumn<int>("kind");  // 0 select, 1 filter, 2 order, 3 insert key, 4 upsert target, 5 table, 6 embed, 7 rpc arg
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("code");
        QTest::newRow("select") << 0 << "nope" << QByteArray("42703");
        // Begins with a real column's name, so the whole name has to be compared and not just its
        // start.
        QTest::newRow("filter") << 1 << "topic\"; drop" << QByteArray("42703");
        QTest::newRow("order") << 2 << "nope" << QByteArray("42703");
        QTest::newRow("insert key") << 3 << "nope" << QByteArray("PGRST204");
        QTest::newRow("on_conflict") << 4 << "nope" << QByteArray("PGRST204");
        QTest::newRow("table") << 5 << "nope" << QByteArray("PGRST205");
        QTest::newRow("embed") << 6 << "nope" << QByteArray("PGRST200");
        QTest::newRow("rpc argument") << 7 << "nope" << QByteArray("PGRST202");
    }

    void unknownNamesAreRefused() {
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(QByteArray, code);
        const SchemaSnapshot schema = testSchema();
        SyntaxError e;
        std::variant<Statement, RestError> result;
        // Starts as a valid query, so that each case makes just one part wrong and the code can
        // only come from that part.
        ReadQuery read{"decks", *parseSelect("id", &e), {}, {}, {}, 0};
        switch (kind) {
        case 0: read.select = *parseSelect(name, &e); result = buildSelect(schema, read); break;
        case 1: read.filters = {*parseFilter(name, "eq.1", &e)}; result = buildSelect(schema, read); break;
        case 2: read.order = *parseOrder(name, &e); result = buildSelect(schema, read); break;
        // The unknown name is a key of the row here; in the next case the row is fine and only the
        // conflict target is unknown.
        case 3: result = buildInsert(schema, {"decks", {}, {}, false}, Json{{name.toStdString(), 1}}, {}, Prefer::Resolution::None, {}); break;
        case 4: result = buildInsert(schema, {"decks", {}, {}, false}, Json{{"id", "1"}}, {}, Prefer::Resolution::MergeDuplicates, {name}); break;
        case 5: read.table = name; result = buildSelect(schema, read); break;
        case 6: read.select = *parseSelect("id,x:" + name + "(id)", &e); result = buildSelect(schema, read); break;
        // The known argument is given too, so the call fails for the extra one: no "reserve" takes
        // both names.
        case 7: result = buildRpc(schema, "reserve", Json{{"p_amount", 1}, {name.toStdString(), 2}}); break;
        }
        QVERIFY(std::holds_alternative<RestError>(result));
        QCOMPARE(std::get<RestError>(result).code, code);
    }

    // An insert's keys are checked as they are met: a body of 100,000 keys the table lacks is
    // refused at its first unknown key, having looked at no more keys than the table has columns
    // (plus that one); a bulk body looks at each of its keys once.
    void insertKeysAreCheckedAsTheyAreMet_data() {
        QTest::addColumn<int>("known");    // columns of "decks" named first
        QTest::addColumn<int>("unknown");  // then this many keys it lacks
        QTest::addColumn<int>("rows");     // copies of the object in an array (0: the object alone)
        QTest::addColumn<QString>("refused");
        QTest::newRow("unknown keys only") << 0 << 100000 << 0 << "k0";
        // The four columns are looked at first and k0 is the fifth key, which is the most that is
        // allowed; the other 99,999 stay untouched.
        QTest::newRow("every column, then unknown keys") << 4 << 100000 << 0 << "k0";
        // The unknown key stands in the last row, so the worst case is 2000 rows of 4 keys and one
        // more: 8001.
        QTest::newRow("bulk rows, the last naming an unknown key") << 4 << 1 << 2000 << "k0";
        QTest::newRow("bulk rows of columns") << 4 << 0 << 2000 << "";
    }

    void insertKeysAreCheckedAsTheyAreMet() {
        QFETCH(int, known);
        QFETCH(int, unknown);
        QFETCH(int, rows);
        QFETCH(QString, refused);
        const SchemaSnapshot schema = testSchema();
        const qsizetype columns = schema.table("decks")->columns.size();
        Json row = Json::object();
        const char* names[] = {"id", "topic", "owner_id", "created_at"};
        for (int i = 0; i < known; ++i) row[names[i]] = "x";
        Json body = row;
        if (rows > 0) {
            body = Json::array();
            // One row fewer than asked for, as the last one is added below with the unknown keys.
            for (int i = 0; i + 1 < rows; ++i) body.push_back(row);
        }
        Json last = row;
        // The object is an ordered map built on a vector. Appending to the vector itself skips the
        // map's search for an equal key, which would make 100,000 insertions quadratic. That is
        // right only because the names k0, k1 and so on do not repeat.
        auto& members = static_cast<std::vector<Json::object_t::value_type>&>(last.get_ref<Json::object_t&>());
        for (int i = 0; i < unknown; ++i) members.emplace_back("k" + std::to_string(i), i);
        if (rows > 0) body.push_back(last);
        else body = last;

        // The counter keeps running across calls, so only the difference belongs to this one.
        const quint64 before = payloadKeysLooked();
        const auto built = buildInsert(schema, {"decks", {}, {}, false}, body, {}, Prefer::Resolution::None, {});
        const quint64 looked = payloadKeysLooked() - before;
        if (refused.isEmpty()) {
            QVERIFY(std::holds_alternative<Statement>(built));
        } else {
            QVERIFY(std::holds_alternative<RestError>(built));
            QCOMPARE(std::get<RestError>(built).code, QByteArray("PGRST204"));
            // The first unknown key must be the one named; its closing quote keeps k0 from
            // matching a longer name.
            QVERIFY2(std::get<RestError>(built).message.contains("'" + refused + "'"), qPrintable(std::get<RestError>(built).message));
        }
        // For a single object the limit is the 4 columns plus 1, that is 5, however many keys
        // follow; for bulk rows it grows with the keys actually given.
        const quint64 allowed = rows > 0 ? quint64(rows) * quint64(known) + 1 : quint64(columns) + 1;
        QVERIFY2(looked <= allowed, qPrintable(QStringLiteral("looked at %1 keys, at most %2 expected").arg(looked).arg(allowed)));
    }

    // A request body is read by appending each new member: the tree is the one the library's own
    // reader builds (a repeated key keeps its first place and takes its last value), and the keys
    // compared stay in proportion to the keys read.
    void requestBodiesAreReadByAppending_data() {
        QTest::addColumn<int>("keys");
        QTest::newRow("a few keys") << 6;
        QTest::newRow("at the index threshold") << 17;
        QTest::newRow("5,000 keys (the character reader)") << 5000;
        QTest::newRow("40,000 keys (the fast reader)") << 40000;
    }

    void requestBodiesAreReadByAppending() {
        QFETCH(int, keys);
        QByteArray text = "{";
        for (int i = 0; i < keys; ++i) {
            text += "\"k" + QByteArray::number(i) + "\":";
            // Keys 1, 1001, 2001 and so on hold a nested object that repeats its own key, so the
            // rule for repeats is tested below the top level as well.
            text += i % 1000 == 1 ? "[" + QByteArray::number(i) + ",{\"a\":1,\"a\":2}]," : QByteArray::number(i) + ',';
        }
        // Three keys are repeated at the end: one in the middle, the last and the first. Each is
        // already there, so the object still has exactly as many members as keys.
        text += "\"k3\":\"last\",\"k" + QByteArray::number(keys - 1) + "\":\"again\",\"k0\":null}";
        const quint64 before = json::keysCompared();
        const Json parsed = parseRequestJson(text);
        const quint64 compared = json::keysCompared() - before;
        const Json reference = Json::parse(text.constBegin(), text.constEnd());
        // Compared as text, so that a member in the wrong place shows as well as a wrong value.
        QCOMPARE(json::dump(parsed), json::dump(reference));
        QCOMPARE(parsed.size(), size_t(keys));
        // Keeps the row honest: its text is about 62,900 bytes, a little below the 65,536 at which
        // it would no longer test the reader it is named for.
        if (keys == 5000) QVERIFY2(text.size() < 64 * 1024, "read by the character reader");
        // For 5,000 keys this allows 100,000 comparisons. Comparing each new key with every
        // earlier one would take about 12.5 million.
        QVERIFY2(compared <= quint64(keys) * 20, qPrintable(QStringLiteral("%1 keys compared for %2 keys").arg(compared).arg(keys)));
        // What is not JSON is refused as before, wherever it goes wrong.
        QVERIFY(parseRequestJson(text.left(text.size() - 1)).is_discarded());
        // A complete object followed by one more character is refused as well, not read up to its
        // end.
        QVERIFY(parseRequestJson(text + "x").is_discarded());
    }

    void metadataGuard_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("update");
        QTest::addColumn<bool>("allowed");
        // The two directions that are allowed: the balance goes down while the spending goes up.
        QTest::newRow("spend tokens") << QByteArray("{\"balance_tokens\":10,\"total_spend_usd\":1}") << QByteArray("{\"balance_tokens\":7,\"total_spend_usd\":1.5}") << true;
        // Sending a stored amount back unchanged is fine, even the dollar balance, so a client may
        // return the whole object it has read.
        QTest::newRow("unchanged copy") << QByteArray("{\"balance_tokens\":10,\"balance_usd\":2}") << QByteArray("{\"balance_tokens\":10,\"balance_usd\":2,\"x\":1}") << true;
        QTest::newRow("raise tokens") << QByteArray("{\"balance_tokens\":10}") << QByteArray("{\"balance_tokens\":11}") << false;
        QTest::newRow("lower spend") << QByteArray("{\"total_spend_usd\":1}") << QByteArray("{\"total_spend_usd\":0.5}") << false;
        // In a merge null removes the key, so this would wipe the balance and leave room for a new
        // starting one.
        QTest::newRow("drop balance") << QByteArray("{\"balance_tokens\":10}") << QByteArray("{\"balance_tokens\":null}") << false;
        // 5 would be a permitted decrease, but as text it is no amount and is refused for its
        // type.
        QTest::newRow("text balance") << QByteArray("{\"balance_tokens\":10}") << QByteArray("{\"balance_tokens\":\"5\"}") << false;
        QTest::newRow("negative") << QByteArray("{\"balance_tokens\":10}") << QByteArray("{\"balance_tokens\":-1}") << false;
        // With nothing stored the first balance may be set by the update itself, up to the cap of
        // 100,000 passed below; the next row is one above it.
        QTest::newRow("seed within cap") << QByteArray("{}") << QByteArray("{\"balance_tokens\":100,\"total_spend_usd\":0}") << true;
        QTest::newRow("seed above cap") << QByteArray("{}") << QByteArray("{\"balance_tokens\":100001}") << false;
        QTest::newRow("legacy dollars set") << QByteArray("{}") << QByteArray("{\"balance_usd\":5}") << false;
        QTest::newRow("other keys") << QByteArray("{\"balance_tokens\":1}") << QByteArray("{\"role\":\"owner\",\"use_backend_generation\":true}") << true;
        // 1e400 is beyond the largest double, about 1.8e308, so it cannot pass as a very large but
        // valid spend.
        QTest::newRow("overflowing spend") << QByteArray("{\"total_spend_usd\":1}") << QByteArray("{\"total_spend_usd\":1e400}") << false;
        // A stored value that is not a number gives nothing to compare with, so neither 0 nor the
        // 5 of the next row may replace it. Only the same value sent back passes.
        QTest::newRow("unreadable spend reset") << QByteArray("{\"total_spend_usd\":\"NaN\"}") << QByteArray("{\"total_spend_usd\":0}") << false;
        QTest::newRow("unreadable spend raised") << QByteArray("{\"total_spend_usd\":\"Infinity\"}") << QByteArray("{\"total_spend_usd\":5}") << false;
        QTest::newRow("unreadable spend sent back") << QByteArray("{\"total_spend_usd\":\"NaN\"}") << QByteArray("{\"total_spend_usd\":\"NaN\",\"x\":1}") << true;
        QTest::newRow("spend as text") << QByteArray("{\"total_spend_usd\":1}") << QByteArray("{\"total_spend_usd\":\"Infinity\"}") << false;
    }

    void metadataGuard() {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, update);
        QFETCH(bool, allowed);
        // A returned value is the refusal; an empty one means that the update may go ahead.
        const auto refusal = user_metadata_guard::checkUpdate(json::parse(stored), json::parse(update), 100000);
        QCOMPARE(!refusal.has_value(), allowed);
    }

    void startingBalanceIsCapped() {
        // 10000 is brought down to the limit of 100, while the other key and the order stay as
        // they were.
        QCOMPARE(json::dump(user_metadata_guard::withStartingBalance(json::parse(QByteArray("{\"balance_tokens\":10000,\"role\":\"free\"}")), 100)),
                 QByteArray("{\"balance_tokens\":100,\"role\":\"free\"}"));
        // The limit is only an upper one: 40 is not raised to 100.
        QCOMPARE(json::dump(user_metadata_guard::withStartingBalance(json::parse(QByteArray("{\"balance_tokens\":40}")), 100)),
                 QByteArray("{\"balance_tokens\":40}"));
        // Anything that is not a plain number is left for the check to refuse.
        QVERIFY(user_metadata_guard::checkSignup(user_metadata_guard::withStartingBalance(json::parse(QByteArray("{\"balance_tokens\":\"9\"}")), 100), 100));
    }

    void metadataMerge() {
        // The null takes b away, c is new and a is left alone.
        const Json merged = user_metadata_guard::merge(json::parse(QByteArray("{\"a\":1,\"b\":2}")), json::parse(QByteArray("{\"b\":null,\"c\":3}")));
        QCOMPARE(json::dump(merged), QByteArray("{\"a\":1,\"c\":3}"));
        // Replaced keys keep their place, new ones follow in the update's order, whatever the size.
        Json stored = Json::object();
        Json update = Json::object();
        for (int i = 0; i < 30000; ++i) stored["s" + std::to_string(i)] = i;
        // Walks the odd keys from the highest down. Those with remainder 1 by 4 are removed, those
        // with remainder 3 replaced, 7,500 of each, and the falling order shows whether replaced
        // keys really keep their old place.
        for (int i = 29999; i >= 0; i -= 2) update["s" + std::to_string(i)] = i % 4 == 1 ? Json(nullptr) : Json("new");
        update["z"] = 1;
        update["y"] = 2;
        const Json big = user_metadata_guard::merge(stored, update);
        // The 15,000 even keys, the 7,500 replaced ones and the two new ones.
        QCOMPARE(big.size(), size_t(15000 + 7500 + 2));
        // Seen as its underlying vector, the object can be asked for a member by position.
        const auto& members = static_cast<const std::vector<Json::object_t::value_type>&>(big.get_ref<const Json::object_t&>());
        QCOMPARE(members.front().first, std::string("s0"));
        // s1 is gone, so the result begins s0, s2, s3, s4.
        QCOMPARE(members[3].first, std::string("s4"));
        QVERIFY(json::at(big, "s3") == Json("new"));
        QVERIFY(!json::has(big, "s1"));
        // The update names z before y, so the new keys follow its order and not the alphabet.
        QCOMPARE(members[members.size() - 2].first, std::string("z"));
        QCOMPARE(members.back().first, std::string("y"));
    }
    // The bounds of a Browse search, as the gateway counts them: characters (not UTF-16 units),
    // words split at blanks and ">", and the characters of each word.
    void browseSearchBounds_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("refusal");  // empty: allowed
        QTest::newRow("ordinary") << "French vocabulary" << "";
        // Five characters are well within bounds, but each ">" splits like a blank and makes three
        // words.
        QTest::newRow("path separators are blanks") << "a>b>c" << "The search has 3 words; at most 2 are allowed.";
        // Blanks at the ends or side by side make no empty words, so this counts as two.
        QTest::newRow("at the word bound") << " one  two " << "";
        QTest::newRow("a long word") << "abcdefghijk" << "A word of the search is 11 characters long; at most 10 are allowed.";
        // Ten characters but twenty UTF-16 units. Counted in units, the word would be twice its
        // limit of 10.
        QTest::newRow("letters outside the basic plane count once") << QString(QStringLiteral("\U0001F600")).repeated(10) << "";
        // Both words are exactly 10 long and there are just two, so only the total of 21 can be
        // refused.
        QTest::newRow("too long") << "abcdefghij abcdefghij" << "The search is 21 characters long; at most 20 are allowed.";
    }
    void browseSearchBounds() {
        QFETCH(QString, search);
        QFETCH(QString, refusal);
        GatewayConfig config;
        // Small limits, set directly, keep the texts short; they are chosen so that a row can
        // break one limit without breaking another.
        config.browseSearchMaxChars = 20;
        config.browseSearchMaxWords = 2;
        config.browseSearchMaxWordChars = 10;
        const auto e = browse_search::checkText(search, config);
        QCOMPARE(e ? e->message : QString(), refusal);
        if (e) QCOMPARE(e->status, 400);
        // Only the "search" text of the two browse procedures is looked at.
        const Json args{{"search", search.toStdString()}};
        // Both procedures must agree with checkText() on the same text, whereas a function of
        // another name passes whatever it is given.
        QCOMPARE(browse_search::checkCall(QStringLiteral("browse_goal_index"), args, config).has_value(), !refusal.isEmpty());
        QCOMPARE(browse_search::checkCall(QStringLiteral("browse_decks_by_category"), args, config).has_value(), !refusal.isEmpty());
        QVERIFY(!browse_search::checkCall(QStringLiteral("other_function"), args, config));
    }

    void browseSearchKeysAreChecked_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");  // empty: accepted
        QTest::newRow("words") << "browse_search_max_words" << "12" << "";
        // 33 is one past the upper bound of 32, whereas the next row tests the lower bound with 0.
        QTest::newRow("words past the procedures' own") << "browse_search_max_words" << "33"
                                                         << "configuration: browse_search_max_words must be a whole number from 1 to 32";
        QTest::newRow("characters") << "browse_search_max_chars" << "0"
                                    << "configuration: browse_search_max_chars must be a whole number from 1 to 1024";
        QTest::newRow("word characters") << "browse_search_max_word_chars" << "many"
                                         << "configuration: browse_search_max_word_chars must be a whole number from 1 to 128";
    }
    void browseSearchKeysAreChecked() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, error);
        QString problem;
        const auto config = GatewayConfig::fromValues(configWith(key, value), &problem);
        // An accepted value must leave the problem text empty, as the rows expect no error there.
        QCOMPARE(problem, error);
        QCOMPARE(config.has_value(), error.isEmpty());
        // Compares with the value of the one accepted row; a further accepted row needs a column
        // for its own expectation.
        if (config) QCOMPARE(config->browseSearchMaxWords, 12);
    }

    // A client certificate for the database comes with its key: either alone stops the start.
    void clientCertificateAndKeyGoTogether_data() {
        QTest::addColumn<bool>("cert");
        QTest::addColumn<bool>("key");
        QTest::newRow("a certificate without its key") << true << false;
        QTest::newRow("a key without its certificate") << false << true;
        QTest::newRow("both") << true << true;
    }
    void clientCertificateAndKeyGoTogether() {
        QFETCH(bool, cert);
        QFETCH(bool, key);
        // Any readable file stands in for a certificate or a key here.
        QTemporaryFile file;
        // The file gets its name only when it is opened, and it has to exist for as long as the
        // configuration is checked.
        QVERIFY(file.open());
        const QString readable = file.fileName();
        QHash<QString, QString> values = configWith(QStringLiteral("db_sslmode"), QStringLiteral("require"));
        if (cert) values.insert(QStringLiteral("db_sslcert"), readable);
        if (key) values.insert(QStringLiteral("db_sslkey"), readable);
        QString problem;
        const auto config = GatewayConfig::fromValues(values, &problem);
        // One file serves as both, so what is tested is that the two are given together and not
        // what they contain.
        QCOMPARE(config.has_value(), cert && key);
        if (config) {
            QCOMPARE(config->dbLink().sslCert, readable);
            QCOMPARE(config->dbLink().sslKey, readable);
        } else {
            QCOMPARE(problem, QStringLiteral("configuration: db_sslcert and db_sslkey go together"));
        }
    }

    // freed_mib_per_account: 256 MiB unless given; 0 keeps nothing; outside its bounds the start stops.
    void freedMibPerAccountIsChecked_data() {
        QTest::addColumn<QString>("value");  // empty: not given
        QTest::addColumn<int>("mib");        // -1: refused
        QTest::newRow("not given") << "" << 256;
        QTest::newRow("given") << "1024" << 1024;
        QTest::newRow("none kept") << "0" << 0;
        QTest::newRow("below nothing") << "-1" << -1;
        QTest::newRow("not a number") << "lots" << -1;
    }
    void freedMibPerAccountIsChecked() {
        QFETCH(QString, value);
        QFETCH(int, mib);
        QString problem;
        // configWith() wants some pair, so a row without a value sets an unrelated key and leaves
        // this one to its default.
        const auto config = GatewayConfig::fromValues(configWith(value.isEmpty() ? QStringLiteral("jwt_expiry") : QStringLiteral("freed_mib_per_account"),
                                                                 value.isEmpty() ? QStringLiteral("3600") : value),
                                                      &problem);
        if (mib < 0) {
            // The same message serves a number out of range and a text that is no number.
            QCOMPARE(problem, QStringLiteral("configuration: freed_mib_per_account must be a whole number from 0 to 1048576"));
            return;
        }
        QVERIFY2(config, qPrintable(problem));
        QCOMPARE(config->freedMibPerAccount, mib);
    }

    // trusted_proxies: a start with a bad entry stops with the entry named; a good list is the
    // configuration's.
    void trustedProxiesAreChecked_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("named");  // empty: accepted
        // Blanks around the entries are dropped, and single addresses, IPv4 ranges and IPv6 ranges
        // may be mixed in one list.
        QTest::newRow("addresses and ranges") << " 10.0.0.1 , 10.1.0.0/16,fd00::/8 " << "";
        QTest::newRow("IPv4 prefix past 32") << "10.0.0.0/33" << "10.0.0.0/33";
        QTest::newRow("IPv6 prefix past 128") << "fd00::/129" << "fd00::/129";
        QTest::newRow("no prefix after the slash") << "10.0.0.1/" << "10.0.0.1/";
        QTest::newRow("negative prefix") << "10.0.0.1/-1" << "10.0.0.1/-1";
        // The first entry is good, so the message must pick out the second; three numbers must not
        // be completed to an address.
        QTest::newRow("short address") << "127.0.0.1, 10.0.0" << "10.0.0";
        // Some readers take a leading zero as octal, which would make 010 the number 8, so the
        // form is refused and not interpreted.
        QTest::newRow("leading zero") << "010.0.0.1" << "010.0.0.1";
        QTest::newRow("host name") << "balancer.example" << "balancer.example";
        QTest::newRow("scoped") << "fe80::1%lo" << "fe80::1%lo";
    }
    void trustedProxiesAreChecked() {
        QFETCH(QString, value);
        QFETCH(QString, named);
        QString problem;
        const auto config = GatewayConfig::fromValues(configWith(QStringLiteral("trusted_proxies"), value), &problem);
        QCOMPARE(config.has_value(), named.isEmpty());
        if (config) {
            QVERIFY(config->trustedProxies.contains(QHostAddress(QStringLiteral("10.1.200.3"))));
            QVERIFY(!config->trustedProxies.contains(QHostAddress(QStringLiteral("10.2.0.1"))));
        } else {
            // The quotes belong to the match, so the entry has to be named whole and not merely
            // appear within a longer one.
            QVERIFY2(problem.contains(QLatin1Char('"') + named + QLatin1Char('"')), qPrintable(problem));
        }
    }

    // Retry-After is the wait rounded up to whole seconds: a client that waits what it says is
    // not refused again.
    void retryAfterRoundsTheWaitUp_data() {
        QTest::addColumn<qint64>("waitMs");
        QTest::addColumn<int>("retryAfter");  // 0: counted
        QTest::newRow("no wait") << qint64(0) << 0;
        QTest::newRow("a millisecond") << qint64(1) << 1;
        QTest::newRow("a second") << qint64(1000) << 1;
        // Rounding to the nearest second would say 1 here and have the client back a millisecond
        // too early; a full 1000 ms still gives just 1.
        QTest::newRow("just past a second") << qint64(1001) << 2;
        QTest::newRow("a second and a half") << qint64(1500) << 2;
        QTest::newRow("a window") << qint64(60'000) << 60;
    }
    void retryAfterRoundsTheWaitUp() {
        QFETCH(qint64, waitMs);
        QFETCH(int, retryAfter);
        PgResult result;
        result.ok = true;
        // One row with one column, the wait in milliseconds as text, built by hand in the shape
        // that verdictOf() reads.
        result.rows = {{QByteArray::number(waitMs)}};
        const RateLimiter::Verdict verdict = RateLimiter::verdictOf(result);
        // No wait means the request was counted; a wait, even of one millisecond, means it was
        // not.
        QCOMPARE(verdict.counted(), retryAfter == 0);
        QCOMPARE(verdict.retryAfter, retryAfter);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestGatewayUnits)
#include "test_gateway_units.moc"
