// The settings tab and the account page against the local backend: what an owner switches on is
// shown again after a restart (a new client and controller signing in), the account page reads
// role, tokens and spend from the user record, and deleting through the page's typed
// confirmation ends the account so that signing in again fails.

#include "gateway_app_run.h"

#include "screens/account_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "state/app_settings.h"
#include "theme/theme_controller.h"
#include "uikit/dialog.h"
#include "uikit/motion.h"
#include "uikit/overlay_host.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

#include <memory>

namespace {

QString rowSubtitle(QWidget* root, const char* name) {
    auto* row = root->findChild<QWidget*>(QString::fromLatin1(name));
    return row ? row->findChild<ToneLabel*>(QStringLiteral("row.subtitle"))->fullText() : QString();
}

}  // namespace

class TestAccountSettingsScreens final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;

    // The settings and theme outlive the screens of the run, which hold on to them.
    struct SettingsParts {
        AppSettings settings;
        ThemeController theme;
    };
    struct Run : SettingsParts, testsupport::GatewayAppRun {
        using GatewayAppRun::GatewayAppRun;
    };

    // One run of the application signed in as `email`, with the backend settings on its client.
    std::unique_ptr<Run> start(const QString& email) {
        auto run = std::make_unique<Run>(*m_gateway);
        testsupport::signInAccount(*run->auth, email);
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(run->client.get());
        return run;
    }

    bool ownerModeStored(const QString& email) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT raw_user_meta_data ->> 'undercover_boss_mode' FROM auth.users WHERE email = ?"));
        q.addBindValue(email);
        return q.exec() && q.next() && q.value(0).toString() == QLatin1String("true");
    }

    SettingsScreen* openSettings(Run& run) {
        auto* screen = new SettingsScreen(run.auth.get(), &run.settings, &run.theme, run.appState.get());
        run.navigator.setRoot(screen);
        run.navigator.show();
        screen->flushRefresh();
        return screen;
    }

private slots:
    void initTestCase() {
        Motion::setReducedOverride(true);
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_gateway->start(), qPrintable(m_gateway->error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_gateway->url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_gateway->anonKey()}});
    }

    void cleanupTestCase() {
        BackendSettingsStore::resetInstance();
        m_gateway.reset();
    }

    void savedSettingsShowAfterARestart() {
        const QString email = QStringLiteral("owner-settings@example.test");
        QVERIFY(testsupport::signUpAccount(*m_gateway, email, QStringLiteral("owner")));

        {
            auto run = start(email);
            QVERIFY(run->auth->user() && run->auth->user()->role == UserRole::Owner);
            auto* screen = openSettings(*run);
            QTRY_COMPARE(screen->connectionStatus(), SupabaseStatus::connected);
            auto* cloud = screen->findChild<ToggleSwitch*>(QStringLiteral("settings.cloud.switch"));
            QVERIFY(cloud->isEnabled());
            QVERIFY(!cloud->isChecked());
            cloud->click();
            QTRY_VERIFY(run->auth->user()->prefersBackendGeneration);
            screen->findChild<ToggleSwitch*>(QStringLiteral("settings.ownerMode.switch"))->click();
            QTRY_COMPARE(run->auth->roleOverride(), std::optional(UserRole::UndercoverBoss));
            // The owner-mode save runs in the background; the record holds it once it is done.
            QTRY_VERIFY(ownerModeStored(email));
        }

        auto run = start(email);
        auto* screen = openSettings(*run);
        screen->flushRefresh();
        QVERIFY(screen->findChild<ToggleSwitch*>(QStringLiteral("settings.cloud.switch"))->isChecked());
        QVERIFY(screen->findChild<ToggleSwitch*>(QStringLiteral("settings.ownerMode.switch"))->isChecked());
        QCOMPARE(screen->findChild<Pill*>(QStringLiteral("settings.account.role"))->label(), QStringLiteral("Undercover Boss"));
    }

    void accountPageReadsTheRecordAndDeletionEndsTheAccount() {
        const QString email = QStringLiteral("leaving@example.test");
        QVERIFY(testsupport::signUpAccount(*m_gateway, email));
        QVERIFY(m_gateway->exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || "
                                               "'{\"balance_tokens\": 250, \"total_spend_usd\": 12.5}'::jsonb WHERE email = ?"),
                                {email}));
        auto run = start(email);
        QVERIFY(run->auth->user());
        run->navigator.setRoot(new QWidget);
        auto* page = new AccountScreen(run->auth.get(), run->appState.get());
        run->navigator.push(page);
        run->navigator.show();
        page->flushRefresh();
        QCOMPARE(rowSubtitle(page, "account.email"), email);
        QCOMPARE(rowSubtitle(page, "account.role"), QStringLiteral("Free"));
        QCOMPARE(rowSubtitle(page, "account.tokens"), QStringLiteral("250 tokens"));
        QCOMPARE(rowSubtitle(page, "account.spend"), QStringLiteral("$12.50"));

        page->findChild<QPushButton*>(QStringLiteral("account.delete"))->click();
        Dialog* dialog = nullptr;
        QTRY_VERIFY((dialog = qobject_cast<Dialog*>(OverlayHost::of(page)->topOverlay())));
        dialog->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmField"))->setText(QStringLiteral(" delete "));
        dialog->findChild<QPushButton*>(QStringLiteral("account.deleteConfirm"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(run->navigator.depth(), 1, 10000);
        QVERIFY(!run->auth->user());

        auto again = start(email);
        QVERIFY(!again->auth->user());
        QVERIFY(again->auth->errorMessage().has_value());
    }
};

TIVORN_TEST_MAIN(TestAccountSettingsScreens)
#include "test_account_settings_screens.moc"
