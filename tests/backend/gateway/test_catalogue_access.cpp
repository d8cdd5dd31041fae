// Who may change a catalogue deck, asked of the running gateway with raw HTTP requests: a user
// who neither owns the deck nor holds the owner role cannot edit it, delete it or anything that
// hangs off it, overwrite or remove its media, or link it to a master deck, whatever REST call
// they make; the deck's uploader edits their own deck but cannot master it; owners can do all.
// What the server sets is the server's: a row's creation time and counts that are never below 0;
// and a learner's preview jobs are for the catalogue's decks, a few at a time.

#include "gateway_fixture.h"

#include "platform/json.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

namespace {

// Keys m_tokens and m_ids, both of which signUp fills. Anonymous is never signed up, so it has no
// entry in either: its token reads as empty and send() falls back to the anon key.
enum class Actor { Anonymous, Stranger, Uploader, Owner };

// One row of catalogueWrites: a request, and a question put to the database afterwards. The
// verdict rests on the probe rather than on the HTTP status, because a REST update or delete that
// matches no row the caller may touch can still answer with a 2xx.
struct CatalogueAccessCase {
    Actor actor;
    QByteArray method;
    QString path;  // {deck} and {master} are filled in
    // Takes three forms: null sends an empty body, a JSON string is sent as raw bytes typed
    // image/png, and anything else is dumped as JSON with its placeholders filled in.
    Json body;
    QString probe;     // superuser SQL answering one text, {deck}/{master} filled in
    // Passes through the same fill as the probe, so a row can expect "{master}" and be compared
    // with the id made for that round.
    QString expected;  // the probe's answer after the request
};

// Used for the upload that prepares each round. The media rows below spell the same bucket out in
// their paths, so a rename has to reach both.
const QString kImages = QStringLiteral("varnoquill-images");

}  // namespace

// addColumn and QFETCH carry the row through QVariant, which needs the type registered. The macro
// specialises a Qt template, so it has to stand outside the anonymous namespace and after the
// complete struct.
Q_DECLARE_METATYPE(CatalogueAccessCase)

class TestCatalogueAccess final : public QObject {
    Q_OBJECT

private:
    // Declared first and so destroyed last, after the network manager and the database handle that
    // talk to it.
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QNetworkAccessManager m_nam;
    // Opened by sql() on its first call rather than in initTestCase, and dropped in
    // cleanupTestCase before the gateway stops.
    QSqlDatabase m_db;
    QHash<Actor, QByteArray> m_tokens;
    QHash<Actor, QString> m_ids;
    // Shared by the three data-driven tests and raised before each use, so deck ids run deck-1,
    // deck-2 and on through the whole run. Rows of earlier rounds stay in the database; the rising
    // number keeps them from colliding with later ones.
    int m_round = 0;

    struct Reply {
        // Stays 0 when no HTTP answer came at all, since a missing status attribute converts to 0.
        // Status checks then fail instead of passing by accident.
        int status = 0;
        QByteArray body;
    };

    // Sends one request and blocks until it is finished, so the tests read as straight sequences.
    // The apikey header is the anon key unless `extra` replaces it, while `bearer` says who is
    // asking.
    Reply send(const QByteArray& method, const QString& path, const QByteArray& body, const QByteArray& bearer,
               const QByteArray& contentType = "application/json", const QList<QPair<QByteArray, QByteArray>>& extra = {}) {
        QNetworkRequest request(QUrl(m_gateway.url().toString() + path));
        request.setRawHeader("apikey", m_gateway.anonKey().toUtf8());
        request.setRawHeader("Content-Type", contentType);
        // An empty bearer means a visitor: the anon key then stands in both headers. The sign-up
        // and login calls depend on this too, as they run before any token exists.
        request.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_gateway.anonKey().toUtf8() : bearer));
        // Applied last on purpose: setRawHeader replaces an earlier value of the same name, which
        // is how the service role's request swaps its own key in for the anon key.
        for (const auto& [name, value] : extra) request.setRawHeader(name, value);
        QNetworkReply* reply = m_nam.sendCustomRequest(request, method, body);
        QEventLoop loop;
        // The reply finishes from within the event loop, so connecting here, before exec(), cannot
        // miss the signal.
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Status and body are copied out before the reply is handed to deleteLater, so the
        // returned value does not depend on the reply's lifetime.
        Reply r{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
        reply->deleteLater();
        return r;
    }

    // Runs one statement directly on the cluster, past the gateway, with `binds` filling the
    // question marks in order. Returns the first column of the first row as text. No row and a
    // null both come back as an empty string, which is why the probes use count or coalesce to
    // give each outcome its own word.
    QString sql(const QString& statement, const QVariantList& binds = {}) {
        // The first call needs a running gateway, because the connection comes from its cluster.
        if (!m_db.isOpen()) m_db = m_gateway.cluster().connect();
        QSqlQuery q(m_db);
        q.prepare(statement);
        for (const QVariant& v : binds) q.addBindValue(v);
        // A statement that fails is a mistake in the test's own setup or probe, so it ends the
        // whole run rather than being taken for an answer.
        if (!q.exec()) qFatal("%s", qPrintable(statement));
        return q.next() ? q.value(0).toString() : QString();
    }

    // Creates an account, gives it a role if one is named, then logs in and keeps the token and
    // user id under `actor`. The steps go in this order so that the role is in place before the
    // session is opened.
    void signUp(Actor actor, const QString& name, const QString& role = {}) {
        const QString email = name + QStringLiteral("@example.test");
        const Reply created = send("POST", QStringLiteral("/auth/v1/signup"),
                                   json::dump(Json{{"email", email}, {"password", "secret-pass"}}), {});
        // A failed check leaves only this helper, not initTestCase. The failure is still recorded,
        // and Qt Test runs no test function after a failed initTestCase.
        QCOMPARE(created.status, 200);
        if (!role.isEmpty()) QVERIFY(m_gateway.setAppRole(email, role));
        // The token is taken from this login and not from the sign-up answer, which was given
        // before the role was set.
        const Reply session = send("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                   json::dump(Json{{"email", email}, {"password", "secret-pass"}}), {});
        QCOMPARE(session.status, 200);
        const Json body = json::parse(session.body);
        m_tokens.insert(actor, QByteArray::fromStdString(body["access_token"].get<std::string>()));
        m_ids.insert(actor, QString::fromStdString(body["user"]["id"].get<std::string>()));
    }

private Q_SLOTS:
    // The three accounts serve every row of every test. Stranger and Uploader are created alike,
    // with no role; what sets them apart is that the test decks are inserted with the uploader's
    // id as owner_id.
    void initTestCase() {
        QVERIFY2(m_gateway.start(), qPrintable(m_gateway.error()));
        signUp(Actor::Stranger, QStringLiteral("stranger"));
        signUp(Actor::Uploader, QStringLiteral("uploader"));
        signUp(Actor::Owner, QStringLiteral("owner"), QStringLiteral("owner"));
    }
    void cleanupTestCase() {
        // Assigning an empty handle lets the connection go while the gateway is still up.
        m_db = QSqlDatabase();
        m_gateway.stop();
    }

    // Rows hold templates, since the deck and master they speak of are created only when
    // catalogueWrites runs. The refusals come first and expect the prepared value unchanged; the
    // permitted writes after them expect the new value. Several pairs differ in the actor alone,
    // which shows that a refusal comes from who asks and not from a request that could not work
    // anyway.
    void catalogueWrites_data() {
        QTest::addColumn<CatalogueAccessCase>("c");
        const QString topic = QStringLiteral("select topic from public.decks where id = '{deck}'");
        // An unlinked deck has a null master_id, which sql() would return as an empty string;
        // 'none' makes the unlinked state explicit.
        const QString master = QStringLiteral("select coalesce(master_id, 'none') from public.decks where id = '{deck}'");
        const QString deckCount = QStringLiteral("select count(*) from public.decks where id = '{deck}'");
        const QString cardQuestion = QStringLiteral("select question from public.deck_cards where deck_id = '{deck}'");
        const QString cardCount = QStringLiteral("select count(*) from public.deck_cards where deck_id = '{deck}'");
        // The coalesce wraps the whole subquery, so it also answers when the row is missing. A
        // deleted master reads 'gone' instead of giving no row.
        const QString masterTopic = QStringLiteral("select coalesce((select topic from public.deck_masters where id = '{master}'), 'gone')");
        // The stored size tells an untouched image from a replaced or removed one. The prepared
        // upload is "12345", 5 bytes; the stranger's 25-byte text would read 25, and a removed
        // object 'gone'.
        const QString image = QStringLiteral("select coalesce((select metadata->>'size' from storage.objects where name = 'decks/{deck}/card_a.png'), 'gone')");
        const QString previews = QStringLiteral("select count(*) from public.deck_previews where deck_id = '{deck}'");
        const Json retitle{{"topic", "Taken over"}};
        // The placeholder sits inside the JSON value and is replaced once the body has been dumped
        // to text.
        const Json linked{{"master_id", "{master}"}};

        QTest::addRow("stranger cannot retitle") << CatalogueAccessCase{Actor::Stranger, "PATCH", "/rest/v1/decks?id=eq.{deck}", retitle, topic, "Original"};
        QTest::addRow("visitor cannot retitle") << CatalogueAccessCase{Actor::Anonymous, "PATCH", "/rest/v1/decks?id=eq.{deck}", retitle, topic, "Original"};
        QTest::addRow("stranger cannot delete") << CatalogueAccessCase{Actor::Stranger, "DELETE", "/rest/v1/decks?id=eq.{deck}", nullptr, deckCount, "1"};
        // The filter names no id, so it covers the public decks of earlier rounds as well. The
        // probe still looks only at this round's deck.
        QTest::addRow("stranger cannot delete by filter") << CatalogueAccessCase{Actor::Stranger, "DELETE", "/rest/v1/decks?visibility=eq.public", nullptr, deckCount, "1"};
        QTest::addRow("stranger cannot master") << CatalogueAccessCase{Actor::Stranger, "PATCH", "/rest/v1/decks?id=eq.{deck}", linked, master, "none"};
        QTest::addRow("uploader cannot master") << CatalogueAccessCase{Actor::Uploader, "PATCH", "/rest/v1/decks?id=eq.{deck}", linked, master, "none"};
        // Tries the link at creation instead of by update. The probe counts decks on this round's
        // new master, to which nothing else is linked, so one accepted insert would read 1.
        QTest::addRow("uploader cannot insert a mastered deck") << CatalogueAccessCase{Actor::Uploader, "POST", "/rest/v1/decks",
            Json{{"topic", "Sneaky"}, {"owner_id", "{uploader}"}, {"master_id", "{master}"}},
            "select count(*) from public.decks where master_id = '{master}'", "0"};
        QTest::addRow("stranger cannot edit cards") << CatalogueAccessCase{Actor::Stranger, "PATCH", "/rest/v1/deck_cards?deck_id=eq.{deck}", Json{{"question", "Changed"}}, cardQuestion, "Q"};
        QTest::addRow("stranger cannot delete cards") << CatalogueAccessCase{Actor::Stranger, "DELETE", "/rest/v1/deck_cards?deck_id=eq.{deck}", nullptr, cardCount, "1"};
        // The prepared deck has the single card 'a'; an accepted insert of 'b' would make the
        // count 2.
        QTest::addRow("stranger cannot add cards") << CatalogueAccessCase{Actor::Stranger, "POST", "/rest/v1/deck_cards", Json{{"deck_id", "{deck}"}, {"card_id", "b"}}, cardCount, "1"};
        QTest::addRow("stranger cannot delete previews") << CatalogueAccessCase{Actor::Stranger, "DELETE", "/rest/v1/deck_previews?deck_id=eq.{deck}", nullptr, previews, "1"};
        QTest::addRow("stranger cannot rename a master") << CatalogueAccessCase{Actor::Stranger, "PATCH", "/rest/v1/deck_masters?id=eq.{master}", Json{{"topic", "Mine"}}, masterTopic, "Spanish"};
        QTest::addRow("uploader cannot delete a master") << CatalogueAccessCase{Actor::Uploader, "DELETE", "/rest/v1/deck_masters?id=eq.{master}", nullptr, masterTopic, "Spanish"};
        // The deck id in the topic makes the name unique to the round, so the count cannot pick up
        // masters made elsewhere.
        QTest::addRow("stranger cannot create a master") << CatalogueAccessCase{Actor::Stranger, "POST", "/rest/v1/deck_masters", Json{{"topic", "Fake {deck}"}},
            "select count(*) from public.deck_masters where topic = 'Fake {deck}'", "0"};
        // The bulk form of removal: the object's name travels in the body, and the path stops at
        // the bucket.
        QTest::addRow("stranger cannot remove media") << CatalogueAccessCase{Actor::Stranger, "DELETE", "/storage/v1/object/varnoquill-images",
            Json{{"prefixes", Json::array({"decks/{deck}/card_a.png"})}}, image, "5"};
        // A JSON string as the body makes catalogueWrites send these characters raw as image/png,
        // not as a quoted JSON document.
        QTest::addRow("stranger cannot overwrite media") << CatalogueAccessCase{Actor::Stranger, "PUT", "/storage/v1/object/varnoquill-images/decks/{deck}/card_a.png",
            Json("overwritten by a stranger"), image, "5"};
        // The rules let the right people through.
        QTest::addRow("uploader retitles their deck") << CatalogueAccessCase{Actor::Uploader, "PATCH", "/rest/v1/decks?id=eq.{deck}", retitle, topic, "Taken over"};
        QTest::addRow("owner retitles any deck") << CatalogueAccessCase{Actor::Owner, "PATCH", "/rest/v1/decks?id=eq.{deck}", retitle, topic, "Taken over"};
        // The same request as the two "cannot master" rows, and the one actor for whom the link
        // must hold.
        QTest::addRow("owner masters a deck") << CatalogueAccessCase{Actor::Owner, "PATCH", "/rest/v1/decks?id=eq.{deck}", linked, master, "{master}"};
        QTest::addRow("owner renames a master") << CatalogueAccessCase{Actor::Owner, "PATCH", "/rest/v1/deck_masters?id=eq.{master}", Json{{"topic", "Mine"}}, masterTopic, "Mine"};
        QTest::addRow("uploader deletes their deck") << CatalogueAccessCase{Actor::Uploader, "DELETE", "/rest/v1/decks?id=eq.{deck}", nullptr, deckCount, "0"};
        QTest::addRow("owner deletes any deck") << CatalogueAccessCase{Actor::Owner, "DELETE", "/rest/v1/decks?id=eq.{deck}", nullptr, deckCount, "0"};
    }

    // Prepares one deck with everything that hangs off it, sends the row's request as its actor,
    // and then asks the database what is true. Each row gets its own deck and master, so a
    // permitted delete or retitle leaves nothing for the next row to trip over.
    void catalogueWrites() {
        QFETCH(CatalogueAccessCase, c);
        // A fresh public deck of the uploader, with a card, its image, a preview and a master.
        const QString deck = QStringLiteral("deck-%1").arg(++m_round);
        // Every round adds another master called 'Spanish', so the rows address masters by the id
        // returned here, not by topic.
        const QString masterId = sql(QStringLiteral("insert into public.deck_masters (topic) values ('Spanish') returning id"));
        sql(QStringLiteral("insert into public.decks (id, topic, owner_id, visibility) values (?, 'Original', ?, 'public')"),
            {deck, m_ids[Actor::Uploader]});
        sql(QStringLiteral("insert into public.deck_cards (deck_id, card_id, question) values (?, 'a', 'Q')"), {deck});
        sql(QStringLiteral("insert into public.deck_previews (deck_id, image_path) values (?, 'previews/p.png')"), {deck});
        // The image goes through the storage endpoint with the uploader's own token, not through
        // SQL. A 200 is required because the media rows would mean nothing without a stored object
        // to protect.
        const Reply stored = send("POST", QStringLiteral("/storage/v1/object/%1/decks/%2/card_a.png").arg(kImages, deck), "12345",
                                  m_tokens[Actor::Uploader], "image/png");
        QVERIFY2(stored.status == 200, stored.body.constData());

        // Takes its text by value, so replace() works on a copy and the fetched row keeps its
        // placeholders.
        auto fill = [&](QString text) {
            return text.replace(QStringLiteral("{deck}"), deck)
                .replace(QStringLiteral("{master}"), masterId)
                .replace(QStringLiteral("{uploader}"), m_ids[Actor::Uploader]);
        };
        QByteArray body;
        QByteArray contentType = "application/json";
        if (c.body.is_string()) {
            body = QByteArray::fromStdString(c.body.get<std::string>());
            contentType = "image/png";
        } else if (!c.body.is_null()) {
            // Filling the dumped text, rather than walking the JSON, reaches placeholders at any
            // depth, such as the one inside the "prefixes" array.
            body = fill(json::dumpText(c.body)).toUtf8();
        }
        // value() gives an empty token for Anonymous without adding an entry to the hash. The
        // x-upsert header goes with every request but matters to storage: it asks for an existing
        // object to be replaced, so the overwrite is not turned away merely because the image is
        // there.
        const Reply reply = send(c.method, fill(c.path), body, m_tokens.value(c.actor), contentType, {{"x-upsert", "true"}});
        // Asked after the reply has finished, so the probe sees the request's final effect.
        QCOMPARE(sql(fill(c.probe)), fill(c.expected));
        // A refused write never claims to have changed something it did not.
        if (reply.status >= 200 && reply.status < 300 && c.expected == QStringLiteral("Original"))
            QVERIFY2(json::parse(reply.body).empty() || reply.body.isEmpty(), reply.body.constData());
    }

    // Each case on a fresh public deck of the uploader, stored on 2020-01-01.
    void serverSetColumns_data() {
        QTest::addColumn<QString>("who");  // "uploader", "stranger" or "service" (the worker's and the seed's key)
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Json>("body");
        // Compared exactly here, unlike in catalogueWrites: a value the server overrides must
        // still be accepted, while a count below 0 must be refused with 400.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("probe");
        QTest::addColumn<QString>("expected");
        // Describes every deck titled 'New {deck}' in one text: whether it is dated within the
        // last hour and not in the future, then its counts. concat_ws skips nulls, so a deck sent
        // without byte_size reads "true 0", and one sent with byte_size 0 reads "true 0 0". A kept
        // date of 9999 would read "false 0", and no deck at all 'none'.
        const QString newDeck = QStringLiteral("select coalesce(string_agg(concat_ws(' ', (created_at > now() - interval '1 hour' and created_at <= now())::text, "
                                               "card_count, byte_size), ','), 'none') from public.decks where topic = 'New {deck}'");
        // Describes the prepared deck. An untouched one reads "2020-01-01 Original 1 10".
        const QString stored = QStringLiteral("select concat_ws(' ', created_at::date, topic, card_count, byte_size) from public.decks where id = '{deck}'");
        // Adds to a row's own fields those that each new deck here shares. The topic is what
        // newDeck searches by, because the request does not choose an id.
        const auto deck = [](Json extra) {
            extra["topic"] = "New {deck}";
            extra["owner_id"] = "{uploader}";
            extra["visibility"] = "public";
            return extra;
        };
        QTest::addRow("a learner's deck is dated by the server")
            << "uploader" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"created_at", "9999-12-31T00:00:00Z"}}) << 201 << newDeck << "true 0";
        // The counterpart of the row above: with the service key the date that was sent is kept,
        // so the probe reads it back as it is.
        QTest::addRow("the service role dates what it writes")
            << "service" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"created_at", "2001-02-03T12:00:00Z"}}) << 201
            << "select created_at::date::text from public.decks where topic = 'New {deck}'" << "2001-02-03";
        // Sends a new topic along with the date. "Renamed" proves that the update was carried out,
        // so the unchanged date is not just the result of a refused request.
        QTest::addRow("an update keeps the creation time")
            << "uploader" << QByteArray("PATCH") << "/rest/v1/decks?id=eq.{deck}" << Json{{"created_at", "9999-12-31T00:00:00Z"}, {"topic", "Renamed"}} << 204
            << stored << "2020-01-01 Renamed 1 10";
        QTest::addRow("a card count below 0") << "uploader" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"card_count", -1}}) << 400 << newDeck << "none";
        QTest::addRow("a card count of 0") << "uploader" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"card_count", 0}}) << 201 << newDeck << "true 0";
        QTest::addRow("a byte size below 0") << "uploader" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"byte_size", -1}}) << 400 << newDeck << "none";
        QTest::addRow("a byte size of 0") << "uploader" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"byte_size", 0}}) << 201 << newDeck << "true 0 0";
        // Both counts are bad, and the probe shows that neither replaced the prepared 1 and 10.
        QTest::addRow("an update to a count below 0")
            << "uploader" << QByteArray("PATCH") << "/rest/v1/decks?id=eq.{deck}" << Json{{"card_count", -5}, {"byte_size", -5}} << 400 << stored
            << "2020-01-01 Original 1 10";
        // The service key may set the creation time but gets no exemption from the lower bound on
        // counts.
        QTest::addRow("the service role cannot store a count below 0")
            << "service" << QByteArray("POST") << "/rest/v1/decks" << deck(Json{{"card_count", -1}}) << 400 << newDeck << "none";
        // The probe takes the earliest job of the uploader, so a single row kept at the year 2000
        // turns the answer to false.
        QTest::addRow("a learner's job is queued at the server's time")
            << "uploader" << QByteArray("POST") << "/rest/v1/generation_jobs"
            << Json{{"user_id", "{uploader}"}, {"job_type", "latency_check"}, {"status", "completed"}, {"request", Json{{"latency_check", true}}},
                    {"created_at", "2000-01-01T00:00:00Z"}}
            << 201
            << "select (min(created_at) > now() - interval '1 hour')::text from public.generation_jobs where user_id = '{uploader}'" << "true";
        // The probe reads the status as well: the request sends none, and the stored report is
        // expected to be 'open'.
        QTest::addRow("a learner's report is dated by the server")
            << "stranger" << QByteArray("POST") << "/rest/v1/deck_reports"
            << Json{{"deck_id", "{deck}"}, {"reporter_id", "{stranger}"}, {"reason", "spam"}, {"created_at", "2000-01-01T00:00:00Z"}}
            << 201 << "select concat_ws(' ', status, (created_at > now() - interval '1 hour')::text) from public.deck_reports where deck_id = '{deck}'"
            << "open true";
    }
    // Stores a deck with known counts and an old date, sends the row's request, then checks the
    // status first and the database second. The status message prints the server's answer, which
    // explains a failure better than the probe would.
    void serverSetColumns() {
        QFETCH(QString, who);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(Json, body);
        QFETCH(int, status);
        QFETCH(QString, probe);
        QFETCH(QString, expected);
        const QString deck = QStringLiteral("deck-%1").arg(++m_round);
        // Noon UTC keeps the date at 2020-01-01 when the probe casts it in a session time zone
        // some hours away from UTC.
        sql(QStringLiteral("insert into public.decks (id, topic, owner_id, visibility, card_count, byte_size, created_at) "
                           "values (?, 'Original', ?, 'public', 1, 10, '2020-01-01T12:00:00Z')"),
            {deck, m_ids[Actor::Uploader]});
        const auto fill = [&](QString text) {
            return text.replace(QStringLiteral("{deck}"), deck)
                .replace(QStringLiteral("{uploader}"), m_ids[Actor::Uploader])
                .replace(QStringLiteral("{stranger}"), m_ids[Actor::Stranger]);
        };
        // Any name other than "service" or "stranger" falls through to the uploader, so a misspelt
        // one would quietly test the wrong caller.
        const QByteArray bearer = who == QLatin1String("service") ? m_gateway.serviceRoleKey().toUtf8()
                                  : who == QLatin1String("stranger") ? m_tokens[Actor::Stranger]
                                                                      : m_tokens[Actor::Uploader];
        QList<QPair<QByteArray, QByteArray>> extra;
        // send() puts the anon key into apikey; for the service role both headers have to carry
        // its own key.
        if (who == QLatin1String("service")) extra.append({"apikey", bearer});
        const Reply reply = send(method, fill(path), fill(json::dumpText(body)).toUtf8(), bearer, "application/json", extra);
        QVERIFY2(reply.status == status, qPrintable(QStringLiteral("%1: %2").arg(reply.status).arg(QString::fromUtf8(reply.body))));
        QCOMPARE(sql(fill(probe)), fill(expected));
    }

    // A learner's preview job: of a catalogue deck, or of her own private deck when backend
    // generation is hers; at most four of them queued or running at once. Owners are not bound.
    // Her room, asked first, counts the same open jobs (queued and running) and names her bound.
    void learnersPreviewJobs_data() {
        QTest::addColumn<QString>("who");   // "stranger", "uploader" or "owner"
        QTest::addColumn<QString>("deck");  // "public" (the uploader's) or "private" (the uploader's)
        QTest::addColumn<bool>("granted");  // the uploader may use backend generation
        // Serves twice: as the number of jobs to prepare and as the count that preview_queue_room
        // must report.
        QTest::addColumn<int>("open");      // preview jobs of the caller already queued
        // Empty means that the job must be accepted; otherwise it is the text the refusal must
        // contain.
        QTest::addColumn<QString>("refusal");
        const QString catalogueOnly = QStringLiteral("Previews are made for decks in the catalogue.");
        const QString tooMany = QStringLiteral("At most 4 previews can be queued at a time; try again when one is done.");
        QTest::addRow("a catalogue deck") << "stranger" << "public" << false << 0 << "";
        QTest::addRow("an own catalogue deck") << "uploader" << "public" << false << 0 << "";
        QTest::addRow("an own private deck") << "uploader" << "private" << false << 0 << catalogueOnly;
        // Differs from the row above in the grant alone, so the grant is what opens the private
        // deck.
        QTest::addRow("an own private deck, backend generation granted") << "uploader" << "private" << true << 0 << "";
        QTest::addRow("a third, one queued and one running") << "stranger" << "public" << false << 2 << "";
        // Three open jobs and the new one make four, which is still within the bound; the next row
        // starts from four and is refused.
        QTest::addRow("a fourth open preview") << "stranger" << "public" << false << 3 << "";
        QTest::addRow("a fifth open preview") << "stranger" << "public" << false << 4 << tooMany;
        // The grant widens which decks may be used, not how many jobs may wait.
        QTest::addRow("a fifth open preview, granted") << "uploader" << "private" << true << 4 << tooMany;
        // The deck is the uploader's private one and four jobs are open already, so this single
        // request would break both rules for a learner.
        QTest::addRow("an owner's fifth, of a private deck") << "owner" << "private" << false << 4 << "";
    }
    // Sets the deck, the grant and the queue to the row's state, asks for the room, and only then
    // posts the job. Asking first matters, because an accepted job would raise the open count by
    // one.
    void learnersPreviewJobs() {
        QFETCH(QString, who);
        QFETCH(QString, deck);
        QFETCH(bool, granted);
        QFETCH(int, open);
        QFETCH(QString, refusal);
        const Actor actor = who == QLatin1String("owner") ? Actor::Owner : who == QLatin1String("uploader") ? Actor::Uploader : Actor::Stranger;
        const QString caller = m_ids[actor];
        const QString id = QStringLiteral("deck-%1").arg(++m_round);
        // The deck belongs to the uploader whoever the caller is; the row chooses only its
        // visibility.
        sql(QStringLiteral("insert into public.decks (id, topic, owner_id, visibility, card_count) values (?, 'Pictured', ?, ?, 1)"),
            {id, m_ids[Actor::Uploader], deck});
        // Written for false as well as true, so a grant from an earlier row does not linger. The
        // merge replaces this one key and keeps the rest. The uploader's token dates from
        // initTestCase, so the granted rows expect the change to count without a new login.
        sql(QStringLiteral("update auth.users set raw_app_meta_data = raw_app_meta_data || jsonb_build_object('allow_backend_generation', ?::boolean) "
                           "where id = ?::uuid"),
            {granted, m_ids[Actor::Uploader]});
        // Clears the preview jobs of all users, including those accepted in earlier rows, which
        // would otherwise add to the number of open ones.
        sql(QStringLiteral("delete from public.generation_jobs where job_type = 'deck_preview'"));
        // Even numbers are queued and odd ones running, so two jobs give one of each and four give
        // two of each. Their deck ids carry the number as a suffix and so differ from `id`, which
        // lets the final count see the posted job alone.
        for (int i = 0; i < open; ++i)
            sql(QStringLiteral("insert into public.generation_jobs (user_id, job_type, deck_id, request, status) "
                               "values (?, 'deck_preview', ?, jsonb_build_object('deck_id', ?::text), ?)"),
                {caller, id + QString::number(i), id + QString::number(i), i % 2 ? QStringLiteral("running") : QStringLiteral("queued")});
        // Finished ones do not count.
        sql(QStringLiteral("insert into public.generation_jobs (user_id, job_type, deck_id, request, status) "
                           "values (?, 'deck_preview', 'done', '{\"deck_id\": \"done\"}', 'completed')"),
            {caller});

        const Reply room = send("POST", QStringLiteral("/rest/v1/rpc/preview_queue_room"), "{}", m_tokens[actor]);
        QVERIFY2(room.status == 200, room.body.constData());
        // An owner's limit is expected as null, not as a large number.
        const Json expectedRoom{{"open", open}, {"limit", actor == Actor::Owner ? Json() : Json(4)}};
        // Comparing the whole documents as text also catches a field that is missing or has been
        // added.
        QCOMPARE(json::dumpText(json::parse(room.body)), json::dumpText(expectedRoom));

        const Json job{{"user_id", caller.toStdString()}, {"job_type", "deck_preview"}, {"deck_id", id.toStdString()},
                       {"request", Json{{"deck_id", id.toStdString()}}}};
        const Reply reply = send("POST", QStringLiteral("/rest/v1/generation_jobs"), json::dump(job), m_tokens[actor]);
        // Read from the table whatever the reply said, so a refusal that stored the job all the
        // same, or an acceptance that stored nothing, is caught.
        const QString queued = sql(QStringLiteral("select count(*) from public.generation_jobs where deck_id = ? and user_id = ?"), {id, caller});
        if (refusal.isEmpty()) {
            QVERIFY2(reply.status == 201, reply.body.constData());
            QCOMPARE(queued, QStringLiteral("1"));
        } else {
            // Any status from 400 up will do; it is the wording that tells which of the two rules
            // refused the job.
            QVERIFY2(reply.status >= 400 && reply.body.contains(refusal.toUtf8()), reply.body.constData());
            QCOMPARE(queued, QStringLiteral("0"));
        }
    }
};

// QNetworkAccessManager and QEventLoop need an application object with an event loop, but nothing
// here needs a window.
TIVORN_TEST_GUILESS_MAIN(TestCatalogueAccess)
#include "test_catalogue_access.moc"
