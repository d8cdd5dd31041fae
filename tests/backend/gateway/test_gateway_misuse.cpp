// What one caller could make the gateway spend, keep or serve that it should not, each against a
// real gateway: a body of 100,000 keys the table lacks, anonymous bodies refused before they are
// read, the media type a stored object is served with, object names that are not UTF-8, the size
// of a user's own metadata, a session's refresh history and rate, and the share lookup's rate.

#include "gateway_fixture.h"
#include "gateway_http.h"

#include "platform/json.h"

#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <utility>
#include <vector>
#include "test_main.h"

namespace {

constexpr int kMisuseAnonBodyBytes = 2048;
constexpr int kMisuseAnonRate = 4;
constexpr int kMisuseMetadataBytes = 4096;
constexpr int kMisuseRefreshRate = 20;
constexpr int kMisuseRefreshHistory = 16;
constexpr int kMisuseShareRate = 3;
constexpr int kMisuseSearchRate = 3;

const QStringList kMisuseLimits = {
    QStringLiteral("anon_max_body_bytes=%1").arg(kMisuseAnonBodyBytes), QStringLiteral("anon_write_rate=%1").arg(kMisuseAnonRate),
    QStringLiteral("anon_write_window=600"),                            QStringLiteral("max_user_metadata_bytes=%1").arg(kMisuseMetadataBytes),
    QStringLiteral("auth_rate_per_session=%1").arg(kMisuseRefreshRate), QStringLiteral("refresh_token_history=%1").arg(kMisuseRefreshHistory),
    QStringLiteral("refresh_token_reuse_interval=0"),                   QStringLiteral("share_rate_per_user=%1").arg(kMisuseShareRate),
    QStringLiteral("auth_rate_window=600"),                             QStringLiteral("browse_search_rate_per_user=%1").arg(kMisuseSearchRate),
    QStringLiteral("browse_search_window=600"),
};

const QByteArray kMisusePassword = "correct horse 7";

struct MisuseAccount {
    QByteArray id;
    QByteArray accessToken;
    QByteArray refreshToken;
};

}  // namespace

class TestGatewayMisuse final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    quint16 m_port = 0;
    int m_serial = 0;

    RawReply send(const QByteArray& method, const QByteArray& path, QList<QByteArray> headers, const QByteArray& body = {}) {
        QTcpSocket socket;
        if (!openRaw(socket, m_port)) return {};
        QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const QByteArray& h : headers) head += h + "\r\n";
        if (method != "GET") head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket.write(head + "\r\n" + body);
        return readRawReply(socket);
    }

    QList<QByteArray> anonJson() const { return {"apikey: " + m_gateway.anonKey().toUtf8(), "Content-Type: application/json"}; }
    QList<QByteArray> service() const {
        return {"apikey: " + m_gateway.serviceRoleKey().toUtf8(), "Authorization: Bearer " + m_gateway.serviceRoleKey().toUtf8()};
    }
    QList<QByteArray> signedIn(const QByteArray& token) const {
        return {"apikey: " + m_gateway.anonKey().toUtf8(), "Authorization: Bearer " + token, "Content-Type: application/json"};
    }

    static MisuseAccount account(const RawReply& r) {
        const Json j = json::parse(r.body);
        return {QByteArray::fromStdString(json::at(json::at(j, "user"), "id").get<std::string>()),
                QByteArray::fromStdString(json::at(j, "access_token").get<std::string>()),
                QByteArray::fromStdString(json::at(j, "refresh_token").get<std::string>())};
    }

    QString uniqueEmail(const char* tag) { return QStringLiteral("%1-%2@example.test").arg(QLatin1String(tag)).arg(++m_serial); }

    RawReply signUp(const QString& email, const Json& data = Json::object()) {
        return send("POST", "/auth/v1/signup", anonJson(),
                    json::dump(Json{{"email", email.toStdString()}, {"password", kMisusePassword.toStdString()}, {"data", data}}));
    }
    RawReply signIn(const QString& email) {
        return send("POST", "/auth/v1/token?grant_type=password", anonJson(),
                    json::dump(Json{{"email", email.toStdString()}, {"password", kMisusePassword.toStdString()}}));
    }
    RawReply refresh(const QByteArray& token) {
        return send("POST", "/auth/v1/token?grant_type=refresh_token", anonJson(), json::dump(Json{{"refresh_token", token.toStdString()}}));
    }
    // A new account, signed in (this gateway confirms sign-ups at once).
    MisuseAccount newAccount(const char* tag) {
        const RawReply r = signUp(uniqueEmail(tag));
        if (r.status != 200) qWarning("sign-up failed: %s", r.body.constData());
        return r.status == 200 ? account(r) : MisuseAccount{};
    }

    RawReply upload(const QByteArray& bucket, const QByteArray& rawName, const QByteArray& type) {
        QList<QByteArray> headers = service() << "x-upsert: true";
        if (!type.isEmpty()) headers << "Content-Type: " + type;
        return send("POST", "/storage/v1/object/" + bucket + '/' + rawName, headers, "\x89PNG-bytes");
    }

    qint64 count(const QString& sql, const QVariantList& values = {}) { return m_gateway.value(sql, values).toLongLong(); }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_MISUSE_FIXTURE)}, kMisuseLimits), qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
    }

    void cleanupTestCase() { m_gateway.stop(); }

    // An insert naming 100,000 columns the table lacks is refused at the first of them (the work
    // it makes is counted in the unit tests); one naming the table's columns goes in.
    void manyUnknownKeysAreRefusedAtTheFirst() {
        Json body = Json::object();
        auto& members = static_cast<std::vector<Json::object_t::value_type>&>(body.get_ref<Json::object_t&>());
        members.emplace_back("id", 1);
        for (int i = 0; i < 100000; ++i) members.emplace_back("k" + std::to_string(i), i);
        const MisuseAccount user = newAccount("keys");
        RawReply r = send("POST", "/rest/v1/misuse_notes", signedIn(user.accessToken), json::dump(body));
        QCOMPARE(r.status, 400);
        QVERIFY2(json::at(json::parse(r.body), "code") == Json("PGRST204"), r.body.left(300).constData());
        QVERIFY2(r.body.contains("'k0' column of 'misuse_notes'"), r.body.constData());
        r = send("POST", "/rest/v1/misuse_notes", signedIn(user.accessToken), json::dump(Json{{"id", 1}, {"title", "t"}, {"body", "b"}}));
        QCOMPARE(r.status, 201);
    }

    // A write with the anon key alone is measured and counted before its body is read: a body over
    // the bound is 413 whatever it holds, one at the bound is read (and is not JSON here), and
    // bodies that are not JSON count against the address's rate as any other write.
    void anonymousBodiesAreRefusedBeforeTheyAreRead() {
        const QByteArray notJson(kMisuseAnonBodyBytes, '{');
        RawReply r = send("POST", "/rest/v1/misuse_notes", anonJson(), notJson + '{');
        QCOMPARE(r.status, 413);
        QVERIFY2(r.body.contains("PGRST413"), r.body.constData());
        for (int i = 0; i < kMisuseAnonRate; ++i) {
            r = send("POST", "/rest/v1/misuse_notes", anonJson(), i == 0 ? notJson : QByteArray("{\"id\":"));
            QCOMPARE(r.status, 400);
            QVERIFY2(r.body.contains("PGRST102"), r.body.constData());
        }
        r = send("POST", "/rest/v1/misuse_notes", anonJson(), json::dump(Json{{"id", 2}}));
        QCOMPARE(r.status, 429);
        QVERIFY(r.header("retry-after").toInt() > 0);
        QCOMPARE(count(QStringLiteral("SELECT count(*) FROM public.misuse_notes WHERE id = 2")), 0);
    }

    // Whatever Content-Type an upload sends, the object is stored and served with one media type
    // the bucket allows, without parameters or a list; a type list is refused (a browser reads the
    // last type of a list). Uploads to a bucket without a list are held to a single type too.
    void storedTypesAreTheOneChecked_data() {
        QTest::addColumn<QByteArray>("bucket");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("served");  // empty: refused
        const QByteArray pictures = "misuse-pictures", any = "misuse-any";
        QTest::newRow("the type") << pictures << QByteArray("image/png") << QByteArray("image/png");
        QTest::newRow("upper case") << pictures << QByteArray("IMAGE/PNG") << QByteArray("image/png");
        QTest::newRow("a parameter") << pictures << QByteArray("image/png; x=1") << QByteArray("image/png");
        QTest::newRow("a list behind an empty parameter") << pictures << QByteArray("image/png;,text/html") << QByteArray("image/png");
        QTest::newRow("a list behind a parameter") << pictures << QByteArray("image/png; x=1, text/html") << QByteArray("image/png");
        QTest::newRow("a quoted parameter holding a list") << pictures << QByteArray("image/png; x=\"a,text/html\"") << QByteArray("image/png");
        QTest::newRow("a list") << pictures << QByteArray("image/png, text/html") << QByteArray();
        QTest::newRow("a list without blanks") << pictures << QByteArray("image/png,text/html") << QByteArray();
        QTest::newRow("a family member") << pictures << QByteArray("audio/mpeg") << QByteArray("audio/mpeg");
        QTest::newRow("a family member and a list") << pictures << QByteArray("audio/mpeg, text/html") << QByteArray();
        QTest::newRow("a type not allowed") << pictures << QByteArray("text/html") << QByteArray();
        QTest::newRow("a blank inside") << pictures << QByteArray("image/ png") << QByteArray();
        QTest::newRow("a quote inside") << pictures << QByteArray("image/png\"") << QByteArray();
        QTest::newRow("no type") << pictures << QByteArray() << QByteArray();
        QTest::newRow("any bucket: a list") << any << QByteArray("text/plain, text/html") << QByteArray();
        QTest::newRow("any bucket: no subtype") << any << QByteArray("text/") << QByteArray();
        QTest::newRow("any bucket: a parameter") << any << QByteArray("text/plain; charset=utf-8") << QByteArray("text/plain");
        QTest::newRow("any bucket: no type") << any << QByteArray() << QByteArray("application/octet-stream");
    }

    void storedTypesAreTheOneChecked() {
        QFETCH(QByteArray, bucket);
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, served);
        const QByteArray name = "type-" + QByteArray::number(++m_serial) + ".bin";
        const RawReply r = upload(bucket, name, sent);
        if (served.isEmpty()) {
            QCOMPARE(r.status, 400);
            QVERIFY2(r.body.contains("\"statusCode\":\"415\""), r.body.constData());
            QCOMPARE(count(QStringLiteral("SELECT count(*) FROM storage.objects WHERE name = ?"), {QString::fromUtf8(name)}), 0);
            return;
        }
        QVERIFY2(r.status == 200, r.body.constData());
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT metadata->>'mimetype' FROM storage.objects WHERE name = ?"), {QString::fromUtf8(name)})
                     .toByteArray(),
                 served);
        const RawReply got = send("GET", "/storage/v1/object/public/" + bucket + '/' + name, {});
        QCOMPARE(got.status, 200);
        QCOMPARE(got.header("content-type"), served);
    }

    // An object stored with a type list before lists were refused is served with its first type
    // alone when the bucket allows it, as bytes otherwise.
    void storedListsAreServedAsOneType() {
        QCOMPARE(upload("misuse-pictures", "listed.png", "image/png").status, 200);
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE storage.objects SET metadata = jsonb_set(metadata, '{mimetype}', '\"image/png;,text/html\"') "
                                              "WHERE name = 'listed.png'")));
        QCOMPARE(send("GET", "/storage/v1/object/public/misuse-pictures/listed.png", {}).header("content-type"), QByteArray("image/png"));
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE storage.objects SET metadata = jsonb_set(metadata, '{mimetype}', '\"image/png, text/html\"') "
                                              "WHERE name = 'listed.png'")));
        QCOMPARE(send("GET", "/storage/v1/object/public/misuse-pictures/listed.png", {}).header("content-type"),
                 QByteArray("application/octet-stream"));
    }

    // An object's name is one-to-one with the bytes sent: a name whose bytes are not UTF-8 is
    // refused (400) on every route, and each valid name, U+FFFD itself included, is its own object.
    void namesAreOneToOneWithTheirBytes_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("valid");
        QTest::newRow("U+FFFD itself, first") << QByteArray("a%ef%bf%bd.png") << true;
        QTest::newRow("a byte past the range") << QByteArray("a%ff.png") << false;
        QTest::newRow("another byte past the range") << QByteArray("a%fe.png") << false;
        QTest::newRow("a lone continuation byte") << QByteArray("a%80.png") << false;
        QTest::newRow("an overlong slash") << QByteArray("a%c0%af.png") << false;
        QTest::newRow("a surrogate") << QByteArray("a%ed%a0%80.png") << false;
        QTest::newRow("a cut sequence") << QByteArray("a%e2%82.png") << false;
        QTest::newRow("a cut sequence at the end") << QByteArray("a.png%e2") << false;
        QTest::newRow("an invalid folder") << QByteArray("d%ff/a.png") << false;
        QTest::newRow("two-byte letter") << QByteArray("a%c3%a9.png") << true;
        QTest::newRow("four-byte character") << QByteArray("a%f0%9f%98%80.png") << true;
    }

    void namesAreOneToOneWithTheirBytes() {
        QFETCH(QByteArray, raw);
        QFETCH(bool, valid);
        const QByteArray bytes = QByteArray::fromPercentEncoding(raw);
        const qint64 before = count(QStringLiteral("SELECT count(*) FROM storage.objects WHERE bucket_id = 'misuse-any'"));
        const RawReply put = upload("misuse-any", raw, valid ? QByteArray("image/png") : QByteArray("image/webp"));
        const RawReply get = send("GET", "/storage/v1/object/public/misuse-any/" + raw, {});
        const qint64 after = count(QStringLiteral("SELECT count(*) FROM storage.objects WHERE bucket_id = 'misuse-any'"));
        if (!valid) {
            QCOMPARE(put.status, 400);
            QVERIFY2(put.body.contains("UTF-8"), put.body.constData());
            // Not read as the object named with U+FFFD in its place either.
            QCOMPARE(get.status, 400);
            QVERIFY2(get.body.contains("UTF-8"), get.body.constData());
            QCOMPARE(after, before);
            return;
        }
        QVERIFY2(put.status == 200, put.body.constData());
        QCOMPARE(get.status, 200);
        QCOMPARE(after, before + 1);
        QCOMPARE(count(QStringLiteral("SELECT count(*) FROM storage.objects WHERE bucket_id = 'misuse-any' AND convert_to(name, 'UTF8') = ?"),
                       {bytes}),
                 1);
    }

    // The metadata an account holder writes is bounded where it is written (at the bound it is
    // taken, one byte past refused with the bound named), an account over it may still shrink,
    // and a sign-up cannot bring more; the session the bound leaves keeps serving requests.
    void metadataIsBoundedWhereItIsWritten() {
        const MisuseAccount user = newAccount("metadata");
        auto update = [&](const Json& data) {
            return send("PUT", "/auth/v1/user", signedIn(user.accessToken), json::dump(Json{{"data", data}}));
        };
        const QByteArray stored = m_gateway.value(QStringLiteral("SELECT raw_user_meta_data::text FROM auth.users WHERE id = ?::uuid"),
                                                  {QString::fromUtf8(user.id)})
                                      .toByteArray();
        // {"...stored...","p":"xxx"}: the stored text rewritten compactly plus the new member.
        const qsizetype storedBytes = json::dump(json::parse(stored)).size();
        const qsizetype overhead = storedBytes + (storedBytes > 2 ? 1 : 0) + 6;
        RawReply r = update(Json{{"p", std::string(kMisuseMetadataBytes - overhead, 'x')}});
        QVERIFY2(r.status == 200, r.body.constData());
        r = update(Json{{"p", std::string(kMisuseMetadataBytes - overhead + 1, 'x')}});
        QCOMPARE(r.status, 422);
        QVERIFY2(r.body.contains("at most 4096 bytes"), r.body.constData());

        // Stored over the bound by other means: a smaller write is taken, a larger one is not.
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = jsonb_build_object('p', repeat('y', 9000)) "
                                              "WHERE id = ?::uuid"),
                               {QString::fromUtf8(user.id)}));
        QCOMPARE(update(Json{{"q", 1}}).status, 422);
        QCOMPARE(update(Json{{"p", std::string(9000, 'z')}}).status, 422);
        QCOMPARE(update(Json{{"p", std::string(5000, 'z')}}).status, 200);
        QCOMPARE(update(Json{{"p", nullptr}}).status, 200);

        const RawReply next = refresh(user.refreshToken);
        QVERIFY2(next.status == 200, next.body.constData());
        QCOMPARE(send("GET", "/auth/v1/user", signedIn(account(next).accessToken)).status, 200);

        // Both ways of making an account bring metadata: a sign-up, and a one-time link that
        // creates its account. Each takes a modest one and refuses one past the bound.
        const auto viaLink = [&](const QString& email, const Json& data) {
            return send("POST", "/auth/v1/otp", anonJson(),
                        json::dump(Json{{"email", email.toStdString()}, {"create_user", true}, {"data", data}}));
        };
        using MakeAccount = std::function<RawReply(const QString&, const Json&)>;
        const std::vector<std::pair<const char*, MakeAccount>> routes{
            {"sign-up", [&](const QString& e, const Json& d) { return signUp(e, d); }}, {"one-time link", viaLink}};
        for (const auto& [route, make] : routes) {
            const QString big = uniqueEmail("big-account");
            r = make(big, Json{{"p", std::string(kMisuseMetadataBytes, 'x')}});
            QVERIFY2(r.status == 422 && r.body.contains("at most 4096 bytes"), qPrintable(QStringLiteral("%1: %2 %3").arg(QLatin1String(route)).arg(r.status).arg(QString::fromUtf8(r.body))));
            QCOMPARE(count(QStringLiteral("SELECT count(*) FROM auth.users WHERE email = ?"), {big}), 0);
            const QString modest = uniqueEmail("modest-account");
            r = make(modest, Json{{"p", std::string(kMisuseMetadataBytes / 2, 'x')}});
            QVERIFY2(r.status == 200, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(route)).arg(QString::fromUtf8(r.body))));
            QCOMPARE(count(QStringLiteral("SELECT count(*) FROM auth.users WHERE email = ?"), {modest}), 1);
        }
    }

    // Browse searches have a rate per signed-in user (per address with the anon key alone): past
    // it a search answers 429 with the wait, while her pages without a search, another user's
    // searches and the procedures' other calls go on.
    void searchesHaveARatePerUser() {
        const MisuseAccount first = newAccount("searcher");
        const MisuseAccount second = newAccount("other-searcher");
        const auto browse = [&](const MisuseAccount& who, const char* function, const Json& search) {
            return send("POST", QByteArray("/rest/v1/rpc/") + function, who.accessToken.isEmpty() ? anonJson() : signedIn(who.accessToken),
                        json::dump(Json{{"scope", "both"}, {"search", search}, {"limit_count", 5}, {"offset_count", 0}}));
        };
        QList<int> statuses;
        for (int i = 0; i < kMisuseSearchRate; ++i)
            statuses << browse(first, i % 2 ? "browse_goal_index" : "browse_decks_by_category", "spanish food").status;
        const RawReply over = browse(first, "browse_goal_index", "spanish");
        statuses << over.status;
        QCOMPARE(statuses, (QList<int>{200, 200, 200, 429}));
        QVERIFY2(over.header("retry-after").toInt() > 0, over.body.constData());
        QCOMPARE(browse(first, "browse_decks_by_category", nullptr).status, 200);
        QCOMPARE(browse(first, "browse_goal_index", "  ").status, 200);
        QCOMPARE(browse(second, "browse_decks_by_category", "spanish food").status, 200);
        statuses.clear();
        for (int i = 0; i <= kMisuseSearchRate; ++i) statuses << browse(MisuseAccount{}, "browse_goal_index", "food").status;
        QCOMPARE(statuses, (QList<int>{200, 200, 200, 429}));
        // Searches sent by GET, their arguments in the query string, count the same.
        const MisuseAccount third = newAccount("get-searcher");
        statuses.clear();
        for (int i = 0; i <= kMisuseSearchRate; ++i)
            statuses << send("GET", "/rest/v1/rpc/browse_goal_index?scope=both&search=spanish%20food&limit_count=5", signedIn(third.accessToken)).status;
        QCOMPARE(statuses, (QList<int>{200, 200, 200, 429}));
        QCOMPARE(send("GET", "/rest/v1/rpc/browse_goal_index?scope=both&limit_count=5", signedIn(third.accessToken)).status, 200);
    }

    // A session keeps the used refresh tokens that reuse detection needs and no more: after many
    // refreshes it holds the newest refresh_token_history used ones and the active one, the
    // oldest of those presented again still ends the session, and a session's refreshes are
    // rate-limited as sign-ins are.
    void refreshHistoryIsBounded() {
        const QString email = uniqueEmail("refresh");
        QCOMPARE(signUp(email).status, 200);
        MisuseAccount session = account(signIn(email));
        QList<QByteArray> used;
        for (int i = 0; i < kMisuseRefreshRate - 1; ++i) {
            const RawReply r = refresh(session.refreshToken);
            QVERIFY2(r.status == 200, r.body.constData());
            used.append(session.refreshToken);
            session = account(r);
        }
        const QString sessionOf = QStringLiteral("(SELECT session_id FROM auth.refresh_tokens WHERE token_hash = encode(sha256(?::bytea), 'hex'))");
        const QString rows = QStringLiteral("SELECT count(*) FROM auth.refresh_tokens WHERE session_id = ") + sessionOf;
        QCOMPARE(count(rows, {session.refreshToken}), kMisuseRefreshHistory + 1);
        // The oldest used token kept, presented again, ends the session: its active token too.
        const QByteArray oldestKept = used[used.size() - kMisuseRefreshHistory];
        RawReply r = refresh(oldestKept);
        QCOMPARE(r.status, 400);
        QVERIFY2(r.body.contains("refresh_token_already_used"), r.body.constData());
        QCOMPARE(refresh(session.refreshToken).status, 400);

        // Another session: its refreshes past the rate are refused until the window ends.
        session = account(signIn(email));
        for (int i = 0; i < kMisuseRefreshRate; ++i) {
            r = refresh(session.refreshToken);
            QVERIFY2(r.status == 200, r.body.constData());
            session = account(r);
        }
        r = refresh(session.refreshToken);
        QCOMPARE(r.status, 429);
        QVERIFY(r.header("retry-after").toInt() > 0);
        QCOMPARE(count(rows, {session.refreshToken}), kMisuseRefreshHistory + 1);
        // A session of its own is not held up by another's refreshes.
        QCOMPARE(refresh(account(signIn(email)).refreshToken).status, 200);
    }

    // A share still says when no account uses the address (the sharer needs to know), but each
    // user may ask only so often; another user is not held up by it.
    void shareLookupsAreRateLimitedPerUser() {
        const MisuseAccount sharer = newAccount("sharer");
        const MisuseAccount other = newAccount("other");
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.decks (id, topic, owner_id) VALUES ('misuse-deck', 'Shared', ?)"),
                               {QString::fromUtf8(sharer.id)}));
        auto share = [&](const MisuseAccount& who, const QString& email) {
            return send("POST", "/functions/v1/share-deck", signedIn(who.accessToken),
                        json::dump(Json{{"deck_id", "misuse-deck"}, {"email", email.toStdString()}}));
        };
        RawReply r = share(sharer, QStringLiteral("nobody@example.test"));
        QCOMPARE(r.status, 404);
        QVERIFY2(json::at(json::parse(r.body), "error") == Json("No account uses that email."), r.body.constData());
        for (int i = 1; i < kMisuseShareRate; ++i) QCOMPARE(share(sharer, uniqueEmail("unknown")).status, 404);
        r = share(sharer, QStringLiteral("nobody@example.test"));
        QCOMPARE(r.status, 429);
        QVERIFY(r.header("retry-after").toInt() > 0);
        QVERIFY2(json::at(json::parse(r.body), "error").get<std::string>().starts_with("Too many shares"), r.body.constData());
        QCOMPARE(share(other, QStringLiteral("nobody@example.test")).status, 403);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestGatewayMisuse)
#include "test_gateway_misuse.moc"
