// The administration console against the local backend, signed in as an owner: the catalogue
// block loads the public decks (and only those), re-files one deck and deletes another through
// the backend, and the language-deck topics are read with their masters. A free user's attempt
// at the same writes leaves the rows as they were.

#include "gateway_app_run.h"
#include "wait_task.h"

#include "screens/admin/admin_screen.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/deck_catalog_section.h"
#include "screens/admin/user_actions.h"
#include "screens/admin/users_reports_section.h"
#include "services/supabase_admin_service.h"
#include "services/api_config.h"
#include "services/supabase_deck_service.h"
#include "uikit/confirm.h"
#include "uikit/motion.h"
#include "uikit/snackbar_host.h"

#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

#include <memory>

class TestAdminConsoleScreens final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;

    std::unique_ptr<testsupport::GatewayAppRun> start(const QString& email) { return testsupport::startSignedIn(*m_gateway, email); }

    QString categoryOf(const QString& id) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT coalesce(category, '') FROM public.decks WHERE id = ?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<gone>");
    }

    // Whether the account is banned now; "<gone>" when there is no such account.
    QString bannedOf(const QString& email) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT coalesce(banned_until > now(), false) FROM auth.users WHERE email = ?"));
        q.addBindValue(email);
        return q.exec() && q.next() ? (q.value(0).toBool() ? QStringLiteral("banned") : QStringLiteral("active"))
                                    : QStringLiteral("<gone>");
    }

private slots:
    void initTestCase() {
        Motion::setReducedOverride(true);
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_gateway->start(), qPrintable(m_gateway->error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_gateway->url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_gateway->anonKey()}});
        QVERIFY(m_gateway->exec(QStringLiteral("INSERT INTO public.deck_masters (id, topic) VALUES ('m-1', 'Greetings')")));
        const QList<QStringList> decks{
            {QStringLiteral("d-food"), QStringLiteral("Food"), QStringLiteral("Languages > French"), QStringLiteral("public"), QStringLiteral("m-1")},
            {QStringLiteral("d-cells"), QStringLiteral("Cells"), QStringLiteral("Science > Biology"), QStringLiteral("public"), QString()},
            {QStringLiteral("d-verbs"), QStringLiteral("Verbs"), QStringLiteral("languages > spanish"), QStringLiteral("public"), QString()},
            {QStringLiteral("d-secret"), QStringLiteral("Diary"), QStringLiteral("Private"), QStringLiteral("private"), QString()},
        };
        for (const auto& d : decks) {
            QVERIFY2(m_gateway->exec(QStringLiteral("INSERT INTO public.decks (id, topic, category, visibility, master_id, card_count) "
                                                    "VALUES (?, ?, ?, ?, nullif(?, ''), 10)"),
                                     {d[0], d[1], d[2], d[3], d[4]}),
                     qPrintable(m_gateway->error()));
        }
    }

    void cleanupTestCase() { m_gateway.reset(); }

    void freeUserWritesChangeNothing() {
        const QString email = QStringLiteral("free-admin@example.test");
        QVERIFY(testsupport::signUpAccount(*m_gateway, email));
        auto run = start(email);
        SupabaseDeckService service(run->client.get());
        // Refused or matched nothing: either way the rows stay.
        try {
            testsupport::waitTask(service.updateCategory(QStringLiteral("Hacked"), QStringLiteral("d-cells")));
        } catch (const std::exception&) {
        }
        try {
            testsupport::waitTask(service.deleteDeck(QStringLiteral("d-cells")));
        } catch (const std::exception&) {
        }
        QCOMPARE(categoryOf(QStringLiteral("d-cells")), QStringLiteral("Science > Biology"));
    }

    void ownerLoadsRefilesAndDeletes() {
        const QString email = QStringLiteral("owner-admin@example.test");
        QVERIFY(testsupport::signUpAccount(*m_gateway, email, QStringLiteral("owner")));
        auto run = start(email);
        QVERIFY(AdminContext::isOwnerView(*run->auth));
        auto* screen = run->openConsole();
        QVERIFY(screen->context()->hasBackend());
        DeckCatalog& catalog = screen->context()->catalog();
        QTRY_VERIFY_WITH_TIMEOUT(!catalog.isLoading() && !catalog.decks().isEmpty(), 15000);
        QVERIFY2(!catalog.error(), qPrintable(catalog.error().value_or(QString())));
        QStringList ids;
        for (const auto& d : catalog.decks()) ids << d.deckId;
        QCOMPARE(ids, (QStringList{QStringLiteral("d-food"), QStringLiteral("d-verbs"), QStringLiteral("d-cells")}));
        QVERIFY(catalog.lookup().contains(QStringLiteral("languages > spanish::verbs")));

        QVERIFY(testsupport::waitTask(catalog.updateCategory(catalog.decks().at(2), QStringLiteral("science -> chemistry"))));
        QCOMPARE(categoryOf(QStringLiteral("d-cells")), QStringLiteral("Science > Chemistry"));

        auto* section = qobject_cast<DeckCatalogSection*>(screen->section(AdminSlot::deckCatalog));
        ConfirmSeam::setNextAnswer(true);
        testsupport::waitTask(section->deleteDeck(catalog.decks().at(1)));
        QCOMPARE(categoryOf(QStringLiteral("d-verbs")), QStringLiteral("<gone>"));
        QTRY_VERIFY(SnackbarHost::of(screen)->shownMessages().contains(QStringLiteral("Deleted \"Verbs\".")));

        const QStringList topics = testsupport::waitTask(screen->context()->fetchLanguageMasterTopics());
        QCOMPARE(topics, (QStringList{QStringLiteral("Food"), QStringLiteral("Greetings")}));
        ConfirmSeam::reset();
    }

    // The users card lists the accounts; disabling one from its actions bans it on the backend,
    // and the same request from a learner is refused and changes nothing.
    void ownerDisablesAUserALearnerCannot() {
        const QString owner = QStringLiteral("owner-users@example.test");
        const QString managed = QStringLiteral("managed-user@example.test");
        const QString learner = QStringLiteral("learner-users@example.test");
        QVERIFY(testsupport::signUpAccount(*m_gateway, owner, QStringLiteral("owner")));
        QVERIFY(testsupport::signUpAccount(*m_gateway, managed));
        QVERIFY(testsupport::signUpAccount(*m_gateway, learner));

        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"));
        q.addBindValue(managed);
        QVERIFY(q.exec() && q.next());
        const QString managedId = q.value(0).toString();
        bool refused = false;
        {
            auto asLearner = start(learner);
            SupabaseAdminService learnerService(asLearner->client.get());
            try {
                testsupport::waitTask(learnerService.setUserDisabled(true, managedId));
            } catch (const std::exception&) {
                refused = true;
            }
        }
        QVERIFY(refused);
        QCOMPARE(bannedOf(managed), QStringLiteral("active"));

        auto run = start(owner);
        auto* screen = run->openConsole();
        auto* section = qobject_cast<UsersReportsSection*>(screen->section(AdminSlot::usersReports));
        QVERIFY(section);
        QTRY_VERIFY_WITH_TIMEOUT(section->users().loaded && !section->users().loading, 15000);
        QVERIFY2(!section->users().error, qPrintable(section->users().error.value_or(QString())));
        const auto& rows = section->users().rows;
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const AdminUserSummary& u) { return u.email == managed; });
        QVERIFY(found != rows.end());
        QVERIFY(!found->isDisabled(Timestamp::nowUtc()));

        ConfirmSeam::setNextAnswer(true);
        testsupport::waitTask(section->actions().toggleUserDisabled(*found));
        QCOMPARE(bannedOf(managed), QStringLiteral("banned"));
        QTRY_VERIFY(SnackbarHost::of(screen)->shownMessages().contains(QStringLiteral("User disabled.")));
        // The list reloads with the account now disabled.
        QTRY_VERIFY_WITH_TIMEOUT(section->users().loaded && !section->users().loading &&
                                     std::any_of(section->users().rows.begin(), section->users().rows.end(),
                                                 [&](const AdminUserSummary& u) {
                                                     return u.email == managed && u.isDisabled(Timestamp::nowUtc());
                                                 }),
                                 15000);
        ConfirmSeam::reset();
    }
};

TIVORN_TEST_MAIN(TestAdminConsoleScreens)
#include "test_admin_console_screens.moc"
