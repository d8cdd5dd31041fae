// The topic policy block against the local backend, signed in as an owner: rules added from the
// form are listed in the one rule order, and a fresh load gives the same order back; a deleted
// rule is gone from the table.

#include "gateway_app_run.h"
#include "screenshots.h"
#include "wait_task.h"

#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/topic_policy_section.h"
#include "screens/admin/topic_policy_test_section.h"
#include "theme/app_theme.h"
#include "services/api_config.h"
#include "uikit/confirm.h"
#include "uikit/motion.h"

#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>
#include "test_main.h"

#include <memory>

namespace {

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

    struct Session : testsupport::GatewayAppRun {
        using GatewayAppRun::GatewayAppRun;
        AdminScreen* screen = nullptr;
        TopicPolicySection* policy() const {
            return qobject_cast<TopicPolicySection*>(screen->section(AdminSlot::topicPolicy));
        }
        TopicPolicyTestSection* test() const {
            return qobject_cast<TopicPolicyTestSection*>(screen->section(AdminSlot::testPolicy));
        }
    };

    // Signs the owner in (creating the account on first use) and opens the console.
    std::unique_ptr<Session> openAsOwner(QSize size) {
        const QString email = QStringLiteral("owner-policy@example.test");
        if (!m_ownerCreated) {
            if (!testsupport::signUpAccount(*m_gateway, email, QStringLiteral("owner"))) return nullptr;
            m_ownerCreated = true;
        }
        auto s = std::make_unique<Session>(*m_gateway, size);
        if (!testsupport::signInAccount(*s->auth, email)) return nullptr;
        s->screen = s->openConsole();
        return s;
    }

    bool m_ownerCreated = false;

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
        auto session = openAsOwner(QSize(1280, 900));
        QVERIFY(session);
        auto* section = session->policy();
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

        // A load shows the rules in the console's one order too, whatever order the service gives
        // (it gives the newest first among equal priorities; the invalid priority of "nan" is stored
        // as 100), so a dry run picks the same rule after a save and after a load.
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

    // Saves the policy and dry-run blocks, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        QVERIFY(m_gateway->exec(QStringLiteral(
            "INSERT INTO public.topic_policy_decisions (topic, language, category, decision, reason, source) VALUES "
            "('Casino strategy', 'English', 'Hobbies > Games', 'block', 'Gambling is not allowed.', 'rule'), "
            "('War poetry', '', 'Literature', 'warn', 'Sensitive subject.', 'ai')")));
        QVERIFY(m_gateway->exec(QStringLiteral(
            "INSERT INTO public.topic_policy_rules (scope_type, scope_value, rule_type, match_type, pattern, reason, priority, enabled) VALUES "
            "('category', 'Hobbies', 'block', 'contains', 'casino', 'Gambling is not allowed.', 500, true), "
            "('global', '', 'warn', 'regex', '^war\\b', 'Sensitive subject.', 300, false)")));
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            auto session = openAsOwner(shot.size(QSize(420, 900), QSize(1280, 900)));
            QVERIFY(session);
            session->screen->selectTab(AdminTab::content);
            session->screen->card(QStringLiteral("deckCatalog"))->setExpanded(true);
            QTRY_VERIFY_WITH_TIMEOUT(session->policy()->isLoaded() && !session->policy()->isLoading(), 10000);
            session->policy()->findChild<QPlainTextEdit*>(QStringLiteral("admin.policy.prompt"))
                ->setPlainText(QStringLiteral("Block topics about gambling or weapons. Warn on violent history."));
            auto* test = session->test();
            test->findChild<QLineEdit*>(QStringLiteral("admin.policyTest.topic"))->setText(QStringLiteral("Casino games"));
            test->findChild<QLineEdit*>(QStringLiteral("admin.policyTest.category"))->setText(QStringLiteral("Hobbies > Games"));
            testsupport::waitTask(test->runTest());
            QVERIFY2(test->result(), qPrintable(test->error().value_or(QStringLiteral("no error"))));
            QTest::qWait(50);
            const QPixmap top = session->policy()->grab();
            const QPixmap bottom = test->grab();
            QPixmap picture(qMax(top.width(), bottom.width()) + 32, top.height() + bottom.height() + 48);
            picture.fill(AppPaletteContext::palette().canvas);
            QPainter painter(&picture);
            painter.drawPixmap(16, 16, top);
            painter.drawPixmap(16, top.height() + 32, bottom);
            painter.end();
            QVERIFY(shot.savePicture(picture, QStringLiteral("admin_policy")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminPolicyScreens)
#include "test_admin_policy_screens.moc"
