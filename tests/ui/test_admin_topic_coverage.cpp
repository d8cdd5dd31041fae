// The topic coverage advisor: which suggestions count as new, the advisor's category base and
// language category, the queued job's request, the token check, and the section over a
// scripted console (the limit it asks for and stores, a bad limit, dismissing, a refused queue).

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "screens/admin/admin_context.h"
#include "screens/admin/topic_coverage_section.h"
#include "services/open_ai_cost_estimator.h"
#include "uikit/motion.h"

#include <QVBoxLayout>
#include "uikit/snackbar_host.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <stdexcept>

namespace {

TopicAdvisorSuggestion suggestion(const QString& topic) {
    TopicAdvisorSuggestion s;
    s.topic = topic;
    return s;
}

QStringList coverageTopics(const QList<TopicAdvisorSuggestion>& list) {
    QStringList out;
    for (const auto& s : list) out << s.topic;
    return out;
}

struct FilterCase {
    QStringList reply;
    QStringList existing;
    QStringList dismissed;
    QStringList kept;
};

struct CategoryCase {
    QString base;
    QString language;
    QString topic;
    QString resolvedBase;
    QString category;
};

}  // namespace

Q_DECLARE_METATYPE(FilterCase)
Q_DECLARE_METATYPE(CategoryCase)

class TestAdminTopicCoverage final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { Motion::setReducedOverride(true); }

    void filtering_data() {
        QTest::addColumn<FilterCase>("c");
        QTest::addRow("%s", "known topic and dismissed title dropped ignoring case and blanks")
            << FilterCase{{QStringLiteral("food"), QStringLiteral("Greetings "), QStringLiteral("Weather")},
                          {QStringLiteral("Food")}, {QStringLiteral("greetings")}, {QStringLiteral("Weather")}};
        QTest::addRow("%s", "all known: nothing kept")
            << FilterCase{{QStringLiteral("Food")}, {QStringLiteral(" FOOD ")}, {}, {}};
        QTest::addRow("%s", "order kept; blank topic dropped; repeats in the reply kept")
            << FilterCase{{QStringLiteral("Travel"), QStringLiteral("  "), QStringLiteral("Art"), QStringLiteral("travel")},
                          {}, {}, {QStringLiteral("Travel"), QStringLiteral("Art"), QStringLiteral("travel")}};
    }
    void filtering() {
        QFETCH(FilterCase, c);
        QList<TopicAdvisorSuggestion> reply;
        for (const QString& t : c.reply) reply << suggestion(t);
        QCOMPARE(coverageTopics(topic_coverage::keepNewSuggestions(reply, c.existing, c.dismissed)), c.kept);
    }

    void category_data() {
        QTest::addColumn<CategoryCase>("c");
        QTest::addRow("%s", "no base: Languages > the language")
            << CategoryCase{QString(), QStringLiteral("English"), QStringLiteral("street food"),
                            QStringLiteral("Languages > English"), QStringLiteral("Languages > English > Street Food")};
        QTest::addRow("%s", "base only \"languages\" counts as none")
            << CategoryCase{QStringLiteral(" languages "), QStringLiteral("English"), QStringLiteral("Food"),
                            QStringLiteral("Languages > English"), QStringLiteral("Languages > English > Food")};
        QTest::addRow("%s", "a base outside Languages is put under it")
            << CategoryCase{QStringLiteral("french"), QStringLiteral("English"), QStringLiteral("Food"),
                            QStringLiteral("French"), QStringLiteral("Languages > French > Food")};
        QTest::addRow("%s", "a language base is kept")
            << CategoryCase{QStringLiteral("Language Learning > Spanish"), QStringLiteral("English"), QStringLiteral("Food"),
                            QStringLiteral("Languages > Spanish"), QStringLiteral("Languages > Spanish > Food")};
    }
    void category() {
        QFETCH(CategoryCase, c);
        const QString base = topic_coverage::resolveCategoryBase(c.base, c.language);
        QCOMPARE(base, c.resolvedBase);
        QCOMPARE(topic_coverage::languageTopicCategory(base, c.topic), c.category);
        QCOMPARE(topic_coverage::languageTopicCategory(QString(), c.topic), QString());
    }

    void requestShape() {
        AdminTopicTask task;
        task.topic = QStringLiteral("Street Food");
        task.category = QStringLiteral("Languages > French > Street Food");
        ResolvedTaskSettings s;
        s.language = QStringLiteral("French");
        s.answerLanguage = QStringLiteral("English");
        s.difficulty = QStringLiteral("Beginner");
        s.totalCards = 24;
        s.cardCount = 12;
        s.generateImages = true;
        s.generateAudio = false;
        s.batchGridSize = 3;
        s.voiceId = QStringLiteral("voice-fr");
        const DeckRequest r = topic_coverage::buildTopicAdvisorRequest(task, s);
        QCOMPARE(r.category, QStringLiteral("Languages > French > Street Food"));
        QCOMPARE(r.topic, QStringLiteral("Street Food"));
        QCOMPARE(r.imageStyle, topic_coverage::kImageStyle);
        QCOMPARE(r.language, QStringLiteral("French"));
        QCOMPARE(r.answerLanguage, QStringLiteral("English"));
        QCOMPARE(r.voiceId, QStringLiteral("voice-fr"));
        QCOMPARE(r.cardCount, 24);
        QVERIFY(r.generateText && r.generateImages && !r.generateAudio && r.mirrorCards && r.autoSkillCategory);
        QVERIFY(r.focus && r.focus->contains(QStringLiteral("Street Food")));
        QVERIFY(r.formatRules && !r.formatRules->isEmpty());

        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 3;
        estimate.textCostUsd = 0.012345;
        estimate.imageCostUsd = 0.1;
        const Json job = topic_coverage::buildTopicAdvisorJob(r, s, estimate);
        QCOMPARE(job["category"].get<std::string>(), "Languages > French > Street Food");
        QCOMPARE(job["image_style"].get<std::string>(), topic_coverage::kImageStyle.toStdString());
        QCOMPARE(job["mirror_cards"].get<bool>(), true);
        QCOMPARE(job["auto_skill_category"].get<bool>(), true);
        QCOMPARE(job["token_batches"].get<qint64>(), 3);
        QCOMPARE(job["estimated_cost_usd"].get<double>(), 0.1123);
    }

    void tokenCheck() {
        QCOMPARE(topic_coverage::tokenShortfall(true, 0, 5), std::nullopt);
        QCOMPARE(topic_coverage::tokenShortfall(false, 5, 5), std::nullopt);
        QCOMPARE(topic_coverage::tokenShortfall(false, std::nullopt, 2),
                 QStringLiteral("Insufficient tokens. Available 0 for an estimated 2."));
    }

    void sectionOverScriptedConsole() {
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        AdminContext context(&auth.auth(), appState.get(), nullptr, {});
        QWidget host;
        context.setHost(&host);

        AppConfigOverrides stored;
        QList<int> askedCounts;
        QStringList queued;
        std::optional<QString> queueFailure;
        TopicCoverageSection::Console console;
        console.hasKey = [] { return true; };
        console.hasBackend = [] { return true; };
        console.existingTopics = []() -> QCoro::Task<QStringList> { co_return QStringList{QStringLiteral("Food")}; };
        console.suggest = [&](int count, QStringList, QStringList, std::optional<QString>) -> QCoro::Task<TopicAdvisorResult> {
            askedCounts << count;
            TopicAdvisorResult result;
            result.summary = QStringLiteral("Wider travel coverage.");
            result.topics = {suggestion(QStringLiteral("food")), suggestion(QStringLiteral("Travel")),
                             suggestion(QStringLiteral("Weather"))};
            co_return result;
        };
        console.overrides = [&] { return stored; };
        console.saveOverrides = [&](AppConfigOverrides next) -> QCoro::Task<AppConfigOverrides> {
            stored = next;
            co_return next;
        };
        console.queueJob = [&](QString category, QString topic) -> QCoro::Task<QString> {
            if (queueFailure) throw std::runtime_error(queueFailure->toStdString());
            queued << category + QStringLiteral(" | ") + topic;
            co_return QStringLiteral("job-1");
        };
        TopicCoverageSection section(context, console);
        QCOMPARE(section.limitField()->text(), QStringLiteral("12"));

        // An empty field with no stored limit asks for 12 and stores 12.
        section.limitField()->clear();
        detach(section.runAdvisor());
        QTRY_VERIFY(!section.isLoading());
        QCOMPARE(askedCounts, QList<int>{12});
        QCOMPARE(stored.topicAdvisorLimit, 12);
        QCOMPARE(section.topicCount(), 1);
        QCOMPARE(coverageTopics(section.result()->topics), (QStringList{QStringLiteral("Travel"), QStringLiteral("Weather")}));

        // Dismissing stores the title as written, also twice.
        detach(section.dismissSuggestion(suggestion(QStringLiteral("Weather"))));
        QTRY_COMPARE(coverageTopics(section.result()->topics), QStringList{QStringLiteral("Travel")});
        detach(section.dismissSuggestion(suggestion(QStringLiteral("weather"))));
        QTRY_COMPARE(stored.topicAdvisorDismissed, (QStringList{QStringLiteral("Weather"), QStringLiteral("weather")}));
        QCOMPARE(section.dismissed().size(), 2);

        // A refused queue offers Run again; a queued title stays queued.
        queueFailure = QStringLiteral("Insufficient tokens. Available 0 for an estimated 2.");
        detach(section.queueSuggestion(suggestion(QStringLiteral("Travel"))));
        QVERIFY(queued.isEmpty());
        QTRY_VERIFY(!section.isQueued(QStringLiteral("Travel")));
        queueFailure.reset();
        detach(section.queueSuggestion(suggestion(QStringLiteral("Travel"))));
        QTRY_VERIFY(section.isQueued(QStringLiteral("travel")));
        QCOMPARE(queued, QStringList{QStringLiteral("Languages > English > Travel | Travel")});

        // A limit that is not a whole number is the error line.
        section.limitField()->setText(QStringLiteral("ten"));
        detach(section.runAdvisor());
        QTRY_VERIFY(!section.isLoading());
        QCOMPARE(section.error(), QStringLiteral("Topic limit must be a whole number."));
    }

    void providerErrorBodyIsCut() {
        const QString longBody = QStringLiteral("OpenAI topics error: ") + QString(2000, QLatin1Char('x'));
        const QString shown = admin_rules::errorLineText(QStringLiteral("Exception: ") + longBody);
        QCOMPARE(shown.size(), admin_rules::kErrorLineLimit);
        QVERIFY(shown.startsWith(QStringLiteral("OpenAI topics error: xx")));
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QCOMPARE(admin_rules::errorLineText(QStringLiteral("Exception: short")), QStringLiteral("short"));
    }

    // Saves the advisor with a result and a queued suggestion, compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            QWidget page;
            page.setAutoFillBackground(true);
            auto* layout = new QVBoxLayout(&page);
            layout->setContentsMargins(16, 16, 16, 16);
            QTemporaryDir tmp;
            FakeClock clock;
            FakeTimers timers{&clock};
            auto appState = makeTestAppState(tmp, clock, timers);
            AuthTestBackend auth;
            AdminContext context(&auth.auth(), appState.get(), nullptr, {});
            AppConfigOverrides stored;
            stored.topicAdvisorDismissed = QStringList{QStringLiteral("Weather")};
            TopicCoverageSection::Console console;
            console.hasKey = [] { return true; };
            console.hasBackend = [] { return true; };
            console.existingTopics = []() -> QCoro::Task<QStringList> {
                co_return QStringList{QStringLiteral("Food"), QStringLiteral("Greetings")};
            };
            console.suggest = [](int, QStringList, QStringList, std::optional<QString>) -> QCoro::Task<TopicAdvisorResult> {
                TopicAdvisorResult result;
                result.summary = QStringLiteral("Everyday errands and travel are missing.");
                TopicAdvisorSuggestion a = suggestion(QStringLiteral("At the Pharmacy"));
                a.reason = QStringLiteral("Health vocabulary is not covered.");
                a.neighbors = {QStringLiteral("Food"), QStringLiteral("Greetings")};
                TopicAdvisorSuggestion b = suggestion(QStringLiteral("Train Travel"));
                b.reason = QStringLiteral("No transport topics yet.");
                result.topics = {a, b};
                co_return result;
            };
            console.overrides = [&] { return stored; };
            console.saveOverrides = [&](AppConfigOverrides next) -> QCoro::Task<AppConfigOverrides> {
                stored = next;
                co_return next;
            };
            console.queueJob = [](QString, QString) -> QCoro::Task<QString> { co_return QStringLiteral("job-1"); };
            auto* section = new TopicCoverageSection(context, console, &page);
            layout->addWidget(section);
            detach(section->runAdvisor());
            QTRY_VERIFY(!section->isLoading());
            detach(section->queueSuggestion(suggestion(QStringLiteral("Train Travel"))));
            QTRY_VERIFY(section->isQueued(QStringLiteral("Train Travel")));
            page.resize(shot.wide ? 1100 : 420, page.sizeHint().height() + 40);
            page.show();
            QTest::qWait(30);
            QVERIFY(shot.save(page, QStringLiteral("admin_coverage")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminTopicCoverage)
#include "test_admin_topic_coverage.moc"
