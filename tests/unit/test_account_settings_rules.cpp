// What the account page and the settings tab show, as rules on plain values: amounts, roles,
// the typed deletion confirmation, the cloud generation switch, the card layout, the changelog,
// and the how-to guide's built-in flow.

#include "models/account_settings_rules.h"
#include "models/how_to_use.h"
#include "theme/app_theme.h"
#include "utils/amount_text.h"

#include <QTest>
#include "test_main.h"

namespace {

using settings_rules::Section;

AuthUser user(UserRole role, std::optional<qint64> balance = std::nullopt, double spend = 0) {
    AuthUser u;
    u.id = QStringLiteral("u-1");
    u.email = QStringLiteral("user@example.com");
    u.role = role;
    u.tokenBalance = balance;
    u.totalSpendUsd = spend;
    return u;
}

struct UsdCase {
    double amount;
    QString text;
};

struct TokensCase {
    std::optional<AuthUser> user;
    std::optional<UserRole> roleOverride;
    bool unlimited;
    QString tokens;
    QString role;
};

struct CloudCase {
    bool configured;
    std::optional<AuthUser> user;
    std::optional<UserRole> roleOverride;
    BackendSettings settings;
    bool value;
    bool enabled;
    QString message;
};

struct LayoutCase {
    bool wide;
    std::optional<UserRole> stored;
    std::optional<UserRole> roleOverride;
    QList<Section> left;
    QList<Section> right;
};

BackendSettings accountRulesSettingsWith(bool forced, bool openToAll) {
    BackendSettings s;
    s.forceBackendGeneration = forced;
    s.allowUserBackendGeneration = openToAll;
    return s;
}

AuthUser withGrant(AuthUser u, bool granted, bool prefers) {
    u.allowBackendGeneration = granted;
    u.prefersBackendGeneration = prefers;
    return u;
}

}  // namespace

Q_DECLARE_METATYPE(UsdCase)
Q_DECLARE_METATYPE(TokensCase)
Q_DECLARE_METATYPE(CloudCase)
Q_DECLARE_METATYPE(LayoutCase)

class TestAccountSettingsRules final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void usd_data() {
        QTest::addColumn<UsdCase>("c");
        QTest::addRow("zero") << UsdCase{0, QStringLiteral("$0.00")};
        QTest::addRow("below a cent: four decimals") << UsdCase{0.0042, QStringLiteral("$0.0042")};
        QTest::addRow("a cent") << UsdCase{0.01, QStringLiteral("$0.01")};
        QTest::addRow("two decimals") << UsdCase{12.5, QStringLiteral("$12.50")};
        QTest::addRow("an exact half rounds away from zero") << UsdCase{0.125, QStringLiteral("$0.13")};
        QTest::addRow("decided on the stored value") << UsdCase{1.005, QStringLiteral("$1.00")};
        QTest::addRow("tiny amount") << UsdCase{0.00004, QStringLiteral("$0.0000")};
    }
    void usd() {
        QFETCH(UsdCase, c);
        QCOMPARE(amount_text::usd(c.amount), c.text);
    }

    void accountTexts_data() {
        QTest::addColumn<TokensCase>("c");
        QTest::addRow("nobody") << TokensCase{std::nullopt, std::nullopt, false, QStringLiteral("—"), QStringLiteral("Free")};
        QTest::addRow("no stored balance") << TokensCase{user(UserRole::Free), std::nullopt, false, QStringLiteral("0 tokens"), QStringLiteral("Free")};
        QTest::addRow("one token") << TokensCase{user(UserRole::Free, 1), std::nullopt, false, QStringLiteral("1 token"), QStringLiteral("Free")};
        QTest::addRow("many") << TokensCase{user(UserRole::Free, 250), std::nullopt, false, QStringLiteral("250 tokens"), QStringLiteral("Free")};
        QTest::addRow("subscriber") << TokensCase{user(UserRole::Subscriber, 3), std::nullopt, true, QStringLiteral("Unlimited"), QStringLiteral("Subscriber")};
        QTest::addRow("owner") << TokensCase{user(UserRole::Owner), std::nullopt, true, QStringLiteral("Unlimited"), QStringLiteral("Owner")};
        QTest::addRow("owner viewing as free")
            << TokensCase{user(UserRole::Owner, 40), UserRole::UndercoverBoss, false, QStringLiteral("40 tokens"), QStringLiteral("Undercover Boss")};
    }
    void accountTexts() {
        QFETCH(TokensCase, c);
        QCOMPARE(account_rules::tokensText(c.user, c.unlimited), c.tokens);
        QCOMPARE(account_rules::roleLabel(account_rules::effectiveRole(c.user, c.roleOverride)), c.role);
    }

    void spendWithoutAUser() {
        QCOMPARE(account_rules::spendText(std::nullopt), QStringLiteral("—"));
        QCOMPARE(account_rules::spendText(user(UserRole::Free, 0, 0.0042)), QStringLiteral("$0.0042"));
    }

    void deletionConfirmation_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("exact") << "DELETE" << true;
        QTest::addRow("lower case") << "delete" << true;
        QTest::addRow("blanks around") << "  DELETE \t" << true;
        QTest::addRow("longer word") << "DELETED" << false;
        QTest::addRow("blank inside") << "DEL ETE" << false;
        QTest::addRow("empty") << "" << false;
    }
    void deletionConfirmation() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QCOMPARE(account_rules::deletionConfirmed(typed), accepted);
    }

    void cloudSwitch_data() {
        QTest::addColumn<CloudCase>("c");
        const BackendSettings plain;
        const AuthUser owner = user(UserRole::Owner);
        const AuthUser free = user(UserRole::Free);
        QTest::addRow("not configured") << CloudCase{false, owner, std::nullopt, plain, false, false, "Supabase is not configured."};
        QTest::addRow("signed out") << CloudCase{true, std::nullopt, std::nullopt, plain, false, false, "Sign in to queue jobs on the cloud worker."};
        QTest::addRow("forced, even for an owner")
            << CloudCase{true, owner, std::nullopt, accountRulesSettingsWith(true, false), true, false, "Cloud backend is forced on for all users."};
        QTest::addRow("owner viewing as free, no grant")
            << CloudCase{true, owner, UserRole::UndercoverBoss, plain, false, false, "Cloud backend access is disabled by Admin."};
        QTest::addRow("free user, no grant") << CloudCase{true, free, std::nullopt, plain, false, false, "Cloud backend access is disabled by Admin."};
        QTest::addRow("open to all") << CloudCase{true, withGrant(free, false, true), std::nullopt, accountRulesSettingsWith(false, true), true, true,
                                                  "Queue deck generation on the backend worker."};
        QTest::addRow("granted to this user") << CloudCase{true, withGrant(free, true, false), std::nullopt, plain, false, true,
                                                           "Cloud backend access enabled for your account."};
        // The seven messages in their order: a grant is told before the owner's own right, and a
        // backend with generation switched off changes none of them.
        const QString queue = QStringLiteral("Queue deck generation on the backend worker.");
        QTest::addRow("owner, switch on") << CloudCase{true, withGrant(owner, false, true), std::nullopt, plain, true, true, queue};
        QTest::addRow("owner, switch off") << CloudCase{true, withGrant(owner, false, false), std::nullopt, plain, false, true, queue};
        QTest::addRow("owner, open to all") << CloudCase{true, owner, std::nullopt, accountRulesSettingsWith(false, true), false, true, queue};
        QTest::addRow("owner, granted") << CloudCase{true, withGrant(owner, true, false), std::nullopt, plain, false, true,
                                                     "Cloud backend access enabled for your account."};
        BackendSettings disabled;
        disabled.backendGenerationDisabled = true;
        QTest::addRow("backend generation disabled, owner")
            << CloudCase{true, withGrant(owner, false, true), std::nullopt, disabled, true, true, queue};
        QTest::addRow("backend generation disabled, free user")
            << CloudCase{true, free, std::nullopt, disabled, false, false, "Cloud backend access is disabled by Admin."};
    }
    void cloudSwitch() {
        QFETCH(CloudCase, c);
        const auto s = settings_rules::cloudSwitch(c.configured, c.user, c.roleOverride, c.settings);
        QCOMPARE(s.value, c.value);
        QCOMPARE(s.enabled, c.enabled);
        QCOMPARE(s.message, c.message);
    }

    void layout_data() {
        QTest::addColumn<LayoutCase>("c");
        const QList<Section> wideLeft{Section::appearance, Section::ai, Section::voice};
        QTest::addRow("compact free")
            << LayoutCase{false, UserRole::Free, std::nullopt,
                          {Section::appearance, Section::study, Section::account, Section::storage, Section::updates, Section::admin}, {}};
        QTest::addRow("compact owner")
            << LayoutCase{false, UserRole::Owner, std::nullopt,
                          {Section::appearance, Section::ai, Section::voice, Section::study, Section::account, Section::storage,
                           Section::ownerMode, Section::updates, Section::admin},
                          {}};
        QTest::addRow("compact owner viewing as free")
            << LayoutCase{false, UserRole::Owner, UserRole::UndercoverBoss,
                          {Section::appearance, Section::ai, Section::voice, Section::study, Section::account, Section::storage,
                           Section::ownerMode, Section::updates, Section::admin},
                          {}};
        QTest::addRow("wide subscriber")
            << LayoutCase{true, UserRole::Subscriber, std::nullopt, wideLeft,
                          {Section::study, Section::account, Section::cloudBackend, Section::storage, Section::updates, Section::admin}};
        QTest::addRow("wide signed out")
            << LayoutCase{true, std::nullopt, std::nullopt, wideLeft,
                          {Section::study, Section::account, Section::cloudBackend, Section::storage, Section::updates, Section::admin}};
        QTest::addRow("wide owner")
            << LayoutCase{true, UserRole::Owner, std::nullopt, wideLeft,
                          {Section::study, Section::account, Section::cloudBackend, Section::storage, Section::ownerMode, Section::updates,
                           Section::admin}};
    }
    void layout() {
        QFETCH(LayoutCase, c);
        const auto l = settings_rules::layout(c.wide, c.stored, c.roleOverride);
        QCOMPARE(l.left, c.left);
        QCOMPARE(l.right, c.right);
    }

    void changelog_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("latest");
        QTest::addRow("section up to the next level-two heading")
            << "# Changelog\n\n## 1.2.0\n- Faster sync\n### Fixes\n- Audio plays again\n## 1.1.0\n- First release\n"
            << "## 1.2.0\n- Faster sync\n### Fixes\n- Audio plays again";
        QTest::addRow("two headings in a row") << "## 2.0.0\n## 1.0.0\n- x" << "## 2.0.0";
        QTest::addRow("windows line ends") << "## 1.0.0\r\n- One\r\n\r\n## 0.9.0\r\n" << "## 1.0.0\n- One";
        QTest::addRow("last section runs to the end") << "## 1.0.0\n- One\n- Two\n\n" << "## 1.0.0\n- One\n- Two";
        QTest::addRow("no level-two heading") << "# Title\n### Only small headings" << "Changelog unavailable.";
        QTest::addRow("heading needs a blank after it") << "##1.0.0\n- x" << "Changelog unavailable.";
    }
    void changelog() {
        QFETCH(QString, text);
        QFETCH(QString, latest);
        QCOMPARE(settings_rules::latestChangelog(text), latest);
    }

    void resultTexts() {
        QCOMPARE(settings_rules::clearedDecksMessage(0), QStringLiteral("No downloaded decks to clear."));
        QCOMPARE(settings_rules::clearedDecksMessage(1), QStringLiteral("Removed 1 downloaded deck."));
        QCOMPARE(settings_rules::clearedDecksMessage(3), QStringLiteral("Removed 3 downloaded decks."));
        QCOMPARE(settings_rules::speedLabel(0.6), QStringLiteral("0.6x"));
        QCOMPARE(settings_rules::speedLabel(1.0), QStringLiteral("1.0x"));
        QCOMPARE(settings_rules::speedLabel(1.4), QStringLiteral("1.4x"));
    }

    void howToFlow() {
        const HowToFlow& flow = HowToFlow::builtIn();
        QCOMPARE(flow.title, QStringLiteral("How to use Tivorn"));
        QCOMPARE(flow.steps.size(), 5);
        QStringList ids;
        for (const auto& s : flow.steps) ids << s.id;
        QCOMPARE(ids, (QStringList{"studio", "browse", "library", "review", "settings"}));
        QCOMPARE(flow.steps[3].title, QStringLiteral("Review with SRS"));
        QCOMPARE(flow.clampStep(7), 4);
        QCOMPARE(flow.clampStep(-3), 0);
        QCOMPARE(howToAccentColor(HowToAccent::violet, AppPalette::dark()), QColor(QStringLiteral("#7E8EF1")));
        QCOMPARE(howToAccentColor(flow.steps[4].accent, AppPalette::dark()), AppPalette::dark().ink);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestAccountSettingsRules)
#include "test_account_settings_rules.moc"
