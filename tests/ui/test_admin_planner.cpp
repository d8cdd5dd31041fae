// The admin planner, its executor, the run-progress queue and the catalogue run, over scripted
// services: settings resolution and the backend request, the planner's context and plan
// resolution, partial failures of the executor, and the local catalogue loop; and the live
// services closed while a local generation waits in them.

#include "admin_run_fakes.h"
#include "auth_test_backend.h"
#include "fake_provider_server.h"
#include "fake_timers.h"
#include "fakes.h"
#include "test_app_state.h"
#include "test_checks.h"

#include "screens/admin/admin_rules.h"

#include "screens/admin/admin_ai_executor.h"
#include "screens/admin/admin_ai_planner.h"
#include "screens/admin/admin_run_services.h"
#include "screens/admin/catalog_generation_run.h"
#include "screens/admin/run_progress_queue.h"
#include "services/api_config.h"
#include "state/app_state.h"
#include "uikit/confirm.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

using testsupport::keysOf;

namespace {

// An empty category leaves the deck's category unset, whereas a blank one such as " " is stored as
// given. The context tests rely on having both kinds. The card count defaults to 10 and matters
// only where a plan weighs deck sizes.
DeckSummary plannerSummary(const QString& id, const QString& category, const QString& topic, qint64 cards = 10) {
    DeckSummary deck;
    deck.deckId = id;
    deck.topic = topic;
    if (!category.isEmpty()) deck.category = category;
    deck.cardCount = cards;
    return deck;
}

// The last style in the list becomes the default, so a preset's default differs from its first
// style as soon as it has two. Without styles the default style id is left as DeckPreset sets it,
// which also keeps last() from being called on an empty list.
DeckPreset preset(const QString& id, const QString& title, bool pair, QList<DeckPresetStyle> styles = {}) {
    DeckPreset p;
    p.id = id;
    p.title = title;
    p.usesLanguagePair = pair;
    p.styles = std::move(styles);
    if (!p.styles.isEmpty()) p.defaultStyleId = p.styles.last().id;
    return p;
}

// Two styles with "comic" last, hence the default. Its id "pair" and title "Vocabulary" differ on
// purpose of the tests that look a preset up by title.
const DeckPreset kPairPreset = preset("pair", "Vocabulary", true, {{"plain", "Plain", {}, {}}, {"comic", "Comic", {}, {}}});
// It has no styles, so an entry that resolves to this preset ends up without a style id, shown as
// "single/-" in the plan rows.
const DeckPreset kSinglePreset = preset("single", "Facts", false);

// Takes the planner's whole reply, not just its inner object: the action sits under "command",
// while "requires_approval" stands beside it at the top level.
AdminAiCommand command(const char* json) { return AdminAiCommand::fromJson(json::parse(QByteArray(json))); }

// How a generation run awaited by a caller ended: done once its task has finished, with the
// failure's text when it failed.
struct RunEnd {
    bool done = false;
    std::optional<QString> error;
};
// Both parameters are taken by value because the caller detaches this coroutine: its frame then
// owns the run and a share of the result, and neither depends on the caller's locals. A
// std::exception is turned into text here, so it does not leave the detached coroutine.
QCoro::Task<> awaitRun(QCoro::Task<DeckGenerationResult> run, std::shared_ptr<RunEnd> end) {
    try {
        co_await std::move(run);
    } catch (const std::exception& e) {
        end->error = QString::fromUtf8(e.what());
    }
    // Set last and on both paths, so whoever sees done as true can already read the error, and an
    // unset error then means the run succeeded.
    end->done = true;
}

// Ids and texts are derived from the topic and index: card 0 of "Food" has id "Food-0", question
// "Food q0" and answer "Food a0". The audit test looks up its verdicts and mismatches by these
// strings, so changing the patterns breaks it. With images false, imageBytes stays unset, which
// the audit reports as an image that is not there.
DeckDraft deckWithCards(const QString& topic, int cards, bool images = true) {
    DeckDraft deck;
    deck.topic = topic;
    deck.language = QStringLiteral("French");
    deck.difficulty = QStringLiteral("Beginner");
    deck.category = QStringLiteral("Languages > French");
    for (int i = 0; i < cards; ++i) {
        FlashcardDraft card;
        card.id = QStringLiteral("%1-%2").arg(topic).arg(i);
        card.question = QStringLiteral("%1 q%2").arg(topic).arg(i);
        card.answer = QStringLiteral("%1 a%2").arg(topic).arg(i);
        if (images) card.imageBytes = QByteArray("png");
        deck.cards.append(card);
    }
    return deck;
}

// The explicit-category flag follows the category text, so an entry built with "" counts as having
// no category chosen for it.
TopicPlanEntry plannerEntry(const QString& topic, const QString& category) {
    TopicPlanEntry e;
    e.topic = topic;
    e.category = category;
    e.hasExplicitCategory = !category.isEmpty();
    return e;
}

// The rows fill this struct by position, inputs first and expected values after. Several
// neighbouring fields share a type, so a reordered field would still compile and silently compare
// the wrong values.
struct SettingsCase {
    AdminTopicTask task;
    QList<DeckPreset> presets;
    bool audioDisabled = false;
    qint64 grid, batches, cards, total;
    bool batchMode, images, audio;
    QString language, answerLanguage;
    bool languagePair;
};

}  // namespace

// Lets QtTest carry the struct through addColumn and QFETCH. The macro specialises a Qt template
// and has to stand at global scope, which is why it comes after the unnamed namespace closes.
Q_DECLARE_METATYPE(SettingsCase)

// A console over scripted services: the queue, the catalogue run and the executor wired the way
// the console wires them, with the catalogue list and the topic plan as plain members.
struct ConsoleFixture {
    // Members are built in the order of their declaration and destroyed in reverse. The directory,
    // clock and timers therefore come before the app state that uses them, and the services, plan
    // and message list come before the queue, run and executor that refer to them. Keep that order
    // when adding a member.
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers, std::make_unique<FakeJobSource>());
    FakeAdminRunServices services;
    AdminGenerationDefaults defaults;
    QList<DeckPreset> presets;
    std::shared_ptr<FakeCatalogBackend> catalogBackend = std::make_shared<FakeCatalogBackend>();
    DeckCatalog catalog{catalogBackend, appState.get()};
    QList<TopicPlanEntry> topicPlan;
    // The run and the executor read this through a callback at the time they ask, so a test can
    // switch between local and backend work after the fixture is built.
    bool useBackend = false;
    QStringList messages;
    AdminAiState state;
    // The callbacks capture this and read the members when called, so later changes to the
    // defaults, presets, catalogue or topic plan are seen by the queue. It also means the fixture
    // must stay at one address: it cannot be copied or moved.
    RunProgressQueue queue{services, appState.get(),
                           RunProgressQueue::Console{[this] { return defaults; }, [this] { return presets; },
                                                     [this] { return catalog.lookup(); },
                                                     [this] { return topicPlan; }}};
    CatalogGenerationRun run{queue, [this] { return useBackend; }};
    // The console around the executor is reduced to fixed answers: the first callback reports as
    // many entries as it was given, the second accepts whatever list it gets, and the last returns
    // a null pointer. Only the backend switch can be changed by a test.
    AdminAiExecutor executor{state, catalog, queue, run,
                             AdminAiExecutor::Console{
                                 [](const QList<TopicPlanEntry>& entries) { return int(entries.size()); },
                                 [](const QList<TopicPlanEntry>&) { return true; }, [this] { return useBackend; },
                                 [] { return nullptr; }}};

    // Local data is loaded to the end before a test body starts, so the library is settled when
    // decks are added or compared. The queue, run and executor write to one shared list, which
    // lets a test check the order of messages across the three.
    ConsoleFixture() {
        ConfirmSeam::reset();
        testsupport::waitTask(appState->loadLocalData());
        QObject::connect(&queue, &RunProgressQueue::message, [this](const QString& m) { messages.append(m); });
        QObject::connect(&run, &CatalogGenerationRun::message, [this](const QString& m) { messages.append(m); });
        QObject::connect(&executor, &AdminAiExecutor::message, [this](const QString& m) { messages.append(m); });
    }

    // Changing the backend's rows alone would not alter what the catalogue shows. The load is
    // awaited as well, so decks() and lookup() reflect the new rows when this returns.
    void setCatalog(const QList<DeckSummary>& rows) {
        catalogBackend->rows = rows;
        testsupport::waitTask(catalog.load());
    }
    // Skips the planner and its service call and builds the plan straight from the reply. It
    // resolves against the catalogue as loaded now, so setCatalog has to come first. Only the plan
    // is replaced: the error, progress and other state of an earlier command stay.
    void plan(const char* json) { state.plan = adminplanner::buildPlan(command(json), catalog.decks(), presets, std::nullopt); }
};

class TestAdminPlanner : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this after each test function and data row, so a scripted dialog answer or
    // recorded request cannot carry over into the next one.
    void cleanup() { ConfirmSeam::reset(); }

    void resolvesTaskSettings_data() {
        QTest::addColumn<SettingsCase>("c");
        // Every override here is out of range: grid 1 rises to 2, batch count 0 rises to 1 and 40
        // cards drop to 25. Batch mode is on, so the total is 2 x 2 x 1 = 4 and the card count has
        // no part in it.
        AdminTopicTask clamps;
        clamps.batchGridSize = 1;
        clamps.batchCount = 0;
        clamps.cardCount = 40;
        clamps.batchMode = true;
        QTest::addRow("overrides below and above their ranges are clamped")
            << SettingsCase{clamps, {}, false, 2, 1, 25, 4, true, true, true, "English", "English", false};
        // Batch mode is off, so the grid is still clamped but does not enter the total, which
        // stays at the default 12 cards.
        AdminTopicTask bigGrid;
        bigGrid.batchGridSize = 12;
        QTest::addRow("a grid of 12 resolves to 10")
            << SettingsCase{bigGrid, {}, false, 10, 1, 12, 12, false, true, true, "English", "English", false};
        // The task asks for batch mode, yet without images it is dropped. The total is then the 12
        // cards; with batch mode kept, the default grid of 5 would have given 25.
        AdminTopicTask noImages;
        noImages.generateImages = false;
        noImages.batchMode = true;
        QTest::addRow("images off turns batch mode off and counts cards")
            << SettingsCase{noImages, {}, false, 5, 1, 12, 12, false, false, true, "English", "English", false};
        AdminTopicTask audio;
        audio.generateAudio = true;
        QTest::addRow("disabled audio wins over the task's audio override")
            << SettingsCase{audio, {}, true, 5, 1, 12, 12, false, true, false, "English", "English", false};
        // The task names no preset, so the only one in the list applies and makes this a language
        // pair. The language comes from the middle part of the path, while the answer language
        // stays the default English.
        AdminTopicTask spanish;
        spanish.category = QStringLiteral("Languages > Spanish > Food");
        QTest::addRow("the category's language replaces the default, pair preset answers in English")
            << SettingsCase{spanish, {kPairPreset}, false, 5, 1, 12, 12, false, true, true, "Spanish", "English", true};
        // 3 x 3 x 2 gives 18 cards. The card count keeps its own value of 12 beside that total, a
        // difference the backend request test depends on.
        AdminTopicTask grid;
        grid.batchMode = true;
        grid.batchGridSize = 3;
        grid.batchCount = 2;
        QTest::addRow("batch mode makes grid x grid x batches cards")
            << SettingsCase{grid, {kSinglePreset}, false, 3, 2, 12, 18, true, true, true, "English", "English", false};
    }

    void resolvesTaskSettings() {
        QFETCH(SettingsCase, c);
        // The defaults are freshly constructed, so expected values that a row does not override,
        // such as grid 5, 12 cards and English, come from AdminGenerationDefaults itself. Changing
        // those defaults changes these rows.
        const ResolvedTaskSettings s = runprogress::resolveTaskSettings(c.task, AdminGenerationDefaults{}, c.presets, c.audioDisabled);
        QCOMPARE(s.batchGridSize, c.grid);
        QCOMPARE(s.batchCount, c.batches);
        QCOMPARE(s.cardCount, c.cards);
        QCOMPARE(s.totalCards, c.total);
        QCOMPARE(s.batchMode, c.batchMode);
        QCOMPARE(s.generateImages, c.images);
        QCOMPARE(s.generateAudio, c.audio);
        QCOMPARE(s.language, c.language);
        QCOMPARE(s.answerLanguage, c.answerLanguage);
        QCOMPARE(s.languagePair, c.languagePair);
    }

    // With no presets to choose from, the preset and style stay empty and the request draws on the
    // generation defaults instead. The focus is trimmed on the way, " Everyday words " becoming
    // "Everyday words", and the format rules stay unset.
    void emptyCatalogueFallsBackToDefaults() {
        AdminGenerationDefaults defaults;
        defaults.focus = QStringLiteral(" Everyday words ");
        defaults.imageStyle = QStringLiteral("Watercolour");
        AdminTopicTask task;
        task.topic = QStringLiteral("Food");
        const auto s = runprogress::resolveTaskSettings(task, defaults, {}, false);
        QVERIFY(!s.preset);
        QVERIFY(!s.style);
        const DeckRequest r = runprogress::buildRequestForTask(task, s);
        QCOMPARE(r.focus, std::optional<QString>(QStringLiteral("Everyday words")));
        QCOMPARE(r.imageStyle, std::optional<QString>(QStringLiteral("Watercolour")));
        QCOMPARE(r.formatRules, std::nullopt);
        QVERIFY(r.autoSkillCategory);  // the default form has a language field
    }

    void backendRequestKeepsKeyOrderAndValues() {
        AdminTopicTask task;
        task.topic = QStringLiteral("Food");
        task.batchMode = true;
        task.batchGridSize = 4;
        task.batchCount = 2;
        task.cardCount = 12;
        const auto s = runprogress::resolveTaskSettings(task, AdminGenerationDefaults{}, {kSinglePreset}, false);
        // The two requests count differently. The local one carries the full 4 x 4 x 2 = 32 cards,
        // while the backend one keeps the plain 12 and sends the grid and batch count in fields of
        // their own.
        QCOMPARE(runprogress::buildRequestForTask(task, s).cardCount, 32);
        Json request = runprogress::buildBackendRequestForTask(task, s);
        OpenAiCostEstimate estimate;
        estimate.tokenBatches = 3;
        estimate.textCostUsd = 0.1;
        // The text and image costs are added before rounding to four decimals: 0.1 + 0.023456 =
        // 0.123456, sent as 0.1235.
        estimate.imageCostUsd = 0.023456;
        runprogress::addEstimate(request, estimate);
        const Json expected = json::parse(QByteArray(R"({"topic":"Food","difficulty":"Beginner","language":"English",
            "answer_language":null,"focus":null,"format_rules":null,"image_style":null,"voice_id":null,
            "card_count":12,"generate_images":true,"generate_audio":true,"batch_image_mode":true,"batch_grid_size":4,
            "batch_count":2,"mirror_cards":false,"auto_skill_category":true,"visibility":"public","category":null,
            "token_batches":3,"estimated_cost_usd":0.1235})"));
        COMPARE_JSON(request, expected);
        // The values are compared first and the list of keys separately, so a field that moves is
        // noticed as well as one that changes. Unset options count too: they are sent as null
        // rather than left out.
        QCOMPARE(keysOf(request), keysOf(expected));

        AdminTopicTask spanish;
        spanish.topic = QStringLiteral("Food");
        // The path is typed in lower case and must reach the backend as "Languages > Spanish >
        // Food". The pair preset also makes the difference to the request above: the answer
        // language is filled in and the cards are mirrored, where the single preset gave null and
        // false.
        spanish.category = QStringLiteral("languages > spanish > food");
        const auto pair = runprogress::resolveTaskSettings(spanish, AdminGenerationDefaults{}, {kPairPreset}, false);
        const Json paired = runprogress::buildBackendRequestForTask(spanish, pair);
        QCOMPARE(paired["answer_language"], Json("English"));
        QCOMPARE(paired["mirror_cards"], Json(true));
        QCOMPARE(paired["category"], Json("Languages > Spanish > Food"));
        QCOMPARE(paired["card_count"], Json(12));
    }

    void addingEntriesDeduplicatesAndSkipsKnownTopics() {
        ConsoleFixture f;
        f.setCatalog({plannerSummary("d1", "Languages > French", "Travel")});
        const TopicPlanEntry food = plannerEntry("Food", "Languages > French");
        const TopicPlanEntry lower = plannerEntry("food", "Languages > French");
        const TopicPlanEntry travel = plannerEntry("Travel", "Languages > French");
        // Three entries go in and two are added. "food" repeats "Food" apart from letter case and
        // is dropped, while "Travel" matches a deck in the catalogue and is kept as a skipped
        // task. The returned count therefore includes skipped tasks.
        QCOMPARE(f.queue.addTopicEntries({food, lower, travel}), 2);
        QCOMPARE(f.queue.tasks()[0].status, AdminTaskStatus::pending);
        QCOMPARE(f.queue.tasks()[1].status, AdminTaskStatus::skipped);
        // Zero is returned both for entries that are already queued and for an empty list, so the
        // message is what tells the two cases apart.
        QCOMPARE(f.queue.addTopicEntries({food}), 0);
        QCOMPARE(f.messages.last(), QStringLiteral("All suggested topics are already queued."));
        QCOMPARE(f.queue.addTopicEntries({}), 0);
        QCOMPARE(f.messages.last(), QStringLiteral("No suggestions to add."));
    }

    void backendRunStopsAtInsufficientTokens() {
        ConsoleFixture f;
        f.services.unlimited = false;
        f.services.balance = 1;
        f.services.tokenBatches = 1;
        f.queue.addTopicEntries({plannerEntry("Food", "A"), plannerEntry("Travel", "A")});
        f.services.tokenBatches = 1;
        testsupport::waitTask(f.queue.queueBackendGeneration());
        QCOMPARE(f.services.enqueued.size(), 2);  // a balance of 1 covers each one-batch estimate
        // The third topic is estimated at 5 against a balance of 1, so its task fails before a job
        // is made. The count of 2 below also shows that the two tasks already queued are not sent
        // a second time.
        f.queue.addTopicEntries({plannerEntry("Sports", "A")});
        f.services.tokenBatches = 5;
        testsupport::waitTask(f.queue.queueBackendGeneration());
        QCOMPARE(f.services.enqueued.size(), 2);
        QCOMPARE(f.queue.tasks()[2].status, AdminTaskStatus::failed);
        QCOMPARE(f.messages.last(), QStringLiteral("Insufficient tokens. Available 1 for an estimated 5."));
        // A refused estimate ends the run as well as the task. If the queue still counted as
        // active here, the later run that requeues the paused task could not be relied on to
        // start.
        QVERIFY(!f.queue.runActive());

        // A job canceled on the backend pauses its task; the next run queues it as a new job.
        QVERIFY(f.queue.isWatching(QStringLiteral("job-1")));
        f.services.jobs.deliver(GenerationJobUpdate{.id = "job-1", .status = GenerationJobStatus::Running});
        // The update is delivered through the job source, so the task's status is waited for
        // rather than read at once. Waiting for running before sending the cancellation also keeps
        // the two updates from being seen as one.
        QTRY_COMPARE(f.queue.tasks()[0].status, AdminTaskStatus::running);
        f.services.jobs.deliver(GenerationJobUpdate{.id = "job-1", .status = GenerationJobStatus::Canceled});
        QTRY_COMPARE(f.queue.tasks()[0].status, AdminTaskStatus::paused);
        QVERIFY(!f.queue.isWatching(QStringLiteral("job-1")));
        f.services.tokenBatches = 1;
        testsupport::waitTask(f.queue.queueBackendGeneration());
        // job-1 and job-2 went to the first two topics, so the paused task receives the third id
        // instead of returning to its canceled job.
        QCOMPARE(f.queue.tasks()[0].backendJobId, std::optional<QString>("job-3"));
    }

    // Each row gives the decks and the last lines expected of the context. An unset category and a
    // blank one both count towards the loaded decks but produce no category lines.
    void contextLines_data() {
        QTest::addColumn<QList<DeckSummary>>("decks");
        QTest::addColumn<QStringList>("tail");
        QTest::addRow("empty catalogue") << QList<DeckSummary>{} << QStringList{"Deck catalog is empty."};
        QTest::addRow("only blank categories")
            << QList<DeckSummary>{plannerSummary("1", "", "A"), plannerSummary("2", " ", "B")} << QStringList{"Decks loaded: 2."};
        const QStringList roots{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf",
                                "Hotel", "India", "Juliet", "Kilo", "Lima", "Mike"};
        const QStringList leaves{"Papa", "Quebec", "Romeo", "Sierra", "Tango", "Uniform", "Victor"};
        QList<DeckSummary> many;
        for (const QString& root : roots) many.append(plannerSummary(root, root, "T"));
        for (const QString& leaf : leaves) many.append(plannerSummary(leaf, "Mike > " + leaf, "T"));
        // Makes 21 decks: 13 roots, 7 leaves under Mike and a second deck in Alpha. Mike then
        // counts 1 + 7 = 8 and Alpha 2, while the remaining roots have one each.
        many.append(plannerSummary("again", "Alpha", "T2"));
        QStringList top{"Mike (8)", "Alpha (2)"};
        // Mike and Alpha take two of the twelve places, so ten of the roots with a single deck
        // follow in alphabetical order, Bravo to Kilo. Lima is the one left out.
        for (const QString& root : roots.mid(1, 10)) top << root + " (1)";
        QStringList paths = roots;
        // There are 20 distinct paths, since Alpha's second deck adds none. The sample stops at
        // 18: the 13 roots, then five of Mike's leaves, leaving Uniform and Victor out.
        for (const QString& leaf : leaves.mid(0, 5)) paths << "Mike > " + leaf;
        // "travel" is counted together with "Travel", giving 3, and is listed with a capital.
        // Below the root the letter case is kept, so "USA" and "Usa" remain two paths, while the
        // exact repeat in deck 4 is listed once.
        QTest::addRow("paths differing in letter case are both listed")
            << QList<DeckSummary>{plannerSummary("1", "Travel > Usa", "A"), plannerSummary("2", "Art", "B"),
                                  plannerSummary("3", "travel > USA", "C"), plannerSummary("4", "Travel > Usa", "D")}
            << QStringList{"Decks loaded: 4.", "Top categories: Travel (3), Art (1)",
                           "Known category paths (sample): Art, Travel > USA, Travel > Usa"};
        QTest::addRow("twelve roots by count and eighteen paths by lower case")
            << many
            << QStringList{"Decks loaded: 21.", "Top categories: " + top.join(", "),
                           "Known category paths (sample): " + paths.join(", ")};
    }

    void contextLines() {
        QFETCH(QList<DeckSummary>, decks);
        QFETCH(QStringList, tail);
        const QString context = adminplanner::buildContext(decks, {});
        QVERIFY(context.startsWith("Allowed commands:\n- delete_category: delete decks by category path."));
        QVERIFY(context.endsWith('\n'));
        QVERIFY(!context.contains("Preset catalog"));
        const QStringList lines = context.trimmed().split('\n');
        QCOMPARE(lines.mid(lines.size() - tail.size()), tail);
        // Without presets the fixed part takes nine lines. Checking the total besides the tail
        // means an extra line anywhere in the context fails the test, even though its wording is
        // not compared.
        QCOMPARE(lines.size(), 9 + tail.size());
    }

    // Matches the text itself, so the two-space indentation and the order of the keys matter. An
    // empty description is still written for the preset, whereas a style's object closes after its
    // id and title.
    void presetSummaryIsIndentedJsonInCatalogueOrder() {
        const QString context = adminplanner::buildContext({}, {kPairPreset});
        QVERIFY(context.contains("Preset catalog (id/title/styles):\n[\n  {\n    \"id\": \"pair\",\n    \"title\": "
                                 "\"Vocabulary\",\n    \"description\": \"\",\n    \"uses_language_pair\": true,\n    "
                                 "\"styles\": [\n      {\n        \"id\": \"plain\",\n        \"title\": \"Plain\"\n      },"));
    }

    // The rows resolve against the catalogue built in resolvesPlans. An expansion is written as
    // the deck id and the cards to add, as in "food+8". An empty chip list means the chips are not
    // compared for that row, not that none are expected.
    void resolvesPlans_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("targets");  // deck ids, or "topic@preset/style" for entries
        QTest::addColumn<QStringList>("chips");
        QTest::addColumn<QString>("error");
        // "science" matches regardless of letter case and takes in "Science > Chemistry".
        // "Sciences" merely begins with the same letters, so a comparison by text prefix instead
        // of path parts would wrongly delete it.
        QTest::addRow("delete with subcategories takes children, not look-alikes")
            << QByteArray(R"({"command":{"action":"delete_category","category":"science"}})")
            << QStringList{"sci", "chem"}
            << QStringList{"Action: Delete category", "Targets: 2", "Category: Science", "Include subcategories: Yes"}
            << QString();
        QTest::addRow("delete without subcategories takes the exact path only")
            << QByteArray(R"({"command":{"action":"delete_category","category":"Science","include_subcategories":false}})")
            << QStringList{"sci"} << QStringList{} << QString();
        // Food has 12 cards and gets the 8 it needs to reach 20. Travel already stands at exactly
        // 20 and the others are above it, so they are left out rather than listed with nothing to
        // add.
        QTest::addRow("target total expands only decks below it")
            << QByteArray(R"({"command":{"action":"expand_decks","category":"Languages > French","target_total":20}})")
            << QStringList{"food+8"} << QStringList{"Action: Expand decks", "Targets: 1", "Category: Languages > French",
                                                    "Include subcategories: Yes", "Target total: 20"}
            << QString();
        QTest::addRow("cards to add expand every matched deck")
            << QByteArray(R"({"command":{"action":"expand_decks","category":"Languages > French","add_cards":10}})")
            << QStringList{"food+10", "travel+10", "verbs+10", "big1+10", "big2+10"} << QStringList{} << QString();
        // No deck has the category "Languages > French > Food". The last part is then tried as a
        // topic within "Languages > French", where it finds the Food deck alone and not its
        // neighbours.
        QTest::addRow("a leaf path falls back to the deck topic under its parent")
            << QByteArray(R"({"command":{"action":"expand_decks","category":"Languages > French > Food","add_cards":5}})")
            << QStringList{"food+5"} << QStringList{} << QString();
        // The two decks hold 40 + 50 = 90 cards, but the maximum caps the total at 60. Both stay
        // targets because the first covers only 40 of them. The threshold of 1.7 is brought down
        // to 1.00.
        QTest::addRow("an audit caps its total and clamps the threshold")
            << QByteArray(R"({"command":{"action":"audit_images","category":"Languages > French > Big",
                              "max_cards":60,"confidence_threshold":1.7}})")
            << QStringList{"big1", "big2"}
            << QStringList{"Action: Audit images", "Cards: 60", "Decks: 2", "Category: Languages > French > Big",
                           "Include subcategories: Yes", "Max cards: 60", "Threshold: 1.00", "Regenerate: No"}
            << QString();
        QTest::addRow("nothing matched")
            << QByteArray(R"({"command":{"action":"audit_images","category":"History"}})") << QStringList{}
            << QStringList{} << QStringLiteral("No decks match this command.");
        // "vocabulary" is the title of the preset with id "pair", and "COMIC" finds its style
        // whatever the letter case. "nope" matches nothing, so Travel gets the default preset
        // passed to buildPlan, which has no styles. The target "queue" is shown as run progress.
        QTest::addRow("entries resolve presets by title, else the default, styles by title")
            << QByteArray(R"({"command":{"action":"add_topic_plan","target":"queue","entries":[
                 {"topic":"Food","category":"languages > french","preset_id":"vocabulary","style_id":"COMIC"},
                 {"topic":"Travel","category":"Languages > French","preset_id":"nope"}]}})")
            << QStringList{"Food@pair/comic", "Travel@single/-"}
            << QStringList{"Action: Add topic plan", "Targets: 2", "Target: run progress", "Preset: pair, single", "Style: comic"}
            << QString();
    }

    void resolvesPlans() {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, targets);
        QFETCH(QStringList, chips);
        QFETCH(QString, error);
        // The card counts are set for the expansion and audit rows: Food lies below the target of
        // 20, Travel exactly on it and Verbs above it, and the two decks under Big exceed the
        // audit's maximum together but not singly.
        const QList<DeckSummary> catalog{plannerSummary("sci", "Science", "General"),
                                         plannerSummary("chem", "Science > Chemistry", "Acids"),
                                         plannerSummary("scis", "Sciences", "Other"),
                                         plannerSummary("food", "Languages > French", "Food", 12),
                                         plannerSummary("travel", "Languages > French", "Travel", 20),
                                         plannerSummary("verbs", "Languages > French", "Verbs", 25),
                                         plannerSummary("big1", "Languages > French > Big", "One", 40),
                                         plannerSummary("big2", "Languages > French > Big", "Two", 50)};
        const AdminAiPlan plan =
            adminplanner::buildPlan(command(reply.constData()), catalog, {kPairPreset, kSinglePreset}, QStringLiteral("single"));
        QStringList got;
        // A plan keeps its result in a different list for each kind of action. They are turned
        // into one list of strings here so that the rows can share a single expected column.
        if (plan.command.action == AdminAiAction::expandDecks) {
            for (const auto& e : plan.expansions) got << QStringLiteral("%1+%2").arg(e.deck.deckId).arg(e.addCards);
        } else if (plan.command.action == AdminAiAction::addTopicPlan) {
            for (const auto& e : plan.topicEntries) {
                QVERIFY(e.hasExplicitCategory);
                QCOMPARE(e.category, QStringLiteral("Languages > French"));
                got << QStringLiteral("%1@%2/%3").arg(e.topic, e.presetId.value_or("-"), e.styleId.value_or("-"));
            }
        } else {
            for (const auto& d : plan.targetDecks) got << d.deckId;
        }
        QCOMPARE(got, targets);
        if (!chips.isEmpty()) QCOMPARE(adminplanner::detailChips(plan, AdminAiState{}), chips);
        // A plan that matched something yields no error, which becomes an empty string here to
        // compare with the rows that expect none.
        QCOMPARE(adminplanner::noMatchError(plan).value_or(QString()), error);
    }

    void negativeMaximumFailsPlanning() {
        // The reply is parsed inside the checked expression, so the test passes whether reading
        // the command or building the plan throws. The catalogue is empty, which shows that the
        // bad maximum is not masked by the plain answer that no decks match.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 adminplanner::buildPlan(command(R"({"command":{"action":"audit_images","category":"A","max_cards":-3}})"),
                                                         {}, {}, std::nullopt));
    }

    void planningChecksThenResolves() {
        ConsoleFixture f;
        bool hasKey = false;
        AdminAiPlanner planner(f.state, f.services,
                               AdminAiPlanner::Console{[&f] { return f.catalog.decks(); }, [&f] { return f.catalog.isLoading(); },
                                                       [&f] { return f.catalog.load(); }, [&f] { return f.presets; },
                                                       [] { return std::optional<QString>(); }, [&hasKey] { return hasKey; }});
        QObject::connect(&planner, &AdminAiPlanner::message, [&f](const QString& m) { f.messages.append(m); });
        // Three calls are stopped in turn by the absent key, the blank text and the unavailable
        // deck service. Each reports through the message signal, and none of them reaches the
        // planner service.
        testsupport::waitTask(planner.plan(QStringLiteral("Delete all Chemistry decks")));
        hasKey = true;
        testsupport::waitTask(planner.plan(QStringLiteral("   ")));
        f.services.deckService = false;
        testsupport::waitTask(planner.plan(QStringLiteral("Delete all Chemistry decks")));
        f.services.deckService = true;
        QCOMPARE(f.messages, (QStringList{"Add an OpenAI API key to use Admin AI.", "Enter a task for Admin AI.",
                                          "Supabase is not configured."}));
        QVERIFY(f.services.plannerCalls.isEmpty());

        // An empty catalogue is loaded first, and the context lists what it loaded.
        f.catalogBackend->rows = {plannerSummary("a", "Chemistry", "Acids")};
        f.services.plannerReply = json::parse(QByteArray(R"({"command":{"action":"delete_category","category":"History"}})"));
        // The spaces around the text are removed before it is sent. The reply asks for History
        // while the catalogue holds only Chemistry, so the plan is kept together with an error
        // saying that nothing matched.
        testsupport::waitTask(planner.plan(QStringLiteral("  Delete all History decks ")));
        QCOMPARE(f.services.plannerCalls.size(), 1);
        QCOMPARE(f.services.plannerCalls[0].second, QStringLiteral("Delete all History decks"));
        QVERIFY(f.services.plannerCalls[0].first.contains("Decks loaded: 1.\nTop categories: Chemistry (1)\n"));
        QVERIFY(f.state.plan);
        QCOMPARE(f.state.error, std::optional<QString>(QStringLiteral("No decks match this command.")));
        QVERIFY(!f.state.loading);

        // With no scripted reply the service call fails. That is treated differently from a plan
        // without matches: the earlier plan is dropped and only the error remains.
        f.services.plannerReply.reset();
        testsupport::waitTask(planner.plan(QStringLiteral("Delete all History decks")));
        QVERIFY(!f.state.plan);
        QCOMPARE(f.state.error, std::optional<QString>(QStringLiteral("OpenAI returned no choices.")));
    }

    // The plan card's "Approve & run" is the owner's approval: the dialog comes in between only
    // when the command asked for it, and only its "Approve" goes on.
    void approvalDialogOnlyWhenTheCommandAsks_data() {
        QTest::addColumn<QByteArray>("reply");
        // 0 scripts a declined dialog and 1 an approved one. Any value from 0 up also means that
        // exactly one dialog must have been shown.
        QTest::addColumn<int>("answer");  // -1: no dialog expected
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QStringList>("deleted");
        const QByteArray plain = R"({"command":{"action":"delete_category","category":"Chemistry"}})";
        const QByteArray asking = R"({"requires_approval":true,"command":{"action":"delete_category","category":"Chemistry"}})";
        const QString text = QStringLiteral("Delete decks in Chemistry\nThis will affect 2 deck(s).");
        QTest::addRow("without the flag a delete runs at the first press") << plain << -1 << QString() << QStringList{"a", "b"};
        QTest::addRow("the flag set as text is no flag") << QByteArray(R"({"requires_approval":"true","command":{"action":"delete_category","category":"Chemistry"}})")
                                                          << -1 << QString() << QStringList{"a", "b"};
        QTest::addRow("with the flag, declined") << asking << 0 << text << QStringList{};
        QTest::addRow("with the flag, approved") << asking << 1 << text << QStringList{"a", "b"};
    }
    void approvalDialogOnlyWhenTheCommandAsks() {
        QFETCH(QByteArray, reply);
        QFETCH(int, answer);
        QFETCH(QString, asked);
        QFETCH(QStringList, deleted);
        ConsoleFixture f;
        f.setCatalog({plannerSummary("a", "Chemistry", "Acids"), plannerSummary("b", "Chemistry", "Bases")});
        f.plan(reply.constData());
        // An older error is put in place before running, so the declined case can show that
        // turning the dialog down leaves the state alone instead of clearing it first.
        f.state.error = QStringLiteral("Earlier error");
        if (answer >= 0) ConfirmSeam::setNextAnswer(answer == 1);
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(ConfirmSeam::requests().size(), answer >= 0 ? 1 : 0);
        if (answer >= 0) {
            QCOMPARE(ConfirmSeam::requests()[0].title, QStringLiteral("Approve admin action"));
            QCOMPARE(ConfirmSeam::requests()[0].message, asked);
            QCOMPARE(ConfirmSeam::requests()[0].confirmLabel, QStringLiteral("Approve"));
        }
        QCOMPARE(f.catalogBackend->deleted, deleted);
        if (deleted.isEmpty()) {
            // Declined: plan, error line and progress as they were, and nothing said.
            QVERIFY(f.state.plan);
            QCOMPARE(f.state.error, std::optional<QString>(QStringLiteral("Earlier error")));
            QCOMPARE(f.state.progress, 0);
            QVERIFY(f.messages.isEmpty());
            QVERIFY(f.services.events.isEmpty());
        } else {
            QVERIFY(!f.state.plan);
            QCOMPARE(f.messages, QStringList{"Admin command completed."});
        }
    }

    void deleteFailingHalfwayKeepsWhatWasDone() {
        ConsoleFixture f;
        f.setCatalog({plannerSummary("a", "Chemistry", "Acids"), plannerSummary("b", "Chemistry", "Bases"), plannerSummary("c", "Chemistry", "Salts")});
        // Puts a copy of the first deck in the local library, tied to the catalogue by its remote
        // id "a". Its disappearance below shows that deleting the catalogue deck removes the
        // library copy too.
        f.appState->addGeneratedDeck([] { DeckDraft d = deckWithCards("Acids", 1); d.remoteId = "a"; return d; }());
        f.plan(R"({"requires_approval":true,"command":{"action":"delete_category","category":"Chemistry"}})");
        // The number counts delete calls, so the second one, for "b", is refused. The backend's
        // list records the attempt all the same, which is why it reads a, b although only "a" is
        // gone from the catalogue.
        f.catalogBackend->failingDeletes = {2};
        ConfirmSeam::setNextAnswer(true);
        testsupport::waitTask(f.executor.execute());

        QCOMPARE(ConfirmSeam::requests().size(), 1);
        QCOMPARE(ConfirmSeam::requests()[0].message, QStringLiteral("Delete decks in Chemistry\nThis will affect 3 deck(s)."));
        QCOMPARE(f.catalogBackend->deleted, (QStringList{"a", "b"}));
        QCOMPARE(f.catalog.decks().size(), 2);
        QCOMPARE(f.catalog.decks()[0].deckId, QStringLiteral("b"));
        QVERIFY(!f.catalog.lookup().contains(QStringLiteral("chemistry::acids")));
        QVERIFY(f.appState->decks().isEmpty());
        QCOMPARE(f.state.error, std::optional<QString>(QStringLiteral("Delete refused.")));
        // Progress counts finished deletes, so it stays at 1. The plan is kept after the failure,
        // which is what allows the same command to be run again below.
        QCOMPARE(f.state.progress, 1);
        QVERIFY(f.state.plan);
        QVERIFY(!f.state.executing);
        QVERIFY(f.messages.isEmpty());
        QCOMPARE(f.services.events.size(), 1);
        QVERIFY(!f.services.events[0].success);
        // The event carries the error with "Exception: " in front, while the state shown to the
        // user holds the bare text.
        QCOMPARE(f.services.events[0].properties["error"], Json("Exception: Delete refused."));

        ConfirmSeam::setNextAnswer(false);
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(f.catalogBackend->deleted.size(), 2);  // declined: nothing ran
        QCOMPARE(f.state.error, std::optional<QString>(QStringLiteral("Delete refused.")));

        f.catalogBackend->failingDeletes.clear();
        ConfirmSeam::setNextAnswer(true);
        testsupport::waitTask(f.executor.execute());
        // The approved second run goes through the plan's full list of targets again, so "a" is
        // sent once more before "b" and "c", and the event reports 3 targets.
        QCOMPARE(f.catalogBackend->deleted, (QStringList{"a", "b", "a", "b", "c"}));
        QVERIFY(!f.state.plan);
        QCOMPARE(f.messages, QStringList{"Admin command completed."});
        QCOMPARE(f.services.events.last().properties["targets"], Json(3));
    }

    // A plan's delete goes straight to the deck service: a delete the catalogue list is still
    // running does not hold it back, and that delete goes on showing as running until it ends.
    void planDeleteRunsBesideTheListsOwnDelete() {
        ConsoleFixture f;
        const DeckSummary rome = plannerSummary("x", "History", "Rome");
        f.setCatalog({plannerSummary("a", "Chemistry", "Acids"), plannerSummary("b", "Chemistry", "Bases"), rome});
        f.catalogBackend->heldDeckId = QStringLiteral("x");
        f.catalogBackend->deleteGate = std::make_shared<Promise<bool>>();
        // Detached because this delete waits on the gate: awaiting it here would keep the test
        // from ever reaching the line that opens the gate.
        detach(f.catalog.deleteDeck(rome));
        QCOMPARE(f.catalog.deletingDeckId(), std::optional<QString>(QStringLiteral("x")));

        f.plan(R"({"requires_approval":false,"command":{"action":"delete_category","category":"Chemistry"}})");
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(f.state.error, std::nullopt);
        QCOMPARE(f.messages, QStringList{"Admin command completed."});
        // "x" comes first because the backend records a delete when it is called, before the gate
        // holds it. Rome is still listed at this point and leaves the catalogue only once the gate
        // is resolved.
        QCOMPARE(f.catalogBackend->deleted, (QStringList{"x", "a", "b"}));
        QCOMPARE(f.catalog.decks().size(), 1);
        QCOMPARE(f.catalog.deletingDeckId(), std::optional<QString>(QStringLiteral("x")));

        f.catalogBackend->deleteGate->resolve(true);
        QTRY_VERIFY(!f.catalog.deletingDeckId());
        QVERIFY(f.catalog.decks().isEmpty());
    }

    void expandsLocallyAndOnTheBackend_data() {
        QTest::addColumn<bool>("backend");
        QTest::addRow("on this machine") << false;
        QTest::addRow("as backend jobs") << true;
    }

    void expandsLocallyAndOnTheBackend() {
        QFETCH(bool, backend);
        ConsoleFixture f;
        f.useBackend = backend;
        f.setCatalog({plannerSummary("small", "Languages > French", "Food", 5), plannerSummary("big", "Languages > French", "Verbs", 5)});
        // The catalogue rows give just a summary, so the services need the full decks to extend.
        // Both rows of the test set them, which keeps the backend switch the only difference
        // between the two.
        f.services.decks.insert("small", deckWithCards("Food", 5));
        f.services.decks.insert("big", deckWithCards("Verbs", 5));
        // Each deck has 5 cards and needs 40 more to reach 45. A backend job receives the whole
        // 40, while a local run generates at most 25 at once and so ends at 5 + 25 = 30.
        f.plan(R"({"command":{"action":"expand_decks","category":"Languages > French","target_total":45}})");
        testsupport::waitTask(f.executor.execute());
        QVERIFY(!f.state.error);
        QVERIFY(!f.state.plan);
        if (backend) {
            QCOMPARE(f.services.enqueued.size(), 2);
            COMPARE_JSON(f.services.enqueued[0].first, json::parse(QByteArray(R"({"deck_id":"small","add_cards":40,"target_total":45})")));
            QCOMPARE(f.services.enqueued[0].second, std::optional<QString>("small"));
            QCOMPARE(f.appState->activeGenerationTasks().size(), 2);
            QCOMPARE(f.messages, QStringList{"Queued 2 expansion job(s)."});
            QVERIFY(f.services.extended.isEmpty());
        } else {
            QCOMPARE(f.services.extended.size(), 2);
            QCOMPARE(f.services.extended[0].cardCount, 25);  // 40 asked, bounded for one generation
            QVERIFY(!f.services.extended[0].mirrorCards);
            QCOMPARE(f.services.extended[0].answerLanguage, std::optional<QString>("English"));
            QCOMPARE(f.catalog.decks()[0].cardCount, 30);
            QCOMPARE(f.messages, QStringList{"Expanded 2 deck(s)."});
            QVERIFY(!f.appState->generationProgress());
            QVERIFY(f.services.enqueued.isEmpty());
        }
        // Progress counts decks, not cards, and is the same whether they were extended here or
        // handed over as jobs.
        QCOMPARE(f.state.progress, 2);
    }

    // The reservation comes before generation, so a refusal leaves nothing extended. Its text
    // becomes the error unchanged, the generation progress is cleared and the plan stays available
    // for another attempt.
    void localExpansionStopsAtARefusedReservation() {
        ConsoleFixture f;
        f.setCatalog({plannerSummary("small", "Languages > French", "Food", 5)});
        f.services.decks.insert("small", deckWithCards("Food", 5));
        f.services.reservationRefusal = QStringLiteral("Insufficient tokens. Available 0 for an estimated 2.");
        f.plan(R"({"command":{"action":"expand_decks","category":"Languages > French","add_cards":3}})");
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(f.state.error, std::optional<QString>(*f.services.reservationRefusal));
        QVERIFY(f.services.extended.isEmpty());
        QVERIFY(!f.appState->generationProgress());
        QVERIFY(f.state.plan);
    }

    void auditAppliesThresholdAndMaximum() {
        ConsoleFixture f;
        f.setCatalog({plannerSummary("one", "Languages > French", "One", 8), plannerSummary("two", "Languages > French", "Two", 8)});
        f.services.decks.insert("one", deckWithCards("One", 8));
        DeckDraft two = deckWithCards("Two", 8);
        two.cards[1].imageBytes.reset();
        f.services.decks.insert("two", two);
        // The scripted verdicts lie around the threshold that applies when the command gives none.
        // A match at 0.59 is reported, a match at exactly 0.6 passes, and a confident "no match"
        // is reported however high its score.
        f.services.verdicts.insert("One q0", ImageAuditResult{true, 0.59, "Blurry"});
        f.services.verdicts.insert("One q1", ImageAuditResult{true, 0.6, QString()});
        f.services.verdicts.insert("One q2", ImageAuditResult{false, 0.9, "Shows a dog"});
        f.plan(R"({"command":{"action":"audit_images","category":"Languages > French","max_cards":10}})");
        testsupport::waitTask(f.executor.execute());

        // The maximum of 10 takes all 8 cards of the first deck and 2 of the second. "Two q1" has
        // no image, so it is listed as a mismatch without being sent to the service, leaving nine
        // calls.
        QCOMPARE(f.services.auditedQuestions.size(), 9);  // ten judged, one without an image
        QVERIFY(!f.services.auditedQuestions.contains("Two q1"));
        QStringList ids;
        for (const auto& m : f.state.mismatches) ids << m.cardId;
        QCOMPARE(ids, (QStringList{"One-0", "One-2", "Two-1"}));
        QCOMPARE(f.state.mismatches[2].reason, QStringLiteral("Missing image."));
        QVERIFY(f.state.regenerationReady);
        QVERIFY(f.state.plan);
        QCOMPARE(f.messages, QStringList{"Audit complete. 3 mismatch(es) found. Regeneration is optional."});
        QVERIFY(!f.appState->generationProgress());
        QCOMPARE(adminplanner::actionLabel(f.state.plan->command, true), QStringLiteral("Regenerate images"));

        // The plan is still the audit, but with mismatches found the second run regenerates images
        // instead of auditing again. That is why the plan and the ready flag must both survive the
        // first run.
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(f.services.imagePrompts.size(), 3);
        // The audit's reason is carried into the prompt as the issue to fix. Both sides read
        // "French" because the deck gives that language and sets no separate one for its answers.
        QCOMPARE(f.services.imagePrompts[0],
                 QStringLiteral("Create a single clear illustration of \"One a0\". The term appears as \"One q0\" in French "
                                "and \"One a0\" in French. Fix this issue: Blurry."));
        // Three images but two updates: the new images are written back once per deck, two cards
        // for "one" and one for "two".
        QCOMPARE(f.services.imageUpdates.size(), 2);
        QCOMPARE(f.services.imageUpdates[0].first, QStringLiteral("one"));
        QCOMPARE(f.services.imageUpdates[0].second.size(), 2);
        QVERIFY(!f.state.plan);
        QVERIFY(!f.state.regenerationReady);
        QCOMPARE(f.messages.last(), QStringLiteral("Regenerated 3 image(s)."));
        QCOMPARE(f.services.events.last().properties["action"], Json("Regenerate images"));
    }

    void addingToRunProgressStartsTheLocalRun() {
        ConsoleFixture f;
        f.plan(R"({"command":{"action":"add_topic_plan","target":"run_progress","base_category":"Languages > French",
                   "topics":["Food","Travel"]}})");
        // Running this plan does two things in order: the topics are queued, then the run is
        // started. Awaiting the executor covers the generation as well, so the tasks can be
        // checked as complete straight away.
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(f.messages.first(), QStringLiteral("Queued 2 topic(s) in run progress."));
        QCOMPARE(f.services.generated.size(), 2);
        QCOMPARE(f.queue.tasks()[1].status, AdminTaskStatus::complete);

        // "food" differs from the queued topic only in letter case, so nothing is added. The
        // executor reports that as an error and keeps the plan, instead of starting a run with no
        // new work.
        f.plan(R"({"command":{"action":"add_topic_plan","target":"run_progress","base_category":"Languages > French",
                   "topics":["food"]}})");
        testsupport::waitTask(f.executor.execute());
        QCOMPARE(f.state.error, std::optional<QString>(QStringLiteral("No new topics were added.")));
        QVERIFY(f.state.plan);
    }

    void catalogueRunGoesOnAfterAFailedUpload() {
        ConsoleFixture f;
        f.queue.addTopicEntries({plannerEntry("Food", "languages > french"), plannerEntry("Travel", "Languages > French"),
                                 plannerEntry("Verbs", "")});
        // The second upload, for Travel, is refused. Its task fails but the loop goes on to Verbs,
        // and no message is sent because the failure is recorded on the task.
        f.services.failingUploadCalls = {2};
        testsupport::waitTask(f.run.run());
        QCOMPARE(f.queue.tasks()[0].status, AdminTaskStatus::complete);
        QCOMPARE(f.queue.tasks()[1].status, AdminTaskStatus::failed);
        QCOMPARE(f.queue.tasks()[2].status, AdminTaskStatus::complete);
        QVERIFY(f.messages.isEmpty());
        const auto library = f.appState->decks();
        // The refused deck is not added to the library, so two remain, the newest first. The
        // backend's upload list leaves it out too, which is why index 1 there is Verbs with no
        // category.
        QCOMPARE(library.size(), 2);
        QCOMPARE(library[0].title, QStringLiteral("Verbs"));
        QCOMPARE(library[1].title, QStringLiteral("Food"));
        QCOMPARE(f.services.uploaded[0].category, std::optional<QString>("Languages > French"));
        QVERIFY(f.services.uploaded[0].visibility == DeckVisibility::Public);
        QCOMPARE(f.services.uploaded[1].category, std::nullopt);
        QVERIFY(!f.appState->generationProgress());
        QVERIFY(!f.queue.runActive());

        // A run without its provider configuration stops before touching the queue: the failed
        // task keeps its status and is not tried again.
        f.services.missing = {"OpenAI API key"};
        testsupport::waitTask(f.run.run());
        QCOMPARE(f.queue.tasks()[1].status, AdminTaskStatus::failed);
        QCOMPARE(f.messages, QStringList{"Missing provider configuration."});
    }

    void catalogueRunChecksItsEntry() {
        ConsoleFixture f;
        f.services.owner = false;
        // The topic plan is empty in all three calls, yet the first two name another reason. This
        // fixes the order of the checks: owner access, then the deck service, then the topics.
        testsupport::waitTask(f.run.run());
        f.services.owner = true;
        f.services.deckService = false;
        testsupport::waitTask(f.run.run());
        f.services.deckService = true;
        testsupport::waitTask(f.run.run());
        QCOMPARE(f.messages, (QStringList{"Owner access is required for deck generation.", "Supabase is not configured.",
                                          "Add at least one topic to generate."}));
        f.useBackend = true;
        // Nothing is added to the queue by hand here. The run takes the topics from the plan
        // itself, and with the backend switched on it makes a job of them rather than generating
        // locally.
        f.topicPlan = {plannerEntry("Food", "Languages > French")};
        testsupport::waitTask(f.run.run());
        QCOMPARE(f.services.enqueued.size(), 1);
        QVERIFY(f.services.generated.isEmpty());
        QCOMPARE(f.queue.tasks()[0].backendJobId, std::optional<QString>("job-1"));
    }

    // The console's live services go (sign-out, the undercover switch) while a local generation
    // waits in their pipeline, on a provider or on a backend lookup: the run ends (its provider
    // requests fail at once), and what it waited for arriving later resumes nothing that is gone.
    void closingDuringALocalGenerationEndsTheRun_data() {
        // The server path whose reply is held back, which decides where in the pipeline the run is
        // waiting when the services are destroyed.
        QTest::addColumn<QString>("heldPath");
        QTest::addColumn<bool>("extend");
        QTest::addRow("new deck, at the provider") << QStringLiteral("/chat/completions") << false;
        QTest::addRow("new deck, at the backend's domain lookup") << QStringLiteral("/rest/v1/rpc/match_category_domains") << false;
        QTest::addRow("expansion, at the provider") << QStringLiteral("/chat/completions") << true;
    }
    void closingDuringALocalGenerationEndsTheRun() {
        QFETCH(QString, heldPath);
        QFETCH(bool, extend);
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        // Both the backend and the provider addresses point at the same local server, so no
        // request leaves the machine. The values are set through a static call and outlast this
        // row, which is why they are emptied at the end.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test")},
                              {QStringLiteral("OPENAI_BASE_URL"), server.baseUrl()}});
        // One scripted reply for each step of a new deck: the chat completion, the embedding and
        // the domain lookup. When the lookup is the held path, the first two must answer for the
        // run to get that far.
        server.enqueueChatJson(Json{{"cards", Json::array({Json{{"question", "la cuchara"}, {"answer", "the spoon"}}})},
                                    {"skill", "Vocabulary"}});
        server.enqueueEmbedding(Json::array({1, 0}));
        server.enqueue(QStringLiteral("/rest/v1/rpc/match_category_domains"),
                       FakeReply{.body = QByteArrayLiteral(R"([{"domain": "Meals", "similarity": 0.9}])")});
        // Must be in place before the run starts, otherwise the reply could go out before there is
        // anything to close.
        server.hold(heldPath);

        LiveAdminRunServices::Parts parts;
        parts.client = &backend.client();
        auto services = std::make_unique<LiveAdminRunServices>(parts);
        DeckRequest request;
        request.topic = QStringLiteral("Kitchen");
        request.language = QStringLiteral("Spanish");
        request.answerLanguage = QStringLiteral("English");
        request.difficulty = QStringLiteral("Beginner");
        request.cardCount = 1;
        request.generateText = true;
        // Asking for a category is what leads a new deck to the domain lookup. The expansion does
        // without it, so it is tested at the provider alone.
        request.autoSkillCategory = !extend;
        int reports = 0;
        const GenerationProgressCallback onProgress = [&reports](const GenerationProgress&) { ++reports; };
        auto end = std::make_shared<RunEnd>();
        detach(awaitRun(extend ? services->extendDeck(deckWithCards(QStringLiteral("Kitchen"), 2, false), request, onProgress)
                               : services->generateDeck(request, onProgress),
                        end),
               "generation under test");
        // Closing before the request has reached the server would test a run that is not yet
        // waiting. Once it has arrived with its reply held, the run is known to be suspended at
        // that path.
        QTRY_COMPARE(server.requestsTo(heldPath).size(), 1);
        QVERIFY(!end->done);

        // Destroys the services while the detached run is still suspended inside their pipeline.
        // The run's result lives in the shared RunEnd, so it can be read after they are gone.
        services.reset();
        if (heldPath == QStringLiteral("/chat/completions")) {
            // Its request failed as the services went: the run has ended already.
            QVERIFY(end->done);
            QVERIFY2(end->error && end->error->contains(QStringLiteral("client was closed")), qPrintable(end->error.value_or("none")));
        }
        // Lets the late reply arrive with the services gone. The run must be over after this,
        // whichever path it was waiting on.
        server.release(heldPath);
        QTRY_VERIFY(end->done);
        QVERIFY(reports > 0);
        // Gives events that are still on their way time to run while the server, the client and
        // the progress counter exist. Something resumed by mistake would then show up in this row
        // rather than in a later one.
        QTest::qWait(100);
        ApiConfig::setValues({});
    }
};

// The test class is declared in a source file instead of a header, so the moc output has to be
// included below it for the Q_OBJECT code to be built.
TIVORN_TEST_MAIN(TestAdminPlanner)
#include "test_admin_planner.moc"
