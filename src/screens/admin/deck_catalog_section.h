#pragma once
// The first block of the "Deck catalog" card: the catalogue's error line, the search field, the
// count of loaded decks and the category tree of the decks that match the search, where the owner
// re-files a deck under another category path or deletes it (after confirming) from the backend
// and from the local library. The card's refresh button reloads the catalogue; it loads once when
// the console starts. While a catalogue run generates, the rows' buttons are disabled. The tree's
// rows are made when the block is shown, not while it is hidden on another tab or in a closed card.

#include "models/deck_summary.h"
#include "screens/admin/admin_console_section.h"

#include <QSet>

#include <qcoro/qcorotask.h>

class QLineEdit;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;
class RefreshScheduler;
class ToneLabel;
namespace admin_widgets {
class ErrorLine;
class ListBox;
}
namespace deck_catalog_rules {
struct CategoryNode;
}

class DeckCatalogSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    static constexpr int kTreeHeight = 220;
    static constexpr int kIndentPerDepth = 12;

    explicit DeckCatalogSection(AdminContext& context, QWidget* parent = nullptr);
    ~DeckCatalogSection() override;

    void start() override;
    void headerAction() override;
    bool headerActionEnabled() const override;

    QCoro::Task<> deleteDeck(DeckSummary deck);
    QCoro::Task<> editCategory(DeckSummary deck);

    QTreeWidget* tree() const { return m_tree; }
    QString countText() const;
    QString placeholderText() const;
    void flushRefresh();

protected:
    bool event(QEvent* event) override;

private:
    void refresh();
    void rebuildTree();
    void addNode(const deck_catalog_rules::CategoryNode& node, QTreeWidgetItem* parent, int depth);
    QWidget* deckRow(const DeckSummary& deck);
    QWidget* nodeHeader(const deck_catalog_rules::CategoryNode& node, QTreeWidgetItem* item);

    LifetimeToken m_lifetime;
    RefreshScheduler* m_refresh;
    admin_widgets::ErrorLine* m_error;
    QLineEdit* m_search;
    QProgressBar* m_loading;
    ToneLabel* m_count;
    admin_widgets::ListBox* m_box;
    QTreeWidget* m_tree;
    QSet<QString> m_expanded;
    // The tree's rows are made when the section can be seen (its tab chosen, its card open): a
    // load that lands while it is hidden only marks them out of date.
    bool m_treeStale = false;
};
