// AuthController against the local backend: the sign-in operations, the user record's role,
// balance and spend, and token reservations, including two at once.

#include "gateway_accounts.h"

#include "models/auth_user.h"
#include "models/token_pricing.h"
#include "services/current_token_pricing.h"
#include "platform/json.h"
#include "platform/rounding.h"
#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"
#include "state/auth_controller.h"
#include "supabase/supabase_auth.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

// Builds the input for a reservation. The batch count is what the tests see taken from the token
// balance, while text and image cost together go into the spend. Image cost defaults to zero, so
// most tests pass only two numbers. Fields not set here keep the defaults of their type.
OpenAiCostEstimate estimate(qint64 batches, double textCost, double imageCost = 0) {
    OpenAiCostEstimate e;
    e.tokenBatches = batches;
    e.textCostUsd = textCost;
    e.imageCostUsd = imageCost;
    return e;
}

// Roles compared by their identifiers, which also reads well in a failure message.
QString roleText(std::optional<UserRole> role) { return role ? toString(*role) : QStringLiteral("none"); }

}  // namespace

// The tests share one backend and one database but no accounts: each makes its own under a fresh
// address, so one test's balances and roles cannot disturb another's. A test runs a controller or
// client coroutine to its end with QCoro::waitFor, then checks what the controller shows and,
// where storage matters, the row in auth.users read by SQL. Server-side changes are made by SQL
// too and reach the controller only through a session refresh or a new sign-in.
class TestAuthController final : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase and released in cleanupTestCase, so it is null outside the run of
    // the tests. Sessions are made from it, and the confirming backend in
    // signUpWaitsForTheMailedConfirmation uses its cluster.
    std::unique_ptr<GatewayFixture> m_gateway;
    // Counts up across the whole run and is never reset: the accounts stay in the shared database,
    // so a repeated number could collide with an address already registered.
    int m_serial = 0;

    using Session = testsupport::GatewaySession;

    Session newSession() { return testsupport::newGatewaySession(*m_gateway); }

    QString uniqueEmail(const char* name) { return QStringLiteral("%1-%2@example.test").arg(QLatin1String(name)).arg(++m_serial); }

    // A signed-in free user made through the controller's own sign-up.
    Session signedUpUser(const char* name, QString* email = nullptr) {
        // Each account made here has the password "correct horse", which the tests that sign in
        // again by address repeat literally. The caller gets a signed-in user only because the
        // shared backend confirms new addresses at once.
        Session s = newSession();
        const QString address = uniqueEmail(name);
        QCoro::waitFor(s.auth->signUp(address, QStringLiteral("correct horse")));
        if (email) *email = address;
        return s;
    }

    // Reads the row directly, so a check made with it covers what the server stored and not the
    // controller's own copy. A failed query and an unknown id both come back as a null Json, not
    // as a test failure at this point.
    Json storedUserMetadata(const QString& userId) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT raw_user_meta_data::text FROM auth.users WHERE id = ?::uuid"));
        q.addBindValue(userId);
        if (!q.exec() || !q.next()) return nullptr;
        return json::parse(q.value(0).toString());
    }

    // What the administration function does: the server-controlled application metadata.
    void setAppMetadata(const QString& userId, const Json& appMetadata) {
        // The || operator merges at the top level: keys already in the column stay, and a key
        // present on both sides takes the new value. The coalesce is needed because NULL ||
        // anything is NULL in SQL, which would lose the update. QVERIFY2 returns from this helper
        // only, so after a failure the calling test is marked failed but runs on.
        QVERIFY2(m_gateway->exec(
                     QStringLiteral("UPDATE auth.users SET raw_app_meta_data = coalesce(raw_app_meta_data, '{}'::jsonb) || ?::jsonb WHERE id = ?::uuid"),
                     {json::dumpText(appMetadata), userId}),
                 qPrintable(m_gateway->error()));
    }

    // Replaces the whole column, unlike the merge in setAppMetadata. Tests rely on that to remove
    // keys the sign-up wrote: a record set to {"total_spend_usd": 0.1} no longer has
    // balance_tokens or role. The controller keeps its old view until refresh() runs.
    void setUserMetadata(const QString& userId, const Json& metadata) {
        QVERIFY2(m_gateway->exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = ?::jsonb WHERE id = ?::uuid"),
                                 {json::dumpText(metadata), userId}),
                 qPrintable(m_gateway->error()));
    }

    // Whether the service refuses the remote procedure call (the failure is caught inside the
    // task: waiting on a task that ends in an exception does not return here).
    static QCoro::Task<bool> rpcRefused(SupabaseClient* client, QString name, Json args) {
        // The name and arguments are taken by value, so the coroutine frame holds its own copies
        // across the suspension. The client is a plain pointer and must outlive the task. Whatever
        // std::exception the call throws counts as a refusal.
        try {
            co_await client->rpc(name, args);
        } catch (const std::exception&) {
            co_return true;
        }
        co_return false;
    }

    // The record changed on the server; a session refresh brings it to the client.
    void refresh(Session& s) { QCoro::waitFor(s.client->auth().refreshSession()); }

private slots:
    // Qt Test calls this once before the first test and skips the tests if it fails, so none of
    // them has to check that the gateway is up. The configuration starts empty, the same state
    // demoAccount restores when it ends.
    void initTestCase() {
        ApiConfig::setValues({});
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_gateway->start(), qPrintable(m_gateway->error()));
    }

    // Runs after the last test. The tests hold their sessions as locals, so no client made from
    // the gateway is left when it goes down.
    void cleanupTestCase() { m_gateway.reset(); }

    void signUpStartsAFreeAccountAndWaitsForVerification() {
        Session s = newSession();
        QVERIFY(s.auth->isReady());
        QVERIFY(!s.auth->user());
        const QString typed = QStringLiteral("  Mixed.Case-%1@Example.test ").arg(++m_serial);
        const QString stored = typed.trimmed().toLower();

        QCoro::waitFor(s.auth->signUp(typed, QStringLiteral("correct horse")));
        QVERIFY(!s.auth->isLoading());
        QCOMPARE(s.auth->infoMessage(), std::optional(QStringLiteral("Check your inbox to confirm your email.")));
        QVERIFY(!s.auth->errorMessage());
        // The address counts as pending although the user is already signed in. It is cleared by
        // the next signed-in event for the same address, which the second half of the test brings
        // about.
        QCOMPARE(s.auth->pendingVerificationEmail(), std::optional(stored));
        // This backend confirms at once, so the new account is signed in already.
        QVERIFY(s.auth->user());
        QCOMPARE(s.auth->user()->email, stored);
        QCOMPARE(roleText(s.auth->user()->role), roleText(UserRole::Free));
        // Compared with the current pricing's own grant instead of a literal, so a change of the
        // free amount does not break the test.
        QCOMPARE(s.auth->user()->tokenBalance, std::optional(currentTokenPricing().freeSignupTokens()));
        QCOMPARE(s.auth->user()->totalSpendUsd, 0.0);
        const Json meta = storedUserMetadata(s.auth->user()->id);
        QCOMPARE(json::text(meta["role"]), std::optional(QStringLiteral("free")));

        // The first signed-in event of that address tells the user; a second one does not.
        QCoro::waitFor(s.client->auth().signOut());
        // Signing in through the client and not through the controller shows that the message
        // comes from the controller's reaction to the session event, not from its sign-in method.
        QCoro::waitFor(s.client->auth().signInWithPassword(stored, QStringLiteral("correct horse")));
        QCOMPARE(s.auth->infoMessage(), std::optional(QStringLiteral("Account verified. You are signed in.")));
        QVERIFY(!s.auth->pendingVerificationEmail());
        s.auth->clearMessages();
        // Created after clearMessages() so that it counts only what the second sign-in causes. The
        // count above zero proves that the event did reach the controller; without it, the missing
        // message could also mean that nothing had happened.
        QSignalSpy changes(s.auth.get(), &AuthController::changed);
        QCoro::waitFor(s.client->auth().signInWithPassword(stored, QStringLiteral("correct horse")));
        QVERIFY(!s.auth->infoMessage());
        QVERIFY(changes.count() > 0);
    }

    void signInTrimsTheEmailButNotThePassword() {
        QString email;
        {
            // The inner scope ends this session before the next one starts. The account stays on
            // the server, and only the address is carried over.
            Session first = newSession();
            email = uniqueEmail("trim");
            QCoro::waitFor(first.auth->signUp(email, QStringLiteral(" spaced pw ")));
            QVERIFY(first.auth->user());
        }
        Session s = newSession();
        // The address is padded in both attempts, so the password alone decides. Without its outer
        // blanks it is refused, which shows that sign-up stored " spaced pw " unchanged. The
        // second attempt sends it exactly and must also remove the error left by the first.
        QCoro::waitFor(s.auth->signInWithPassword(QStringLiteral("  ") + email + QStringLiteral(" "), QStringLiteral("spaced pw")));
        QVERIFY(!s.auth->user());
        QVERIFY(s.auth->errorMessage());

        QCoro::waitFor(s.auth->signInWithPassword(QStringLiteral("  ") + email + QStringLiteral(" "), QStringLiteral(" spaced pw ")));
        QVERIFY(!s.auth->isLoading());
        QVERIFY(!s.auth->errorMessage());
        QVERIFY(!s.auth->infoMessage());
        QVERIFY(s.auth->user());
        QCOMPARE(s.auth->user()->email, email);
    }

    void signUpWaitsForTheMailedConfirmation() {
        // A backend that asks new accounts to confirm their address first (its default).
        GatewayFixture confirming(m_gateway->cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        // A second backend on the same database cluster, differing in its email_confirmation
        // setting. Sharing the cluster is what lets the test read the mailed link through
        // m_gateway further down.
        QVERIFY2(confirming.start({}, {QStringLiteral("email_confirmation=on")}), qPrintable(confirming.error()));
        Session s = testsupport::newGatewaySession(confirming);
        AuthController& auth = *s.auth;
        const QString email = uniqueEmail("confirm-first");

        QCoro::waitFor(auth.signUp(email, QStringLiteral("correct horse")));
        QCOMPARE(auth.infoMessage(), std::optional(QStringLiteral("Check your inbox to confirm your email.")));
        QVERIFY(!auth.errorMessage());
        QVERIFY(!auth.user());
        QCOMPARE(auth.pendingVerificationEmail(), std::optional(email));

        // The password is right, so the refusal can only be about the unconfirmed address.
        QCoro::waitFor(auth.signInWithPassword(email, QStringLiteral("correct horse")));
        QVERIFY(!auth.user());
        QVERIFY(auth.errorMessage() && auth.errorMessage()->contains(QStringLiteral("Email not confirmed")));

        // The link in the mail confirms the address and leads back to the app.
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT link FROM auth.outbox WHERE recipient = ? AND kind = 'signup' ORDER BY id DESC LIMIT 1"));
        q.addBindValue(email);
        QVERIFY(q.exec() && q.next());
        QNetworkAccessManager nam;
        QNetworkRequest request{QUrl(q.value(0).toString())};
        // The redirect leads to the app's own address, so it is not followed. The test needs only
        // the Location header, where the tokens start after the # sign.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = nam.get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QVERIFY(reply->rawHeader("Location").startsWith(AuthController::kRedirectUrl.toUtf8() + "#access_token="));
        reply->deleteLater();

        // The link was opened with a separate network manager, so the controller received no
        // session from it. The user has to sign in again, now with success.
        QCoro::waitFor(auth.signInWithPassword(email, QStringLiteral("correct horse")));
        QVERIFY(auth.user());
        QCOMPARE(auth.user()->email, email);
    }

    void wrongPasswordShowsTheServiceMessage() {
        QString email;
        Session owner = signedUpUser("wrong-pw", &email);
        // A separate session makes the attempt, because the one that created the account is
        // already signed in and would hide whether the failed sign-in left a user behind.
        Session s = newSession();
        QSignalSpy changes(s.auth.get(), &AuthController::changed);
        QCoro::waitFor(s.auth->signInWithPassword(email, QStringLiteral("not the password")));
        QCOMPARE(s.auth->errorMessage(), std::optional(QStringLiteral("Invalid login credentials")));
        QVERIFY(!s.auth->infoMessage());
        QVERIFY(!s.auth->user());
        QVERIFY(!s.auth->isLoading());
        QVERIFY(changes.count() >= 2);  // loading on, then the error and loading off
    }

    // A request that never reaches the service shows the operation's failure and the reason; a
    // refusal by the service (above) shows the service's message alone.
    void transportFailureShowsTheOperationAndTheReason_data() {
        // The operation picks the call in the test's if chain, whose last branch takes any other
        // text as a password reset. A new operation therefore needs a branch there as well as a
        // row here.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("prefix");
        QTest::addRow("sign in") << "sign in" << "Sign in failed. ";
        QTest::addRow("sign up") << "sign up" << "Sign up failed. ";
        QTest::addRow("magic link") << "magic link" << "Magic link failed. ";
        QTest::addRow("password reset") << "reset" << "Reset failed. ";
    }
    void transportFailureShowsTheOperationAndTheReason() {
        QFETCH(QString, operation);
        QFETCH(QString, prefix);
        // A port nothing listens on: the connection is refused.
        SupabaseClientOptions options;
        // The session is kept in memory and automatic refresh is off, so the request under test is
        // not mixed with background ones. The client is declared before the controller that points
        // to it and so is destroyed after it.
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        SupabaseClient closed(QUrl(QStringLiteral("http://127.0.0.1:1")), m_gateway->anonKey(), options);
        AuthController auth(&closed);
        const QString email = QStringLiteral("nobody@example.test");
        if (operation == u"sign in") QCoro::waitFor(auth.signInWithPassword(email, QStringLiteral("correct horse")));
        else if (operation == u"sign up") QCoro::waitFor(auth.signUp(email, QStringLiteral("correct horse")));
        else if (operation == u"magic link") QCoro::waitFor(auth.sendMagicLink(email));
        else QCoro::waitFor(auth.sendPasswordReset(email));
        const QString shown = auth.errorMessage().value_or(QString());
        QVERIFY2(shown.startsWith(prefix + QStringLiteral("Network request failed: ")), qPrintable(shown));
        // 24 is the length of "Network request failed: ". With the 16 characters of "Sign in
        // failed. " the message must be longer than 40, so some reason has to come after the fixed
        // text. Rewording that text means changing this number.
        QVERIFY(shown.size() > prefix.size() + 24);  // the reason follows
        QVERIFY(!auth.infoMessage());
        QVERIFY(!auth.isLoading());
        QVERIFY(!auth.user());
    }

    void emailLinksGoToTheAppsRedirect_data() {
        // The kind column must match what the backend writes to auth.outbox, because the test uses
        // it to find the mail.
        QTest::addColumn<bool>("reset");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("info");
        QTest::addRow("password reset") << true << QStringLiteral("recovery") << QStringLiteral("Password reset email sent.");
        QTest::addRow("magic link") << false << QStringLiteral("magiclink") << QStringLiteral("Magic link sent. Check your email to continue.");
    }

    void emailLinksGoToTheAppsRedirect() {
        QFETCH(bool, reset);
        QFETCH(QString, kind);
        QFETCH(QString, info);
        QString email;
        Session owner = signedUpUser("links", &email);
        Session s = newSession();
        // The leading blank checks that both operations trim the address: the lookup below
        // searches for the bare one and would find no row for a padded recipient.
        if (reset) QCoro::waitFor(s.auth->sendPasswordReset(QStringLiteral(" ") + email));
        else QCoro::waitFor(s.auth->sendMagicLink(QStringLiteral(" ") + email));
        QCOMPARE(s.auth->infoMessage(), std::optional(info));
        QVERIFY(!s.auth->errorMessage());

        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT redirect_to FROM auth.outbox WHERE recipient = ? AND kind = ? ORDER BY id DESC LIMIT 1"));
        q.addBindValue(email);
        q.addBindValue(kind);
        QVERIFY(q.exec() && q.next());
        QCOMPARE(q.value(0).toString(), AuthController::kRedirectUrl);
    }

    void demoAccount() {
        QString email;
        Session owner = signedUpUser("demo", &email);
        Session s = newSession();
        // Only the address is configured at first, with a leading blank and in capitals. The
        // missing password must stop the sign-in; later the same untidy address must both sign in
        // and be recognised as the demo account.
        ApiConfig::setValues({{QStringLiteral("DEMO_EMAIL"), QStringLiteral(" ") + email.toUpper()}});
        bool everLoading = false;
        // Samples the flag at every change, since a loading phase that began and ended inside
        // signInDemo() could not be seen after waitFor returns. That it stays false shows that the
        // credentials are checked before the controller goes into loading.
        connect(s.auth.get(), &AuthController::changed, this, [&] { everLoading = everLoading || s.auth->isLoading(); });
        QCoro::waitFor(s.auth->signInDemo());
        QCOMPARE(s.auth->errorMessage(), std::optional(QStringLiteral("Demo credentials are not configured.")));
        QVERIFY(!everLoading);

        ApiConfig::setValues({{QStringLiteral("DEMO_EMAIL"), QStringLiteral(" ") + email.toUpper()},
                              {QStringLiteral("DEMO_PASSWORD"), QStringLiteral("correct horse")}});
        QCoro::waitFor(s.auth->signInDemo());
        QVERIFY(!s.auth->errorMessage());
        QVERIFY(s.auth->user());
        QVERIFY(s.auth->isDemoAccount());
        QCoro::waitFor(s.auth->signOut());
        QVERIFY(!s.auth->isDemoAccount());
        // The configured values are shared by the whole process, so they are emptied again for the
        // tests that follow.
        ApiConfig::setValues({});
    }

    void signOutClearsTheUser() {
        Session s = signedUpUser("sign-out");
        QVERIFY(s.auth->user());
        QCoro::waitFor(s.auth->signOut());
        QVERIFY(!s.auth->user());
        QVERIFY(!s.auth->effectiveRole());
        QVERIFY(!s.client->auth().currentSession());
        // A reservation reports through its result: an empty optional means it was made, a text
        // says why it was not. Being signed out gives such a text, not an exception.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(1, 0.01))),
                 std::optional(QStringLiteral("Sign in to generate decks.")));
    }

    void crossingRefreshesKeepTheSession() {
        // A refresh asked for while another runs waits for it and answers its session; the
        // session the client keeps must still hold both tokens afterwards, so that later
        // refreshes and requests go on as the user.
        Session s = signedUpUser("crossing");
        QVERIFY(s.auth->user());
        // QCoro tasks start running when they are called, so both refreshes are under way before
        // the first wait. Waiting for the first before calling the second would test two refreshes
        // in sequence instead.
        auto first = s.client->auth().refreshSession();
        auto second = s.client->auth().refreshSession();
        const AuthSession a = QCoro::waitFor(std::move(first));
        const AuthSession b = QCoro::waitFor(std::move(second));
        // Equal refresh tokens show that the two calls shared one exchange. The third refresh
        // below runs alone and must bring a different token, which proves that the kept session
        // was still usable.
        QCOMPARE(b.refreshToken, a.refreshToken);
        const auto kept = s.client->auth().currentSession();
        QVERIFY(kept);
        QCOMPARE(kept->refreshToken, a.refreshToken);
        QCOMPARE(kept->accessToken, a.accessToken);
        const AuthSession third = QCoro::waitFor(s.client->auth().refreshSession());
        QVERIFY(!third.refreshToken.isEmpty());
        QVERIFY(third.refreshToken != a.refreshToken);
        QVERIFY(s.auth->user());
    }

    void roleComesFromTheApplicationMetadataOnly() {
        // The account holder writes "owner" into their own metadata: it counts for nothing.
        Session s = newSession();
        // Signs up through the client, which lets the test choose the user metadata itself. The
        // balance of 3 is taken from it while the role is not, so the two fields are seen to come
        // from different sources.
        const Json data{{"role", "owner"}, {"balance_tokens", 3}, {"total_spend_usd", 0}};
        QCoro::waitFor(s.client->auth().signUp(uniqueEmail("self-owner"), QStringLiteral("correct horse"), data, {}));
        QVERIFY(s.auth->user());
        QCOMPARE(roleText(s.auth->user()->role), roleText(UserRole::Free));
        QVERIFY(!s.auth->hasUnlimitedTokens());
        QCOMPARE(s.auth->effectiveTokenBalance(), std::optional<qint64>(3));

        // The flag is given as the text "yes", not as a boolean, and must still be read as true.
        setAppMetadata(s.auth->user()->id, Json{{"role", "owner"}, {"allow_backend_generation", "yes"}});
        refresh(s);
        QCOMPARE(roleText(s.auth->user()->role), roleText(UserRole::Owner));
        QVERIFY(s.auth->user()->allowBackendGeneration);
        QVERIFY(s.auth->hasUnlimitedTokens());
    }

    void freeUserReservesFromTheBalance() {
        Session s = signedUpUser("free");
        const qint64 start = *s.auth->user()->tokenBalance;
        // Three tokens go first, so at least two remain. That keeps the last reservation a real
        // one of a positive amount, which takes the balance to exactly zero.
        QVERIFY(start >= 5);

        // The costs add up to 0.01234 + 0.02 = 0.03234, and the spend is kept to four decimals,
        // hence 0.0323. The controller and the stored record must agree on it.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(3, 0.01234, 0.02))), std::optional<QString>());
        QCOMPARE(s.auth->user()->tokenBalance, std::optional(start - 3));
        QCOMPARE(s.auth->user()->totalSpendUsd, 0.0323);
        const Json meta = storedUserMetadata(s.auth->user()->id);
        QCOMPARE(json::integer(meta["balance_tokens"]), std::optional(start - 3));
        QCOMPARE(json::number(meta["total_spend_usd"]), std::optional(0.0323));

        // More than is left: refused, nothing charged.
        const auto refused = QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(start, 0.5)));
        QCOMPARE(refused, std::optional(QStringLiteral("Insufficient tokens. Available %1 tokens for an estimated %2 tokens.")
                                            .arg(start - 3)
                                            .arg(start)));
        // Checks the stored balance as well as the answer, since a refusal that had still charged
        // the account would show only here.
        QCOMPARE(json::integer(storedUserMetadata(s.auth->user()->id)["balance_tokens"]), std::optional(start - 3));

        // No batches: nothing recorded, not even the cost.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(0, 9.0))), std::optional<QString>());
        QCOMPARE(s.auth->user()->totalSpendUsd, 0.0323);

        // Exactly what is left: allowed, and nothing remains.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(start - 3, 0.01))), std::optional<QString>());
        QCOMPARE(s.auth->user()->tokenBalance, std::optional<qint64>(0));
        QCOMPARE(json::integer(storedUserMetadata(s.auth->user()->id)["balance_tokens"]), std::optional<qint64>(0));
    }

    // A charge the server fails to make: the reservation answers why, and the balance shown and
    // stored stays as it was.
    void aReservationWhoseChargeFailsLeavesTheBalance() {
        Session s = signedUpUser("charge-fails");
        const QString id = s.auth->user()->id;
        const qint64 start = *s.auth->user()->tokenBalance;
        // With fewer than two tokens the reservation would be refused for lack of balance and
        // would never reach the failing charge.
        QVERIFY(start >= 2);
        // Every change of this account's record is refused while the trigger stands.
        QVERIFY2(m_gateway->exec(QStringLiteral(
                     "CREATE OR REPLACE FUNCTION public.refuse_user_change() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN RAISE EXCEPTION 'refused for the test'; END $$")),
                 qPrintable(m_gateway->error()));
        // The id goes into the statement as text because CREATE TRIGGER takes no bound parameters.
        // The WHEN condition limits the refusal to this one account.
        QVERIFY2(m_gateway->exec(QStringLiteral("CREATE TRIGGER refuse_user_change BEFORE UPDATE ON auth.users FOR EACH ROW "
                                                "WHEN (OLD.id = '%1'::uuid) EXECUTE FUNCTION public.refuse_user_change()")
                                     .arg(id)),
                 qPrintable(m_gateway->error()));
        const auto failed = QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(2, 0.01)));
        // Dropped before the results are compared: a failing QCOMPARE leaves the function at once,
        // and the trigger would then stay in the shared database. The function may remain, as
        // CREATE OR REPLACE accepts an existing one.
        QVERIFY(m_gateway->exec(QStringLiteral("DROP TRIGGER refuse_user_change ON auth.users")));
        QCOMPARE(failed, std::optional(QStringLiteral("Unable to update token balance. Check your connection.")));
        QCOMPARE(s.auth->user()->tokenBalance, std::optional(start));
        QCOMPARE(s.auth->user()->totalSpendUsd, 0.0);
        QCOMPARE(json::integer(storedUserMetadata(id)["balance_tokens"]), std::optional(start));
        // Once the server takes changes again, the same reservation goes through.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(2, 0.01))), std::optional<QString>());
        QCOMPARE(s.auth->user()->tokenBalance, std::optional(start - 2));
    }

    void subscriberSpendsWithoutABalance() {
        Session s = signedUpUser("subscriber");
        const QString id = s.auth->user()->id;
        setAppMetadata(id, Json{{"role", "subscriber"}});
        // Replacing the metadata removes the balance that the sign-up stored, so after the refresh
        // the user has a spend of 0.1 and no token balance at all.
        setUserMetadata(id, Json{{"total_spend_usd", 0.1}});
        refresh(s);
        QCOMPARE(roleText(s.auth->user()->role), roleText(UserRole::Subscriber));
        QVERIFY(!s.auth->user()->tokenBalance);

        // The large batch count passes because there is no balance to check it against. The spend
        // becomes 0.1 + 0.00006 = 0.10006, stored as 0.1001, and the charge must not create a
        // balance_tokens key.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(100000, 0.00006))), std::optional<QString>());
        const Json meta = storedUserMetadata(id);
        QVERIFY(!meta.contains("balance_tokens"));
        QCOMPARE(json::number(meta["total_spend_usd"]), std::optional(0.1001));
        // The role the client fills in when the metadata lacks it is the record's own.
        QCOMPARE(json::text(meta["role"]), std::optional(QStringLiteral("subscriber")));
    }

    void ownerIsUnlimitedUntilOwnerMode() {
        Session s = signedUpUser("owner");
        const QString id = s.auth->user()->id;
        setAppMetadata(id, Json{{"role", "owner"}});
        // The balance of 2 is deliberately below the 5 tokens asked for later: the same request
        // passes for an unlimited owner and is refused once owner mode is on.
        setUserMetadata(id, Json{{"role", "owner"}, {"balance_tokens", 2}, {"total_spend_usd", 0}});
        refresh(s);
        QCOMPARE(roleText(s.auth->effectiveRole()), roleText(UserRole::Owner));

        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(5, 0.01))), std::optional<QString>());
        QCOMPARE(json::integer(storedUserMetadata(id)["balance_tokens"]), std::optional<qint64>(2));

        // The effective role changes at once, before the save has finished, so the next two checks
        // need no wait. The reservation after them does wait for the save, and for that reason the
        // stored flag can be read straight afterwards.
        s.auth->setUndercoverBoss(true);
        QCOMPARE(roleText(s.auth->effectiveRole()), roleText(UserRole::UndercoverBoss));
        QVERIFY(!s.auth->hasUnlimitedTokens());
        // Queued behind the owner-mode save, so it sees the saved mode.
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(5, 0.01))),
                 std::optional(QStringLiteral("Insufficient tokens. Available 2 tokens for an estimated 5 tokens.")));
        QVERIFY(storedUserMetadata(id)["undercover_boss_mode"] == Json(true));

        // A fresh start of the app keeps owner mode from the record.
        Session again = newSession();
        QCoro::waitFor(again.client->auth().signInWithPassword(s.auth->user()->email, QStringLiteral("correct horse")));
        QCOMPARE(roleText(again.auth->effectiveRole()), roleText(UserRole::UndercoverBoss));
        // Owner mode changes the effective role only; the role on the user record is still the
        // owner's.
        QCOMPARE(roleText(again.auth->user()->role), roleText(UserRole::Owner));
    }

    void twoReservationsAtOnceAreBothCharged() {
        Session s = signedUpUser("concurrent");
        const qint64 start = *s.auth->user()->tokenBalance;
        QVERIFY(start >= 5);
        // All three operations start before any is awaited, and all change the same metadata. If
        // one wrote back a copy read before another's change, a charge or the preference would be
        // lost. The totals must be 2 + 3 = 5 tokens and 0.25 + 0.5 = 0.75 dollars, amounts that a
        // double holds exactly.
        auto first = s.auth->reserveGenerationTokens(estimate(2, 0.25));
        auto second = s.auth->reserveGenerationTokens(estimate(3, 0.5));
        auto preference = s.auth->setBackendGenerationPreference(true);
        QCOMPARE(QCoro::waitFor(std::move(first)), std::optional<QString>());
        QCOMPARE(QCoro::waitFor(std::move(second)), std::optional<QString>());
        QCOMPARE(QCoro::waitFor(std::move(preference)), std::optional<QString>());

        const Json meta = storedUserMetadata(s.auth->user()->id);
        QCOMPARE(json::integer(meta["balance_tokens"]), std::optional(start - 5));
        QCOMPARE(json::number(meta["total_spend_usd"]), std::optional(0.75));
        QVERIFY(meta["use_backend_generation"] == Json(true));
        QCOMPARE(s.auth->user()->tokenBalance, std::optional(start - 5));
        QVERIFY(s.auth->user()->prefersBackendGeneration);
    }

    // What a reservation took stays taken: the server keeps it as a reservation, but giving it
    // back is not the account holder's to ask for (a finished run could be taken back that way).
    void aReservationStaysSpent() {
        Session s = signedUpUser("reserved");
        const QString id = s.auth->user()->id;
        const qint64 start = *s.auth->user()->tokenBalance;
        const double spend = s.auth->user()->totalSpendUsd;
        QCOMPARE(QCoro::waitFor(s.auth->reserveGenerationTokens(estimate(3, 0.01, 0.02))), std::optional<QString>());
        QCOMPARE(s.auth->user()->tokenBalance, std::optional(start - 3));

        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        // The reservation call returns only an optional message, so the id is read from the table.
        // The account is new and has made one reservation, so the first row is the right one.
        q.prepare(QStringLiteral("SELECT id FROM private.generation_reservations WHERE user_id = ?"));
        q.addBindValue(id);
        QVERIFY(q.exec() && q.next());
        const QString reservation = q.value(0).toString();
        // Asked for with the account holder's own signed-in client, so the refusal concerns that
        // user's rights. The balance and spend read afterwards must still include the charge.
        QVERIFY(QCoro::waitFor(rpcRefused(s.client.get(), QStringLiteral("refund_generation_reservation"),
                                          Json{{"reservation_id", reservation.toStdString()}})));
        const Json meta = storedUserMetadata(id);
        QCOMPARE(json::integer(meta["balance_tokens"]), std::optional(start - 3));
        QCOMPARE(json::number(meta["total_spend_usd"]), std::optional(rounding::round4(spend + 0.03)));
    }

    void olderAccountsAreSeededWithFreeCredits() {
        Session s = signedUpUser("legacy");
        const QString id = s.auth->user()->id;
        // An account from before token balances: dollars only, no spend, no role.
        setUserMetadata(id, Json{{"balance_usd", 1.5}});
        refresh(s);
        // The expected balance is what the current pricing gives for the 1.5 dollars in the old
        // record, so the test follows price changes.
        const qint64 expected = currentTokenPricing().tokensForBudget(1.5);
        // The seeding runs in the background after the session is adopted.
        QTRY_VERIFY(storedUserMetadata(id).contains("balance_tokens"));
        const Json meta = storedUserMetadata(id);
        QCOMPARE(json::integer(meta["balance_tokens"]), std::optional(expected));
        QCOMPARE(json::number(meta["total_spend_usd"]), std::optional(0.0));
        QCOMPARE(json::text(meta["role"]), std::optional(QStringLiteral("free")));
        // Polled as well, because the controller's copy may be updated later than the stored row
        // that was just checked.
        QTRY_COMPARE(s.auth->user()->tokenBalance, std::optional(expected));
    }
};

// Generates the program's main function for this test class. The .moc include after it is needed
// because a class with Q_OBJECT is declared in a .cpp file, where its generated code has to be
// included by hand.
TIVORN_TEST_GUILESS_MAIN(TestAuthController)
#include "test_auth_controller.moc"
