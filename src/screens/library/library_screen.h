#pragma once
// The Library tab: the decks of the local library sorted into a category tree, three counts over
// the library, and the deck cards of the open category with their actions (review, open, delete,
// sync, update from the source deck, add cards, quick generate, review direction).
//
// One run of each kind (expansion, sync, update) at a time for the whole screen; a second start of
// the same kind is ignored while one runs. Runs report through the page's snack-bar, and only
// while the screen is shown: a run that outlives the screen applies nothing.

#include "models/deck_library_item.h"
#include "screens/library/deck_card.h"
#include "models/deck_request.h"
#include "platform/async.h"
#include "services/deck_expansion.h"
#include "services/open_ai_cost_estimator.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AnimationController;
class AppState;
class AuthController;
class DeckGenerationService;
class GenerationJobService;
class LibraryDeckCard;
class LibraryCountsStrip;
class PageColumn;
class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class RefreshScheduler;
class SupabaseDeckService;
class ToneLabel;
namespace library {
class CategoryIndex;
}

class LibraryScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kEntranceMs = 1000;

    // Where the deck's pages are shown; the shell fills them. Without one the action does nothing
    // beyond its checks.
    struct Routes {
        std::function<void(QWidget* from, const DeckLibraryItem&)> review;
        std::function<void(QWidget* from, const DeckLibraryItem&)> open;
    };

    LibraryScreen(AuthController* auth, AppState* appState, QWidget* parent = nullptr);
    ~LibraryScreen() override;

    void setRoutes(Routes routes) { m_routes = std::move(routes); }
    // Replaces the catalogue service (tests); none acts as an unconfigured backend.
    void setDeckService(std::unique_ptr<SupabaseDeckService> service);
    // Replaces where the deck cards ask for their preview pictures (tests); by default the
    // process's DeckPreviewService, never asked to generate one. Rebuilds the cards.
    void setPreviewLoader(LibraryDeckPreview::Loader loader);

    // ---- what the screen shows (tests) ---------------------------------------------------------
    QString selectedKey() const { return m_selectedKey; }
    bool isCompact() const { return m_compact; }
    int columns() const { return m_columns; }
    bool isExpanding() const { return m_expanding.has_value(); }
    bool isSyncing() const { return m_syncing.has_value(); }
    bool isUpdating() const { return m_updating.has_value(); }
    QList<LibraryDeckCard*> deckCards() const;
    AnimationController* entrance() const { return m_entrance; }
    void flushRefresh();

    // ---- actions -------------------------------------------------------------------------------
    void selectCategory(const QString& key);
    void goBack();
    void openDeck(const DeckLibraryItem& item);
    void reviewDeck(const DeckLibraryItem& item);
    QCoro::Task<> deleteDeck(DeckLibraryItem item);
    QCoro::Task<> syncDeck(DeckLibraryItem item);
    QCoro::Task<> updateFromSource(DeckLibraryItem item);
    QCoro::Task<> expandDeck(DeckLibraryItem item);
    QCoro::Task<> quickExpandDeck(DeckLibraryItem item);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void rebuildBody();
    // The category tree of these decks: the one built before while their categories are the same.
    const library::CategoryIndex& categoryIndex(const QList<DeckLibraryItem>& items);
    void showMessage(const QString& text);
    bool isOwner() const;
    bool sameEntry(const std::optional<DeckLibraryItem>& running, const DeckLibraryItem& item) const;

    // Expansion.
    std::optional<QString> expansionBlock(const DeckLibraryItem& item) const;
    QCoro::Task<bool> isBackendAllowed();
    QCoro::Task<bool> audioDisabled();
    QCoro::Task<> runExpansion(DeckLibraryItem item, DeckDraft deck, DeckRequest request, bool backend);
    QCoro::Task<std::optional<QString>> ensureBackendDeckId(DeckLibraryItem item, DeckDraft deck);
    QCoro::Task<> queueBackendExpansion(DeckLibraryItem item, DeckDraft deck, OpenAiCostEstimate estimate, DeckRequest request);
    QCoro::Task<> autoStartWorkerIfNeeded();
    QCoro::Task<> autoSyncDeck(DeckLibraryItem item, DeckDraft deck);

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppState* m_appState;
    Routes m_routes;
    RefreshScheduler* m_refresh;
    AnimationController* m_entrance;
    QWidget* m_backdrop;
    PageColumn* m_column;
    QLineEdit* m_search;
    QAction* m_searchIcon;
    QList<QLabel*> m_statValues;
    LibraryCountsStrip* m_counts;
    QWidget* m_body;
    QVBoxLayout* m_bodyLayout;

    std::unique_ptr<SupabaseDeckService> m_deckService;
    LibraryDeckPreview::Loader m_previewLoader;
    std::unique_ptr<DeckGenerationService> m_generationService;
    std::unique_ptr<GenerationJobService> m_jobService;

    std::optional<DeckLibraryItem> m_expanding;
    std::optional<DeckLibraryItem> m_syncing;
    std::optional<DeckLibraryItem> m_updating;
    std::unique_ptr<library::CategoryIndex> m_categoryIndex;
    QString m_selectedKey;
    bool m_compact = false;
    int m_columns = 4;
};
