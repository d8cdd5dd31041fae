// The category hierarchy advice: the snapshot text the advisor reads (the tree of catalogue
// categories with its totals), the topic entries made from a suggestion result, and the panel
// over a scripted advisor (an empty result, Assess keeping the last suggestions).

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "screens/admin/admin_context.h"
#include "screens/admin/category_intelligence_section.h"
#include "screens/admin/deck_catalog.h"
#include "uikit/tone_label.h"
#include "uikit/motion.h"

#include <algorithm>
#include <QVBoxLayout>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

namespace {

// Checks the category_hierarchy builders against literal results, then drives a
// CategoryIntelligenceSection whose advisor is made of lambdas instead of a service. The builder
// tests need only the values made by the small helpers at the top. The panel tests go through an
// AdminContext whose catalogue reads an in-memory backend, and there the order matters: the
// catalogue must be loaded before a suggestion is asked for, since the panel does not reach the
// advisor without decks. Calls are started detached, so a result is read only once action() is
// empty again.
DeckSummary hierarchyDeck(const QString& topic, const std::optional<QString>& category) {
    DeckSummary d;
    d.deckId = topic;
    d.topic = topic;
    d.category = category;
    return d;
}

// One row: the decks given in and the expected text, already split at its newlines. An empty
// QString in the lines stands for the blank line between the totals and the tree.
struct SnapshotCase {
    QList<DeckSummary> decks;
    QStringList lines;
};

// The explicit flag is set even when the category is empty: a suggested top-level name is an entry
// whose category is known to be none, which is not the same as an entry that says nothing about
// its category.
TopicPlanEntry hierarchyEntry(const QString& topic, const QString& category) {
    TopicPlanEntry e;
    e.topic = topic;
    e.category = category;
    e.hasExplicitCategory = true;
    return e;
}

// Holds the catalogue in memory. A test fills decks before the load; deleting and recategorising
// finish at once and leave the list as it is.
class HierarchyFakeCatalogBackend final : public DeckCatalogBackend {
public:
    QList<DeckSummary> decks;
    // The filter is ignored and the offset alone picks the page. An offset at or past the end
    // gives an empty list, because mid() clips to what is there.
    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter, qint64 offset) override {
        co_return decks.mid(offset, DeckCatalog::kPageSize);
    }
    QCoro::Task<> deleteDeck(QString) override { co_return; }
    QCoro::Task<> updateCategory(QString, QString) override { co_return; }
};

}  // namespace

// Lets the struct travel through addColumn and QFETCH. It has to stand outside the anonymous
// namespace, as the macro specialises a Qt template, and ahead of the first use of the type as a
// column.
Q_DECLARE_METATYPE(SnapshotCase)

class TestAdminCategoryHierarchy final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the first case, so each panel built below starts with reduced
    // motion already set.
    void initTestCase() { Motion::setReducedOverride(true); }

    void snapshot_data() {
        QTest::addColumn<SnapshotCase>("c");
        const auto vocab = QStringLiteral("Languages > French > Vocabulary");
        // The four categories are Languages, French, Vocabulary and Uncategorized. The first total
        // counts decks, so Food and food make 2 of the 4, but within a node they are one topic:
        // Vocabulary has 1, and French and Languages each have 2, Greetings and Food.
        QTest::addRow("%s", "worked example: case-only duplicate counted once per node, no category under Uncategorized")
            << SnapshotCase{{hierarchyDeck(QStringLiteral("Food"), vocab), hierarchyDeck(QStringLiteral("food"), vocab),
                             hierarchyDeck(QStringLiteral("Greetings"), QStringLiteral("Languages > French")),
                             hierarchyDeck(QStringLiteral("Misc"), std::nullopt)},
                            {QStringLiteral("Total topics: 4"), QStringLiteral("Total categories: 4"), QString(),
                             QStringLiteral("Languages — subcategories: French; total topics: 2"),
                             QStringLiteral("Languages > French — subcategories: Vocabulary; topics: Greetings; total topics: 2"),
                             QStringLiteral("Languages > French > Vocabulary — topics: Food; total topics: 1"),
                             QStringLiteral("Uncategorized — topics: Misc; total topics: 1")}};
        // A deck with a blank topic is dropped together with its category, so Science > Biology
        // adds no node and the category total is 0 as well, not 2.
        QTest::addRow("%s", "only blank topics: two zero totals, the empty line trimmed away")
            << SnapshotCase{{hierarchyDeck(QStringLiteral("  "), QStringLiteral("Science > Biology"))},
                            {QStringLiteral("Total topics: 0"), QStringLiteral("Total categories: 0")}};
        QList<DeckSummary> seven;
        // The letters mix case and order on purpose: a case-sensitive sort would put B, D and F
        // ahead of a. Sorted without case, g comes seventh and is the one folded into "+1 more",
        // while the total still says 7.
        for (const char* t : {"g", "B", "a", "F", "c", "e", "D"}) seven << hierarchyDeck(QString::fromLatin1(t), QStringLiteral("Study"));
        QTest::addRow("%s", "seven topics: six in case-insensitive order, then +1 more")
            << SnapshotCase{seven,
                            {QStringLiteral("Total topics: 7"), QStringLiteral("Total categories: 1"), QString(),
                             QStringLiteral("Study — topics: a, B, c, D, e, F, +1 more; total topics: 7")}};
        // "science" and "Science" stay two nodes, although both are printed as Science because the
        // path text is normalised; the subcategory list shows the segment as it was typed,
        // "biology". With Art and biology that makes 4 categories. The deck in Zoo has no topic,
        // so neither it nor Zoo is counted, which leaves 3 topics.
        QTest::addRow("%s", "segments compared exactly; siblings sorted ignoring case; path text normalised")
            << SnapshotCase{{hierarchyDeck(QStringLiteral("Cells"), QStringLiteral("science > biology")),
                             hierarchyDeck(QStringLiteral("Atoms"), QStringLiteral("Science")),
                             hierarchyDeck(QStringLiteral("Blank"), QStringLiteral("Art")), hierarchyDeck(QString(), QStringLiteral("Zoo"))},
                            {QStringLiteral("Total topics: 3"), QStringLiteral("Total categories: 4"), QString(),
                             QStringLiteral("Art — topics: Blank; total topics: 1"),
                             QStringLiteral("Science — subcategories: biology; total topics: 1"),
                             QStringLiteral("Science > Biology — topics: Cells; total topics: 1"),
                             QStringLiteral("Science — topics: Atoms; total topics: 1")}};
    }
    void snapshot() {
        QFETCH(SnapshotCase, c);
        // split() keeps empty parts, so the blank line becomes an element of its own and matches
        // the QString() in the rows; a null and an empty QString compare equal.
        QCOMPARE(category_hierarchy::buildSnapshot(c.decks).split(QLatin1Char('\n')), c.lines);
    }

    // The last segment of a new category becomes the topic and the segments before it the
    // category. "languages > french > vocab" gives the topic vocab, with its case kept, under the
    // normalised Languages > French.
    void suggestionEntries() {
        CategorySuggestionResult result;
        result.newCategories = {{QStringLiteral("Music"), QStringLiteral("one segment")},
                                {QStringLiteral(" > "), QStringLiteral("no segment: skipped")},
                                {QStringLiteral("languages > french > vocab"), QString()}};
        // Each topic of an expansion becomes an entry under the normalised path. The empty topic
        // is dropped and Ecology loses its blanks, so three topics give two entries.
        result.expansions = {{QStringLiteral("science > biology"),
                              {QStringLiteral("Genetics"), QString(), QStringLiteral("  Ecology  ")}, QString()}};
        // The comparison includes the order: entries from new categories first, then those from
        // expansions, each group in the order of the result.
        const QList<TopicPlanEntry> expected{hierarchyEntry(QStringLiteral("Music"), QString()),
                                             hierarchyEntry(QStringLiteral("vocab"), QStringLiteral("Languages > French")),
                                             hierarchyEntry(QStringLiteral("Genetics"), QStringLiteral("Science > Biology")),
                                             hierarchyEntry(QStringLiteral("Ecology"), QStringLiteral("Science > Biology"))};
        QCOMPARE(category_hierarchy::suggestionEntries(result), expected);
    }

    // Runs one panel through a refusal, an empty result, a full result and an assessment. Each
    // step builds on the state left by the one before, so the steps can't be reordered. What the
    // panel uses is declared before it and therefore outlives it.
    void panelOverScriptedAdvisor() {
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auto backend = std::make_shared<HierarchyFakeCatalogBackend>();
        backend->decks = {hierarchyDeck(QStringLiteral("Food"), QStringLiteral("Languages > French"))};
        AdminContext::Options options;
        options.catalogBackend = backend;
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);

        // The advisor captures this by reference and copies it out on each call, so changing it
        // between calls scripts the next answer. As first made it holds no suggestions, which is
        // the empty result tested first.
        CategorySuggestionResult next;
        QStringList snapshots;
        QList<int> counts;
        CategoryIntelligenceSection::Advisor advisor;
        // With a key reported throughout, the refusal below is about the missing decks and not
        // about a missing key.
        advisor.hasKey = [] { return true; };
        advisor.suggest = [&](int count, QString hierarchy, std::optional<QString>) -> QCoro::Task<CategorySuggestionResult> {
            counts << count;
            snapshots << hierarchy;
            co_return next;
        };
        advisor.assess = [](QString, std::optional<QString>) -> QCoro::Task<CategoryAssessmentResult> {
            co_return CategoryAssessmentResult{QStringLiteral("Broad but shallow.")};
        };
        CategoryIntelligenceSection section(context, advisor);
        auto* toPlan = section.findChild<QPushButton*>(QStringLiteral("admin.categoryAi.toPlan"));

        // Without decks the calls are refused with the notice.
        QTest::qWait(0);
        detach(section.suggestHierarchy());
        // The lambda records the count before anything else, so an empty list shows that the
        // advisor was not reached.
        QVERIFY(counts.isEmpty());

        detach(context.catalog().load());
        QTRY_VERIFY(!context.catalog().decks().isEmpty());
        // A request for 40 is held at 12, and the count recorded below shows that the limited
        // value is what the advisor receives.
        section.setSuggestionCount(40);
        QCOMPARE(section.suggestionCount(), 12);

        detach(section.suggestHierarchy());
        QTRY_VERIFY(!section.action());
        QCOMPARE(counts, QList<int>{12});
        // One deck in Languages > French is one topic but two categories, as the parent is a node
        // too. Index 0 is this call, since the refused one recorded nothing.
        QVERIFY(snapshots[0].startsWith(QStringLiteral("Total topics: 1\nTotal categories: 2")));
        // An empty answer is kept as a result as well as reported: suggestions() has a value with
        // nothing in it, the empty label is there, and the plan button stays off because there is
        // nothing to add.
        QCOMPARE(section.error(), QStringLiteral("No category suggestions returned. Try adding guidance."));
        QVERIFY(section.suggestions().has_value());
        QVERIFY(section.findChild<ToneLabel*>(QStringLiteral("admin.categoryAi.empty")));
        QVERIFY(!toPlan->isEnabled());

        next.newCategories = {{QStringLiteral("Music > Jazz"), QStringLiteral("Gap")}};
        detach(section.suggestHierarchy());
        QTRY_VERIFY(!section.action());
        QCOMPARE(section.error(), std::nullopt);
        QVERIFY(toPlan->isEnabled());

        // Assess keeps the suggestions; adding them to the plan twice adds nothing the second time.
        detach(section.assessHierarchy());
        QTRY_VERIFY(!section.action());
        QCOMPARE(section.assessment(), QStringLiteral("Broad but shallow."));
        QCOMPARE(section.suggestions()->newCategories.size(), 1);
        section.appendSuggestionsToPlan();
        // Music > Jazz has become the topic Jazz in the category Music, written as one plan line.
        // The text is trimmed, so line ends around it don't matter.
        QCOMPARE(context.topicPlanText().trimmed(), QStringLiteral("Music :: Jazz"));
        section.appendSuggestionsToPlan();
        QCOMPARE(context.topicPlanText().trimmed(), QStringLiteral("Music :: Jazz"));
    }

    // Saves the category intelligence panel with an assessment and suggestions, compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        // Each variant gets its own page, context and panel, so nothing carries over from one
        // picture to the next. A failed check inside returns from this lambda, not from the test
        // function.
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
            auto backend = std::make_shared<HierarchyFakeCatalogBackend>();
            backend->decks = {hierarchyDeck(QStringLiteral("Food"), QStringLiteral("Languages > French"))};
            AdminContext::Options options;
            options.catalogBackend = backend;
            AdminContext context(&auth.auth(), appState.get(), nullptr, options);
            CategoryIntelligenceSection::Advisor advisor;
            advisor.hasKey = [] { return true; };
            advisor.suggest = [](int, QString, std::optional<QString>) -> QCoro::Task<CategorySuggestionResult> {
                CategorySuggestionResult r;
                r.newCategories = {{QStringLiteral("science > astronomy"), QStringLiteral("No space decks yet.")}};
                r.expansions = {{QStringLiteral("languages > french"),
                                 {QStringLiteral("Travel"), QStringLiteral("Numbers")},
                                 QStringLiteral("French has only one topic.")}};
                co_return r;
            };
            advisor.assess = [](QString, std::optional<QString>) -> QCoro::Task<CategoryAssessmentResult> {
                co_return CategoryAssessmentResult{QStringLiteral("The catalogue is language-heavy; sciences and arts are thin.")};
            };
            auto* section = new CategoryIntelligenceSection(context, advisor, &page);
            layout->addWidget(section);
            detach(context.catalog().load());
            QTRY_VERIFY(!context.catalog().decks().isEmpty());
            // The assessment is finished before the suggestions are asked for, and both have ended
            // before the page is measured, so the height takes in their text.
            detach(section->assessHierarchy());
            QTRY_VERIFY(!section->action());
            detach(section->suggestHierarchy());
            QTRY_VERIFY(!section->action());
            // As high as the content needs at the width shown: wrapped lines and chips take more
            // height at 420 than at the width of the size hint.
            const int width = shot.wide ? 1100 : 420;
            // heightForWidth() is -1 for a layout whose height does not depend on its width; the
            // size hint then wins the comparison. The 40 is spare room below the content.
            page.resize(width, std::max(page.sizeHint().height(), page.heightForWidth(width)) + 40);
            page.show();
            QTest::qWait(30);
            QVERIFY(shot.save(page, QStringLiteral("admin_hierarchy")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminCategoryHierarchy)
#include "test_admin_category_hierarchy.moc"
