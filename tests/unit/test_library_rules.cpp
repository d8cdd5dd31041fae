// The library's rules: the category tree over the decks' paths, what each level lists, the deck
// actions' texts and merges, and adding cards to a deck (defaults, request, job payload, where the
// run goes, the dialog's amounts and the cost summary's lines).

#include "services/api_config.h"
#include "services/deck_expansion.h"
#include "services/library_rules.h"

#include <QTest>
#include "test_main.h"

namespace {

// Builds a deck whose title, topic and card ids all come from one string: "Verbs" with three cards
// gets the ids Verbs0, Verbs1 and Verbs2. The item's card number and the draft's card list are
// kept equal. Remote id, source id, owner and saved settings stay unset, so a test that needs one
// sets it itself. A category of nullopt means the deck has none, which is what puts it under
// Uncategorized.
DeckLibraryItem libraryRulesItem(const QString& title, const std::optional<QString>& category, int cards = 1) {
    DeckDraft d;
    d.topic = title;
    d.difficulty = QStringLiteral("Beginner");
    d.language = QStringLiteral("English");
    d.category = category;
    for (int i = 0; i < cards; ++i) {
        FlashcardDraft c;
        c.id = title + QString::number(i);
        c.question = QStringLiteral("q");
        c.answer = QStringLiteral("a");
        d.cards << c;
    }
    DeckLibraryItem it;
    it.title = title;
    it.cards = cards;
    it.draft = d;
    return it;
}

// Keeps the order of the nodes, so comparing the result checks the sorting as well as the content.
// The nodes are borrowed pointers: the tree or index they came from has to be alive while this
// runs.
QStringList libraryRulesNames(const QList<const library::CategoryNode*>& nodes) {
    QStringList out;
    for (const auto* n : nodes) out << n->name;
    return out;
}

// Keeps the list's order too, so the expected titles in a row also fix the order in which decks
// are shown.
QStringList libraryRulesTitles(const QList<DeckLibraryItem>& items) {
    QStringList out;
    for (const auto& i : items) out << i.title;
    return out;
}

// One library and the level expected after opening a category in it. The same row is run against
// the plain tree and against the index, so its expectations must hold for both.
struct TreeCase {
    QList<DeckLibraryItem> decks;
    // Each entry is a whole path such as "A > B", not a single segment. levels() opens only the
    // last one; the one before it serves as the expected target of "Back".
    QStringList openKeys;  // tapped in order from the top
    QString heading;
    QStringList categories;
    QStringList decksShown;
};

struct SyncCase {
    qint64 added, removed;
    QString text;
};

// Presence and emptiness are separate here: nullopt means the deck has no such id, while an empty
// string is an id that is present but blank. The two lead to different results.
struct PreviewIdCase {
    std::optional<QString> remoteId, sourceDeckId;
    std::optional<QString> deckId;  // none: no summary
};

// One call of costSummaryText with its five expected texts. An unset `available` shows as a dash,
// unless `unlimited` is true, which then decides the text.
struct LibraryRulesSummaryCase {
    OpenAiCostEstimate estimate;
    bool images, showCost;
    std::optional<qint64> available;
    bool unlimited;
    expansion::CostSummaryText text;
};

// The token and request counts are fixed, so the detail line is the same in each row that shows
// it. Only the prices and the two cost figures vary. The costs are set even when `priced` is
// false, which lets a row tell "no price known" from "costs nothing".
OpenAiCostEstimate estimate(bool priced, double text, double image) {
    OpenAiCostEstimate e;
    e.promptTokens = 1200;
    e.outputTokens = 800;
    e.imageRequests = 3;
    e.tokenBatches = 2;
    if (priced) {
        // A default-constructed price is enough: the rows supply finished cost figures, so what
        // counts here is whether a price is present. Without it the summary says "Pricing
        // missing", even for a cost of 0.
        e.textPricing = OpenAiTextPricing{};
        e.imagePrice = 0.04;
    }
    e.textCostUsd = text;
    e.imageCostUsd = image;
    return e;
}

}  // namespace

// These let the case structs travel through Qt Test's data tables. The macro has to stand at
// global scope, which is why the four lines come after the anonymous namespace is closed.
Q_DECLARE_METATYPE(TreeCase)
Q_DECLARE_METATYPE(SyncCase)
Q_DECLARE_METATYPE(PreviewIdCase)
Q_DECLARE_METATYPE(LibraryRulesSummaryCase)

class TestLibraryRules final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. The settings are shared by
    // the whole process, and defaultsAndQuickConfig() leaves batch mode switched on; without this
    // reset dialogValues() would no longer find the built-in 12 cards with batch mode off.
    void init() { ApiConfig::setValues({}); }

    void levels_data() {
        QTest::addColumn<TreeCase>("c");
        // Reused by the rows on Uncategorized and on a selection that no longer exists.
        const auto single = libraryRulesItem(QStringLiteral("Solo"), std::nullopt);
        QTest::addRow("a deck without a category sits under Uncategorized")
            << TreeCase{{single}, {}, QStringLiteral("All decks"), {QStringLiteral("Uncategorized")}, {}};
        QTest::addRow("opening Uncategorized lists it")
            << TreeCase{{single}, {QStringLiteral("Uncategorized")}, QStringLiteral("Uncategorized"), {}, {QStringLiteral("Solo")}};
        // Two decks on one branch at different depths. Neither sits directly in A, so A lists no
        // deck and only leads on to B; B holds Mid and leads on to C, which holds Deep.
        const QList<DeckLibraryItem> nested = {libraryRulesItem(QStringLiteral("Mid"), QStringLiteral("A > B")),
                                               libraryRulesItem(QStringLiteral("Deep"), QStringLiteral("A > B > C"))};
        QTest::addRow("top level shows one tile for A") << TreeCase{nested, {}, QStringLiteral("All decks"), {QStringLiteral("A")}, {}};
        QTest::addRow("inside A only B") << TreeCase{nested, {QStringLiteral("A")}, QStringLiteral("A"), {QStringLiteral("B")}, {}};
        // B has a subcategory and a deck of its own: the deck is listed before the subcategory.
        QTest::addRow("inside B its own deck and C")
            << TreeCase{nested, {QStringLiteral("A"), QStringLiteral("A > B")}, QStringLiteral("B"), {QStringLiteral("C")}, {QStringLiteral("Mid")}};
        QTest::addRow("inside C the deeper deck")
            << TreeCase{nested, {QStringLiteral("A"), QStringLiteral("A > B"), QStringLiteral("A > B > C")}, QStringLiteral("C"), {}, {QStringLiteral("Deep")}};
        // "science" comes first in the list, so the shared tile takes that wording and the second
        // deck's "Science" adds no tile of its own.
        QTest::addRow("keys that normalise alike share the first wording")
            << TreeCase{{libraryRulesItem(QStringLiteral("One"), QStringLiteral("science")), libraryRulesItem(QStringLiteral("Two"), QStringLiteral("Science"))},
                        {},
                        QStringLiteral("All decks"),
                        {QStringLiteral("science")},
                        {}};
        // The key opened is "Science" while the heading stays "science": the key that finds a node
        // and the name shown for it are separate things.
        QTest::addRow("a shared node lists both decks")
            << TreeCase{{libraryRulesItem(QStringLiteral("One"), QStringLiteral("science")), libraryRulesItem(QStringLiteral("Two"), QStringLiteral("Science"))},
                        {QStringLiteral("Science")},
                        QStringLiteral("science"),
                        {},
                        {QStringLiteral("One"), QStringLiteral("Two")}};
        // The input order is b, none, A, c. A plain character comparison would put Uncategorized
        // right after A, because capital U sorts before lower-case b, so this row needs the
        // case-blind order.
        QTest::addRow("case-blind order, Uncategorized last")
            << TreeCase{{libraryRulesItem(QStringLiteral("1"), QStringLiteral("b")), libraryRulesItem(QStringLiteral("2"), std::nullopt),
                         libraryRulesItem(QStringLiteral("3"), QStringLiteral("A")), libraryRulesItem(QStringLiteral("4"), QStringLiteral("c"))},
                        {},
                        QStringLiteral("All decks"),
                        {QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("Uncategorized")},
                        {}};
        // A key that finds no node falls back to the top level instead of giving an empty one.
        // This is the state after the last deck of an open category has been moved or deleted.
        QTest::addRow("a vanished selection shows the top level")
            << TreeCase{{single}, {QStringLiteral("Gone")}, QStringLiteral("All decks"), {QStringLiteral("Uncategorized")}, {}};
        QTest::addRow("a shared node below the top lists both decks")
            << TreeCase{{libraryRulesItem(QStringLiteral("One"), QStringLiteral("languages > spanish")),
                         libraryRulesItem(QStringLiteral("Two"), QStringLiteral("Languages > Spanish"))},
                        {QStringLiteral("Languages"), QStringLiteral("Languages > Spanish")},
                        QStringLiteral("spanish"),
                        {},
                        {QStringLiteral("One"), QStringLiteral("Two")}};
        // "Languages > Span" is also the beginning of the text "Languages > Spanish". Matching by
        // text prefix would list Long as well; the match has to end at a segment border.
        QTest::addRow("a leaf lists whole segments, not a longer name it begins")
            << TreeCase{{libraryRulesItem(QStringLiteral("Short"), QStringLiteral("Languages > Span")),
                         libraryRulesItem(QStringLiteral("Long"), QStringLiteral("Languages > Spanish"))},
                        {QStringLiteral("Languages"), QStringLiteral("Languages > Span")},
                        QStringLiteral("Span"),
                        {},
                        {QStringLiteral("Short")}};
    }
    // Runs each row through both overloads of levelFor, first with a freshly built tree and then
    // with a CategoryIndex. A change to one of them that the other does not follow fails here.
    void levels() {
        QFETCH(TreeCase, c);
        const auto root = library::buildCategoryTree(c.decks);
        // An empty key stands for the top level. The keys before the last are not replayed, since
        // a full path finds its node on its own.
        const QString key = c.openKeys.isEmpty() ? QString() : c.openKeys.last();
        const library::LibraryLevel level = library::levelFor(*root, c.decks, key);
        QCOMPARE(level.heading, c.heading);
        QCOMPARE(libraryRulesNames(level.categories), c.categories);
        QCOMPARE(libraryRulesTitles(level.decks), c.decksShown);
        // The index the screen keeps between refreshes lists the same.
        const library::CategoryIndex index(c.decks);
        // Uses the same key and the same expectations as above, so the index may differ from the
        // tree in cost but not in what it lists.
        const library::LibraryLevel indexed = library::levelFor(index, c.decks, key);
        QCOMPARE(indexed.heading, c.heading);
        QCOMPARE(libraryRulesNames(indexed.categories), c.categories);
        QCOMPARE(libraryRulesTitles(indexed.decks), c.decksShown);
        // "Back" goes to the key opened before.
        if (!level.chain.isEmpty()) {
            // For the opened keys "A", "A > B" the expected parent of "A > B" is "A". With a
            // single key open the parent is the empty key, which leads back to the top level.
            const QString parent = c.openKeys.size() > 1 ? c.openKeys[c.openKeys.size() - 2] : QString();
            QCOMPARE(library::parentKey(key, root->sortedChildren()), parent);
        }
    }

    // The tree's work follows the decks: one child lookup per segment however many siblings it
    // has, each deck's category normalised once when the index is built and never when a level is
    // listed, and the index serves a library whose categories did not move.
    void treeWorkFollowsTheDecks_data() {
        QTest::addColumn<QString>("pattern");  // the category of deck %1
        QTest::addColumn<int>("leaves");       // decks per leaf before the pattern repeats; 0: never
        QTest::addColumn<QString>("open");
        // The hard case for child lookup: 600 different leaves under one parent, so a search
        // through the siblings would grow with each deck added.
        QTest::addRow("every leaf distinct, one parent") << QStringLiteral("Languages > Spanish > Topic %1") << 0 << QStringLiteral("Languages > Spanish");
        // The 600 decks repeat over 7 leaves, so Topic 3 receives the decks 3, 10, 17 and so on.
        // Opening a leaf with many decks must not normalise their categories again.
        QTest::addRow("few leaves, many decks") << QStringLiteral("Languages > Spanish > Topic %1") << 7 << QStringLiteral("Languages > Spanish > Topic 3");
        // QString::arg replaces each occurrence of %1, so deck 4 is filed under "Root 4 > Group 4
        // > Leaf 4", and deck 44 lands there too because the pattern repeats after 40.
        QTest::addRow("many roots and groups") << QStringLiteral("Root %1 > Group %1 > Leaf %1") << 40 << QStringLiteral("Root 4");
    }
    // Checks work by counting it instead of timing it, so the result does not depend on the
    // machine. The counters are running totals, which is why a starting value is read first and
    // only the difference is compared.
    void treeWorkFollowsTheDecks() {
        QFETCH(QString, pattern);
        QFETCH(int, leaves);
        QFETCH(QString, open);
        QList<DeckLibraryItem> decks;
        for (int i = 0; i < 600; ++i) decks << libraryRulesItem(QString::number(i), pattern.arg(leaves ? i % leaves : i));
        // Each pattern has three segments, so 600 decks give 1800 segments.
        const qsizetype segments = 3 * decks.size();
        const quint64 compared = library::CategoryNode::keysCompared();
        const quint64 normalised = library::decksNormalised();
        const library::CategoryIndex index(decks);
        // Two comparisons per segment allow 3600 in all. Scanning the siblings one after another
        // for 600 distinct leaves would take 0 + 1 + ... + 599 = 179,700, far above the limit.
        QVERIFY(library::CategoryNode::keysCompared() - compared <= quint64(2 * segments));
        // An exact count, not a limit: each of the 600 decks is normalised once, also where many
        // decks share a category.
        QCOMPARE(library::decksNormalised() - normalised, quint64(decks.size()));

        // A new starting value taken after the index is built, so that the check below sees only
        // what listing a level adds, which must be nothing.
        const quint64 listed = library::decksNormalised();
        const library::LibraryLevel level = library::levelFor(index, decks, open);
        // The heading is the last segment of the key: "Topic 3" for the second row. "Root 4" has
        // no separator, so there the whole key is the heading.
        QCOMPARE(level.heading, open.section(QStringLiteral(" > "), -1));
        QCOMPARE(library::decksNormalised(), listed);

        // A rating changes no category: the index still serves; a moved deck does not.
        QList<DeckLibraryItem> rated = decks;
        // `rated` is a copy, and writing to it leaves `decks` as it was, so each comparison
        // differs from the indexed library in one respect only.
        rated[1].dueLabel = QStringLiteral("Due now");
        QVERIFY(index.filesSameAs(rated));
        QList<DeckLibraryItem> moved = decks;
        moved[1].draft->category = QStringLiteral("Elsewhere");
        QVERIFY(!index.filesSameAs(moved));
        // Dropping the first deck leaves 599 whose categories are unchanged. The index must still
        // refuse them, since it was built for a different list of decks.
        QVERIFY(!index.filesSameAs(decks.mid(1)));

        // The display order kept between calls follows a child added after it was read.
        auto root = library::CategoryNode::root();
        root->child(QStringLiteral("b"));
        // This read is part of the test: it makes the node work out its display order once. The
        // child "a" added afterwards belongs in front of "b", so an order kept from this read
        // would be wrong.
        QCOMPARE(libraryRulesNames(root->sortedChildren()), QStringList{QStringLiteral("b")});
        root->child(QStringLiteral("a"));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(libraryRulesNames(root->sortedChildren()), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // Sets the two questions about a deck side by side. deckMatchesCategory accepts the deck's own
    // category and those above it; deckSitsAtCategory accepts only its own. Both compare without
    // regard to letter case here, as the deck is filed in lower case and the keys are capitalised.
    void matching() {
        const auto deck = libraryRulesItem(QStringLiteral("x"), QStringLiteral("languages > spanish > verbs"));
        // The empty key is the top level, to which a deck belongs wherever it is filed.
        QVERIFY(library::deckMatchesCategory(deck, QString()));
        QVERIFY(library::deckMatchesCategory(deck, QStringLiteral("Languages")));
        QVERIFY(library::deckMatchesCategory(deck, QStringLiteral("Languages > Spanish")));
        QVERIFY(!library::deckMatchesCategory(deck, QStringLiteral("Languages > French")));
        // Uncategorized is not a parent of the others: it matches a deck without a category and
        // refuses one that has a category.
        QVERIFY(!library::deckMatchesCategory(deck, QStringLiteral("Uncategorized")));
        QVERIFY(library::deckMatchesCategory(libraryRulesItem(QStringLiteral("y"), std::nullopt), QStringLiteral("Uncategorized")));
        // The same key was accepted by deckMatchesCategory above. The deck lies one level deeper,
        // in Verbs, so it counts as inside Spanish but does not sit there.
        QVERIFY(!library::deckSitsAtCategory(deck, QStringLiteral("Languages > Spanish")));
        QVERIFY(library::deckSitsAtCategory(deck, QStringLiteral("Languages > Spanish > Verbs")));
    }

    void accentAndColumns() {
        // The colour depends on the name alone, so a category keeps it between calls. The alpha of
        // 255 below means the accent is fully opaque.
        QCOMPARE(library::categoryAccent(QStringLiteral("Science")), library::categoryAccent(QStringLiteral("Science")));
        QCOMPARE(library::categoryAccent(QStringLiteral("Science")).alpha(), 255);
        // The widths come in pairs around each step: 600 and 900 already belong to the wider
        // layout, 599 and 899 still to the narrower one.
        QCOMPARE(library::gridColumns(599), 2);
        QCOMPARE(library::gridColumns(600), 3);
        QCOMPARE(library::gridColumns(899), 3);
        QCOMPARE(library::gridColumns(900), 4);
    }

    // Each count chooses its own singular or plural, and a count of zero drops its half of the
    // sentence. With both at zero a separate sentence is used, so "0 new cards" does not appear.
    void syncMessages_data() {
        QTest::addColumn<SyncCase>("c");
        QTest::addRow("nothing changed") << SyncCase{0, 0, QStringLiteral("Deck already synced.")};
        QTest::addRow("one new card") << SyncCase{1, 0, QStringLiteral("Synced 1 new card.")};
        QTest::addRow("two deletions") << SyncCase{0, 2, QStringLiteral("Synced 2 deletions.")};
        QTest::addRow("both") << SyncCase{3, 1, QStringLiteral("Synced 3 new cards and 1 deletion.")};
    }
    void syncMessages() {
        QFETCH(SyncCase, c);
        DeckSyncResult r;
        r.added = c.added;
        r.removed = c.removed;
        QCOMPARE(library::syncMessage(r), c.text);
    }

    void deckActionTexts() {
        QCOMPARE(library::updateMessage(0), QStringLiteral("Already up to date."));
        QCOMPARE(library::updateMessage(1), QStringLiteral("Added 1 new card."));
        QCOMPARE(library::updateMessage(4), QStringLiteral("Added 4 new cards."));
        // Warnings follow the main sentence, separated by a space. The count is 1 here so that the
        // singular "card" is checked together with a warning.
        QCOMPARE(library::expansionMessage(1, QStringLiteral("Verbs"), {QStringLiteral("Audio generation failed; deck saved without audio.")}),
                 QStringLiteral("Added 1 card to Verbs. Audio generation failed; deck saved without audio."));
        QCOMPARE(library::expansionMessage(12, QStringLiteral("Verbs"), {}), QStringLiteral("Added 12 cards to Verbs."));
        auto deck = libraryRulesItem(QStringLiteral("Verbs"), std::nullopt);
        QCOMPARE(library::deleteConfirmText(deck), QStringLiteral("This removes the deck from your library."));
        // The remote id is what adds the sentence about the cloud copy. The same deck is asked
        // before and after, so nothing else can explain the difference.
        deck.remoteId = QStringLiteral("r-1");
        QCOMPARE(library::deleteConfirmText(deck),
                 QStringLiteral("This removes the deck from your library. The cloud copy will remain in Supabase."));
        QCOMPARE(library::deleteMessage(deck), QStringLiteral("Deleted \"Verbs\" from your library."));
    }

    // The card finds its picture under the catalogue deck it came from.
    void previewSummaryId_data() {
        QTest::addColumn<PreviewIdCase>("c");
        // `empty` is a null QString, but as an argument to an optional it still counts as a value
        // that is present. That makes it different from nullopt in the rows below.
        const QString remote = QStringLiteral("r-1"), source = QStringLiteral("s-1"), empty;
        QTest::addRow("a remote id names the deck") << PreviewIdCase{remote, std::nullopt, remote};
        QTest::addRow("the remote id wins over the source") << PreviewIdCase{remote, source, remote};
        QTest::addRow("a downloaded copy falls back to its source") << PreviewIdCase{std::nullopt, source, source};
        // The source id is used only when no remote id is present. A blank remote id is present,
        // so it blocks the fallback and the deck ends up without a summary, although its source id
        // would be usable.
        QTest::addRow("an empty remote id gives none, source or not") << PreviewIdCase{empty, source, std::nullopt};
        QTest::addRow("an empty source id gives none") << PreviewIdCase{std::nullopt, empty, std::nullopt};
        QTest::addRow("a local deck gives none") << PreviewIdCase{std::nullopt, std::nullopt, std::nullopt};
    }
    void previewSummaryId() {
        QFETCH(PreviewIdCase, c);
        auto deck = libraryRulesItem(QStringLiteral("Verbs"), QStringLiteral("Languages > Spanish"), 3);
        deck.remoteId = c.remoteId;
        deck.sourceDeckId = c.sourceDeckId;
        const auto summary = library::previewSummaryForDeck(deck);
        // Turns "no summary" into nullopt and a summary into its id, so one comparison covers both
        // kinds of row.
        QCOMPARE(summary ? std::optional(summary->deckId) : std::nullopt, c.deckId);
    }

    // Follows each field from the deck into the summary. The remote id is set first because a deck
    // without a usable id gives no summary to look at.
    void previewSummaryFields() {
        auto deck = libraryRulesItem(QStringLiteral("Verbs"), QStringLiteral("Languages > Spanish"), 3);
        deck.remoteId = QStringLiteral("r-1");
        deck.ownerId = QStringLiteral("u-1");
        deck.visibility = DeckVisibility::Public;
        deck.ratingAverage = 4.5;
        deck.ratingCount = 2;
        deck.createdAt = Timestamp::fromMillis(5000, true);
        auto summary = library::previewSummaryForDeck(deck);
        QVERIFY(summary);
        QCOMPARE(summary->topic, QStringLiteral("Verbs"));
        QCOMPARE(summary->category, std::optional<QString>(QStringLiteral("Languages > Spanish")));
        QCOMPARE(summary->difficulty, QStringLiteral("Beginner"));
        QCOMPARE(summary->cardCount, qint64(3));
        QCOMPARE(summary->createdAt, deck.createdAt);
        QVERIFY(summary->visibility == DeckVisibility::Public);
        QCOMPARE(summary->ownerId, deck.ownerId);
        QCOMPARE(summary->ratingAverage, deck.ratingAverage);
        QCOMPARE(summary->ratingCount, deck.ratingCount);
        // The deck offers nothing for these two, so they stay unset instead of being filled with
        // an empty id or a size of 0.
        QVERIFY(!summary->masterId && !summary->byteSize);
        // The difficulty is read from the draft at each call, so an edit shows in the next
        // summary.
        deck.draft->difficulty = QStringLiteral("Advanced");
        QCOMPARE(library::previewSummaryForDeck(deck)->difficulty, QStringLiteral("Advanced"));
        deck.draft.reset();  // no deck: no category, the default difficulty
        summary = library::previewSummaryForDeck(deck);
        QVERIFY(summary && !summary->category);
        QCOMPARE(summary->difficulty, QStringLiteral("Beginner"));
    }

    // Covers who may edit a deck, which remote id a draft keeps, which settings an update uses and
    // which cards count as new.
    void editAndMerge() {
        auto deck = libraryRulesItem(QStringLiteral("d"), std::nullopt);
        QVERIFY(library::canEditDeck(std::nullopt, std::nullopt, deck));  // no owner id
        deck.ownerId = QStringLiteral("u-1");
        // Editing is open to the deck's owner by id and to the Owner role. With an owner id set,
        // neither another user's id nor a missing one is enough.
        QVERIFY(library::canEditDeck(std::nullopt, QStringLiteral("u-1"), deck));
        QVERIFY(!library::canEditDeck(UserRole::Free, QStringLiteral("u-2"), deck));
        QVERIFY(!library::canEditDeck(std::nullopt, std::nullopt, deck));
        QVERIFY(library::canEditDeck(UserRole::Owner, QStringLiteral("u-2"), deck));

        const DeckDraft draft = *deck.draft;
        // A remote id is filled in only where the draft has none and the new one is not empty. An
        // id already there wins, as "old" does over "new" below, so a draft cannot be tied to
        // another remote deck by accident.
        QCOMPARE(library::applyRemoteId(draft, QStringLiteral("r")).remoteId, std::optional<QString>(QStringLiteral("r")));
        QCOMPARE(library::applyRemoteId(draft, QString()), draft);
        DeckDraft withId = draft;
        withId.remoteId = QStringLiteral("old");
        QCOMPARE(library::applyRemoteId(withId, QStringLiteral("new")).remoteId, std::optional<QString>(QStringLiteral("old")));

        DeckGenerationSettings mirrored;
        mirrored.cardCount = 5;
        mirrored.mirrorCards = true;
        // With mirroring on, the stored number is half of the total passed in, rounded up: 14
        // gives 7, and 15 gives 7.5 and so 8. The old value of 5 is replaced.
        QCOMPARE(library::mergeUpdateSettings(mirrored, std::nullopt, 14)->cardCount, 7);
        // With no first settings the second ones are used, and they go through the same halving.
        QCOMPARE(library::mergeUpdateSettings(std::nullopt, mirrored, 15)->cardCount, 8);
        DeckGenerationSettings plain;
        plain.cardCount = 5;
        // The first settings win when both are present. Without mirroring they come back
        // unchanged: the count stays 5 although 14 was passed.
        QCOMPARE(library::mergeUpdateSettings(plain, mirrored, 14), std::optional(plain));
        QVERIFY(!library::mergeUpdateSettings(std::nullopt, std::nullopt, 3));

        DeckDraft source = draft;
        FlashcardDraft extra;
        extra.id = QStringLiteral("new-card");
        // The source now holds new-card and d0 while the draft holds only d0, so one card is new.
        // Comparing the source with itself must find none.
        source.cards.prepend(extra);
        QCOMPARE(library::newSourceCards(draft, source).size(), 1);
        QCOMPARE(library::newSourceCards(source, source).size(), 0);
    }

    // ---- adding cards ------------------------------------------------------------------------

    void defaultsAndQuickConfig() {
        // Relies on init() having emptied the settings, so these are the built-in values.
        const expansion::ExpansionConfig built = expansion::envExpansionConfig(std::nullopt);
        QCOMPARE(built.cardCount, 12);
        QVERIFY(built.generateImages && built.generateAudio && !built.batchMode);
        QCOMPARE(built.gridSize, 5);
        // A count of 0 is raised to 1, so an expansion does not ask for nothing.
        QCOMPARE(expansion::envExpansionConfig(std::nullopt, 0).cardCount, 1);

        ApiConfig::setValues({{QStringLiteral("GENERATOR_BATCH_MODE_DEFAULT"), QStringLiteral("true")},
                              {QStringLiteral("GENERATOR_IMAGE_DEFAULT"), QStringLiteral("true")},
                              {QStringLiteral("GENERATOR_BATCH_GRID_DEFAULT"), QStringLiteral("5")},
                              {QStringLiteral("GENERATOR_BATCH_COUNT_DEFAULT"), QStringLiteral("1")}});
        // A non-owner who picked 2 batches: the count from the dialog, the rest configured.
        const auto config = expansion::envExpansionConfig(QStringLiteral("ink"), 50);
        // A 5x5 grid makes 25 cards a batch, so two batches are 50. The configured batch count of
        // 1 would give 25, but a count passed in takes precedence over it.
        QCOMPARE(config.cardCount, 50);
        QVERIFY(config.batchMode && config.generateImages);
        QCOMPARE(config.gridSize, 5);

        // Copies the draft out of a temporary item, so the deck is a value of its own and may be
        // changed below.
        DeckDraft deck = *libraryRulesItem(QStringLiteral("d"), std::nullopt).draft;
        // One configured batch of a 5x5 grid gives 25 cards. The deck has no saved settings yet,
        // so being the owner makes no difference.
        QCOMPARE(expansion::quickConfig(deck, true).cardCount, 25);  // owner without settings: defaults
        DeckGenerationSettings saved;
        saved.cardCount = 8;
        saved.generateImages = false;
        saved.batchImageMode = true;
        saved.batchGridSize = 3;
        deck.generationSettings = saved;
        const auto quick = expansion::quickConfig(deck, true);
        QCOMPARE(quick.cardCount, 8);
        QVERIFY(!quick.batchMode);  // batch mode only together with images
        // The deck still has its saved 8 cards, but they count for the owner only; anyone else
        // gets the configured 25.
        QCOMPARE(expansion::quickConfig(deck, false).cardCount, 25);
    }

    void requestAndPayload() {
        DeckDraft deck = *libraryRulesItem(QStringLiteral("Verbs"), std::nullopt).draft;
        expansion::ExpansionConfig c;
        c.cardCount = 4;
        c.generateImages = false;
        c.generateAudio = true;
        c.batchMode = true;
        c.gridSize = 3;
        // The last argument turns audio off although the config asks for it; the same config with
        // false keeps it on below. Batch mode is dropped for another reason: the config has images
        // switched off.
        const DeckRequest muted = expansion::expansionRequest(deck, c, true);
        QVERIFY(!muted.generateAudio);
        QVERIFY(!muted.batchImageMode);
        QVERIFY(muted.generateText);
        QVERIFY(!muted.category);
        QVERIFY(expansion::expansionRequest(deck, c, false).generateAudio);

        OpenAiCostEstimate e;
        e.tokenBatches = 3;
        e.textCostUsd = 0.1;
        // The payload carries one rounded sum: 0.1 + 0.023456 = 0.123456, which becomes 0.1235 at
        // four decimals.
        e.imageCostUsd = 0.023456;
        const Json p = expansion::expansionPayload(QStringLiteral("deck-1"), muted, e);
        // Compares the written text, so the order of the keys and the form of the numbers are
        // fixed too. The grid size is sent even with batch mode off, while an unset image style
        // leaves its key out.
        QCOMPARE(QString::fromStdString(p.dump()),
                 QStringLiteral("{\"deck_id\":\"deck-1\",\"add_cards\":4,\"card_count\":4,\"generate_images\":false,"
                                "\"generate_audio\":false,\"batch_image_mode\":false,\"batch_grid_size\":3,\"mirror_cards\":false,"
                                "\"token_batches\":3,\"estimated_cost_usd\":0.1235}"));
        c.imageStyle = QStringLiteral("ink");
        QVERIFY(expansion::expansionPayload(QStringLiteral("d"), expansion::expansionRequest(deck, c, false), e)["image_style"] ==
                Json("ink"));
    }

    void routes() {
        BackendSettings s;
        // The first argument is a precondition: when it is false, neither the Owner role nor the
        // last flag helps.
        QVERIFY(!expansion::backendAllowed(false, s, UserRole::Owner, true));
        QVERIFY(expansion::backendAllowed(true, s, UserRole::Owner, false));
        // Outside the Owner role, one of two things opens the backend: the last flag, or the
        // allowUserBackendGeneration setting switched on below.
        QVERIFY(!expansion::backendAllowed(true, s, UserRole::Free, false));
        QVERIFY(expansion::backendAllowed(true, s, UserRole::Free, true));
        s.allowUserBackendGeneration = true;
        QVERIFY(expansion::backendAllowed(true, s, UserRole::Free, false));
        s.backendGenerationDisabled = true;
        s.forceBackendGeneration = true;
        // Each of the other conditions is in favour at this point, the force setting included. The
        // disabled setting still wins.
        QVERIFY(!expansion::backendAllowed(true, s, UserRole::Owner, true));

        using expansion::Route;
        // A public deck has no local route: it goes to the backend when that is allowed and is
        // otherwise reported as needing it. A private deck goes to the backend only if both flags
        // are true, and runs locally in the other cases.
        QCOMPARE(expansion::chooseRoute(false, DeckVisibility::Public, true), Route::PublicNeedsBackend);
        QCOMPARE(expansion::chooseRoute(true, DeckVisibility::Private, false), Route::Local);
        QCOMPARE(expansion::chooseRoute(true, DeckVisibility::Private, true), Route::Backend);
        QCOMPARE(expansion::chooseRoute(true, DeckVisibility::Public, false), Route::Backend);
        QCOMPARE(expansion::chooseRoute(false, DeckVisibility::Private, true), Route::Local);
    }

    void dialogValues() {
        DeckDraft deck = *libraryRulesItem(QStringLiteral("d"), std::nullopt).draft;
        DeckGenerationSettings saved;
        saved.cardCount = 30;
        saved.generateImages = true;
        saved.batchImageMode = true;
        saved.batchGridSize = 5;
        deck.generationSettings = saved;
        const expansion::DialogValues v = expansion::initialDialogValues(deck, true);
        QVERIFY(v.batchMode);
        // The saved 30 cards over 25 per batch give 1.2. The fraction is kept in the value; label
        // and total round it to one batch, so the total becomes 25 and not 30.
        QCOMPARE(v.batchCount, 1.2);
        QCOMPARE(v.sliderLabel(), QStringLiteral("1 batch"));
        QCOMPARE(v.total(), 25);
        expansion::DialogValues two = v;
        two.batchCount = 2;
        QCOMPARE(two.sliderLabel(), QStringLiteral("2 batches"));
        // Outside batch mode the batch count is ignored, and label and total follow the card count
        // instead.
        two.batchMode = false;
        two.cardCount = 2.5;
        QCOMPARE(two.total(), 3);  // halves away from zero
        QCOMPARE(two.sliderLabel(), QStringLiteral("3"));

        // A non-owner gets the configured values, whatever the deck saved.
        const expansion::DialogValues guest = expansion::initialDialogValues(deck, false);
        QVERIFY(!guest.batchMode);
        QCOMPARE(guest.total(), 12);
        // `guest` was made before the deck had a style, and the style still appears in the result.
        // So result() takes it from the deck it is given, trimmed, and not from the time the
        // dialog was opened.
        deck.imageStyle = QStringLiteral("  watercolour ");
        QCOMPARE(guest.result(deck).imageStyle, std::optional<QString>(QStringLiteral("watercolour")));
    }

    void costSummary_data() {
        QTest::addColumn<LibraryRulesSummaryCase>("c");
        // 0.004 + 0.12 = 0.124 is shown as $0.12. The text part alone is written with four
        // decimals, $0.0040, because two would turn it into $0.00.
        QTest::addRow("owner, priced")
            << LibraryRulesSummaryCase{estimate(true, 0.004, 0.12), true, true, 250, false,
                                       {QStringLiteral("Estimated OpenAI cost"), QStringLiteral("$0.12"), QStringLiteral("Tokens needed: 2 • Available: 250 tokens"),
                                        QStringLiteral("Text: $0.0040 • Images: $0.12"),
                                        QStringLiteral("Text tokens: 1200 in / 800 out • Batch tokens: 2 • Image requests: 3 (1024x1024 medium)")}};
        // An actual price of nothing shows as $0.00, and images that are switched off are named as
        // disabled. No amount is available here, but the unlimited flag replaces the dash.
        QTest::addRow("owner, images off, unlimited")
            << LibraryRulesSummaryCase{estimate(true, 0, 0), false, true, std::nullopt, true,
                                       {QStringLiteral("Estimated OpenAI cost"), QStringLiteral("$0.00"), QStringLiteral("Tokens needed: 2 • Available: Unlimited"),
                                        QStringLiteral("Text: $0.00 • Images: Disabled"),
                                        QStringLiteral("Text tokens: 1200 in / 800 out • Batch tokens: 2 • Image requests: 3 (1024x1024 medium)")}};
        // Without prices the headline falls back to the tokens needed. The available amount of 1
        // checks the singular "token".
        QTest::addRow("owner, unpriced")
            << LibraryRulesSummaryCase{estimate(false, 0, 0), true, true, 1, false,
                                       {QStringLiteral("Estimated OpenAI cost"), QStringLiteral("2 tokens"), QStringLiteral("Tokens needed: 2 • Available: 1 token"),
                                        QStringLiteral("Text: Pricing missing • Images: Pricing missing"),
                                        QStringLiteral("Text tokens: 1200 in / 800 out • Batch tokens: 2 • Image requests: 3 (1024x1024 medium)")}};
        // With the cost hidden the title changes and both price lines stay empty, so the 1.234 in
        // the estimate appears nowhere.
        QTest::addRow("not signed in, cost hidden")
            << LibraryRulesSummaryCase{estimate(true, 1.234, 0), true, false, std::nullopt, false,
                                       {QStringLiteral("Estimated tokens"), QStringLiteral("2 tokens"), QStringLiteral("Tokens needed: 2 • Available: —"), {}, {}}};
    }
    void costSummary() {
        QFETCH(LibraryRulesSummaryCase, c);
        const auto t = expansion::costSummaryText(c.estimate, c.images, c.showCost, c.available, c.unlimited);
        // Compared text by text, so a failure points to the line that differs.
        QCOMPARE(t.title, c.text.title);
        QCOMPARE(t.amount, c.text.amount);
        QCOMPARE(t.tokensLine, c.text.tokensLine);
        QCOMPARE(t.partsLine, c.text.partsLine);
        QCOMPARE(t.detailLine, c.text.detailLine);
        // The available amount is the first argument and the estimate the second; swapping them
        // would still compile.
        QCOMPARE(expansion::insufficientTokensText(5, 9), QStringLiteral("Insufficient tokens. Available 5 for an estimated 9."));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its generated moc code has to be included
// here, after the class.
TIVORN_TEST_MAIN(TestLibraryRules)
#include "test_library_rules.moc"
