/*
 * Files decks into a tree of category nodes and works out what each level of the library shows.
 * Paths are read in two forms: the segments as typed build the tree and give the names, while
 * normalised lower-case segments decide which decks a key lists. CategoryIndex computes the second
 * form once per deck, and levelFor joins the tree and the deck list into one view. The rest are
 * stateless rules and message texts for deck actions.
 */
#include "services/library_rules.h"

#include "utils/category_path.h"
#include "utils/text_hash.h"

#include <QSet>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace library {

namespace {

// Segments as typed, without normalising: the tree takes its display names from them, and an empty
// result is what makes a deck uncategorized.
QStringList itemSegments(const DeckLibraryItem& item) {
    if (!item.draft || !item.draft->category) return {};
    return CategoryPath::parse(*item.draft->category);
}

QStringList lowered(const QStringList& segments) {
    QStringList out;
    out.reserve(segments.size());
    for (const QString& s : segments) out << s.toLower();
    return out;
}

// Process-wide totals that nothing here resets, so a test has to compare the values before and
// after. Items without a category do not add to the first.
std::atomic<quint64> normalisedCount{0};
std::atomic<quint64> comparedCount{0};

// The item's category as the tree files it, lower case; empty without a category.
QStringList normalizedSegments(const DeckLibraryItem& item) {
    if (!item.draft || !item.draft->category) return {};
    ++normalisedCount;
    return lowered(CategoryPath::parse(CategoryPath::normalize(*item.draft->category)));
}

// A category key as the segments it names, lower case, joined as a filed deck's are.
QString keySegments(const QString& key) { return lowered(CategoryPath::parse(key)).join(CategoryPath::kSeparator); }

// Whether `segments` (joined) begins with all of `prefix`'s segments.
bool segmentsStartWith(const QString& segments, const QString& prefix) {
    // A plain text prefix is not enough: "science > biology" starts with "science > bio", but the
    // rest, "logy", does not begin with the separator, so it is no match. Equal lengths mean the
    // same category.
    if (prefix.isEmpty()) return true;
    if (!segments.startsWith(prefix)) return false;
    return segments.size() == prefix.size() || QStringView(segments).mid(prefix.size()).startsWith(CategoryPath::kSeparator);
}

// The word brings its own leading space: 2 with " new card" gives "2 new cards". Zero takes the
// suffix too.
QString plural(qint64 n, const QString& word, const QString& suffix = QStringLiteral("s")) {
    return QString::number(n) + word + (n == 1 ? QString() : suffix);
}

}  // namespace

// The path and key stay empty, and child() relies on that: top-level paths and keys then start
// with their own segment instead of "root".
std::unique_ptr<CategoryNode> CategoryNode::root() {
    auto node = std::make_unique<CategoryNode>();
    node->name = QStringLiteral("root");
    return node;
}

quint64 CategoryNode::keysCompared() { return comparedCount.load(); }

CategoryNode* CategoryNode::findChild(const QString& k) const {
    const auto it = m_childByKey.constFind(k);
    if (it == m_childByKey.cend()) return nullptr;
    ++comparedCount;
    return *it;
}

CategoryNode* CategoryNode::child(const QString& segment) {
    const QString trimmed = segment.trimmed();
    if (trimmed.isEmpty()) return this;
    const QString childPath = path.isEmpty() ? trimmed : path + CategoryPath::kSeparator + trimmed;
    // normalize(path + " > " + segment) is this key joined with the segment's own: the separator
    // cannot join with the text on either side of it.
    const QString own = CategoryPath::normalize(trimmed);
    // At the top level the segment's own key stands alone. A segment that normalises to nothing
    // adds no part, so the child carries its parent's key. Segments that normalise alike share one
    // node, which keeps the name and path it was first met with.
    const QString childKey = key.isEmpty() ? own : own.isEmpty() ? key : key + CategoryPath::kSeparator + own;
    if (CategoryNode* existing = findChild(childKey)) return existing;
    auto node = std::make_unique<CategoryNode>();
    node->name = trimmed;
    node->path = childPath;
    node->key = childKey;
    // The hash holds plain pointers while `children` owns the nodes. They stay valid when the
    // vector grows, because the nodes themselves live on the heap and do not move.
    m_childByKey.insert(childKey, node.get());
    // The remembered order lacks the new child, so it has to be dropped before the next
    // sortedChildren().
    m_sorted.reset();
    children.push_back(std::move(node));
    return children.back().get();
}

QList<const CategoryNode*> CategoryNode::sortedChildren() const {
    if (m_sorted) return *m_sorted;
    // Each name lowered once, not at every comparison.
    std::vector<std::pair<QString, const CategoryNode*>> keyed;
    keyed.reserve(children.size());
    for (const auto& c : children) keyed.emplace_back(c->name.toLower(), c.get());
    // When just one of the two is "Uncategorized", a goes first exactly if b is that one. The
    // stable sort leaves names that differ only in case in the order they were met.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const bool au = a.second->name == kUncategorized;
        const bool bu = b.second->name == kUncategorized;
        if (au != bu) return bu;
        return a.first < b.first;
    });
    QList<const CategoryNode*> out;
    out.reserve(qsizetype(keyed.size()));
    for (const auto& [lower, node] : keyed) out << node;
    m_sorted = out;
    return out;
}

QColor CategoryNode::accent() const { return categoryAccent(key); }

QColor categoryAccent(const QString& key) {
    static const QList<QColor> colours = {QColor(0x2B, 0xB3, 0xA4), QColor(0xF2, 0xC1, 0x4E), QColor(0x7E, 0x8E, 0xF1),
                                          QColor(0xB8, 0x84, 0xF6), QColor(0xF0, 0x6A, 0x4D), QColor(0x5C, 0x6B, 0xC0),
                                          QColor(0x4D, 0xB6, 0xAC), QColor(0xBA, 0x68, 0xC8)};
    // The remainder is 0 to 7, matching the eight colours above; the list and the divisor must
    // change together. A hash of 19 picks index 3.
    return colours[int(textHash(key) % 8u)];
}

// Walks from the root once per deck, creating nodes as needed, so decks with a common beginning
// share those nodes. The nodes do not record their decks; listing them is left to the key matching
// below.
std::unique_ptr<CategoryNode> buildCategoryTree(const QList<DeckLibraryItem>& decks) {
    auto root = CategoryNode::root();
    for (const DeckLibraryItem& item : decks) {
        QStringList segments = itemSegments(item);
        if (segments.isEmpty()) segments = {kUncategorized};
        CategoryNode* node = root.get();
        for (const QString& s : segments) node = node->child(s);
    }
    return root;
}

// Depth-first search in display order that tests a node before its subtree. The chain is put
// together on the way back: a match at C returns {C}, its parent makes that {B, C}, and the top
// level {A, B, C}.
QList<const CategoryNode*> categoryPathForKey(const QString& key, const QList<const CategoryNode*>& nodes) {
    if (key.isEmpty()) return {};
    for (const CategoryNode* node : nodes) {
        if (node->key == key) return {node};
        QList<const CategoryNode*> below = categoryPathForKey(key, node->sortedChildren());
        if (!below.isEmpty()) {
            below.prepend(node);
            return below;
        }
    }
    return {};
}

// Compares whole segments from the front, so a two-segment key matches a deck filed three deep
// that begins with both, but not a deck with a single segment. A key that parses to no segments
// matches like an empty one.
bool deckMatchesCategory(const DeckLibraryItem& item, const QString& key) {
    if (key.isEmpty()) return true;
    if (key == kUncategorized) return itemSegments(item).isEmpty();
    const QStringList keySegments = lowered(CategoryPath::parse(key));
    if (keySegments.isEmpty()) return true;
    const QStringList own = normalizedSegments(item);
    if (own.size() < keySegments.size()) return false;
    return std::equal(keySegments.begin(), keySegments.end(), own.begin());
}

// A prefix match of equal length is the category itself; a longer path belongs to a subcategory.
// An empty key names no category, so nothing sits there.
bool deckSitsAtCategory(const DeckLibraryItem& item, const QString& key) {
    if (key.isEmpty()) return false;
    if (key == kUncategorized) return itemSegments(item).isEmpty();
    return deckMatchesCategory(item, key) && normalizedSegments(item).size() == CategoryPath::parse(key).size();
}

int gridColumns(int width) {
    if (width < 600) return 2;
    if (width < 900) return 3;
    return 4;
}

// Entry i of m_decks describes deck i of the list, and decksUnder() returns these positions. The
// category is also kept as typed for filesSameAs() to compare.
CategoryIndex::CategoryIndex(const QList<DeckLibraryItem>& decks) : m_root(buildCategoryTree(decks)) {
    m_decks.reserve(size_t(decks.size()));
    for (const DeckLibraryItem& item : decks) {
        Filed filed;
        if (item.draft) filed.category = item.draft->category;
        filed.segments = normalizedSegments(item).join(CategoryPath::kSeparator);
        filed.uncategorized = itemSegments(item).isEmpty();
        m_decks.push_back(std::move(filed));
    }
}

// Compares the typed text, not the normalised form, because node names come from it: a change of
// case alone needs a new index. Order counts as well, since positions are handed out. A missing
// draft equals a draft without a category.
bool CategoryIndex::filesSameAs(const QList<DeckLibraryItem>& decks) const {
    if (size_t(decks.size()) != m_decks.size()) return false;
    for (qsizetype i = 0; i < decks.size(); ++i) {
        const DeckLibraryItem& item = decks[i];
        const std::optional<QString> category = item.draft ? item.draft->category : std::nullopt;
        if (category != m_decks[size_t(i)].category) return false;
    }
    return true;
}

std::vector<qsizetype> CategoryIndex::decksUnder(const QString& key, bool ownOnly) const {
    std::vector<qsizetype> out;
    // Mirrors the per-item rules for an empty key: all decks match it, none sits at it.
    if (key.isEmpty()) {
        if (!ownOnly)
            for (size_t i = 0; i < m_decks.size(); ++i) out.push_back(qsizetype(i));
        return out;
    }
    const bool uncategorized = key == kUncategorized;
    const QString wanted = uncategorized ? QString() : keySegments(key);
    for (size_t i = 0; i < m_decks.size(); ++i) {
        const Filed& filed = m_decks[i];
        // Uncategorized decks are found by their flag, whatever `ownOnly` says. Otherwise
        // `ownOnly` asks for the identical joined path, and without it subcategories count too.
        const bool listed = uncategorized ? filed.uncategorized
                            : ownOnly     ? filed.segments == wanted
                                          : segmentsStartWith(filed.segments, wanted);
        if (listed) out.push_back(qsizetype(i));
    }
    return out;
}

quint64 decksNormalised() { return normalisedCount.load(); }

// A selected key that is not in the tree gives an empty chain and so shows the top level, as an
// empty key does. The node pointers in the result belong to the index's tree and must not outlive
// it. Positions beyond the end of `items` are skipped.
LibraryLevel levelFor(const CategoryIndex& index, const QList<DeckLibraryItem>& items, const QString& selectedKey) {
    LibraryLevel level;
    const QList<const CategoryNode*> top = index.root().sortedChildren();
    level.chain = categoryPathForKey(selectedKey, top);
    const CategoryNode* current = level.chain.isEmpty() ? nullptr : level.chain.last();
    level.categories = current ? current->sortedChildren() : top;
    level.heading = current ? current->name : QStringLiteral("All decks");
    if (!current) return level;  // every deck sits under some top-level category
    // A category with subcategories lists its own decks before them; a leaf lists everything
    // filed under it.
    for (const qsizetype i : index.decksUnder(current->key, !level.categories.isEmpty()))
        if (i < items.size()) level.decks << items[i];
    return level;
}

// Gives the same level without an index, at the cost of normalising categories again for each item
// on each call. The returned node pointers belong to `root`.
LibraryLevel levelFor(const CategoryNode& root, const QList<DeckLibraryItem>& items, const QString& selectedKey) {
    LibraryLevel level;
    const QList<const CategoryNode*> top = root.sortedChildren();
    level.chain = categoryPathForKey(selectedKey, top);
    const CategoryNode* current = level.chain.isEmpty() ? nullptr : level.chain.last();
    level.categories = current ? current->sortedChildren() : top;
    level.heading = current ? current->name : QStringLiteral("All decks");
    if (!current) return level;  // every deck sits under some top-level category
    // A category with subcategories lists its own decks before them; a leaf lists everything
    // filed under it.
    const bool hasSubcategories = !level.categories.isEmpty();
    for (const DeckLibraryItem& item : items) {
        if (hasSubcategories ? deckSitsAtCategory(item, current->key) : deckMatchesCategory(item, current->key))
            level.decks << item;
    }
    return level;
}

// For a chain {A, B, C} the answer is B's key. A top-level node and a key that is not found both
// give the empty key.
QString parentKey(const QString& selectedKey, const QList<const CategoryNode*>& topLevel) {
    const QList<const CategoryNode*> chain = categoryPathForKey(selectedKey, topLevel);
    return chain.size() > 1 ? chain[chain.size() - 2]->key : QString();
}

// ---- deck actions -------------------------------------------------------------------------------

bool canEditDeck(const std::optional<UserRole>& effectiveRole, const std::optional<QString>& userId,
                 const DeckLibraryItem& item) {
    // The Owner role may edit any deck, and a deck without an owner id is open to everyone.
    // Otherwise the user id must be present and equal the deck's owner id.
    if (effectiveRole == UserRole::Owner) return true;
    if (!item.ownerId) return true;
    return userId && *item.ownerId == *userId;
}

bool hasCards(const DeckLibraryItem& item) { return item.draft && !item.draft->cards.isEmpty(); }

std::optional<DeckSummary> previewSummaryForDeck(const DeckLibraryItem& item) {
    // An empty remote id still wins over the source deck id: such a deck has no catalogue entry.
    const std::optional<QString> id = item.remoteId ? item.remoteId : item.sourceDeckId;
    if (!id || id->isEmpty()) return std::nullopt;
    DeckSummary summary;
    summary.deckId = *id;
    summary.topic = item.title;
    if (item.draft) summary.category = item.draft->category;
    // A missing draft and an empty difficulty text both become "Beginner".
    summary.difficulty = item.draft && !item.draft->difficulty.isEmpty() ? item.draft->difficulty : QStringLiteral("Beginner");
    summary.cardCount = item.cards;
    summary.createdAt = item.createdAt;
    summary.visibility = item.visibility;
    summary.ownerId = item.ownerId;
    summary.ratingAverage = item.ratingAverage;
    summary.ratingCount = item.ratingCount;
    return summary;
}

// An id already set on the deck is kept, even an empty one, and an absent or empty new id changes
// nothing.
DeckDraft applyRemoteId(const DeckDraft& deck, const std::optional<QString>& remoteId) {
    if (deck.remoteId || !remoteId || remoteId->isEmpty()) return deck;
    DeckDraft copy = deck;
    copy.remoteId = remoteId;
    return copy;
}

// Takes one settings object whole, the local one if present, and does not mix fields from the two.
std::optional<DeckGenerationSettings> mergeUpdateSettings(const std::optional<DeckGenerationSettings>& local,
                                                          const std::optional<DeckGenerationSettings>& source,
                                                          qint64 totalCards) {
    std::optional<DeckGenerationSettings> base = local ? local : source;
    if (!base || !base->mirrorCards) return base;
    // With mirrored cards the count is half the total, rounded up: 7 and 8 cards both give 4, and
    // 0 stays 0.
    base->cardCount = (totalCards + 1) / 2;
    return base;
}

// Cards are matched by id alone, so a source card whose content changed under a known id is not
// returned. `known` holds local ids only; an id that occurs twice in the source is therefore
// returned twice.
QList<FlashcardDraft> newSourceCards(const DeckDraft& local, const DeckDraft& source) {
    QSet<QString> known;
    for (const FlashcardDraft& c : local.cards) known.insert(c.id);
    QList<FlashcardDraft> out;
    for (const FlashcardDraft& c : source.cards)
        if (!known.contains(c.id)) out << c;
    return out;
}

// Counts of zero are left out: 2 added and 1 removed reads "Synced 2 new cards and 1 deletion."
QString syncMessage(const DeckSyncResult& result) {
    QStringList parts;
    if (result.added > 0) parts << plural(result.added, QStringLiteral(" new card"));
    if (result.removed > 0) parts << plural(result.removed, QStringLiteral(" deletion"));
    if (parts.isEmpty()) return QStringLiteral("Deck already synced.");
    return QStringLiteral("Synced ") + parts.join(QStringLiteral(" and ")) + QStringLiteral(".");
}

QString updateMessage(int newCards) {
    if (newCards <= 0) return QStringLiteral("Already up to date.");
    return QStringLiteral("Added ") + plural(newCards, QStringLiteral(" new card")) + QStringLiteral(".");
}

// Warnings follow as they are, separated by spaces: one card for "Birds" with the warning "Check
// it." reads "Added 1 card to Birds. Check it."
QString expansionMessage(qint64 count, const QString& topic, const QStringList& warnings) {
    QString text = QStringLiteral("Added ") + plural(count, QStringLiteral(" card")) + QStringLiteral(" to ") + topic + QStringLiteral(".");
    if (!warnings.isEmpty()) text += QLatin1Char(' ') + warnings.join(QLatin1Char(' '));
    return text;
}

QString deleteMessage(const DeckLibraryItem& item) {
    return QStringLiteral("Deleted \"%1\" from your library.").arg(item.title);
}

QString deleteConfirmText(const DeckLibraryItem& item) {
    // Only a non-empty remote id brings in the sentence about the cloud copy; a source deck id
    // alone does not.
    if (item.remoteId && !item.remoteId->isEmpty())
        return QStringLiteral("This removes the deck from your library. The cloud copy will remain in Supabase.");
    return QStringLiteral("This removes the deck from your library.");
}

}  // namespace library
