// The users and reports panel and the per-user actions: the row lines (role labels, token and
// date texts, the ban state, the local date in another time zone), the heights and texts of the
// two list boxes, the console without a backend, the typed token balance, which lists an action
// reloads, the activity lines, and the sheet's detail line.

#include "admin_console_fixture.h"
#include "screenshots.h"
#include "test_checks.h"
#include "platform/json.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/language_masters_section.h"
#include "screens/admin/user_actions.h"
#include "screens/admin/user_admin_rules.h"
#include "screens/admin/users_reports_section.h"
#include "uikit/tone_label.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/confirm.h"
#include "uikit/snackbar_host.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include "plain_text_checks.h"
#include "test_main.h"

#include <ctime>

namespace rules = user_admin_rules;

namespace {

const Timestamp kNow = *Timestamp::parse(u"2026-03-10T12:00:00Z");

AdminUserSummary user(const QString& id, std::optional<QString> email, QString role) {
    AdminUserSummary u;
    u.id = id;
    u.email = std::move(email);
    u.role = std::move(role);
    return u;
}

struct UsersFixture : OwnerConsole {
    explicit UsersFixture(QSize size = QSize(1200, 1000)) : OwnerConsole(size) {
        screen->selectTab(AdminTab::users);
        // Opened in the same turn as its tab is shown: the card takes its full height all the same.
        screen->card(QStringLiteral("usersReports"))->setExpanded(true);
    }

    UsersReportsSection* section() { return qobject_cast<UsersReportsSection*>(screen->section(AdminSlot::usersReports)); }
    QWidget* box(const char* name) { return screen->findChild<QWidget*>(QStringLiteral("admin.%1.box").arg(QLatin1String(name))); }
    QString message(const char* name) {
        return screen->findChild<ToneLabel*>(QStringLiteral("admin.%1.message").arg(QLatin1String(name)))->fullText();
    }
    QString count(const char* name) {
        return screen->findChild<ToneLabel*>(QStringLiteral("admin.%1.count").arg(QLatin1String(name)))->fullText();
    }
};

QList<AdminUserSummary> sampleUsers(int n) {
    QList<AdminUserSummary> out;
    for (int i = 0; i < n; ++i) {
        auto u = user(QStringLiteral("u%1").arg(i), QStringLiteral("learner%1@example.com").arg(i), i % 3 ? QStringLiteral("free") : QStringLiteral("pro"));
        u.balanceTokens = 100 + i;
        u.totalSpendUsd = 1.5 * i;
        u.createdAt = kNow.addDays(-i);
        if (i == 1) u.bannedUntil = kNow.addDays(30);
        out << u;
    }
    return out;
}

QList<DeckReportEntry> sampleReports(int n) {
    QList<DeckReportEntry> out;
    for (int i = 0; i < n; ++i) {
        DeckReportEntry r;
        r.deckId = QStringLiteral("deck-%1").arg(i);
        if (i != 1) r.topic = QStringLiteral("Reported topic %1").arg(i);
        r.reason = i % 2 ? QStringLiteral("Wrong translation") : QStringLiteral("Offensive image");
        r.createdAt = kNow.addDays(-i);
        out << r;
    }
    return out;
}

}  // namespace

struct RowCase {
    AdminUserSummary user;
    QString title;
    QString detail;
};
Q_DECLARE_METATYPE(RowCase)

struct TokenCase {
    QString text;
    std::optional<qint64> value;
    QString error;
};
Q_DECLARE_METATYPE(TokenCase)

struct RefreshCase {
    rules::UserAction action;
    bool users;
    bool reports;
};
Q_DECLARE_METATYPE(RefreshCase)

// One confirmed action: what the sheet calls, the "action" it sends, its success text and the
// lists it reloads when answered.
struct ConfirmedActionCase {
    QCoro::Task<> (UserActions::*run)(AdminUserSummary);
    QString action;
    QString success;
    rules::Refreshes refreshes;
};
Q_DECLARE_METATYPE(ConfirmedActionCase)

class TestAdminUsers final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        Motion::setReducedOverride(true);
        // Dates are local calendar dates: make local time far from UTC.
        qputenv("TZ", "Pacific/Auckland");
        tzset();
    }

    void userRows_data() {
        QTest::addColumn<RowCase>("c");
        auto full = user(QStringLiteral("id-1"), QStringLiteral("a@example.com"), QStringLiteral("admin"));
        full.balanceTokens = 120;
        full.createdAt = Timestamp::parse(u"2026-03-08T20:00:00Z");  // already the 9th in Auckland
        QTest::addRow("%s", "owner by an older spelling, local date")
            << RowCase{full, QStringLiteral("a@example.com"), QStringLiteral("Role: Owner \u2022 Tokens: 120 \u2022 Active \u2022 2026-03-09")};
        auto blank = user(QStringLiteral("id-2"), QStringLiteral("  "), QStringLiteral("paid"));
        blank.bannedUntil = kNow.addDays(1);
        QTest::addRow("%s", "blank e-mail shows the id, no balance, banned, no date")
            << RowCase{blank, QStringLiteral("id-2"), QStringLiteral("Role: Subscriber \u2022 Tokens: \u2014 \u2022 Disabled \u2022 \u2014")};
        auto ended = user(QStringLiteral("id-3"), std::nullopt, QStringLiteral("undercover"));
        ended.bannedUntil = kNow.addDays(-1);
        ended.balanceTokens = 0;
        QTest::addRow("%s", "a ban in the past is active")
            << RowCase{ended, QStringLiteral("id-3"), QStringLiteral("Role: Undercover Boss \u2022 Tokens: 0 \u2022 Active \u2022 \u2014")};
        QTest::addRow("%s", "an unknown role is free")
            << RowCase{user(QStringLiteral("id-4"), QStringLiteral("b@example.com"), QStringLiteral("wizard")), QStringLiteral("b@example.com"),
                       QStringLiteral("Role: Free \u2022 Tokens: \u2014 \u2022 Active \u2022 \u2014")};
    }
    void userRows() {
        QFETCH(RowCase, c);
        QCOMPARE(c.user.displayEmail(), c.title);
        QCOMPARE(rules::userDetailLine(c.user, kNow), c.detail);
    }

    void reportRowsAndBoxHeights() {
        const auto reports = sampleReports(3);
        QCOMPARE(rules::reportTitle(reports[0]), QStringLiteral("Reported topic 0"));
        QCOMPARE(rules::reportTitle(reports[1]), QStringLiteral("deck-1"));
        QCOMPARE(rules::reportDetailLine(reports[1]), QStringLiteral("Wrong translation \u2022 2026-03-10"));
        QCOMPARE(rules::usersBoxHeight(0), 56);
        QCOMPARE(rules::usersBoxHeight(25), 560);
        QCOMPARE(rules::reportsBoxHeight(0), 64);
        QCOMPARE(rules::reportsBoxHeight(3), 192);
        QCOMPARE(rules::reportsBoxHeight(20), 384);
    }

    // The users and reports loads start after the frame the console is built in, not inside it.
    void listsLoadAfterTheFirstFrame() {
        OwnerConsole console;
        auto* section = qobject_cast<UsersReportsSection*>(console.screen->section(AdminSlot::usersReports));
        QVERIFY(section);
        QVERIFY(!section->users().loading && !section->users().loaded);
        QVERIFY(!section->reports().loading && !section->reports().loaded);
        QTRY_VERIFY(section->users().loaded && section->reports().loaded);
    }

    // Addresses and reports come from other users: text in them that looks like markup is shown
    // as the text it is.
    void usersAndReportsAreShownAsText() {
        UsersFixture f;
        auto* section = f.section();
        QTRY_VERIFY(section->users().loaded && section->reports().loaded);
        const QString email = QStringLiteral("<b>loud</b>@example.com");
        const QString topic = QStringLiteral("<i>Slanted</i> topic");
        const QString reason = QStringLiteral("<img src=\"x.png\"> offensive");
        QList<AdminUserSummary> users{user(QStringLiteral("u-1"), email, QStringLiteral("free"))};
        QList<DeckReportEntry> reports = sampleReports(1);
        reports[0].topic = topic;
        reports[0].reason = reason;
        section->applyUsers(users);
        section->applyReports(reports);
        QCoreApplication::processEvents();
        const testsupport::MarkupLabels found = testsupport::markupLabels(section);
        QVERIFY2(found.rich.isEmpty(), qPrintable(found.rich.join(QLatin1Char('|'))));
        const QString shown = found.shown.join(QLatin1Char('|'));
        for (const QString& text : {email, topic, reason}) QVERIFY2(shown.contains(text), qPrintable(shown));
    }

    void panelShowsListsAndTheirBoxes() {
        UsersFixture f;
        auto* section = f.section();
        QVERIFY(section);
        // Without a backend both loads end at once with the same text.
        QTRY_VERIFY(section->users().loaded && section->reports().loaded);
        QCOMPARE(f.message("users"), QStringLiteral("Supabase is not configured."));
        QCOMPARE(f.message("reports"), QStringLiteral("Supabase is not configured."));
        QCOMPARE(f.count("users"), QStringLiteral("0 total"));
        QCOMPARE(f.box("users")->height(), 56);
        section->applyUsers(sampleUsers(25));
        section->applyReports(sampleReports(3));
        QCOMPARE(f.count("users"), QStringLiteral("25 total"));
        QCOMPARE(f.box("users")->height(), 560);
        QCOMPARE(f.box("reports")->height(), 192);
        section->applyUsers({});
        QCOMPARE(f.message("users"), QStringLiteral("No users found."));
        section->applyReports({});
        QCOMPARE(f.message("reports"), QStringLiteral("No reports yet."));
    }

    void tokenParsing_data() {
        QTest::addColumn<TokenCase>("c");
        const QString invalid = QStringLiteral("Enter a valid token count.");
        QTest::addRow("%s", "blanks around a number") << TokenCase{QStringLiteral("  42 "), 42, {}};
        QTest::addRow("%s", "an explicit plus") << TokenCase{QStringLiteral("+7"), 7, {}};
        QTest::addRow("%s", "zero") << TokenCase{QStringLiteral("0"), 0, {}};
        QTest::addRow("%s", "negative is sent as typed") << TokenCase{QStringLiteral("-5"), -5, {}};
        QTest::addRow("%s", "empty") << TokenCase{QString(), std::nullopt, invalid};
        QTest::addRow("%s", "letters") << TokenCase{QStringLiteral("ten"), std::nullopt, invalid};
        QTest::addRow("%s", "a fraction") << TokenCase{QStringLiteral("1.5"), std::nullopt, invalid};
        QTest::addRow("%s", "inner blank") << TokenCase{QStringLiteral("1 000"), std::nullopt, invalid};
        QTest::addRow("%s", "too large") << TokenCase{QStringLiteral("99999999999999999999"), std::nullopt, invalid};
    }
    void tokenParsing() {
        QFETCH(TokenCase, c);
        const auto input = rules::readTokenBalance(c.text);
        QCOMPARE(input.value, c.value);
        QCOMPARE(input.error, c.error);
    }

    void refreshMatrix_data() {
        using A = rules::UserAction;
        QTest::addColumn<RefreshCase>("c");
        QTest::addRow("%s", "role") << RefreshCase{A::changeRole, true, false};
        QTest::addRow("%s", "tokens") << RefreshCase{A::adjustTokens, true, false};
        QTest::addRow("%s", "spend") << RefreshCase{A::resetSpend, true, false};
        QTest::addRow("%s", "backend access") << RefreshCase{A::backendAccess, true, false};
        QTest::addRow("%s", "disable") << RefreshCase{A::disable, true, false};
        QTest::addRow("%s", "enable") << RefreshCase{A::enable, true, false};
        QTest::addRow("%s", "delete reloads both") << RefreshCase{A::deleteUser, true, true};
        QTest::addRow("%s", "sign-out") << RefreshCase{A::signOut, false, false};
        QTest::addRow("%s", "reset e-mail") << RefreshCase{A::resetPassword, false, false};
        QTest::addRow("%s", "note") << RefreshCase{A::saveNote, false, false};
    }
    void refreshMatrix() {
        QFETCH(RefreshCase, c);
        QCOMPARE(rules::refreshesAfter(c.action), (rules::Refreshes{c.users, c.reports}));
    }

    void sheetAndActivityLines() {
        auto u = user(QStringLiteral("id"), QStringLiteral("a@example.com"), QStringLiteral("free"));
        QCOMPARE(rules::sheetDetailLine(u), QStringLiteral("Role: Free \u2022 Tokens: \u2014 \u2022 Spend: \u2014"));
        u.balanceTokens = 12;
        u.totalSpendUsd = 3.456;
        QCOMPARE(rules::sheetDetailLine(u), QStringLiteral("Role: Free \u2022 Tokens: 12 \u2022 Spend: $3.46"));
        QCOMPARE(rules::formatSpend(0.0), QStringLiteral("$0.00"));
        QCOMPARE(rules::activityDeckLine({QStringLiteral("Food"), std::nullopt, std::nullopt}),
                 QStringLiteral("Food \u2022 \u2014 \u2022 private"));
        QCOMPARE(rules::activityJobLine({std::nullopt, std::nullopt}), QStringLiteral("Untitled \u2022 queued"));
        QCOMPARE(rules::activityReportLine({std::nullopt, QStringLiteral("deck-9"), std::nullopt}), QStringLiteral("deck-9 \u2022 Report"));
        QCOMPARE(rules::activityReportLine({QStringLiteral("Spam"), std::nullopt, std::nullopt}), QStringLiteral("Deck \u2022 Spam"));
        QCOMPARE(rules::activityEventLine({QStringLiteral("deck_opened"), std::nullopt}), QStringLiteral("deck_opened"));
        QCOMPARE(rules::activityEventLine({std::nullopt, QStringLiteral("home")}), QStringLiteral("Event \u2022 home"));
    }

    void confirmedActionFailsOrSucceeds_data() {
        QTest::addColumn<ConfirmedActionCase>("c");
        QTest::addRow("%s", "reset spend") << ConfirmedActionCase{&UserActions::resetUserSpend, QStringLiteral("reset_spend"),
                                                                   QStringLiteral("Total spend reset."), {true, false}};
        QTest::addRow("%s", "disable") << ConfirmedActionCase{&UserActions::toggleUserDisabled, QStringLiteral("disable_user"),
                                                               QStringLiteral("User disabled."), {true, false}};
        QTest::addRow("%s", "delete") << ConfirmedActionCase{&UserActions::deleteUser, QStringLiteral("delete_user"),
                                                              QStringLiteral("User deleted."), {true, true}};
        QTest::addRow("%s", "sign-out reloads nothing") << ConfirmedActionCase{
            &UserActions::forceSignOutUser, QStringLiteral("sign_out"), QStringLiteral("User signed out."), {false, false}};
        QTest::addRow("%s", "reset e-mail reloads nothing") << ConfirmedActionCase{
            &UserActions::sendResetPassword, QStringLiteral("reset_password"), QStringLiteral("Reset email sent."), {false, false}};
    }
    // The call is made with a fresh session; refused, its failure is shown and no list reloads;
    // answered, its success is shown and the lists it changed reload.
    void confirmedActionFailsOrSucceeds() {
        QFETCH(ConfirmedActionCase, c);
        OwnerConsole console;
        // Each action refreshes the session before its call.
        console.auth.server().serve(QStringLiteral("/auth/v1/token"),
                                    AuthTestBackend::session(AuthTestBackend::userRecord(OwnerConsole::kUserId, QStringLiteral("owner@example.com"),
                                                                                         QStringLiteral("owner"))));
        AdminContext::Options options;
        options.backend = &console.auth.client();
        Navigator navigator;
        auto* anchor = new QWidget;
        navigator.setRoot(anchor);
        navigator.resize(900, 700);
        navigator.show();
        AdminContext context(&console.auth.auth(), console.appState.get(), nullptr, options);
        context.setHost(anchor);
        QList<rules::Refreshes> refreshes;
        UserActions actions(context, anchor, [&](rules::Refreshes r) { refreshes << r; });
        const QString path = QStringLiteral("/functions/v1/admin-user");
        const auto u = sampleUsers(1).first();
        auto* snacks = SnackbarHost::of(anchor);
        snacks->setDuration(10);  // the answer's message is not queued behind the failure's

        console.auth.server().serve(path, AuthTestBackend::reply(403, R"({"error":"Only owners may change users."})"));
        ConfirmSeam::setNextAnswer(true);
        detach((actions.*c.run)(u));
        QTRY_COMPARE(snacks->shownMessages().size(), 1);
        QCOMPARE(console.auth.server().requestsTo(path).size(), 1);
        const Json sent = console.auth.server().requestsTo(path).first().json;
        QCOMPARE(json::text(json::at(sent, "action")).value_or(QString()), c.action);
        QCOMPARE(json::text(json::at(sent, "user_id")).value_or(QString()), u.id);
        QVERIFY2(snacks->shownMessages().last().contains(QStringLiteral("Only owners may change users.")), qPrintable(snacks->shownMessages().last()));
        QTest::qWait(20);
        QVERIFY(refreshes.isEmpty());

        console.auth.server().serve(path, AuthTestBackend::jsonReply(Json{{"ok", true}}));
        ConfirmSeam::setNextAnswer(true);
        detach((actions.*c.run)(u));
        QTRY_COMPARE(snacks->shownMessages().size(), 2);
        QCOMPARE(snacks->shownMessages().last(), c.success);
        QCOMPARE(console.auth.server().requestsTo(path).size(), 2);
        QCOMPARE(refreshes, QList<rules::Refreshes>{c.refreshes});
        ConfirmSeam::reset();
    }

    void withoutBackendEveryActionSaysSo() {
        UsersFixture f;
        auto& actions = f.section()->actions();
        const auto u = sampleUsers(1).first();
        detach(actions.deleteUser(u));
        detach(actions.openUserActivity(u));
        QTRY_COMPARE(SnackbarHost::of(f.screen)->shownMessages().size(), 2);
        QCOMPARE(SnackbarHost::of(f.screen)->shownMessages().first(), QStringLiteral("Supabase is not configured."));
    }

    // Saves the users card and the language-master tools, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            UsersFixture f(shot.size(QSize(420, 1000), QSize(1280, 1000)));
            QTRY_VERIFY(f.section()->users().loaded);
            f.section()->applyUsers(sampleUsers(4));
            f.section()->applyReports(sampleReports(3));
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_users")));

            f.screen->selectTab(AdminTab::content);
            f.screen->card(QStringLiteral("deckCatalog"))->setExpanded(true);
            auto* masters = qobject_cast<LanguageMastersSection*>(f.screen->section(AdminSlot::masterDomainCleanup));
            auto& state = masters->state();
            state.languageBackfill.jobId = QStringLiteral("4f1c2a9e");
            state.domainNormalization = MasterDomainNormalization{
                QStringLiteral("Merged two overlapping food domains."),
                {QStringLiteral("Food & Drink"), QStringLiteral("Travel")},
                {{QStringLiteral("Food & Cooking"), QStringLiteral("Food & Drink"), QStringLiteral("Same subject.")},
                 {QStringLiteral("Trips"), QStringLiteral("Travel"), std::nullopt}}};
            state.categorySync.error = QStringLiteral("Failed to enqueue generation job.");
            state.domainResetDeletedCount = 12;
            state.domainReset.jobId = QStringLiteral("9b7e0d11");
            state.notify();
            QTest::qWait(30);
            auto* scroll = masters->parentWidget();
            while (scroll && !qobject_cast<QAbstractScrollArea*>(scroll)) scroll = scroll->parentWidget();
            if (auto* area = qobject_cast<QAbstractScrollArea*>(scroll)) {
                const auto* first = f.screen->section(AdminSlot::masterLanguageBackfill);
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->value() +
                                                    first->mapTo(area->viewport(), QPoint(0, 0)).y() - 60);
            }
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_masters")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminUsers)
#include "test_admin_users.moc"
