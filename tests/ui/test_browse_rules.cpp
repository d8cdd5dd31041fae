// The Browse tab's pure rules: page metrics and grid geometry, the tree built from the goal index,
// the headings and Back, the cache and goal keys, goals from category paths, accents and the
// in-library test.

#include "browse_fake_backend.h"
#include "screens/browse/browse_rules.h"

#include <QTest>
#include "test_main.h"

#include <limits>

using namespace browse;

// QTest::addColumn and QFETCH carry the selection through the meta-type system. The macro has to
// stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(BrowseSelection)

namespace {

// Flattens each node to "name:decks:children", so a single list comparison checks order, totals
// and child counts together, and a failure prints readable text.
QStringList names(const QList<BrowseCategoryEntry>& nodes) {
    QStringList out;
    for (const auto& n : nodes) out << QStringLiteral("%1:%2:%3").arg(n.displayName).arg(n.deckCount).arg(n.childCount);
    return out;
}

// The deck counts are chosen to add up visibly: Spanish has 12 + 3 = 15, French 20, so Languages
// has 35, and Science has 4. The order here is deliberately not the order the tree is expected to
// give, so changing a count or a position affects the expectations in tree().
QList<BrowseCategoryEntry> sample() {
    return {browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 12), browseScreenGoal(QStringLiteral("Languages > Spanish > Grammar"), 3),
            browseScreenGoal(QStringLiteral("Languages > French > Vocabulary"), 20), browseScreenGoal(QStringLiteral("Science > Biology"), 4)};
}

}  // namespace

// The slots call the rules directly with plain values and share no members, so each can run alone
// or in a different order.
class TestBrowseRules : public QObject {
    Q_OBJECT

private slots:
    // Rows sit on both sides of the breakpoints at 640 and 900. Below 900 the search field is the
    // width less both insets, as in 639 - 2 * 16 = 607, but not under 220: 240 - 32 = 208 is
    // raised to 220. From 900 up the field is a fixed 340.
    void layoutMetrics_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<double>("inset");
        QTest::addColumn<double>("vertical");
        QTest::addColumn<double>("search");
        QTest::addRow("639 compact") << 639.0 << true << 16.0 << 22.0 << 607.0;
        QTest::addRow("300 compact: field fills the content") << 300.0 << true << 16.0 << 22.0 << 268.0;
        QTest::addRow("240 compact: field at least 220") << 240.0 << true << 16.0 << 22.0 << 220.0;
        QTest::addRow("640 medium") << 640.0 << false << 20.0 << 28.0 << 600.0;
        QTest::addRow("899 medium") << 899.0 << false << 20.0 << 28.0 << 859.0;
        QTest::addRow("900 wide") << 900.0 << false << 40.0 << 36.0 << 340.0;
        QTest::addRow("infinite is 1200") << std::numeric_limits<double>::infinity() << false << 40.0 << 36.0 << 340.0;
        QTest::addRow("not a number is 1200") << std::numeric_limits<double>::quiet_NaN() << false << 40.0 << 36.0 << 340.0;
    }
    void layoutMetrics() {
        QFETCH(double, width);
        QFETCH(bool, compact);
        QFETCH(double, inset);
        QFETCH(double, vertical);
        QFETCH(double, search);
        const BrowseLayout layout = BrowseLayout::forWidth(width);
        QCOMPARE(layout.isCompact, compact);
        QCOMPARE(layout.horizontalInset, inset);
        QCOMPARE(layout.verticalInset, vertical);
        QCOMPARE(layout.searchFieldWidth(), search);
        // The insets and field are the same for the wide rows, so they alone could not show that a
        // non-finite width was replaced by exactly 1200.
        if (!std::isfinite(width)) QCOMPARE(layout.width, 1200.0);
    }

    // The column count changes at 520 and 820. The placeholders fill two rows at each size, so 2,
    // 3 and 4 columns give 4, 6 and 8.
    void gridGeometry_data() {
        QTest::addColumn<double>("contentWidth");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("aspect");
        QTest::addColumn<int>("placeholders");
        QTest::addRow("519") << 519.0 << 2 << 1.2 << 4;
        QTest::addRow("520") << 520.0 << 3 << 1.15 << 6;
        QTest::addRow("819") << 819.0 << 3 << 1.15 << 6;
        QTest::addRow("820") << 820.0 << 4 << 1.15 << 8;
    }
    void gridGeometry() {
        QFETCH(double, contentWidth);
        QFETCH(int, columns);
        QFETCH(double, aspect);
        QFETCH(int, placeholders);
        QCOMPARE(gridColumns(contentWidth), columns);
        QCOMPARE(gridCellAspect(columns), aspect);
        QCOMPARE(defaultShimmerCells(contentWidth), placeholders);
        // One row is a cell high (whole pixels); two rows add the 12 px gap; a thousand rows are a
        // thousand cells and their gaps, with no fraction of a pixel gathered along them.
        const int cell = int(std::floor((contentWidth - 12 * (columns - 1)) / columns / aspect));
        // At 519 wide with two columns a cell is (519 - 12) / 2 / 1.2 = 211.25, cut to 211.
        // Keeping the quarter pixel would make a thousand rows 250 px too tall.
        QCOMPARE(gridHeight(columns, contentWidth), cell);
        // One item more than a full row is enough to start a second row, which then counts at full
        // height with one gap: 2 * 211 + 12 = 434 at width 519.
        QCOMPARE(gridHeight(columns + 1, contentWidth), 2 * cell + 12);
        QCOMPARE(gridHeight(1000 * columns, contentWidth), 1000 * cell + 999 * 12);
        // An empty grid has no height at all; counting gaps as rows minus one must not go to -12
        // here.
        QCOMPARE(gridHeight(0, contentWidth), 0);
    }

    // Walks the three levels built from the same flat list. Languages and Study come first even
    // when empty, and other roots follow. A root's child count is the number of goal entries under
    // it, not of groups: Languages shows 3 although it has only the groups Spanish and French.
    void tree() {
        QCOMPARE(names(buildRootNodes(sample())),
                 (QStringList{QStringLiteral("Languages:35:3"), QStringLiteral("Study:0:0"), QStringLiteral("Science:4:1")}));
        // The lower-case root finds the same entries as the capitalised one in the next check, so
        // the lookup ignores case. French with 20 decks comes ahead of Spanish with 15, though
        // Spanish is loaded first.
        QCOMPARE(names(buildGroupNodes(sample(), QStringLiteral("languages"))),
                 (QStringList{QStringLiteral("French:20:1"), QStringLiteral("Spanish:15:2")}));
        QCOMPARE(buildGroupNodes(sample(), QStringLiteral("Languages")).first().categoryPath, QStringLiteral("Languages > French"));
        // Goals are the leaves, so their child count is 0. Vocabulary leads Grammar because 12
        // decks beat 3; by name it would come second.
        QCOMPARE(names(buildGoalNodesForGroup(sample(), QStringLiteral("Languages > Spanish"))),
                 (QStringList{QStringLiteral("Vocabulary:12:0"), QStringLiteral("Grammar:3:0")}));
        // No entries: the two fixed roots.
        const auto empty = buildRootNodes({});
        QCOMPARE(names(empty), (QStringList{QStringLiteral("Languages:0:0"), QStringLiteral("Study:0:0")}));
        // The key is the lower-case form, while the display name keeps its capital.
        QCOMPARE(empty.at(1).key, QStringLiteral("study"));
        // Other roots in code-unit order; a one-segment path counts for its root but forms no group.
        const QList<BrowseCategoryEntry> odd = {browseScreenGoal(QStringLiteral("apple > Red"), 1), browseScreenGoal(QStringLiteral("Zebra"), 2)};
        // In code units 'Z' comes before 'a', so Zebra precedes apple; an order that ignored case
        // would swap them.
        QCOMPARE(names(buildRootNodes(odd)), (QStringList{QStringLiteral("Languages:0:0"), QStringLiteral("Study:0:0"),
                                                          QStringLiteral("Zebra:2:1"), QStringLiteral("apple:1:1")}));
        QVERIFY(buildGroupNodes(odd, QStringLiteral("Zebra")).isEmpty());
        // An empty path still gets a root name, so such an entry has somewhere to be counted.
        QCOMPARE(goalRoot(QString()), QStringLiteral("Other"));
        // Equal counts keep the loaded order.
        const QList<BrowseCategoryEntry> ties = {browseScreenGoal(QStringLiteral("Arts > Music > B"), 5), browseScreenGoal(QStringLiteral("Arts > Music > A"), 5)};
        // B stays ahead of A because it was loaded first; a tie-break by name would reverse them.
        QCOMPARE(names(buildGoalNodesForGroup(ties, QStringLiteral("Arts > Music"))),
                 (QStringList{QStringLiteral("B:5:0"), QStringLiteral("A:5:0")}));
    }

    // The rows fix an order of precedence: showing decks comes first, then a search query, then
    // the group, then the root. Three-segment goals under Languages and Study show their last two
    // segments joined by a bullet, while those under other roots show only the last one. Back is
    // hidden for search results and at the top.
    void headings_data() {
        QTest::addColumn<BrowseSelection>("selection");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<bool>("back");
        auto decks = [](const QString& path) { return BrowseSelection{.goalPath = path, .showingDecks = true}; };
        QTest::addRow("languages goal") << decks(QStringLiteral("Languages > Spanish > Vocabulary")) << QStringLiteral("Spanish • Vocabulary") << true;
        QTest::addRow("study goal") << decks(QStringLiteral("Study > Science > Biology")) << QStringLiteral("Science • Biology") << true;
        QTest::addRow("other deep goal") << decks(QStringLiteral("Arts > Music > Theory")) << QStringLiteral("Theory") << true;
        QTest::addRow("two segments") << decks(QStringLiteral("Arts > Music")) << QStringLiteral("Music") << true;
        QTest::addRow("no goal path") << BrowseSelection{.showingDecks = true} << QStringLiteral("Decks") << true;
        // The root path is set as well, to show that a query outranks it for both the heading and
        // Back.
        QTest::addRow("search") << BrowseSelection{.query = QStringLiteral("x"), .rootPath = QStringLiteral("Languages")}
                                << QStringLiteral("Search results") << false;
        QTest::addRow("group") << BrowseSelection{.rootPath = QStringLiteral("Languages"), .groupPath = QStringLiteral("Languages > Spanish")}
                               << QStringLiteral("Spanish") << true;
        QTest::addRow("root") << BrowseSelection{.rootPath = QStringLiteral("Science")} << QStringLiteral("Science") << true;
        QTest::addRow("top") << BrowseSelection{} << QStringLiteral("All goals") << false;
    }
    void headings() {
        QFETCH(BrowseSelection, selection);
        QFETCH(QString, heading);
        QFETCH(bool, back);
        QCOMPARE(currentBrowseLabel(selection), heading);
        QCOMPARE(showsBackButton(selection), back);
    }

    void backSteps() {
        // Decks opened from search results go back to the search results, not to a root.
        BrowseSelection fromSearch{.query = QStringLiteral("bio"), .goalPath = QStringLiteral("Science > Biology"), .showingDecks = true};
        QCOMPARE(levelOf(afterBack(fromSearch)), BrowseLevel::search);
        // Filled in as if the user had walked down from the roots, with every level's path still
        // set. Each Back should then give up just one level, from decks to goals, to groups, to
        // roots.
        BrowseSelection deep{.rootPath = QStringLiteral("Languages"), .groupPath = QStringLiteral("Languages > Spanish"),
                             .goalPath = QStringLiteral("Languages > Spanish > Grammar"), .showingDecks = true};
        deep = afterBack(deep);
        QCOMPARE(levelOf(deep), BrowseLevel::goals);
        deep = afterBack(deep);
        QCOMPARE(levelOf(deep), BrowseLevel::groups);
        deep = afterBack(deep);
        QCOMPARE(levelOf(deep), BrowseLevel::roots);
        // With nothing left to leave, Back returns an equal selection rather than an invalid one.
        QCOMPARE(afterBack(deep), deep);
    }

    void keys() {
        QCOMPARE(categoryCacheKey(std::nullopt), QStringLiteral("both|"));
        // A null query and an absent one must share a key, or the same unfiltered list would be
        // cached twice.
        QCOMPARE(categoryCacheKey(QString()), categoryCacheKey(std::nullopt));
        QCOMPARE(categoryCacheKey(QStringLiteral("bio")), QStringLiteral("both|bio"));
        QCOMPARE(deckCacheKey(QStringLiteral("A > B"), std::nullopt), QStringLiteral("both|A > B|"));
        // The separators stay when a part is blank, so the query "q" gives "both||q" and cannot
        // collide with a path "q", which would give "both|q|".
        QCOMPARE(deckCacheKey(std::nullopt, QStringLiteral("q")), QStringLiteral("both||q"));
        // The text is trimmed and lower-cased before it goes into the key, and the type prefix
        // keeps a subject and a language with the same text apart.
        QCOMPARE(goalKey(StudyGoalType::Subject, QStringLiteral("  Biology ")), QStringLiteral("subject|biology"));
        QCOMPARE(goalKey(StudyGoalType::Language, QStringLiteral("Spanish")), QStringLiteral("language|spanish"));
    }

    void goalsFromPaths() {
        BrowseCategoryEntry group = browseScreenGoal(QStringLiteral("Languages > Spanish"), 0);
        const auto g = goalRequestForGroup(group);
        // The request is optional, so it is checked here before the dereferences that follow.
        QVERIFY(g);
        QVERIFY(*g == (GoalRequest{QStringLiteral("Languages > Spanish"), QStringLiteral("Spanish"), StudyGoalType::Language,
                                  QStringLiteral("Spanish"), std::nullopt, std::nullopt}));
        const auto v = goalRequestForGoal(browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 0));
        // A language goal's text joins the second and third segments with a space, giving "Spanish
        // Vocabulary". The subject goal below uses its last segment alone, "Biology".
        QVERIFY(*v == (GoalRequest{QStringLiteral("Languages > Spanish > Vocabulary"), QStringLiteral("Spanish Vocabulary"),
                                  StudyGoalType::Language, QStringLiteral("Spanish"), QStringLiteral("Vocabulary"), std::nullopt}));
        const auto b = goalRequestForGoal(browseScreenGoal(QStringLiteral("Study > Science > Biology"), 0));
        QVERIFY(*b == (GoalRequest{QStringLiteral("Study > Science > Biology"), QStringLiteral("Biology"), StudyGoalType::Subject,
                                  std::nullopt, std::nullopt, QStringLiteral("Biology")}));
        // A path under Study becomes a subject rather than a language, and its second segment
        // supplies the topic.
        const auto study = goalRequestForGroup(browseScreenGoal(QStringLiteral("Study > Science"), 0));
        QCOMPARE(study->topic, std::optional<QString>(QStringLiteral("Science")));
        QCOMPARE(toString(study->type), QStringLiteral("subject"));
        // A lone root names neither a group nor a goal, so both builders return nothing. The text
        // helpers below are more lenient and fall back to the segment they have, as with "Arts".
        QVERIFY(!goalRequestForGroup(browseScreenGoal(QStringLiteral("Languages"), 0)));
        QVERIFY(!goalRequestForGoal(browseScreenGoal(QStringLiteral("Languages"), 0)));
        QCOMPARE(goalTextForGoal(QStringLiteral("Arts > Music")), QStringLiteral("Music"));
        QCOMPARE(goalTextForGroup(QStringLiteral("Arts")), QStringLiteral("Arts"));

        StudyGoal existing;
        existing.goalText = QStringLiteral("Spanish");
        existing.categoryPath = QStringLiteral("Languages > Spanish");
        existing.language = QStringLiteral("Spanish");
        QVERIFY(goalMatches(existing, *g));
        // Only the language is altered in this copy, so that field alone decides the next two
        // results.
        GoalRequest other = *g;
        other.language = QStringLiteral("Catalan");
        QVERIFY(!goalMatches(existing, other));
        other.language = QStringLiteral("  ");  // blank matches anything
        QVERIFY(goalMatches(existing, other));
        existing.language.reset();  // the goal lacks a value that is given
        QVERIFY(!goalMatches(existing, *g));
    }

    void accents() {
        // The colours are repeated here by value, so a change to the palette behind accentForKey
        // has to be made in this list too.
        const QList<QColor> palette = {QColor(0x2B, 0xB3, 0xA4), QColor(0xF2, 0xC1, 0x4E), QColor(0x7E, 0x8E, 0xF1),
                                       QColor(0xB8, 0x84, 0xF6), QColor(0xF0, 0x6A, 0x4D), QColor(0x5C, 0x6B, 0xC0),
                                       QColor(0x4D, 0xB6, 0xAC), QColor(0xBA, 0x68, 0xC8)};
        QSet<QRgb> seen;
        for (const QString& key : {QStringLiteral("languages"), QStringLiteral("study"), QStringLiteral("science"),
                                   QStringLiteral("languages > spanish"), QStringLiteral("arts"), QStringLiteral("history")}) {
            const QColor accent = accentForKey(key);
            QVERIFY(palette.contains(accent));
            QCOMPARE(accentForKey(key), accent);
            seen.insert(accent.rgb());
        }
        // Six keys share eight colours and may collide, so the test asks only that they do not all
        // land on the same one.
        QVERIFY(seen.size() > 1);
    }

    // Who is asking decides which id counts. The deck's owner, u-1, has it when a library item's
    // remoteId matches; someone else has it when an item's sourceDeckId matches. Each kind of item
    // is therefore tried with both users and must count for just one of them.
    void inLibrary() {
        DeckSummary deck;
        deck.deckId = QStringLiteral("d-1");
        deck.ownerId = QStringLiteral("u-1");
        DeckLibraryItem asRemote;
        asRemote.remoteId = QStringLiteral("d-1");
        DeckLibraryItem asCopy;
        asCopy.sourceDeckId = QStringLiteral("d-1");
        const std::optional<QString> owner = QStringLiteral("u-1");
        const std::optional<QString> other = QStringLiteral("u-2");
        QVERIFY(isDeckAdded(deck, {asRemote}, owner));
        QVERIFY(!isDeckAdded(deck, {asCopy}, owner));
        QVERIFY(isDeckAdded(deck, {asCopy}, other));
        QVERIFY(!isDeckAdded(deck, {asRemote}, other));
        // With no user signed in the deck is treated as someone else's, so a copy counts as added
        // and a download makes a copy.
        QVERIFY(isDeckAdded(deck, {asCopy}, std::nullopt));
        QVERIFY(!downloadsAsCopy(deck, owner));
        QVERIFY(downloadsAsCopy(deck, other));
        QVERIFY(downloadsAsCopy(deck, std::nullopt));
    }

    // The master list's second line and who may curate.
    void masterSummaryAndOwner() {
        const QString style60 = QString(60, QLatin1Char('s'));
        // The subject is trimmed, the 60-character style is cut to 48 plus an ellipsis, and the
        // parts are joined by bullets. The title is left out of the result.
        QCOMPARE(formatMasterSummary({QStringLiteral("m"), QStringLiteral("Tapas"), QStringLiteral(" Vocabulary "), style60, 12}),
                 std::optional<QString>(QStringLiteral("Vocabulary \u2022 12 cards \u2022 ") + QString(48, QLatin1Char('s')) + QStringLiteral("\u2026")));
        // A blank subject and a zero card count are dropped along with their bullets, leaving the
        // style alone.
        QCOMPARE(formatMasterSummary({QStringLiteral("m"), QStringLiteral("Tapas"), QStringLiteral("  "), QStringLiteral("Flat"), 0}),
                 std::optional<QString>(QStringLiteral("Flat")));
        // With no part left the result is absent, not an empty string, so a caller can tell there
        // is no second line.
        QVERIFY(!formatMasterSummary({QStringLiteral("m"), QStringLiteral("Tapas"), std::nullopt, std::nullopt, 0}));
        AuthUser owner;
        owner.id = QStringLiteral("u");
        owner.role = UserRole::Owner;
        QVERIFY(canOwnerEdit(owner, std::nullopt));
        // The second argument can take away what the account's own role grants: the same owner
        // passes without it and fails here.
        QVERIFY(!canOwnerEdit(owner, UserRole::UndercoverBoss));
        QVERIFY(!canOwnerEdit(std::nullopt, std::nullopt));
        // Copied from the owner so that the role is the only difference behind the refusal.
        AuthUser learner = owner;
        learner.role = UserRole::Subscriber;
        QVERIFY(!canOwnerEdit(learner, std::nullopt));
    }
};

TIVORN_TEST_MAIN(TestBrowseRules)
#include "test_browse_rules.moc"
