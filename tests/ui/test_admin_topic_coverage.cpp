// The topic coverage advisor: which suggestions count as new, the advisor's category base and
// language category, the queued job's request, the token check, and the section over a
// scripted console (the limit it asks for and stores, a bad limit, dismissing, a refused queue).

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "fake_timers.h"
#include "uikit/tone_label.h"
#include "uikit/page.h"
#include "screens/admin/admin_widgets.h"
#include "wait_task.h"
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
#include <QTextDocument>
#include "test_main.h"

#include <stdexcept>

namespace {

// Fills in the title alone; every other field keeps its default, so a test that needs a reason or
// neighbors sets them afterwards.
TopicAdvisorSuggestion suggestion(const QString& topic) {
    TopicAdvisorSuggestion s;
    s.topic = topic;
    return s;
}

// Reduces suggestions to their titles in list order, so a comparison with a QStringList checks
// both content and order.
QStringList coverageTopics(const QList<TopicAdvisorSuggestion>& list) {
    QStringList out;
    for (const auto& s : list) out << s.topic;
    return out;
}

// One row of filtering(): `reply` is what the model returned, `existing` and `dismissed` are the
// two lists it is checked against, and `kept` is the expected remainder in reply order.
struct FilterCase {
    QStringList reply;
    QStringList existing;
    QStringList dismissed;
    QStringList kept;
};

// One row of category(), covering two chained steps: `base` and `language` must resolve to
// `resolvedBase`, and that result together with `topic` must give `category`.
struct CategoryCase {
    QString base;
    QString language;
    QString topic;
    QString resolvedBase;
    QString category;
};

// The section over a scripted console: what it asks the model for, what it stores, and whether
// the stored settings are being reloaded.
struct CoverageScriptedConsole {
    // Member order matters, because members are destroyed in reverse. `timers` points at `clock`,
    // and `section` comes last so it goes before the context it was built from and before `host`.
    // As a child of `host` it must be deleted by its unique_ptr first; it then leaves the parent's
    // child list and is not deleted twice.
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    AdminContext context{&auth.auth(), appState.get(), nullptr, {}};
    QWidget host;
    // Plays the stored settings: `overrides` reads it and `saveOverrides` replaces it whole.
    AppConfigOverrides stored;
    int saves = 0;
    // Read through the callback on each call, so a test can flip it after the section has been
    // built.
    bool reloading = false;
    // When set, `suggest` throws this text instead of returning topics.
    std::optional<QString> suggestFailure;
    // Gets one entry per request, added before any scripted failure is thrown, so an empty list
    // proves the model was not asked at all.
    QList<int> askedCounts;
    std::unique_ptr<TopicCoverageSection> section;

    // The callbacks capture `this`, so the object has to stay at one address for as long as the
    // section can call them.
    CoverageScriptedConsole() {
        Page::mark(&host);
        context.setHost(&host);
        TopicCoverageSection::Console console;
        console.hasKey = [] { return true; };
        console.hasBackend = [] { return true; };
        // "Food" is the one known topic. The reply below holds only "Travel" and "Weather", so
        // both pass the filter and a run starts with two cards.
        console.existingTopics = []() -> QCoro::Task<QStringList> { co_return QStringList{QStringLiteral("Food")}; };
        // A throw inside the coroutine does not leave the call itself: QCoro keeps it in the task
        // and rethrows it where the task is awaited, which is how a failed network request would
        // reach the section too.
        console.suggest = [this](int count, QStringList, QStringList, std::optional<QString>) -> QCoro::Task<TopicAdvisorResult> {
            askedCounts << count;
            if (suggestFailure) throw std::runtime_error(suggestFailure->toStdString());
            TopicAdvisorResult result;
            result.topics = {suggestion(QStringLiteral("Travel")), suggestion(QStringLiteral("Weather"))};
            co_return result;
        };
        console.overrides = [this] { return stored; };
        // Counts a save only when the section really calls it, which is what lets tests tell a
        // refused save from one that wrote the same values again.
        console.saveOverrides = [this](AppConfigOverrides next) -> QCoro::Task<AppConfigOverrides> {
            ++saves;
            stored = next;
            co_return next;
        };
        console.reloading = [this] { return reloading; };
        console.queueJob = [](QString, QString) -> QCoro::Task<QString> { co_return QStringLiteral("job-1"); };
        section = std::make_unique<TopicCoverageSection>(context, console, &host);
    }
    // Snackbar texts shown on the host so far. Tests compare the list before and after an action,
    // or expect it to be empty.
    QStringList messages() { return SnackbarHost::of(&host)->shownMessages(); }
};

}  // namespace

// Lets QTest carry the rows as column values. The macro specialises a Qt template, so it stands
// outside the unnamed namespace.
Q_DECLARE_METATYPE(FilterCase)
Q_DECLARE_METATYPE(CategoryCase)

class TestAdminTopicCoverage final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test; nothing here resets it, so reduced motion holds for the
    // whole class, screenshots included.
    void initTestCase() { Motion::setReducedOverride(true); }

    // Qt Test calls this first and then runs filtering() once per row, fetching the column by the
    // name "c".
    void filtering_data() {
        QTest::addColumn<FilterCase>("c");
        // The row name is passed as an argument to "%s", so its own characters are not read as a
        // format. Here "food" falls to the known "Food", and "Greetings " with its trailing blank
        // falls to the dismissed "greetings", leaving "Weather".
        QTest::addRow("%s", "known topic and dismissed title dropped ignoring case and blanks")
            << FilterCase{{QStringLiteral("food"), QStringLiteral("Greetings "), QStringLiteral("Weather")},
                          {QStringLiteral("Food")}, {QStringLiteral("greetings")}, {QStringLiteral("Weather")}};
        // The blanks are on the known topic this time, so trimming and case folding have to apply
        // to both sides of the comparison.
        QTest::addRow("%s", "all known: nothing kept")
            << FilterCase{{QStringLiteral("Food")}, {QStringLiteral(" FOOD ")}, {}, {}};
        // Suggestions are compared with the known and dismissed lists, not with each other:
        // "Travel" and "travel" both stay, each spelled as it arrived.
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
        // The topic is given in lower case, so this row also checks that "street food" becomes
        // "Street Food" in the category.
        QTest::addRow("%s", "no base: Languages > the language")
            << CategoryCase{QString(), QStringLiteral("English"), QStringLiteral("street food"),
                            QStringLiteral("Languages > English"), QStringLiteral("Languages > English > Street Food")};
        // After trimming and ignoring case the base is just the root with no language below it, so
        // the result is the same as for an empty base.
        QTest::addRow("%s", "base only \"languages\" counts as none")
            << CategoryCase{QStringLiteral(" languages "), QStringLiteral("English"), QStringLiteral("Food"),
                            QStringLiteral("Languages > English"), QStringLiteral("Languages > English > Food")};
        // The root is added in the second step: resolving only turns "french" into "French", and
        // languageTopicCategory() puts "Languages" in front. The given base wins over the language
        // "English".
        QTest::addRow("%s", "a base outside Languages is put under it")
            << CategoryCase{QStringLiteral("french"), QStringLiteral("English"), QStringLiteral("Food"),
                            QStringLiteral("French"), QStringLiteral("Languages > French > Food")};
        // Only the "Spanish" part is kept as it was. The root "Language Learning" is rewritten to
        // "Languages" while resolving, so the second step has nothing to add in front.
        QTest::addRow("%s", "a language base is kept")
            << CategoryCase{QStringLiteral("Language Learning > Spanish"), QStringLiteral("English"), QStringLiteral("Food"),
                            QStringLiteral("Languages > Spanish"), QStringLiteral("Languages > Spanish > Food")};
    }
    // The second step gets the base the first one actually returned, not the expected one, so the
    // two functions are checked as a chain.
    void category() {
        QFETCH(CategoryCase, c);
        const QString base = topic_coverage::resolveCategoryBase(c.base, c.language);
        QCOMPARE(base, c.resolvedBase);
        QCOMPARE(topic_coverage::languageTopicCategory(base, c.topic), c.category);
        // An empty base gives an empty category rather than a default one, so a caller has to
        // resolve the base first.
        QCOMPARE(topic_coverage::languageTopicCategory(QString(), c.topic), QString());
    }

    // Checks the two conversions in turn: task and settings into a DeckRequest, then that request
    // with a cost estimate into the job's JSON.
    void requestShape() {
        AdminTopicTask task;
        task.topic = QStringLiteral("Street Food");
        task.category = QStringLiteral("Languages > French > Street Food");
        ResolvedTaskSettings s;
        s.language = QStringLiteral("French");
        s.answerLanguage = QStringLiteral("English");
        s.difficulty = QStringLiteral("Beginner");
        // The two counts differ on purpose of the check below: the request's `cardCount` must be
        // 24, taken from `totalCards`, and not the 12 in the field of the same name.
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
        // Images and audio follow the settings, one on and one off. Text, mirrored cards and the
        // automatic skill category are expected on although nothing in this test sets them.
        QVERIFY(r.generateText && r.generateImages && !r.generateAudio && r.mirrorCards && r.autoSkillCategory);
        // `focus` and `formatRules` are optional, so each is tested for a value before it is
        // dereferenced.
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
        // Text and image costs are added and rounded to four decimals: 0.012345 + 0.1 = 0.112345,
        // stored as 0.1123. An unrounded sum would fail the comparison.
        QCOMPARE(job["estimated_cost_usd"].get<double>(), 0.1123);
    }

    void tokenCheck() {
        // With `true` as the first argument the balance does not matter: 0 tokens for an estimated
        // 5 is still no shortfall.
        QCOMPARE(topic_coverage::tokenShortfall(true, 0, 5), std::nullopt);
        // A balance equal to the estimate is enough; 5 for 5 passes.
        QCOMPARE(topic_coverage::tokenShortfall(false, 5, 5), std::nullopt);
        // An unknown balance counts as 0, both in the comparison and in the message.
        QCOMPARE(topic_coverage::tokenShortfall(false, std::nullopt, 2),
                 QStringLiteral("Insufficient tokens. Available 0 for an estimated 2."));
    }

    // The steps build on each other: the limit, dismissed titles and result left by one are the
    // starting point of the next, so their order matters. `reloading` is left unset on this
    // console, so the section has to work without that callback.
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
        // The reply repeats the known topic as "food", so the run must drop it and keep two of the
        // three suggestions.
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
            // Throws before recording anything, so a refused job leaves `queued` untouched.
            if (queueFailure) throw std::runtime_error(queueFailure->toStdString());
            queued << category + QStringLiteral(" | ") + topic;
            co_return QStringLiteral("job-1");
        };
        TopicCoverageSection section(context, console);
        QCOMPARE(section.limitField()->text(), QStringLiteral("12"));

        // An empty field with no stored limit asks for 12 and stores 12.
        section.limitField()->clear();
        // detach() lets the task run without waiting for it; QTRY_VERIFY then keeps the event loop
        // turning until the run has ended.
        detach(section.runAdvisor());
        QTRY_VERIFY(!section.isLoading());
        QCOMPARE(askedCounts, QList<int>{12});
        QCOMPARE(stored.topicAdvisorLimit, 12);
        // Counts the topics that already exist, here only "Food", and not the two suggestions
        // compared on the next line.
        QCOMPARE(section.topicCount(), 1);
        QCOMPARE(coverageTopics(section.result()->topics), (QStringList{QStringLiteral("Travel"), QStringLiteral("Weather")}));

        // Dismissing stores the title as written, also twice.
        detach(section.dismissSuggestion(suggestion(QStringLiteral("Weather"))));
        QTRY_COMPARE(coverageTopics(section.result()->topics), QStringList{QStringLiteral("Travel")});
        // Differs from the stored "Weather" only in case, and is still added as a second entry.
        detach(section.dismissSuggestion(suggestion(QStringLiteral("weather"))));
        QTRY_COMPARE(stored.topicAdvisorDismissed, (QStringList{QStringLiteral("Weather"), QStringLiteral("weather")}));
        QCOMPARE(section.dismissed().size(), 2);

        // A refused queue offers Run again; a queued title stays queued.
        queueFailure = QStringLiteral("Insufficient tokens. Available 0 for an estimated 2.");
        detach(section.queueSuggestion(suggestion(QStringLiteral("Travel"))));
        QVERIFY(queued.isEmpty());
        // The refusal must leave the title unqueued, so that the same suggestion can be sent again
        // below.
        QTRY_VERIFY(!section.isQueued(QStringLiteral("Travel")));
        queueFailure.reset();
        detach(section.queueSuggestion(suggestion(QStringLiteral("Travel"))));
        // Queued as "Travel" and looked up as "travel": the lookup ignores case.
        QTRY_VERIFY(section.isQueued(QStringLiteral("travel")));
        // A single entry shows that the refused attempt was not recorded. With no category base
        // stored, the job falls under "Languages > English".
        QCOMPARE(queued, QStringList{QStringLiteral("Languages > English > Travel | Travel")});

        // A limit that is not a whole number is the error line.
        section.limitField()->setText(QStringLiteral("ten"));
        detach(section.runAdvisor());
        QTRY_VERIFY(!section.isLoading());
        QCOMPARE(section.error(), QStringLiteral("Topic limit must be a whole number."));
    }

    // A provider's long error body is the error line whole: wrapped over the section's width
    // (never widening it), with no tool tip.
    void providerErrorBodyIsShownWhole() {
        // The 2000 characters in the middle have no space to break at, so the line can stay within
        // the section only by wrapping inside a word.
        const QString longBody = QStringLiteral("OpenAI topics error: ") + QString(2000, QLatin1Char('x')) +
                                 QStringLiteral(" and the rest of the message");
        // Only the leading "Exception: " is removed; the rest comes through uncut.
        QCOMPARE(admin_rules::errorLineText(QStringLiteral("Exception: ") + longBody), longBody);
        QCOMPARE(admin_rules::errorLineText(QStringLiteral("Exception: short")), QStringLiteral("short"));

        CoverageScriptedConsole f;
        f.suggestFailure = QStringLiteral("Exception: ") + longBody;
        // The layout places the section but does not own it; the fixture's unique_ptr still
        // deletes it, before `host`.
        auto* layout = new QVBoxLayout(&f.host);
        layout->addWidget(f.section.get());
        f.host.resize(600, 900);
        // A child widget counts as visible only once its window is shown, and the checks on the
        // line's visibility and size below depend on that.
        f.host.show();
        detach(f.section->runAdvisor());
        QTRY_VERIFY(!f.section->isLoading());
        QCOMPARE(f.section->error(), std::optional<QString>(longBody));
        auto* line = f.section->findChild<admin_widgets::ErrorLine*>(QStringLiteral("admin.topicAdvisor.error"));
        QCOMPARE(line->fullText(), longBody);
        QVERIFY(line->toolTip().isEmpty());
        QTRY_VERIFY(line->isVisible());
        QVERIFY(f.section->width() <= f.host.width());
        QVERIFY(line->height() > 2 * line->fontMetrics().height());  // wrapped, not one cut line
    }

    // "Suggestions" holds a number the settings column cannot: refused as the configuration card
    // refuses it, nothing asked of the model and nothing stored.
    void limitPastTheColumnIsRefused_data() {
        // Both numbers lie outside the signed 32-bit range of -2147483648 to 2147483647, and each
        // side has its own message. Text that is no number at all gets a third.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::addRow("too large") << QStringLiteral("3000000000") << QStringLiteral("Topic limit is too large.");
        QTest::addRow("too small") << QStringLiteral("-3000000000") << QStringLiteral("Topic limit is too small.");
        QTest::addRow("not a number") << QStringLiteral("ten") << QStringLiteral("Topic limit must be a whole number.");
    }
    void limitPastTheColumnIsRefused() {
        QFETCH(QString, typed);
        QFETCH(QString, error);
        CoverageScriptedConsole f;
        f.section->limitField()->setText(typed);
        detach(f.section->runAdvisor());
        QTRY_VERIFY(!f.section->isLoading());
        QCOMPARE(f.section->error(), std::optional<QString>(error));
        // The limit is checked before the request goes out, so the model is never asked.
        QVERIFY(f.askedCounts.isEmpty());

        bool failed = false;
        try {
            // Unlike runAdvisor(), which puts the refusal in the error line, saveSettings() throws
            // it. `failed` turns true only if something was thrown and its text equals the
            // expected message.
            testsupport::waitTask(f.section->saveSettings());
        } catch (const std::exception& e) {
            failed = QString::fromUtf8(e.what()) == error;
        }
        QVERIFY(failed);
        QCOMPARE(f.saves, 0);
        QCOMPARE(f.stored.topicAdvisorLimit, std::nullopt);
        QVERIFY(f.messages().isEmpty());
    }

    // While the stored settings reload a save writes nothing, so it is a failed save: no
    // "updated" message, nothing changed (a dismissed card stays), the analysis says so.
    void savingDuringAReloadIsNoSave_data() {
        QTest::addColumn<QString>("action");
        QTest::addRow("Save settings") << QStringLiteral("save");
        QTest::addRow("Dismiss") << QStringLiteral("dismiss");
        QTest::addRow("Clear dismissed") << QStringLiteral("clear");
        QTest::addRow("Analyze topics") << QStringLiteral("analyze");
    }
    void savingDuringAReloadIsNoSave() {
        QFETCH(QString, action);
        CoverageScriptedConsole f;
        // The setup runs while saving still works, so that there is a result with one card left
        // and one dismissed title for the refused action to leave alone.
        detach(f.section->runAdvisor());
        QTRY_VERIFY(!f.section->isLoading());
        // Waits for the dismissal to finish, so its save and any message are already part of the
        // "before" values.
        testsupport::waitTask(f.section->dismissSuggestion(suggestion(QStringLiteral("Weather"))));
        const int savesBefore = f.saves;
        const QStringList messagesBefore = f.messages();
        QCOMPARE(coverageTopics(f.section->result()->topics), QStringList{QStringLiteral("Travel")});

        // The scripted `saveOverrides` would still accept a write, so an unchanged save count
        // shows that the section itself looks at `reloading` before saving.
        f.reloading = true;
        if (action == QLatin1String("save")) {
            f.section->findChild<QPushButton*>(QStringLiteral("admin.topicAdvisor.save"))->click();
        } else if (action == QLatin1String("dismiss")) {
            detach(f.section->dismissSuggestion(suggestion(QStringLiteral("Travel"))));
        } else if (action == QLatin1String("clear")) {
            f.section->findChild<QPushButton*>(QStringLiteral("admin.topicAdvisor.clear"))->click();
        } else {
            detach(f.section->runAdvisor());
        }
        QTRY_VERIFY(!f.section->isSaving() && !f.section->isLoading());
        QCOMPARE(f.saves, savesBefore);
        QCOMPARE(f.messages(), messagesBefore);
        // Covers two actions at once: "Travel" was not added by the dismissal, and "Weather" was
        // not removed by clearing.
        QCOMPARE(f.section->dismissed(), QStringList{QStringLiteral("Weather")});
        // An analysis reports the refusal in its error line; for the other actions the remaining
        // "Travel" card must still be there.
        if (action == QLatin1String("analyze")) {
            QCOMPARE(f.section->error(),
                     std::optional<QString>(QStringLiteral("The configuration is reloading; save the topic advisor settings again.")));
        } else {
            QCOMPARE(coverageTopics(f.section->result()->topics), QStringList{QStringLiteral("Travel")});
        }
    }

    // Saves the advisor with a result and a queued suggestion, compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder the test ends here and counts as passed.
        if (dir.isEmpty()) return;
        // Each variant builds its own page and section. A failed check inside the lambda returns
        // from the lambda only, not from the test function.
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
            // Captured by reference, so the same section can succeed on its first run and fail on
            // the second.
            bool failing = false;
            console.suggest = [&failing](int, QStringList, QStringList, std::optional<QString>) -> QCoro::Task<TopicAdvisorResult> {
                if (failing) {
                    throw std::runtime_error(
                        "OpenAI topics error: {\"error\": {\"message\": \"Rate limit reached for requests per minute "
                        "on the organisation's default project. Limit 3, used 3, requested 1. Please try again in 20s. "
                        "Visit https://platform.openai.example/account/rate-limits/organisation/default-project/requests-per-minute "
                        "to learn more.\", \"type\": \"requests\", \"code\": \"rate_limit_exceeded\"}}");
                }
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
            // Lets the event loop handle the pending layout and paint events before the picture is
            // taken.
            QTest::qWait(30);
            QVERIFY(shot.save(page, QStringLiteral("admin_coverage")));

            // A provider's long error is the whole error line, wrapped.
            failing = true;
            detach(section->runAdvisor());
            QTRY_VERIFY(!section->isLoading());
            // The wrapped line is taller at the shot's width than at the page's preferred one.
            const int width = shot.wide ? 1100 : 420;
            page.resize(width, page.layout()->totalHeightForWidth(width));
            QTest::qWait(30);
            QVERIFY(shot.save(page, QStringLiteral("admin_coverage_error")));
        });
    }
};

// The Q_OBJECT class is defined in this .cpp, so its generated meta-object code has to be included
// here as the .moc file.
TIVORN_TEST_MAIN(TestAdminTopicCoverage)
#include "test_admin_topic_coverage.moc"
