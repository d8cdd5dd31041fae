// What an account may do, decided by the server against what the account holder's own client
// could send: the stored role and not the token's copy, a deleted or banned account's token,
// the starting balance and the spend, links that a password change or a new sign-up spends,
// goal links to decks, shared cover objects, and reservations a client cannot take back.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "test_paths.h"

#include "models/app_config_overrides.h"
#include "models/token_pricing.h"
#include "models/user_role.h"
#include "services/open_ai_cost_estimator.h"
#include "services/current_token_pricing.h"
#include "platform/json.h"
#include "services/api_config.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"
#include <QUrlQuery>

namespace {

using AccountRightsReply = GatewayReply;

struct Account {
    QString id;
    QString email;
    QByteArray token;
};

const QByteArray kAccountRightsPassword = "correct horse 1";

}  // namespace

class TestAccountRights final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QNetworkAccessManager m_nam;
    int m_serial = 0;

    AccountRightsReply send(const QByteArray& method, const QString& url, const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers,
                            const QString& apiKey = {}) {
        return sendGatewayRequest(m_nam, method, url, body, headers, apiKey.isEmpty() ? m_gateway.anonKey() : apiKey);
    }

    // A JSON request to this test's gateway; `bearer` signs it in.
    AccountRightsReply callRaw(const QByteArray& method, const QString& path, const QByteArray& body, const QByteArray& bearer = {},
                               QList<QPair<QByteArray, QByteArray>> headers = {}) {
        headers.emplaceBack("Content-Type", "application/json");
        if (!bearer.isEmpty()) headers.emplaceBack("Authorization", "Bearer " + bearer);
        return send(method, m_gateway.url().toString() + path, body, headers);
    }
    AccountRightsReply call(const QByteArray& method, const QString& path, const Json& body, const QByteArray& bearer = {},
                            QList<QPair<QByteArray, QByteArray>> headers = {}) {
        return callRaw(method, path, body.is_null() ? QByteArray() : json::dump(body), bearer, std::move(headers));
    }

    AccountRightsReply upload(const QString& object, const QByteArray& bytes, const QByteArray& bearer) {
        return send("POST", m_gateway.url().toString() + "/storage/v1/object/varnoquill-images/" + object, bytes,
                    {{"Content-Type", "image/png"}, {"Authorization", "Bearer " + bearer}, {"x-upsert", "true"}});
    }
    QByteArray served(const QString& object) {
        return send("GET", m_gateway.url().toString() + "/storage/v1/object/public/varnoquill-images/" + object, {}, {}).body;
    }

    QString uniqueEmail(const char* tag) { return QStringLiteral("%1-%2@example.test").arg(QLatin1String(tag)).arg(++m_serial); }

    // An account signed up the way the application does it (this gateway confirms at once).
    Account signUp(const char* tag, const Json& data = Json::object()) {
        Account a;
        a.email = uniqueEmail(tag);
        const AccountRightsReply r = call("POST", "/auth/v1/signup", Json{{"email", a.email.toStdString()}, {"password", kAccountRightsPassword.toStdString()}, {"data", data}});
        a.token = r.text("access_token").toUtf8();
        a.id = json::text(json::at(json::at(r.json(), "user"), "id")).value_or(QString());
        if (a.token.isEmpty() || a.id.isEmpty()) qWarning("sign-up failed: %s", r.body.constData());
        return a;
    }
    QByteArray signIn(const QString& email, const QByteArray& password = kAccountRightsPassword) {
        return call("POST", "/auth/v1/token?grant_type=password", Json{{"email", email.toStdString()}, {"password", password.toStdString()}})
            .text("access_token")
            .toUtf8();
    }

    bool su(const QString& sql, const QVariantList& values = {}) {
        const bool ok = m_gateway.exec(sql, values);
        if (!ok) qWarning("%s: %s", qPrintable(sql), qPrintable(m_gateway.error()));
        return ok;
    }
    QVariant suValue(const QString& sql, const QVariantList& values = {}) { return m_gateway.value(sql, values); }
    Json storedMetadata(const QString& id) {
        return json::parse(suValue(QStringLiteral("SELECT raw_user_meta_data::text FROM auth.users WHERE id = ?::uuid"), {id}).toString().toUtf8());
    }

    // The link of the newest mail of `kind` to `to` in a gateway's mailbox folder.
    QString lastLink(const QString& dataDir, const QString& to, const QString& kind, int skip = 0) {
        QDir dir(dataDir + QStringLiteral("/mail"));
        for (const QString& name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name | QDir::Reversed)) {
            QFile f(dir.filePath(name));
            if (!f.open(QIODevice::ReadOnly)) continue;
            QString mailTo, mailKind, link;
            for (const QByteArray& line : f.readAll().split('\n')) {
                if (line.startsWith("To: ")) mailTo = QString::fromUtf8(line.mid(4));
                if (line.startsWith("Kind: ")) mailKind = QString::fromUtf8(line.mid(6));
                if (line.startsWith("Link: ")) link = QString::fromUtf8(line.mid(6));
            }
            if (mailTo == to && mailKind == kind && skip-- == 0) return link;
        }
        return {};
    }
    // Opens a mailed link as a browser would: the fragment of where it leads.
    QUrlQuery openLink(const QString& link) {
        const AccountRightsReply r = send("GET", link, {}, {});
        return QUrlQuery(QUrl(QString::fromUtf8(r.headers.value("location"))).fragment());
    }

    static bool refused(const AccountRightsReply& r) { return r.status == 401 || r.status == 403; }

    QByteArray privateDeck(const Account& owner, const QString& id) {
        const Json deck{{"id", id.toStdString()}, {"topic", "Secret"}, {"owner_id", owner.id.toStdString()}, {"visibility", "private"}};
        const AccountRightsReply r = call("POST", "/rest/v1/decks", deck, owner.token);
        return r.status == 201 ? QByteArray("ok") : r.body;
    }

    // What a new account starts with, worked out as the application works it out.
    static qint64 freeTokens() { return currentTokenPricing().freeSignupTokens(); }

private slots:
    void initTestCase() {
        ApiConfig::setValues({});
        QVERIFY2(m_gateway.start(), qPrintable(m_gateway.error()));
    }

    void cleanupTestCase() { m_gateway.stop(); }

    // A role taken away (or given) acts at the next request, in the functions as in the data API.
    void theStoredRoleDecides() {
        const Account alice = signUp("role-alice");
        QCOMPARE(privateDeck(alice, QStringLiteral("alice-private")), QByteArray("ok"));
        const Account former = signUp("role-former");
        QVERIFY(m_gateway.setAppRole(former.email, QStringLiteral("owner")));
        const QByteArray ownerToken = signIn(former.email);
        QCOMPARE(call("POST", "/functions/v1/list-users", Json::object(), ownerToken).status, 200);

        QVERIFY(m_gateway.setAppRole(former.email, QStringLiteral("free")));
        const AccountRightsReply share = call("POST", "/functions/v1/share-deck", Json{{"deck_id", "alice-private"}, {"email", former.email.toStdString()}}, ownerToken);
        QCOMPARE(share.status, 403);
        QCOMPARE(suValue(QStringLiteral("SELECT count(*) FROM public.deck_shares WHERE deck_id = 'alice-private'")).toInt(), 0);
        QCOMPARE(call("GET", "/rest/v1/decks?id=eq.alice-private&select=id", nullptr, ownerToken).body, QByteArray("[]"));
        QCOMPARE(call("POST", "/functions/v1/list-users", Json::object(), ownerToken).status, 403);
        QCOMPARE(call("POST", "/functions/v1/admin-user", Json{{"action", "set_tokens"}, {"user_id", former.id.toStdString()}, {"tokens", 999}},
                      ownerToken)
                     .status,
                 403);

        // Given the role after signing in, the same token acts as owner at once.
        const Account promoted = signUp("role-promoted");
        QVERIFY(m_gateway.setAppRole(promoted.email, QStringLiteral("owner")));
        QCOMPARE(call("POST", "/functions/v1/list-users", Json::object(), promoted.token).status, 200);
    }

    // The stored role is read as the application reads it: trimmed, in any case, "admin" the
    // older name of "owner"; in the functions as in the data API's policies.
    void theOwnerRoleIsReadAsTheApplicationReadsIt_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("owner");
        QTest::addRow("owner") << QStringLiteral("owner") << true;
        QTest::addRow("capitalised, blanks around") << QStringLiteral(" Owner ") << true;
        QTest::addRow("admin in capitals") << QStringLiteral("ADMIN") << true;
        QTest::addRow("a tab and a line break around") << QStringLiteral("\tadmin\n") << true;
        QTest::addRow("a no-break space before") << QStringLiteral("\u00a0owner") << true;
        QTest::addRow("owners") << QStringLiteral("owners") << false;
        QTest::addRow("free") << QStringLiteral("free") << false;
    }
    void theOwnerRoleIsReadAsTheApplicationReadsIt() {
        QFETCH(QString, role);
        QFETCH(bool, owner);
        QCOMPARE(parseUserRole(role) == UserRole::Owner, owner);
        const Account a = signUp("spelled-role");
        QVERIFY(m_gateway.setAppRole(a.email, role));
        QCOMPARE(call("POST", "/functions/v1/list-users", Json::object(), a.token).status, owner ? 200 : 403);
        const AccountRightsReply note = call("POST", "/rest/v1/admin_user_notes", Json{{"user_id", a.id.toStdString()}, {"note", "spelled"}}, a.token);
        QVERIFY2(owner ? note.status == 201 : refused(note), note.body.constData());
        QCOMPARE(suValue(QStringLiteral("SELECT count(*) FROM public.admin_user_notes WHERE user_id = ?::uuid"), {a.id}).toInt(), owner ? 1 : 0);
    }

    // A first balance is priced as the application prices it: with the settings row's price
    // overrides, not only the configuration's prices.
    void aFirstBalanceIsPricedWithTheSettingsOverrides() {
        QVERIFY(su(QStringLiteral("INSERT INTO public.app_settings (id, openai_image_1024_cost) VALUES (1, 0.002) "
                                  "ON CONFLICT (id) DO UPDATE SET openai_image_1024_cost = 0.002")));
        const qint64 plainWorth = currentTokenPricing().tokensForBudget(1.5);
        const qint64 plainFree = freeTokens();
        AppConfigOverrides overrides;
        overrides.openAiImage1024Cost = 0.002;
        ApiConfig::setOverrides(overrides);
        OpenAiCostEstimator::clearPricingCaches();
        const qint64 worth = currentTokenPricing().tokensForBudget(1.5);
        const qint64 free = freeTokens();
        ApiConfig::setOverrides(std::nullopt);
        OpenAiCostEstimator::clearPricingCaches();
        // Cheaper pictures make cheaper tokens: more of them for the same dollars.
        QVERIFY2(worth > plainWorth && free > plainFree, qPrintable(QStringLiteral("%1 %2 %3 %4").arg(worth).arg(plainWorth).arg(free).arg(plainFree)));

        // The application's own set-up of an older account, and of a new one.
        const Account legacy = signUp("priced-legacy");
        QVERIFY(su(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = '{\"balance_usd\": 1.5}' WHERE id = ?::uuid"), {legacy.id}));
        AccountRightsReply r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", worth + 1}}}}, legacy.token);
        QCOMPARE(r.status, 403);
        r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", worth}}}}, legacy.token);
        QCOMPARE(r.status, 200);
        QCOMPARE(json::integer(json::at(storedMetadata(legacy.id), "balance_tokens")), std::optional(worth));
        const Account fresh = signUp("priced-fresh", Json{{"role", "free"}, {"balance_tokens", free}, {"total_spend_usd", 0}});
        QCOMPARE(json::integer(json::at(storedMetadata(fresh.id), "balance_tokens")), std::optional(free));
        QVERIFY(su(QStringLiteral("UPDATE public.app_settings SET openai_image_1024_cost = NULL WHERE id = 1")));
    }

    // After the account is deleted its unexpired token is refused everywhere.
    void aDeletedAccountsTokenActsNowhere() {
        const Account gone = signUp("deleted");
        QCOMPARE(call("POST", "/functions/v1/delete-account", Json{{"delete_data", true}}, gone.token).status, 200);
        QCOMPARE(suValue(QStringLiteral("SELECT count(*) FROM auth.users WHERE id = ?::uuid"), {gone.id}).toInt(), 0);
        QCOMPARE(call("GET", "/rest/v1/decks?select=id", nullptr, gone.token).status, 401);
        const Json deck{{"id", "ghost-deck"}, {"topic", "Ghost"}, {"owner_id", gone.id.toStdString()}, {"visibility", "public"}};
        QCOMPARE(call("POST", "/rest/v1/decks", deck, gone.token).status, 401);
        QVERIFY(refused(call("POST", "/rest/v1/rpc/spend_generation_tokens", Json{{"tokens", 1}, {"cost_usd", 0}}, gone.token)));
        QCOMPARE(upload(QStringLiteral("category_covers/ghost.png"), "png", gone.token).storageStatus(), QStringLiteral("401"));
        QCOMPARE(call("POST", "/functions/v1/share-deck", Json{{"deck_id", "x"}, {"email", "a@b.test"}}, gone.token).status, 401);
        const AccountRightsReply user = call("GET", "/auth/v1/user", nullptr, gone.token);
        QVERIFY2(user.status == 403 || user.status == 401, user.body.constData());
        QCOMPARE(suValue(QStringLiteral("SELECT count(*) FROM public.decks WHERE id = 'ghost-deck'")).toInt(), 0);
    }

    // How much an account starts with is the server's to say: a sign-up asking for more gets the
    // free budget, an account without a balance may be given no more than that (or what its older
    // dollar balance is worth), and from there the holder only spends.
    void theStartingBalanceIsTheServers() {
        QVERIFY(freeTokens() > 0);
        const Account greedy = signUp("greedy", Json{{"role", "free"}, {"balance_tokens", 10000}, {"total_spend_usd", 0}});
        QCOMPARE(json::integer(json::at(storedMetadata(greedy.id), "balance_tokens")), std::optional(freeTokens()));
        // What the application itself asks for at sign-up is kept as it is.
        const Account plain = signUp("plain", Json{{"role", "free"}, {"balance_tokens", freeTokens()}, {"total_spend_usd", 0}});
        QCOMPARE(json::integer(json::at(storedMetadata(plain.id), "balance_tokens")), std::optional(freeTokens()));

        const Account bare = signUp("bare", Json{{"role", "free"}});
        AccountRightsReply r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", 10000}}}}, bare.token);
        QCOMPARE(r.status, 403);
        QVERIFY(!json::has(storedMetadata(bare.id), "balance_tokens"));
        r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", freeTokens()}}}}, bare.token);
        QCOMPARE(r.status, 200);
        r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", freeTokens() + 1}}}}, bare.token);
        QCOMPARE(r.status, 403);
        QCOMPARE(json::integer(json::at(storedMetadata(bare.id), "balance_tokens")), std::optional(freeTokens()));

        // An account from before token balances is seeded with what its dollars are worth.
        const Account legacy = signUp("legacy");
        QVERIFY(su(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = '{\"balance_usd\": 1.5}' WHERE id = ?::uuid"), {legacy.id}));
        const qint64 worth = currentTokenPricing().tokensForBudget(1.5);
        r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", worth + 1}}}}, legacy.token);
        QCOMPARE(r.status, 403);
        r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", worth}}}}, legacy.token);
        QCOMPARE(r.status, 200);
    }

    // A spend is a finite amount and its total only rises, whatever is sent.
    void theSpendOnlyRises_data() {
        QTest::addColumn<QByteArray>("cost");
        QTest::addRow("NaN") << QByteArray("\"NaN\"");
        QTest::addRow("Infinity") << QByteArray("\"Infinity\"");
        QTest::addRow("-Infinity") << QByteArray("\"-Infinity\"");
        QTest::addRow("overflowing number") << QByteArray("1e400");
    }
    void theSpendOnlyRises() {
        QFETCH(QByteArray, cost);
        const Account a = signUp("spender", Json{{"role", "free"}, {"balance_tokens", 5}, {"total_spend_usd", 0.5}});
        const AccountRightsReply spent = callRaw("POST", "/rest/v1/rpc/spend_generation_tokens", QByteArray("{\"tokens\": 1, \"cost_usd\": " + cost + "}"), a.token);
        QCOMPARE(spent.status, 400);
        if (cost.startsWith('"')) QCOMPARE(spent.text("code"), QStringLiteral("22023"));
        Json meta = storedMetadata(a.id);
        QCOMPARE(json::integer(json::at(meta, "balance_tokens")), std::optional<qint64>(5));
        QCOMPARE(json::number(json::at(meta, "total_spend_usd")), std::optional(0.5));

        // Through the metadata: no reset, no overflow, no text.
        for (const QByteArray& value : {QByteArray("0"), QByteArray("1e400"), QByteArray("\"NaN\""), QByteArray("null"), cost}) {
            const AccountRightsReply r = callRaw("PUT", "/auth/v1/user", QByteArray("{\"data\": {\"total_spend_usd\": " + value + "}}"), a.token);
            QVERIFY2(r.status == 403 || r.status == 400, value.constData());
        }
        QCOMPARE(json::number(json::at(storedMetadata(a.id), "total_spend_usd")), std::optional(0.5));

        // A spend stored unreadable before these rules cannot be started afresh by the holder.
        QVERIFY(su(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || '{\"total_spend_usd\": \"NaN\"}' "
                                  "WHERE id = ?::uuid"),
                   {a.id}));
        QCOMPARE(call("PUT", "/auth/v1/user", Json{{"data", Json{{"total_spend_usd", 0}}}}, a.token).status, 403);
        // The metadata sent back as it stands still saves the rest.
        meta = storedMetadata(a.id);
        meta["theme"] = "dark";
        QCOMPARE(call("PUT", "/auth/v1/user", Json{{"data", meta}}, a.token).status, 200);
        QCOMPARE(json::text(json::at(storedMetadata(a.id), "total_spend_usd")), std::optional(QStringLiteral("NaN")));
    }

    // A banned account neither reads nor writes its record, and a link gives it no session.
    void bannedAccountsAreRefused() {
        const Account a = signUp("banned", Json{{"role", "free"}, {"balance_tokens", 3}});
        for (int i = 0; i < 2; ++i) QCOMPARE(call("POST", "/auth/v1/otp", Json{{"email", a.email.toStdString()}}).status, 200);
        const QString link = lastLink(m_gateway.dataDir(), a.email, QStringLiteral("magiclink"));
        const QString other = lastLink(m_gateway.dataDir(), a.email, QStringLiteral("magiclink"), 1);
        QVERIFY(!link.isEmpty() && !other.isEmpty() && link != other);
        QVERIFY(su(QStringLiteral("UPDATE auth.users SET banned_until = now() + interval '1 day' WHERE id = ?::uuid"), {a.id}));

        AccountRightsReply r = call("GET", "/auth/v1/user", nullptr, a.token);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.text("error_code"), QStringLiteral("user_banned"));
        r = call("PUT", "/auth/v1/user", Json{{"data", Json{{"balance_tokens", 1}, {"theme", "dark"}}}}, a.token);
        QCOMPARE(r.text("error_code"), QStringLiteral("user_banned"));
        QVERIFY(!json::has(storedMetadata(a.id), "theme"));

        const QUrlQuery fragment = openLink(link);
        QVERIFY(fragment.queryItemValue("access_token").isEmpty());
        QCOMPARE(fragment.queryItemValue("error_code"), QStringLiteral("user_banned"));
        const QString token = QUrlQuery(QUrl(other)).queryItemValue(QStringLiteral("token"));
        r = call("POST", "/auth/v1/verify", Json{{"type", "magiclink"}, {"token", token.toStdString()}});
        QCOMPARE(r.status, 400);
        QCOMPARE(r.text("error_code"), QStringLiteral("user_banned"));
        QVERIFY(r.text("access_token").isEmpty());
        QCOMPARE(suValue(QStringLiteral("SELECT count(*) FROM auth.sessions WHERE user_id = ?::uuid"), {a.id}).toInt(), 1);
    }

    // A password change spends every link still outstanding: an older reset link no longer signs in.
    void aPasswordChangeSpendsOlderLinks() {
        const Account a = signUp("reset");
        QCOMPARE(call("POST", "/auth/v1/recover", Json{{"email", a.email.toStdString()}}).status, 200);
        QCOMPARE(call("POST", "/auth/v1/recover", Json{{"email", a.email.toStdString()}}).status, 200);
        const QString newer = lastLink(m_gateway.dataDir(), a.email, QStringLiteral("recovery"));
        const QString older = lastLink(m_gateway.dataDir(), a.email, QStringLiteral("recovery"), 1);
        QVERIFY(!older.isEmpty() && newer != older);
        const QByteArray session = openLink(newer).queryItemValue("access_token").toUtf8();
        QVERIFY(!session.isEmpty());
        QCOMPARE(call("PUT", "/auth/v1/user", Json{{"password", "a new password"}}, session).status, 200);
        QVERIFY(openLink(older).queryItemValue("access_token").isEmpty());
        QVERIFY(!signIn(a.email, "a new password").isEmpty());
    }

    // A new sign-up of an address nobody confirmed yet leaves only its own link working.
    void aRepeatedSignUpSpendsEarlierLinks() {
        GatewayFixture confirming(m_gateway.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(confirming.start({}, {QStringLiteral("email_confirmation=on")}), qPrintable(confirming.error()));
        const QString base = confirming.url().toString();
        const QString email = uniqueEmail("again");
        auto signUpThere = [&] {
            const AccountRightsReply r = send("POST", base + "/auth/v1/signup", json::dump(Json{{"email", email.toStdString()}, {"password", "some pw 123"}}),
                                              {{"Content-Type", "application/json"}}, confirming.anonKey());
            return r.status;
        };
        QCOMPARE(signUpThere(), 200);
        const QString first = lastLink(confirming.dataDir(), email, QStringLiteral("signup"));
        QCOMPARE(send("POST", base + "/auth/v1/otp", json::dump(Json{{"email", email.toStdString()}}), {{"Content-Type", "application/json"}},
                      confirming.anonKey())
                     .status,
                 200);
        const QString oneTime = lastLink(confirming.dataDir(), email, QStringLiteral("magiclink"));
        QCOMPARE(signUpThere(), 200);
        const QString last = lastLink(confirming.dataDir(), email, QStringLiteral("signup"));
        QVERIFY(!first.isEmpty() && !oneTime.isEmpty() && last != first);
        QVERIFY(openLink(first).queryItemValue("access_token").isEmpty());
        QVERIFY(openLink(oneTime).queryItemValue("access_token").isEmpty());
        QVERIFY(!openLink(last).queryItemValue("access_token").isEmpty());
    }

    // A goal links only a deck its user may read.
    void goalLinksNeedAReadableDeck() {
        const Account alice = signUp("goal-alice");
        const Account bob = signUp("goal-bob");
        QCOMPARE(privateDeck(alice, QStringLiteral("goal-private")), QByteArray("ok"));
        const Json open{{"id", "goal-public"}, {"topic", "Open"}, {"owner_id", alice.id.toStdString()}, {"visibility", "public"}};
        QCOMPARE(call("POST", "/rest/v1/decks", open, alice.token).status, 201);

        AccountRightsReply r = call("POST", "/rest/v1/user_goal_decks", Json{{"user_id", bob.id.toStdString()}, {"deck_id", "goal-private"}}, bob.token);
        QVERIFY2(refused(r), r.body.constData());
        r = call("POST", "/rest/v1/user_goal_decks", Json{{"user_id", bob.id.toStdString()}, {"deck_id", "goal-public"}}, bob.token,
                 {{"Prefer", "return=representation"}});
        QCOMPARE(r.status, 201);
        // Nor may an existing link be pointed at it afterwards.
        r = call("PATCH", "/rest/v1/user_goal_decks?deck_id=eq.goal-public", Json{{"deck_id", "goal-private"}}, bob.token);
        QVERIFY2(refused(r), r.body.constData());
        QCOMPARE(suValue(QStringLiteral("SELECT count(*) FROM public.user_goal_decks WHERE deck_id = 'goal-private'")).toInt(), 0);
        // The deck's owner links it.
        r = call("POST", "/rest/v1/user_goal_decks", Json{{"user_id", alice.id.toStdString()}, {"deck_id", "goal-private"}}, alice.token);
        QCOMPARE(r.status, 201);
    }

    // A cover object is replaced only by its creator while no row shows it (by path or by
    // address), and by an owner at any time.
    void coverObjectsAreTheirCreatorsOrOwners() {
        const Account alice = signUp("cover-alice");
        const Account bob = signUp("cover-bob");
        QCOMPARE(upload(QStringLiteral("category_covers/ferns_1.png"), "alice's fern", alice.token).status, 200);
        // Someone else's object, shown by no row yet: not bob's to replace.
        QCOMPARE(upload(QStringLiteral("category_covers/ferns_1.png"), "<html><script>", bob.token).storageStatus(), QStringLiteral("403"));
        QCOMPARE(upload(QStringLiteral("category_covers/ferns_1.png"), "alice's second fern", alice.token).status, 200);

        const QString address = m_gateway.url().toString() + "/storage/v1/object/public/varnoquill-images/category_covers/ferns_1.png";
        const Json row{{"category_key", "ferns"}, {"image_url", address.toStdString()}};
        QCOMPARE(call("POST", "/rest/v1/category_covers", row, bob.token).status, 201);
        for (const Account& who : {bob, alice})
            QCOMPARE(upload(QStringLiteral("category_covers/ferns_1.png"), "<html><script>", who.token).storageStatus(), QStringLiteral("403"));
        QCOMPARE(served(QStringLiteral("category_covers/ferns_1.png")), QByteArray("alice's second fern"));
        send("DELETE", m_gateway.url().toString() + "/storage/v1/object/varnoquill-images/category_covers/ferns_1.png", {},
             {{"Authorization", "Bearer " + bob.token}});
        QCOMPARE(served(QStringLiteral("category_covers/ferns_1.png")), QByteArray("alice's second fern"));

        const Account owner = signUp("cover-owner");
        QVERIFY(m_gateway.setAppRole(owner.email, QStringLiteral("owner")));
        QCOMPARE(upload(QStringLiteral("category_covers/ferns_1.png"), "the owner's fern", owner.token).status, 200);
        QCOMPARE(served(QStringLiteral("category_covers/ferns_1.png")), QByteArray("the owner's fern"));
    }

    // A reservation stays spent: the account holder cannot take it back through the data API.
    void aReservationCannotBeTakenBack() {
        const Account a = signUp("reserver", Json{{"role", "free"}, {"balance_tokens", 10}, {"total_spend_usd", 0}});
        const AccountRightsReply spent = call("POST", "/rest/v1/rpc/spend_generation_tokens", Json{{"tokens", 4}, {"cost_usd", 0.25}}, a.token);
        QCOMPARE(spent.status, 200);
        const QString id = spent.text("reservation_id");
        QVERIFY(!id.isEmpty());
        for (int i = 0; i < 2; ++i) {
            const AccountRightsReply r = call("POST", "/rest/v1/rpc/refund_generation_reservation", Json{{"reservation_id", id.toStdString()}}, a.token);
            QVERIFY2(refused(r), r.body.constData());
        }
        const Json meta = storedMetadata(a.id);
        QCOMPARE(json::integer(json::at(meta, "balance_tokens")), std::optional<qint64>(6));
        QCOMPARE(json::number(json::at(meta, "total_spend_usd")), std::optional(0.25));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAccountRights)
#include "test_account_rights.moc"
