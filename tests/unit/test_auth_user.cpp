// The user record's readers, roles and token conversion, and the sign-in controller without a
// backend.

#include "models/auth_user.h"
#include "models/token_pricing.h"
#include "models/user_role.h"
#include "platform/json.h"
#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"
#include "state/auth_controller.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>
#include "test_main.h"

#include <qcoro/qcorotask.h>

class TestAuthUser final : public QObject {
    Q_OBJECT

private slots:
    // The expected role is written as toString() spells it, so each row checks the parser and the
    // spelling together.
    void rolesParseLeniently_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("role");
        // The null text stands for a missing role: the test turns it into nullopt before parsing.
        QTest::addRow("empty") << QString() << "free";
        QTest::addRow("owner padded") << " Owner " << "owner";
        QTest::addRow("admin") << "ADMIN" << "owner";
        QTest::addRow("undercover-boss") << "undercover-boss" << "undercoverBoss";
        QTest::addRow("identifier") << "undercoverBoss" << "undercoverBoss";
        QTest::addRow("undercover") << "undercover" << "undercoverBoss";
        QTest::addRow("pro") << "pro" << "subscriber";
        QTest::addRow("paid") << "paid" << "subscriber";
        // An unknown word gets the same role as no role at all, so a misspelt role does not raise
        // what the user may do.
        QTest::addRow("unknown word") << "superuser" << "free";
    }

    void rolesParseLeniently() {
        QFETCH(QString, text);
        QFETCH(QString, role);
        QCOMPARE(toString(parseUserRole(text.isNull() ? std::nullopt : std::optional(text))), role);
    }

    void budgetsConvertToTokens_data() {
        QTest::addColumn<double>("unit");
        QTest::addColumn<double>("budget");
        QTest::addColumn<qint64>("tokens");
        // With a price the count is budget / unit, rounded down: 5.0 / 0.05 = 100.
        QTest::addRow("default budget") << 0.05 << 5.0 << qint64(100);
        QTest::addRow("decimal prices still buy whole tokens") << 0.05 << 1.5 << qint64(30);
        QTest::addRow("rounded down") << 0.3 << 1.0 << qint64(3);
        QTest::addRow("no price: the budget itself") << 0.0 << 5.0 << qint64(5);
        // Without a price there is nothing to divide by, and the budget is rounded to the nearest
        // whole number instead of down: 2.5 gives 3.
        QTest::addRow("no price, half away from zero") << 0.0 << 2.5 << qint64(3);
        QTest::addRow("negative budget") << 0.05 << -1.0 << qint64(0);
        // In doubles 0.3 / 0.1 is 2.9999999999999996, and 0.7 / 0.1 in the next row is also just
        // below 7. A plain floor would give 2 and 6, one token too few, so the conversion needs a
        // small tolerance.
        QTest::addRow("a hair under a whole number still buys it") << 0.1 << 0.3 << qint64(3);
        QTest::addRow("a hair under, larger") << 0.1 << 0.7 << qint64(7);
        // NaN compares false with everything, so a range check alone would let it through to the
        // integer conversion.
        QTest::addRow("not a number") << 0.05 << std::nan("") << qint64(0);
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        // Converting a double outside the target's range to an integer is undefined in C++, so the
        // result has to be clamped before the cast.
        QTest::addRow("budget past the 64-bit range") << 0.05 << 1e300 << kMax;
        QTest::addRow("infinite budget") << 0.05 << std::numeric_limits<double>::infinity() << kMax;
        QTest::addRow("budget past the range, no price") << 0.0 << 1e300 << kMax;
        // The largest qint64 is 2^63 - 1, which a double cannot hold; it rounds to 2^63. A test
        // for "greater than the maximum" would therefore miss this very value.
        QTest::addRow("exactly 2^63 tokens, no price") << 0.0 << 9223372036854775808.0 << kMax;
        // The largest double below 2^63 is 2^63 - 1024. It fits, so it must come back exactly and
        // not be clamped.
        QTest::addRow("just under 2^63 tokens, no price") << 0.0 << 9223372036854774784.0 << qint64(9223372036854774784);
        // Both inputs are finite, but the quotient 1e310 overflows to infinity, so checking the
        // budget alone is not enough.
        QTest::addRow("tiny price, huge budget") << 1e-300 << 1e10 << kMax;
    }

    void budgetsConvertToTokens() {
        QFETCH(double, unit);
        QFETCH(double, budget);
        QFETCH(qint64, tokens);
        TokenPricing pricing;
        pricing.unitUsd = unit;
        QCOMPARE(pricing.tokensForBudget(budget), tokens);
    }

    void recordValuesReadLeniently() {
        // Fractions are cut towards zero, so -3.9 gives -3 and not -4. The text "4.5" below is
        // refused, not cut.
        QCOMPARE(user_record::integer(Json(3.9)), std::optional<qint64>(3));
        QCOMPARE(user_record::integer(Json(-3.9)), std::optional<qint64>(-3));
        QCOMPARE(user_record::integer(Json(" 42 ")), std::optional<qint64>(42));
        QCOMPARE(user_record::integer(Json("4.5")), std::nullopt);
        // A JSON boolean is not taken as the number 1, neither here nor by number().
        QCOMPARE(user_record::integer(Json(true)), std::nullopt);
        QCOMPARE(user_record::number(Json(" 0.25 ")), std::optional(0.25));
        QCOMPARE(user_record::number(Json(true)), std::nullopt);
        QCOMPARE(user_record::boolean(Json(" YES ")), std::optional(true));
        QCOMPARE(user_record::boolean(Json(0)), std::optional(false));
        // Numbers other than 0 can mean true, but an unlisted word such as "on" gives no value
        // instead of false.
        QCOMPARE(user_record::boolean(Json(2)), std::optional(true));
        QCOMPARE(user_record::boolean(Json("on")), std::nullopt);
        QCOMPARE(user_record::boolean(Json(nullptr)), std::nullopt);
    }

    void recordReadsRoleFromApplicationMetadataOnly() {
        TokenPricing pricing;
        pricing.unitUsd = 0.05;
        // The two metadata blocks disagree on purpose: the role stands in the user's own block,
        // where it must have no effect, while the balance and the backend preference are read from
        // there.
        const Json record{{"id", "u1"},
                          {"email", ""},
                          {"phone", "+4912345"},
                          {"user_metadata", {{"role", "owner"}, {"balance_usd", 1.5}, {"use_backend_generation", "yes"}}},
                          {"app_metadata", {{"allow_backend_generation", 1}}}};
        const AuthUser user = AuthUser::fromRecord(record, pricing);
        // In Supabase a signed-in user can change user_metadata, so a role accepted from it would
        // let users promote themselves.
        QCOMPARE(toString(user.role), QStringLiteral("free"));
        QCOMPARE(user.email, QStringLiteral("+4912345"));
        // The stored dollars are converted at the given price: 1.5 / 0.05 = 30 tokens.
        QCOMPARE(user.tokenBalance, std::optional<qint64>(30));
        QCOMPARE(user.totalSpendUsd, 0.0);
        QVERIFY(user.prefersBackendGeneration);
        QVERIFY(user.allowBackendGeneration);

        // A subscriber without a stored balance has none; the e-mail falls back to the id.
        const AuthUser subscriber = AuthUser::fromRecord(Json{{"id", "u2"}, {"app_metadata", {{"role", "pro"}}}}, pricing);
        QCOMPARE(subscriber.tokenBalance, std::nullopt);
        QCOMPARE(subscriber.email, QStringLiteral("u2"));
    }

    void withoutABackendEveryOperationAnswersAtOnce() {
        ApiConfig::setValues({{QStringLiteral("DEMO_EMAIL"), QStringLiteral("demo@example.test")}});
        // A null client means there is no session to wait for, so the controller is ready as soon
        // as it is built.
        AuthController auth(nullptr);
        QVERIFY(auth.isReady());
        QVERIFY(!auth.user());
        QVERIFY(!auth.hasUnlimitedTokens());
        QCOMPARE(auth.effectiveTokenBalance(), std::nullopt);

        QSignalSpy changes(&auth, &AuthController::changed);
        auth.clearMessages();
        // Clearing when no message is set must not notify, or listeners would refresh for nothing.
        QCOMPARE(changes.count(), 0);

        QCoro::waitFor(auth.signInDemo());
        // Signing in and signing up leave their failure in errorMessage(), while deleteAccount()
        // below hands it back as its result.
        QCOMPARE(auth.errorMessage(), std::optional(QStringLiteral("Supabase is not configured.")));
        QCoro::waitFor(auth.signUp(QStringLiteral("a@b.test"), QStringLiteral("pw")));
        QCOMPARE(auth.errorMessage(), std::optional(QStringLiteral("Supabase is not configured.")));
        QVERIFY(!auth.isLoading());
        QCOMPARE(QCoro::waitFor(auth.deleteAccount()), std::optional(QStringLiteral("Supabase is not configured.")));

        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 1;
        // These two operations answer with the missing sign-in, not with the missing
        // configuration.
        QCOMPARE(QCoro::waitFor(auth.reserveGenerationTokens(estimate)), std::optional(QStringLiteral("Sign in to generate decks.")));
        QCOMPARE(QCoro::waitFor(auth.setBackendGenerationPreference(true)),
                 std::optional(QStringLiteral("Sign in to update cloud generation settings.")));

        auth.clearMessages();
        QVERIFY(!auth.errorMessage());
        // The values are set through a static call and outlive the controller, so they are emptied
        // again for whatever runs next in this process.
        ApiConfig::setValues({});
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAuthUser)
#include "test_auth_user.moc"
