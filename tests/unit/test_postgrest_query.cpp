// Request building of the backend client: PostgREST queries with hostile filter values, storage
// paths and the realtime socket address. No network: only the built requests are checked.

#include "supabase/postgrest_query.h"
#include "supabase/realtime_protocol.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"

#include <QTest>
#include "test_main.h"
#include <QUrl>

namespace {

QByteArray postgrestQueryValue(const PostgrestRequest& r, const QByteArray& key) {
    for (const auto& [k, v] : r.query)
        if (k == key) return v;
    return {};
}

QString decoded(const QByteArray& encoded) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
}

// The members of an `in.(...)` operand as PostgREST reads them back.
QStringList readInList(const QString& operand) {
    QStringList members;
    const QString inner = operand.mid(1, operand.size() - 2);
    qsizetype i = 0;
    while (i < inner.size()) {
        QString m;
        if (inner[i] == '"') {
            ++i;
            while (i < inner.size() && inner[i] != '"') {
                if (inner[i] == '\\') ++i;
                m += inner[i++];
            }
            ++i;
        } else {
            while (i < inner.size() && inner[i] != ',') m += inner[i++];
        }
        members.append(m);
        if (i < inner.size() && inner[i] == ',') ++i;
    }
    return members;
}

struct FilterCase {
    QString value;
    const char* why;
};

}  // namespace

Q_DECLARE_METATYPE(FilterCase)

class TestPostgrestQuery final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        m_client = new SupabaseClient(QUrl(QStringLiteral("http://127.0.0.1:54321/")), QStringLiteral("anon-key"), options, this);
    }

    void hostileFilterValuesStayOneValue_data() {
        QTest::addColumn<FilterCase>("c");
        const FilterCase cases[] = {
            {QStringLiteral("it's \"quoted\""), "quotes"},
            {QStringLiteral("a,b,c"), "commas"},
            {QStringLiteral("f(x) = (y)"), "parentheses and equals"},
            {QStringLiteral("100% & more"), "percent and ampersand"},
            {QStringLiteral("1+1 = 2"), "plus and blanks"},
            {QStringLiteral("Grüße, 日本語 — ¿qué?"), "non-ASCII"},
            {QStringLiteral("x&select=secret&id=eq.1"), "an injected parameter"},
            {QStringLiteral("a.b:c*d#e?f/g\\h"), "reserved PostgREST and URL characters"},
            {QString(), "empty"},
        };
        for (const auto& c : cases) QTest::addRow("%s", c.why) << c;
    }

    void hostileFilterValuesStayOneValue() {
        QFETCH(FilterCase, c);
        const PostgrestRequest r = m_client->from(QStringLiteral("decks")).select(QStringLiteral("id")).eq(QStringLiteral("topic"), c.value).request();
        QCOMPARE(r.query.size(), 2);
        const QByteArray encoded = postgrestQueryValue(r, "topic");
        // Only unreserved characters and escapes: nothing a server could read as structure.
        for (const char ch : encoded)
            QVERIFY2(QByteArrayView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%").contains(ch), encoded.constData());
        QCOMPARE(decoded(encoded), QStringLiteral("eq.") + c.value);
        // Qt keeps the query exactly as built.
        const QUrl url = m_client->endpoint(r.path, QString::fromLatin1(r.encodedQuery()));
        QCOMPARE(url.toEncoded(), QByteArray("http://127.0.0.1:54321/rest/v1/decks?") + r.encodedQuery());
    }

    void operatorsAndJsonValues() {
        const PostgrestRequest r = m_client->from(QStringLiteral("jobs"))
                                       .select()
                                       .neq(QStringLiteral("a"), 5)
                                       .gt(QStringLiteral("b"), 1.5)
                                       .gte(QStringLiteral("c"), QStringLiteral("2024-01-01T00:00:00Z"))
                                       .lt(QStringLiteral("d"), true)
                                       .lte(QStringLiteral("e"), -3)
                                       .like(QStringLiteral("f"), QStringLiteral("a%"))
                                       .ilike(QStringLiteral("g"), QStringLiteral("%Verb é+x%"))
                                       .is(QStringLiteral("h"), nullptr)
                                       .is(QStringLiteral("i"), false)
                                       .request();
        QStringList items;
        for (const auto& [k, v] : r.query) items.append(decoded(k) + '=' + decoded(v));
        QCOMPARE(items, (QStringList{"select=*", "a=neq.5", "b=gt.1.5", "c=gte.2024-01-01T00:00:00Z", "d=lt.true", "e=lte.-3",
                                     "f=like.a%", "g=ilike.%Verb é+x%", "h=is.null", "i=is.false"}));
        QCOMPARE(r.method, QByteArray("GET"));
    }

    void inListQuotesEveryMember() {
        const QStringList hostile{QStringLiteral("plain"), QStringLiteral("a,b"), QStringLiteral("(x)"), QStringLiteral("say \"hi\""),
                                  QStringLiteral("back\\slash"), QStringLiteral("ü & +"), QString()};
        const PostgrestRequest r = m_client->from(QStringLiteral("decks")).in(QStringLiteral("id"), hostile).request();
        const QString value = decoded(postgrestQueryValue(r, "id"));
        QVERIFY(value.startsWith(QStringLiteral("in.(\"plain\",\"a,b\"")));
        QCOMPARE(readInList(value.mid(3)), hostile);

        Json list = Json::array({"x", 7, true});
        const PostgrestRequest j = m_client->from(QStringLiteral("decks")).in(QStringLiteral("n"), list).request();
        QCOMPARE(decoded(postgrestQueryValue(j, "n")), QStringLiteral("in.(\"x\",\"7\",\"true\")"));
    }

    void selectEmbedOrderAndRange() {
        const PostgrestRequest r = m_client->from(QStringLiteral("deck_shares"))
                                       .select(QStringLiteral("deck:decks( id, topic ), \"odd name\""))
                                       .eq(QStringLiteral("user_id"), QStringLiteral("u1"))
                                       .order(QStringLiteral("created_at"), false, QStringLiteral("deck"))
                                       .order(QStringLiteral("topic"), true)
                                       .range(200, 399)
                                       .request();
        QCOMPARE(decoded(postgrestQueryValue(r, "select")), QStringLiteral("deck:decks(id,topic),\"odd name\""));
        QCOMPARE(decoded(postgrestQueryValue(r, "order")), QStringLiteral("deck(created_at).desc,topic.asc"));
        QCOMPARE(postgrestQueryValue(r, "offset"), QByteArray("200"));
        QCOMPARE(postgrestQueryValue(r, "limit"), QByteArray("200"));

        const PostgrestRequest d = m_client->from(QStringLiteral("decks")).order(QStringLiteral("created_at")).limit(30).request();
        QCOMPARE(decoded(postgrestQueryValue(d, "order")), QStringLiteral("created_at.desc"));
        QCOMPARE(postgrestQueryValue(d, "limit"), QByteArray("30"));
        QCOMPARE(postgrestQueryValue(d, "select"), QByteArray("*"));

        const PostgrestRequest n = m_client->from(QStringLiteral("rules"))
                                       .order(QStringLiteral("priority"), false, {}, false)
                                       .order(QStringLiteral("name"), true, {}, true)
                                       .request();
        QCOMPARE(decoded(postgrestQueryValue(n, "order")), QStringLiteral("priority.desc.nullslast,name.asc.nullsfirst"));
    }

    void singleAndMaybeSingle() {
        const PostgrestRequest s = m_client->from(QStringLiteral("decks")).select(QStringLiteral("id")).eq(QStringLiteral("id"), 1).single().request();
        QCOMPARE(s.header("Accept"), QByteArray("application/vnd.pgrst.object+json"));
        QCOMPARE(s.shape, PostgrestRequest::Shape::Single);
        const PostgrestRequest m = m_client->from(QStringLiteral("decks")).select(QStringLiteral("id")).maybeSingle().request();
        QCOMPARE(m.header("Accept"), QByteArray("application/json"));
        QCOMPARE(m.shape, PostgrestRequest::Shape::MaybeSingle);
    }

    void writes() {
        const Json rows = Json::array({Json{{"a", 1}}, Json{{"b", 2}, {"a", 3}}});
        const PostgrestRequest ins = m_client->from(QStringLiteral("t")).insert(rows).select(QStringLiteral("id")).single().request();
        QCOMPARE(ins.method, QByteArray("POST"));
        QCOMPARE(decoded(postgrestQueryValue(ins, "columns")), QStringLiteral("\"a\",\"b\""));
        QCOMPARE(decoded(postgrestQueryValue(ins, "select")), QStringLiteral("id"));
        QCOMPARE(ins.header("Prefer"), QByteArray("return=representation"));
        QCOMPARE(json::dumpText(json::parse(ins.body)), json::dumpText(rows));
        QCOMPARE(ins.header("Content-Type"), QByteArray("application/json"));

        const PostgrestRequest plain = m_client->from(QStringLiteral("t")).insert(Json{{"a", 1}}).request();
        QVERIFY(plain.header("Prefer").isEmpty());
        QVERIFY(postgrestQueryValue(plain, "select").isEmpty());
        QVERIFY(postgrestQueryValue(plain, "columns").isEmpty());

        const PostgrestRequest up = m_client->from(QStringLiteral("deck_cards"))
                                        .upsert(Json{{"deck_id", "d"}, {"card_id", "c"}}, QStringLiteral("deck_id, card_id"))
                                        .select()
                                        .request();
        QCOMPARE(decoded(postgrestQueryValue(up, "on_conflict")), QStringLiteral("deck_id,card_id"));
        QCOMPARE(up.header("Prefer"), QByteArray("resolution=merge-duplicates,return=representation"));

        const PostgrestRequest upd = m_client->from(QStringLiteral("t")).update(Json{{"x", "y"}}).eq(QStringLiteral("id"), QStringLiteral("a&b")).request();
        QCOMPARE(upd.method, QByteArray("PATCH"));
        QCOMPARE(decoded(postgrestQueryValue(upd, "id")), QStringLiteral("eq.a&b"));
        QVERIFY(postgrestQueryValue(upd, "select").isEmpty());

        const PostgrestRequest del = m_client->from(QStringLiteral("t")).deleteRows().in(QStringLiteral("id"), QStringList{"1", "2"}).select(QStringLiteral("id")).request();
        QCOMPARE(del.method, QByteArray("DELETE"));
        QCOMPARE(del.header("Prefer"), QByteArray("return=representation"));
        QVERIFY(del.body.isEmpty());
    }

    void tableAndProcedureNamesAreEncoded() {
        const PostgrestRequest r = m_client->from(QStringLiteral("odd/table?x")).request();
        QCOMPARE(r.path, QStringLiteral("rest/v1/odd%2Ftable%3Fx"));
    }

    void storagePaths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("publicUrl");
        QTest::addRow("plain") << "decks/d1/card_1.png" << "http://127.0.0.1:54321/storage/v1/object/public/media/decks/d1/card_1.png";
        QTest::addRow("slashes collapsed") << "/decks//d1/x.png/" << "http://127.0.0.1:54321/storage/v1/object/public/media/decks/d1/x.png";
        QTest::addRow("blank and hostile") << "d1/c1 x&y?#%.png" << "http://127.0.0.1:54321/storage/v1/object/public/media/d1/c1%20x%26y%3F%23%25.png";
        QTest::addRow("non-ASCII") << "ü/é.png" << "http://127.0.0.1:54321/storage/v1/object/public/media/%C3%BC/%C3%A9.png";
    }

    void storagePaths() {
        QFETCH(QString, path);
        QFETCH(QString, publicUrl);
        QCOMPARE(QString::fromLatin1(m_client->storage(QStringLiteral("media")).getPublicUrl(path).toEncoded()), publicUrl);
    }

    void storageRejectsTraversal() {
        QVERIFY(!SupabaseStorageBucket::normalisePath(QStringLiteral("../secret")));
        QVERIFY(!SupabaseStorageBucket::normalisePath(QStringLiteral("a/./b")));
        QVERIFY(!SupabaseStorageBucket::normalisePath(QStringLiteral("//")));
        QCOMPARE(SupabaseStorageBucket::normalisePath(QStringLiteral("a..b/c")).value_or(QString()), QStringLiteral("a..b/c"));
    }

    void realtimeSocketUrl() {
        QCOMPARE(realtime::socketUrl(QUrl(QStringLiteral("http://127.0.0.1:54321")), QStringLiteral("k+e/y=")).toEncoded(),
                 QByteArray("ws://127.0.0.1:54321/realtime/v1/websocket?apikey=k%2Be%2Fy%3D&vsn=1.0.0"));
        QCOMPARE(realtime::socketUrl(QUrl(QStringLiteral("https://x.example/base/")), QStringLiteral("k")).toEncoded(),
                 QByteArray("wss://x.example/base/realtime/v1/websocket?apikey=k&vsn=1.0.0"));
    }

private:
    SupabaseClient* m_client = nullptr;
};


TIVORN_TEST_GUILESS_MAIN(TestPostgrestQuery)
#include "test_postgrest_query.moc"
