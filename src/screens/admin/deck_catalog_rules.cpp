/*
 * Pure functions behind the catalogue view: they order and search the loaded decks, build the
 * category tree and match planned paths against decks. buildCategoryTree() walks a root node down
 * one path segment at a time through child(), hangs the deck on the last node reached, then sorts
 * the whole tree and hands over the root's children. matchDecks() normalises its path and leaves
 * the deck loop to matchDecksInternal(), which it may run twice. The functions keep no state
 * between calls except a process-wide counter of key lookups.
 */
#include "screens/admin/deck_catalog_rules.h"

#include "models/deck_draft.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/language_operations.h"
#include "utils/category_path.h"

#include <algorithm>
#include <atomic>

namespace deck_catalog_rules {

QList<DeckSummary> sortedForCatalog(QList<DeckSummary> decks) {
    // The sort is stable, so decks whose category and topic differ only in case keep the order
    // they came in.
    std::stable_sort(decks.begin(), decks.end(), [](const DeckSummary& a, const DeckSummary& b) {
        const QString ca = a.category.value_or(QString()).toLower();
        const QString cb = b.category.value_or(QString()).toLower();
        if (ca != cb) return ca < cb;
        return a.topic.toLower() < b.topic.toLower();
    });
    return decks;
}

QString lookupKey(const DeckSummary& deck) { return admin_rules::buildLookupKey(deck.category.value_or(QString()), deck.topic); }

// Decks that share a key collapse into one entry, so the set can be smaller than the list.
QSet<QString> lookupKeys(const QList<DeckSummary>& decks) {
    QSet<QString> out;
    for (const auto& deck : decks) out.insert(lookupKey(deck));
    return out;
}

QList<DeckSummary> filterDecks(const QList<DeckSummary>& decks, const QString& search) {
    const QString needle = search.trimmed().toLower();
    if (needle.isEmpty()) return decks;
    QList<DeckSummary> out;
    for (const auto& deck : decks) {
        // Topic and category are tested separately, so a search text that runs from one into the
        // other finds nothing.
        if (deck.topic.toLower().contains(needle) ||
            CategoryPath::normalize(deck.category.value_or(QString())).toLower().contains(needle)) {
            out << deck;
        }
    }
    return out;
}

namespace {
// Atomic, so trees built on different threads can add to it without a data race. Only a lookup
// that finds an existing child counts; making a new node leaves it unchanged.
std::atomic<quint64> comparedCount{0};
}  // namespace

quint64 CategoryNode::keysCompared() { return comparedCount.load(); }

// Finds or makes the child for a segment. A blank segment returns this node itself, so it adds no
// level. With "French" met first and "french" second, both lead to the node named "French", whose
// key is "french".
CategoryNode* CategoryNode::child(const QString& segment) {
    const QString trimmed = segment.trimmed();
    if (trimmed.isEmpty()) return this;
    const QString k = trimmed.toLower();
    if (const auto it = m_childByKey.constFind(k); it != m_childByKey.cend()) {
        ++comparedCount;
        return *it;
    }
    auto node = std::make_unique<CategoryNode>();
    node->name = trimmed;
    node->path = path.isEmpty() ? trimmed : path + CategoryPath::kSeparator + trimmed;
    node->key = k;
    // The hash keeps a plain pointer while children owns the node. It stays valid when
    // sortRecursive() reorders children, because moving a unique_ptr does not move the node it
    // points to.
    m_childByKey.insert(k, node.get());
    children.push_back(std::move(node));
    return children.back().get();
}

void CategoryNode::sortRecursive() {
    // Each text lowered once, not at every comparison.
    std::vector<std::pair<QString, DeckSummary>> byTopic;
    byTopic.reserve(size_t(decks.size()));
    for (const DeckSummary& d : std::as_const(decks)) byTopic.emplace_back(d.topic.toLower(), d);
    std::stable_sort(byTopic.begin(), byTopic.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (qsizetype i = 0; i < decks.size(); ++i) decks[i] = std::move(byTopic[size_t(i)].second);
    std::vector<std::pair<QString, std::unique_ptr<CategoryNode>>> byName;
    byName.reserve(children.size());
    for (auto& c : children) {
        QString lower = c->name.toLower();
        // The lowered name is taken first, because this move leaves a null pointer in children
        // until the loop below puts the sorted nodes back.
        byName.emplace_back(std::move(lower), std::move(c));
    }
    std::stable_sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < children.size(); ++i) children[i] = std::move(byName[i].second);
    // Recursion has to wait until children holds real nodes again.
    for (auto& c : children) c->sortRecursive();
}

// Counts the decks of this node and of its whole subtree: 2 decks here and children with 3 and 1
// give 6.
int CategoryNode::totalDecks() const {
    int total = int(decks.size());
    for (const auto& c : children) total += c->totalDecks();
    return total;
}

std::vector<std::unique_ptr<CategoryNode>> buildCategoryTree(const QList<DeckSummary>& decks) {
    CategoryNode root;
    root.name = QStringLiteral("root");
    root.key = QStringLiteral("root");
    for (const auto& deck : decks) {
        QStringList segments = CategoryPath::parse(deck.category.value_or(QString()));
        // Decks without a category share one top-level node, also with decks whose category is
        // that same word.
        if (segments.isEmpty()) segments << kUncategorized;
        CategoryNode* node = &root;
        // The root's path stays empty, so child() gives top-level nodes a path without a leading
        // separator.
        for (const auto& segment : segments) node = node->child(segment);
        node->decks << deck;
    }
    root.sortRecursive();
    // The explicit move is needed: a member of a local is not moved implicitly, and a vector of
    // unique_ptr cannot be copied. The nodes hold no pointer to the root, so they outlive it.
    return std::move(root.children);
}

namespace {

QStringList comparableSegments(const QString& path) {
    QStringList out;
    for (const auto& s : CategoryPath::parse(path)) out << s.trimmed().toLower();
    return out;
}

}  // namespace

bool categoryMatches(const QString& deckPath, const QString& targetPath) {
    const QStringList target = comparableSegments(targetPath);
    if (target.isEmpty()) return true;
    const QStringList deck = comparableSegments(deckPath);
    // A deck path shorter than the target cannot lie under it: target A, B rejects deck A but
    // accepts deck A, B, C.
    if (deck.size() < target.size()) return false;
    for (int i = 0; i < target.size(); ++i) {
        if (deck[i] != target[i]) return false;
    }
    return true;
}

// Decks without a category are skipped, whatever the path. When subcategories are excluded the
// whole path is compared as text, so the caller must pass it in the joined form that matchDecks()
// produces.
QList<DeckSummary> matchDecksInternal(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                                      const QString& topic) {
    QList<DeckSummary> out;
    QSet<QString> taken;
    const QString wantedTopic = topic.trimmed().toLower();
    const QString wantedPath = path.trimmed().toLower();
    for (const auto& deck : decks) {
        if (taken.contains(deck.deckId)) continue;
        const QString deckPath = CategoryPath::join(CategoryPath::parse(deck.category.value_or(QString())));
        if (deckPath.isEmpty()) continue;
        const bool inPath = includeSubcategories ? categoryMatches(deckPath, path) : deckPath.trimmed().toLower() == wantedPath;
        if (!inPath) continue;
        if (!wantedTopic.isEmpty() && deck.topic.trimmed().toLower() != wantedTopic) continue;
        // The id is recorded only on a match, so a copy of a deck that fails the tests does not
        // hide a later copy that passes; of several matching copies the first is kept.
        taken.insert(deck.deckId);
        out << deck;
    }
    return out;
}

QList<DeckSummary> matchDecks(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                              const std::optional<QString>& topic) {
    const QString normalized = CategoryPath::normalize(path);
    if (normalized.isEmpty()) return {};
    const QString wantedTopic = topic.value_or(QString()).trimmed();
    auto result = matchDecksInternal(decks, normalized, includeSubcategories, wantedTopic);
    // The fallback runs only when no topic was asked for and nothing was found. For path A, B it
    // then looks for decks with topic B under A.
    if (!result.isEmpty() || !wantedTopic.isEmpty()) return result;
    const QStringList segments = CategoryPath::parse(normalized);
    if (segments.size() <= 1) return result;
    const QString leaf = segments.last();
    const QString parent = CategoryPath::join(segments.mid(0, segments.size() - 1));
    if (leaf.isEmpty() || parent.isEmpty()) return result;
    return matchDecksInternal(decks, parent, includeSubcategories, leaf);
}

std::optional<QString> resolveDeckAnswerLanguage(const DeckDraft& deck) {
    const QString own = deck.answerLanguage.value_or(QString()).trimmed();
    if (!own.isEmpty()) return own;
    const QString category = deck.category.value_or(QString());
    if (category.trimmed().isEmpty()) return std::nullopt;
    const auto language = language_operations::languageFromCategory(category);
    // A deck filed under English, or under a category that yields no language, gets no answer
    // language from here.
    if (language && language->trimmed().toLower() != QLatin1String("english")) return QStringLiteral("English");
    return std::nullopt;
}

}  // namespace deck_catalog_rules
