// The administration console against the local backend, signed in as an owner: the catalogue
// block loads the public decks (and only those), re-files one deck and deletes another through
// the backend, and the language-deck topics are read with their masters. A free user's attempt
// at the same writes leaves the rows as they were.

#include "gateway_fixture.h"
#include "test_app_state.h"
#include "wait_task.h"

#include "screens/admin/admin_screen.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/deck_catalog_section.h"
#include "services/api_config.h"
#include "services/supabase_deck_service.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"
#include "uikit/confirm.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"

#include <QSqlQuery>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

const QString kPassword = QStringLiteral("correct horse");

}  // namespace

class TestAdminConsoleScreens final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;

    struct Run {
        std::unique_ptr<SupabaseClient> client;
        std::unique_ptr<AuthController> auth;
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
        Navigator navigator;
    };

    bool signUp(const QString& email) {
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        SupabaseClient client(QUrl(m_gateway->url()), m_gateway->anonKey(), options);
        AuthController auth(&client);
        QCoro::waitFor(auth.signUp(email, kPassword));
        const bool created = QTest::qWaitFor([&auth] { return auth.user().has_value(); }, 10000);
        QCoro::waitFor(auth.signOut());
        return created;
    }

    std::unique_ptr<Run> start(const QString& email) {
        auto run = std::make_unique<Run>();
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        run->client = std::make_unique<SupabaseClient>(QUrl(m_gateway->url()), m_gateway->anonKey(), options);
        run->auth = std::make_unique<AuthController>(run->client.get());
        QCoro::waitFor(run->auth->signInWithPassword(email, kPassword));
        AuthController* auth = run->auth.get();
        if (!QTest::qWaitFor([auth] { return auth->user().has_value() || auth->errorMessage().has_value(); }, 10000))
            qWarning("the sign-in of %s did not settle", qPrintable(email));
        run->navigator.resize(1280, 900);
        return run;
    }

    QString categoryOf(const QString& id) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT coalesce(category, '') FROM public.decks WHERE id = ?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<gone>");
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
        QVERIFY(signUp(email));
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
        QVERIFY(signUp(email));
        QVERIFY(m_gateway->setAppRole(email, QStringLiteral("owner")));
        auto run = start(email);
        QVERIFY(AdminContext::isOwnerView(*run->auth));
        auto* screen = new AdminScreen(run->auth.get(), run->appState.get(), nullptr, AdminScreen::defaultOptions(run->auth.get()));
        run->navigator.setRoot(screen);
        run->navigator.show();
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
};

QTEST_MAIN(TestAdminConsoleScreens)
#include "test_admin_console_screens.moc"
