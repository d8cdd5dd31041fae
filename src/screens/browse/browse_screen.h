#pragma once
// The Browse tab: the shared catalogue as a tree of roots, groups and goals built from the goal
// index, the decks of an opened goal page by page, search, goals added to Home from a tile's
// badge, and Study and download of a deck into the local library.
//
// Every page request carries the key of the selection it was made for (the query for goal pages,
// the goal and the query for deck pages). An answer is always cached under its own key and shown
// only while that selection is still the current one, so a late answer never lands in the list of
// another goal or search. Pages already loaded for a key are restored from the cache without a
// request; only the refresh button goes to the backend again.
//
// A deck's preview is asked for once per visit of the tab (when its page arrives, or when its
// tile is made in a later visit), never again for decks already asked: a page sends the requests
// of its own decks. Which decks were found without a preview is the preview service's to know:
// one that came back empty is asked again when the image counter moves (its preview job
// completed) through the tile's own request, which never queues a job, or when its tile is made
// or shown in a later visit, once the service lets its mark go.

#include "models/browse_category_entry.h"
#include "models/deck_download_progress.h"
#include "models/deck_summary.h"
#include "platform/async.h"
#include "screens/browse/browse_backend.h"
#include "screens/browse/browse_rules.h"
#include "widgets/category_cover_tile.h"

#include <QHash>
#include <QSet>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class AnalyticsController;
class AppState;
class AuthController;
class CategoryGrid;
class CategoryShimmerGrid;
class DeckTileGrid;
class EmptyStateCard;
class PageColumn;
class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class RefreshScheduler;
class ToneLabel;

// How a reload of the current level goes: back to the top of the tree, past the caches, and with
// the cover images dropped.
struct BrowseRefreshFlags {
    bool resetPath = false;
    bool force = false;
    bool clearCoverCache = false;
};

class BrowseScreen final : public QWidget {
    Q_OBJECT

public:
    using RefreshFlags = BrowseRefreshFlags;

    // `backend` is none when the backend is not configured: nothing is ever loaded and the page
    // shows the configuration card. `analytics` may be none.
    BrowseScreen(AuthController* auth, AppState* appState, AnalyticsController* analytics,
                 std::shared_ptr<BrowseBackend> backend, QWidget* parent = nullptr);
    ~BrowseScreen() override;

    // Reload the current level.
    void refreshBrowse(RefreshFlags flags = {});
    // Navigation, as the tiles, the Back button and the search row call it.
    void handleRootTap(const BrowseCategoryEntry& node);
    void handleGroupTap(const BrowseCategoryEntry& node);
    void handleGoalTap(const BrowseCategoryEntry& node);
    void handleCategoryBack();
    void commitSearch(const QString& text);
    // The next page of the current level, as reaching the end of the page asks for it.
    void loadNextPage();

    // The tile actions.
    QCoro::Task<> addGoalFromGroup(BrowseCategoryEntry node);
    QCoro::Task<> addGoalFromGoal(BrowseCategoryEntry node);
    QCoro::Task<> studyDeck(DeckSummary deck);
    // Whether a deck was added to the library.
    QCoro::Task<bool> downloadDeck(DeckSummary deck, bool showMessage = true);

    // Owner curation, offered only while canOwnerEdit() holds (and refused by the server for
    // anyone else). Destructive actions ask first; every failure shows the server's words.
    enum class DeckOwnerAction {
        title, category, recomputeDomain, languages, difficulty, visibility,
        imageStyle, formatRules, focus, preview, deleteDeck, deleteMaster,
    };
    bool canOwnerEdit() const;
    QCoro::Task<> showOwnerDeckActions(DeckSummary deck);
    QCoro::Task<> runOwnerDeckAction(DeckOwnerAction action, DeckSummary deck);
    QCoro::Task<> showOwnerCategoryActions(BrowseCategoryEntry entry);
    QCoro::Task<> handleDeleteCategoryDecks(BrowseCategoryEntry entry);
    QCoro::Task<> handleDeleteMaster(DeckSummary deck);
    bool isDeletingCategoryDecks() const { return m_deletingCategoryDecks; }
    static constexpr int kCategoryGatherPage = 60;

    // What the screen holds now (tests).
    const browse::BrowseSelection& selection() const { return m_selection; }
    browse::BrowseLevel level() const { return browse::levelOf(m_selection); }
    QList<BrowseCategoryEntry> categories() const { return m_categories; }
    QList<DeckSummary> decks() const { return m_decks; }
    QList<BrowseCategoryEntry> currentNodes() const;
    std::optional<QString> errorText() const { return m_errorText; }
    bool isLoadingCategories() const { return m_loadingCategories; }
    bool isLoadingDecks() const { return m_loadingDecks; }
    bool hasMoreCategories() const { return m_hasMoreCategories; }
    bool hasMoreDecks() const { return m_hasMoreDecks; }
    bool showsCategorySkeleton() const { return m_showCategorySkeleton; }
    bool showsDeckSkeleton() const { return m_showDeckSkeleton; }
    std::optional<GoalTileStatus> goalStatus(const QString& key) const;
    bool isDownloading(const QString& deckId) const { return m_downloadingDeckIds.contains(deckId); }
    QString headingText() const;
    CategoryGrid* categoryGrid() const { return m_categoryGrid; }
    DeckTileGrid* deckGrid() const { return m_deckGrid; }
    EmptyStateCard* statusCard() const { return m_statusCard; }
    QLineEdit* searchField() const { return m_search; }
    void flushRefresh();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template<typename T>
    struct PageCache {
        QList<T> items;
        qint64 offset = 0;
        bool hasMore = true;
    };

    void dependencyPass();
    QCoro::Task<> loadCategories(bool reset, bool useCache = true, bool preserveExisting = false);
    QCoro::Task<> loadCategoryDecks(bool reset, bool useCache = true);
    QCoro::Task<> loadGoalStatuses(QString userId);
    QCoro::Task<> createGoalIfNeeded(browse::GoalRequest request, QString userId);
    void ensureDeckPreview(const DeckSummary& deck);
    // A new visit of the tab: the decks shown are asked for again (the preview service answers
    // those it knows without asking the backend).
    void beginVisit();
    void markMoved(const QString& deckId);
    bool canGeneratePreview(const DeckSummary& deck) const;
    void handleScroll();
    // A page with more to come that leaves nothing to scroll asks for the next one itself: no
    // scroll would ever ask for it.
    void scheduleFillCheck();
    void askNextPageIfNothingToScroll();
    void afterLoad();
    void setGoalStatus(const QString& key, std::optional<GoalTileStatus> status);
    // Owner curation helpers.
    QCoro::Task<std::optional<DeckDraft>> fetchDeckDetails(DeckSummary deck);
    QCoro::Task<> editTitle(DeckSummary deck);
    QCoro::Task<> editCategory(DeckSummary deck);
    QCoro::Task<> recomputeDomain(DeckSummary deck);
    QCoro::Task<> editLanguages(DeckSummary deck);
    QCoro::Task<> editDifficulty(DeckSummary deck);
    QCoro::Task<> editVisibility(DeckSummary deck);
    QCoro::Task<> editDeckText(DeckOwnerAction action, DeckSummary deck);
    QCoro::Task<> regeneratePreview(DeckSummary deck);
    QCoro::Task<> deleteDeck(DeckSummary deck);
    QCoro::Task<> queueMaintenanceJob(DeckSummary deck, QString jobType, Json request, QString signInMessage, QString doneMessage);
    // Every change of m_decks but a page appended goes through here.
    void setDeckList(QList<DeckSummary> decks);
    void replaceDeckSummary(const DeckSummary& deck);
    void replaceDeckSummariesForMaster(const QString& masterId, const QString& title);
    void message(const QString& text);
    std::optional<QString> userId() const;
    bool isDeckAdded(const DeckSummary& deck) const;
    QString currentDeckKey() const;
    void changed();
    void refresh();

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppState* m_appState;
    AnalyticsController* m_analytics;
    std::shared_ptr<BrowseBackend> m_backend;

    browse::BrowseSelection m_selection;
    bool m_loadingCategories = false;
    bool m_loadingDecks = false;
    std::optional<QString> m_errorText;
    QList<BrowseCategoryEntry> m_categories;
    QList<DeckSummary> m_decks;
    // How many decks at the start of m_decks are, unchanged, those the deck grid was last given.
    // A page appended keeps them; any other change of the list (setDeckList()) none.
    qsizetype m_decksKept = 0;
    bool m_hasMoreCategories = true;
    bool m_hasMoreDecks = true;
    qint64 m_categoryOffset = 0;
    qint64 m_deckOffset = 0;
    bool m_showCategorySkeleton = false;
    bool m_showDeckSkeleton = false;
    bool m_deletingCategoryDecks = false;
    bool m_studyGoalBusy = false;  // a signed-in Study press is finding or creating its goal
    // Decks whose preview was asked for in this visit of the tab: once each, however often their
    // tiles are made again.
    QSet<QString> m_requestedPreviewIds;
    bool m_visitEnded = false;  // the tab was hidden since its visit began
    // Moves for a deck when its requested preview arrived, and for all of them on a new image
    // counter: a tile asks for its picture again only then.
    QHash<QString, quint64> m_pictureNumbers;
    quint64 m_pictureRound = 0;
    QSet<QString> m_downloadingDeckIds;
    QHash<QString, DeckDownloadProgress> m_downloadProgress;
    // The decks whose tile state (download, progress, picture) moved since the deck grid was last
    // built; none: any deck's may have (the library, the user or the picture round changed).
    std::optional<QSet<QString>> m_movedDecks;
    std::optional<QString> m_lastUserId;
    bool m_refreshPending = false;
    bool m_fillCheckQueued = false;
    bool m_initialized = false;
    QHash<QString, PageCache<BrowseCategoryEntry>> m_categoryCache;
    QHash<QString, PageCache<DeckSummary>> m_deckCache;
    QHash<QString, GoalTileStatus> m_goalStatuses;
    bool m_loadingGoalStatuses = false;
    qint64 m_lastHomeRefreshToken = 0;
    qint64 m_lastBrowseImageToken = 0;
    QColor m_iconInk;  // the ink the header's icons were drawn in

    RefreshScheduler* m_refresh;
    PageColumn* m_column;
    QToolButton* m_refreshButton;
    QLineEdit* m_search;
    QAction* m_searchIcon;
    QPushButton* m_searchButton;
    QWidget* m_searchRow;
    ToneLabel* m_levelTitle;
    QWidget* m_content;
    QPushButton* m_back;
    ToneLabel* m_heading;
    CategoryGrid* m_categoryGrid;
    CategoryShimmerGrid* m_shimmerGrid;
    QWidget* m_singleShimmer;
    ToneLabel* m_emptyLine;
    DeckTileGrid* m_deckGrid;
    QWidget* m_deckTint;
    EmptyStateCard* m_statusCard;
};
