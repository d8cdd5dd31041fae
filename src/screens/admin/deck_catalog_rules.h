#pragma once
// The catalogue view's pure parts: ordering and lookup keys of the loaded decks, the search, the
// category tree the list shows, and matching planned category paths against the decks.

#include "models/deck_summary.h"

struct DeckDraft;

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace deck_catalog_rules {

// By category (missing as empty, so uncategorised decks come first), then topic, both lower-cased.
QList<DeckSummary> sortedForCatalog(QList<DeckSummary> decks);
QString lookupKey(const DeckSummary& deck);
QSet<QString> lookupKeys(const QList<DeckSummary>& decks);

// Decks whose topic or normalised category contains the trimmed search text, ignoring case; all of
// them for an empty search.
QList<DeckSummary> filterDecks(const QList<DeckSummary>& decks, const QString& search);

inline const QString kUncategorized = QStringLiteral("Uncategorized");

// One category of the tree. Segments that differ only in case share a node, named after the first
// form met. A child is found by its key through a hash, never by reading its siblings.
struct CategoryNode {
    QString name;
    QString path;
    QString key;
    std::vector<std::unique_ptr<CategoryNode>> children;  // in name order once sorted
    QList<DeckSummary> decks;

    CategoryNode* child(const QString& segment);
    void sortRecursive();
    int totalDecks() const;

    // How many child keys child() has compared in this process (tests count it).
    static quint64 keysCompared();

private:
    QHash<QString, CategoryNode*> m_childByKey;
};

// The sorted top-level nodes (the root's children) of the decks' category tree.
std::vector<std::unique_ptr<CategoryNode>> buildCategoryTree(const QList<DeckSummary>& decks);

// Whether a deck's path lies at or under the target path, by whole segments, ignoring case and
// blanks; an empty target matches every path.
bool categoryMatches(const QString& deckPath, const QString& targetPath);

QList<DeckSummary> matchDecksInternal(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                                      const QString& topic);
// Decks under the normalised path (and with the topic when one is given). Without a topic and with
// no deck found, the last segment is tried as the topic under the parent path.
QList<DeckSummary> matchDecks(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                              const std::optional<QString>& topic);

// The deck's own answer language; else "English" for a deck filed under another language; else none.
std::optional<QString> resolveDeckAnswerLanguage(const DeckDraft& deck);

}  // namespace deck_catalog_rules
