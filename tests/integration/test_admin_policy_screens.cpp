// The topic policy block against the local backend, signed in as an owner: rules added from the
// form are listed in the one rule order, and a fresh load gives the same order back; a deleted
// rule is gone from the table.

#include "gateway_fixture.h"
#include "test_app_state.h"
#include "wait_task.h"

#include "screens/admin/admin_screen.h"
#include "screens/admin/topic_policy_section.h"
#include "services/api_config.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"
#include "uikit/confirm.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"

#include <QLineEdit>
#include <QTest>

#include <memory>

namespace {

const QString kPassword = QStringLiteral("correct horse");

QStringList patterns(const QList<TopicPolicyRule>& rules) {
    QStringList out;
    for (const auto& r : rules) out << r.pattern;
    return out;
}

}  // namespace

class TestAdminPolicyScreens final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;

private slots:
    void initTestCase() {
        Motion::setReducedOverride(true);
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_gateway->start(), qPrintable(m_gateway->error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_gateway->url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_gateway->anonKey()}});
    }

    void cleanupTestCase() { m_gateway.reset(); }

    void rulesSavedAndReloadedInOneOrder() {
        const QString email = QStringLiteral("owner-policy@example.test");
        {
            SupabaseClientOptions options;
            options.sessionStorage = std::make_shared<MemorySessionStorage>();
            SupabaseClient client(QUrl(m_gateway->url()), m_gateway->anonKey(), options);
            AuthController auth(&client);
            QCoro::waitFor(auth.signUp(email, kPassword));
            QVERIFY(QTest::qWaitFor([&auth] { return auth.user().has_value(); }, 10000));
            QCoro::waitFor(auth.signOut());
        }
        QVERIFY(m_gateway->setAppRole(email, QStringLiteral("owner")));

        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        SupabaseClient client(QUrl(m_gateway->url()), m_gateway->anonKey(), options);
        AuthController auth(&client);
        QCoro::waitFor(auth.signInWithPassword(email, kPassword));
        QVERIFY(QTest::qWaitFor([&auth] { return auth.user().has_value(); }, 10000));
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        Navigator navigator;
        navigator.resize(1280, 900);
        auto* screen = new AdminScreen(&auth, appState.get(), nullptr, AdminScreen::defaultOptions(&auth));
        navigator.setRoot(screen);
        navigator.show();
        auto* section = qobject_cast<TopicPolicySection*>(screen->section(AdminSlot::topicPolicy));
        QVERIFY(section);
        testsupport::waitTask(section->load());
        QVERIFY2(!section->error(), qPrintable(section->error().value_or(QString())));

        auto* pattern = section->findChild<QLineEdit*>(QStringLiteral("admin.policy.pattern"));
        auto* priority = section->findChild<QLineEdit*>(QStringLiteral("admin.policy.priority"));
        const QList<std::pair<QString, QString>> typed{
            {"b", "100"}, {"low", "5"}, {"A", "100"}, {"high", "900"}, {"nan", "abc"}};
        for (const auto& [p, prio] : typed) {
            pattern->setText(p);
            priority->setText(prio);
            testsupport::waitTask(section->saveRule());
            QVERIFY2(!section->error(), qPrintable(section->error().value_or(QString())));
        }
        const QStringList expected{"high", "A", "b", "nan", "low"};
        QCOMPARE(patterns(section->rules()), expected);
        QCOMPARE(pattern->text(), QStringLiteral("nan"));  // the form keeps what was used
        QCOMPARE(section->rules().at(3).priority, 100);

        pattern->setText(QStringLiteral("   "));
        testsupport::waitTask(section->saveRule());
        QCOMPARE(section->rules().size(), 5);

        testsupport::waitTask(section->load());
        QCOMPARE(patterns(section->rules()), expected);

        ConfirmSeam::setNextAnswer(false);
        testsupport::waitTask(section->deleteRule(section->rules().at(0)));
        QCOMPARE(section->rules().size(), 5);
        ConfirmSeam::setNextAnswer(true);
        testsupport::waitTask(section->deleteRule(section->rules().at(0)));
        testsupport::waitTask(section->load());
        QCOMPARE(patterns(section->rules()), (QStringList{"A", "b", "nan", "low"}));
        QCOMPARE(ConfirmSeam::requests().last().message, QStringLiteral("Delete rule \"high\"?"));
        ConfirmSeam::reset();
    }
};

QTEST_MAIN(TestAdminPolicyScreens)
#include "test_admin_policy_screens.moc"
