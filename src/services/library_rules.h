#pragma once
// The library's pure rules: the category tree built from the decks' category paths, which decks a
// category lists, the grid's column count, who may edit a deck, and the texts of the deck actions.

#include "models/deck_draft.h"
#include "models/deck_generation_settings.h"
#include "models/deck_library_item.h"
#include "models/deck_summary.h"
#include "models/deck_sync_result.h"
#include "models/user_role.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace library {

inline const QString kUncategorized = QStringLiteral("Uncategorized");

// One node of the category tree. Children keep the order they were first met in; the display
// order is sortedChildren(). A child is found by its key through a hash, never by reading its
// siblings, and a child's key is made from its parent's and its own segment alone.
struct CategoryNode {
    QString name;
    QString path;  // segments as first met, joined by " > "
    QString key;   // CategoryPath::normalize(path)
    std::vector<std::unique_ptr<CategoryNode>> children;

    static std::unique_ptr<CategoryNode> root();
    // The child for one segment, created when missing; an empty segment gives this node.
    CategoryNode* child(const QString& segment);
    CategoryNode* findChild(const QString& key) const;
    // "Uncategorized" last, the rest by lower-case name; sorted once until a child is added.
    QList<const CategoryNode*> sortedChildren() const;
    QColor accent() const;

    // How many child keys findChild has compared in this process (tests count it).
    static quint64 keysCompared();

private:
    QHash<QString, CategoryNode*> m_childByKey;
    mutable std::optional<QList<const CategoryNode*>> m_sorted;
};

std::unique_ptr<CategoryNode> buildCategoryTree(const QList<DeckLibraryItem>& decks);

// The tree of a library together with each deck's category as the tree files it, each deck's
// category normalised once. Built for one list of decks; it serves any later list whose decks have
// the same categories in the same order (a rating or an edit of cards changes none), so such a
// change rebuilds nothing.
class CategoryIndex {
public:
    explicit CategoryIndex(const QList<DeckLibraryItem>& decks);
    const CategoryNode& root() const { return *m_root; }
    // Whether `decks` file exactly as the decks this index was built for.
    bool filesSameAs(const QList<DeckLibraryItem>& decks) const;
    // Positions of the decks deckMatchesCategory finds for the key, or with `ownOnly` those
    // deckSitsAtCategory finds; the key is read once.
    std::vector<qsizetype> decksUnder(const QString& key, bool ownOnly) const;

private:
    struct Filed {
        std::optional<QString> category;  // as the deck has it
        QString segments;                 // normalised, lower case, joined by " > "
        bool uncategorized = false;       // no segment at all
    };
    std::unique_ptr<CategoryNode> m_root;
    std::vector<Filed> m_decks;
};
// How many decks' categories have been normalised for listing in this process (tests count it).
quint64 decksNormalised();
// From one of `nodes` down to the node with `key`; empty when the key is empty or not found.
QList<const CategoryNode*> categoryPathForKey(const QString& key, const QList<const CategoryNode*>& nodes);
// Whether the item's path runs through the category with that key (every item for an empty key).
bool deckMatchesCategory(const DeckLibraryItem& item, const QString& key);
// Whether the item's own category is the one with that key (not one of its subcategories).
bool deckSitsAtCategory(const DeckLibraryItem& item, const QString& key);
// The accent of a category key: one of eight colours, shared with the catalogue's category tiles.
QColor categoryAccent(const QString& key);

// 2 below 600, 3 below 900, else 4.
int gridColumns(int width);

// What one level of the library shows.
struct LibraryLevel {
    QList<const CategoryNode*> chain;  // top-level node down to the current one; empty at the top
    QList<const CategoryNode*> categories;
    QList<DeckLibraryItem> decks;  // listed before the categories
    QString heading;               // the current node's name, or "All decks"
};
LibraryLevel levelFor(const CategoryNode& root, const QList<DeckLibraryItem>& items, const QString& selectedKey);
// The same from an index built for `items` (or for decks filed as they are).
LibraryLevel levelFor(const CategoryIndex& index, const QList<DeckLibraryItem>& items, const QString& selectedKey);
// The key "Back" selects: the parent's, or empty (the top level).
QString parentKey(const QString& selectedKey, const QList<const CategoryNode*>& topLevel);

// ---- deck actions -------------------------------------------------------------------------------

bool canEditDeck(const std::optional<UserRole>& effectiveRole, const std::optional<QString>& userId,
                 const DeckLibraryItem& item);
bool hasCards(const DeckLibraryItem& item);
// What the preview service needs to find the deck's picture: the catalogue deck the item came
// from (its remote id, else its source deck id); none when neither names one.
std::optional<DeckSummary> previewSummaryForDeck(const DeckLibraryItem& item);
DeckDraft applyRemoteId(const DeckDraft& deck, const std::optional<QString>& remoteId);
std::optional<DeckGenerationSettings> mergeUpdateSettings(const std::optional<DeckGenerationSettings>& local,
                                                          const std::optional<DeckGenerationSettings>& source,
                                                          qint64 totalCards);
// The source deck's cards the local deck does not have yet, in the source's order.
QList<FlashcardDraft> newSourceCards(const DeckDraft& local, const DeckDraft& source);

QString syncMessage(const DeckSyncResult& result);
QString updateMessage(int newCards);
QString expansionMessage(qint64 count, const QString& topic, const QStringList& warnings);
QString deleteMessage(const DeckLibraryItem& item);
QString deleteConfirmText(const DeckLibraryItem& item);

}  // namespace library
