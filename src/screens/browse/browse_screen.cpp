/*
 * Drives the Browse page: loads goals and decks page by page through a backend, keeps them in
 * members and draws the level the user is on. Taps, searches and finished loads change m_selection
 * or the lists and then call changed(), which schedules refresh(), where the widgets to show are
 * chosen. Loads are coroutines that may finish after the user has moved on or the screen is gone,
 * so they test a lifetime guard after waiting and compare cache keys before changing the shown
 * list. dependencyPass() follows the user and the refresh tokens, and starts the first load.
 */
#include "screens/browse/browse_screen.h"

#include "screens/browse/category_grid.h"
#include "screens/browse/category_shimmer_grid.h"
#include "screens/browse/deck_tile_grid.h"
#include "screens/browse/empty_state_card.h"
#include "services/api_config.h"
#include "services/category_cover_service.h"
#include "state/analytics_controller.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "uikit/floating_label.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/layout_settle.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"
#include "utils/category_path.h"
#include "widgets/section_card.h"
#include "widgets/shimmer.h"

#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

using namespace browse;

namespace {

QString errorOf(const std::exception& error) { return failureMessage(QString::fromUtf8(error.what())); }

// A cleared search field becomes no query rather than an empty one; commitSearch trims first, so
// blanks count as cleared too.
std::optional<QString> nonEmpty(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// The surface tint over the deck content while a goal's first page loads; clicks go through.
class SurfaceTint final : public QWidget {
public:
    explicit SurfaceTint(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppPalette::withOpacity(AppPaletteContext::palette(this).surface, 0.18));
    }
};

}  // namespace

// Every widget is made once here and later only filled, shown or hidden. auth, appState and
// backend may each be null, and the code below and in the methods tests for it. The scheduler
// comes first because changed() needs it, and dependencyPass() comes near the end because it
// starts loading.
BrowseScreen::BrowseScreen(AuthController* auth, AppState* appState, AnalyticsController* analytics,
                           std::shared_ptr<BrowseBackend> backend, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState), m_analytics(analytics), m_backend(std::move(backend)) {
    setObjectName(QStringLiteral("browse"));
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("browse.scroll"));
    stack->addWidget(m_column);
    QVBoxLayout* page = m_column->layout();

    // Header.
    auto* header = new QWidget(m_column->body());
    header->setObjectName(QStringLiteral("browse.header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    auto* title = new ToneLabel(QStringLiteral("Browse goals"), AppTheme::type().headlineLarge, &AppPalette::ink, 1.0, header);
    title->setObjectName(QStringLiteral("browse.title"));
    title->setWordWrap(true);
    auto* subtitle = new ToneLabel(QStringLiteral("Discover shared goal packs and community collections."), AppTheme::type().bodyMedium,
                                   &AppPalette::ink, 0.6, header);
    subtitle->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    headerRow->addLayout(titles, 1);
    m_refreshButton = new QToolButton(header);
    m_refreshButton->setObjectName(QStringLiteral("browse.refresh"));
    m_refreshButton->setAutoRaise(true);
    m_refreshButton->setIconSize(QSize(22, 22));
    m_refreshButton->setCursor(Qt::PointingHandCursor);
    // Stays on the current level but passes over the page caches, and drops the cover pictures as
    // well.
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { refreshBrowse({.resetPath = false, .force = true, .clearCoverCache = true}); });
    headerRow->addWidget(m_refreshButton, 0, Qt::AlignTop);
    page->addWidget(header);

    // Search row.
    m_searchRow = new QWidget(m_column->body());
    m_searchRow->setObjectName(QStringLiteral("browse.searchRow"));
    auto* flow = new FlowLayout(m_searchRow, 12, 12);
    // Room above the field for its label once it floats.
    flow->setContentsMargins(0, FloatingLabel::kRoomAbove, 0, 0);
    m_search = new QLineEdit(m_searchRow);
    m_search->setObjectName(QStringLiteral("browse.search"));
    m_search->setPlaceholderText(QStringLiteral("Try “French vocabulary”"));
    // The action is kept so that refresh() can draw its icon again in a new ink.
    m_searchIcon = m_search->addAction(Icons::icon(QStringLiteral("search"), AppPaletteContext::palette(this).ink, 18), QLineEdit::LeadingPosition);
    m_searchIcon->setObjectName(QStringLiteral("browse.searchIcon"));
    connect(m_search, &QLineEdit::returnPressed, this, [this] { commitSearch(m_search->text()); });
    m_searchButton = themedButton(QStringLiteral("Search"), ButtonVariant::kOutlined, QStringLiteral("browse.searchButton"), {}, m_searchRow);
    connect(m_searchButton, &QPushButton::clicked, this, [this] { commitSearch(m_search->text()); });
    flow->addWidget(m_search);
    flow->addWidget(m_searchButton);
    FloatingLabel::attach(m_search, QStringLiteral("Search goals"));
    page->addWidget(m_searchRow);
    page->addSpacing(18);
    m_levelTitle = new ToneLabel(QStringLiteral("Goals"), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, m_column->body());
    page->addWidget(m_levelTitle);
    page->addSpacing(10);

    // Level content.
    m_content = new QWidget(m_column->body());
    m_content->setObjectName(QStringLiteral("browse.content"));
    // The page body and the level paint nothing of their own: when a page of tiles makes them
    // taller, only the area they gain is drawn, not the tiles already in sight.
    m_content->setAttribute(Qt::WA_StaticContents);
    m_column->body()->setAttribute(Qt::WA_StaticContents);
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    auto* levelRow = new QHBoxLayout;
    levelRow->setSpacing(8);
    m_back = themedButton(QStringLiteral("Back"), ButtonVariant::kText, QStringLiteral("browse.back"), QStringLiteral("arrow_back"), m_content);
    connect(m_back, &QPushButton::clicked, this, [this] { handleCategoryBack(); });
    m_heading = new ToneLabel(QString(), AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, m_content);
    m_heading->setObjectName(QStringLiteral("browse.heading"));
    levelRow->addWidget(m_back);
    levelRow->addWidget(m_heading, 1);
    content->addLayout(levelRow);
    content->addSpacing(8);
    m_categoryGrid = new CategoryGrid(m_content);
    m_shimmerGrid = new CategoryShimmerGrid(m_content);
    m_singleShimmer = ShimmerBox::withPaletteColors(std::nullopt, 140, CornerRadii::all(12), m_content);
    m_singleShimmer->setFixedHeight(140);
    m_emptyLine = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_content);
    m_emptyLine->setObjectName(QStringLiteral("browse.emptyLine"));
    m_deckGrid = new DeckTileGrid(m_content);
    // All start hidden; refresh() then shows one of them for the current level.
    for (QWidget* w : {static_cast<QWidget*>(m_categoryGrid), static_cast<QWidget*>(m_shimmerGrid), m_singleShimmer,
                       static_cast<QWidget*>(m_emptyLine), static_cast<QWidget*>(m_deckGrid)}) {
        content->addWidget(w);
        w->hide();
    }
    // The tint is in no layout, as it has to lie over the other widgets; refresh() gives it its
    // size and raises it.
    m_deckTint = new SurfaceTint(m_content);
    m_deckTint->hide();
    page->addWidget(m_content);

    page->addSpacing(24);
    m_statusCard = new EmptyStateCard(m_column->body());
    page->addWidget(m_statusCard);
    page->addStretch(1);

    connect(m_column->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { handleScroll(); });
    // The columns follow the viewport, which narrows by the scroll bar's width when a page makes
    // the content taller than the window without the screen itself changing size.
    m_column->viewport()->installEventFilter(this);
    if (m_auth) connect(m_auth, &AuthController::changed, this, [this] {
        dependencyPass();
        changed();  // the owner actions follow the role and its override
    });
    if (m_appState) connect(m_appState, &AppState::changed, this, [this] { dependencyPass(); });
    dependencyPass();
    changed();
}

// Turns the guards held by waiting coroutines false, so when they resume they return before
// touching a member of the destroyed screen.
BrowseScreen::~BrowseScreen() { m_lifetime.end(); }

std::optional<QString> BrowseScreen::userId() const {
    if (!m_auth || !m_auth->user()) return std::nullopt;
    return m_auth->user()->id;
}

void BrowseScreen::changed() { m_refresh->schedule(); }

void BrowseScreen::flushRefresh() { m_refresh->flush(); }

void BrowseScreen::message(const QString& text) {
    if (auto* host = SnackbarHost::of(this)) host->showMessage(text);
}

// ---- dependencies and loading -----------------------------------------------------------------

void BrowseScreen::dependencyPass() {
    // Whatever changed (the library, the user, the picture round), every tile is looked at again.
    m_movedDecks.reset();
    // Leaves the recorded tokens and user as they are, since nothing could be loaded for them.
    if (!m_backend) return;
    const qint64 imageToken = m_appState ? m_appState->browseImageRefreshToken() : 0;
    const qint64 homeToken = m_appState ? m_appState->homeRefreshToken() : 0;
    const std::optional<QString> user = userId();
    // The first pass loads the goals whoever is signed in. If a user is present, the next block
    // asks for a second refresh, which waits as m_refreshPending while this load still runs.
    if (!m_initialized) {
        m_initialized = true;
        refreshBrowse({.resetPath = true, .force = true});
    }
    if (user != m_lastUserId) {
        // Recorded before the loads, and the home token with it, so the home check further down
        // does not load the same goal statuses twice in one pass.
        m_lastUserId = user;
        m_lastHomeRefreshToken = homeToken;
        // Lists, statuses and asked previews belong to the user before, so none of them is carried
        // over.
        m_requestedPreviewIds.clear();
        m_categoryCache.clear();
        m_deckCache.clear();
        m_goalStatuses.clear();
        refreshBrowse({.resetPath = true});
        if (user && !user->isEmpty()) loadGoalStatuses(*user);
        changed();
    }
    if (imageToken != m_lastBrowseImageToken) {
        m_lastBrowseImageToken = imageToken;
        // The round is part of every deck's picture number, so raising it changes the number of
        // all tiles at once.
        ++m_pictureRound;
        changed();
    }
    if (homeToken != m_lastHomeRefreshToken) {
        m_lastHomeRefreshToken = homeToken;
        // Home asked for a refresh, so its goals may have changed and the badges are read again.
        if (user && !user->isEmpty()) loadGoalStatuses(*user);
    }
    // The library may have changed: the in-library marks follow it.
    if (m_selection.showingDecks) changed();
}

void BrowseScreen::refreshBrowse(RefreshFlags flags) {
    if (!m_backend) return;
    // A running load is not interrupted. Any number of requests made meanwhile leave one mark, and
    // afterLoad() answers it once when the load ends.
    if (m_loadingCategories || m_loadingDecks) {
        m_refreshPending = true;
        return;
    }
    if (flags.resetPath) {
        m_selection.goalPath.reset();
        m_selection.rootPath.reset();
        m_selection.groupPath.reset();
        m_selection.showingDecks = false;
    }
    m_refreshPending = false;
    if (flags.clearCoverCache) {
        detach(CategoryCoverService::instance().clearCoverCache(), "clear cover cache");
        m_categoryGrid->reloadCovers();
    }
    // Only an open goal reloads decks; every other level is built from the goal list. The flags
    // turn around in the call: force means no cache, and a kept path means the present tiles stay
    // while loading.
    if (!m_selection.showingDecks || !m_selection.goalPath || flags.resetPath) {
        loadCategories(true, !flags.force, !flags.resetPath);
    } else {
        loadCategoryDecks(true, !flags.force);
    }
}

// With reset the list starts again at offset 0; without it the next page is fetched. Calls made
// while a load runs, or for a next page after the last one, return at once, so callers need not
// check.
QCoro::Task<> BrowseScreen::loadCategories(bool reset, bool useCache, bool preserveExisting) {
    if (!m_backend || m_loadingCategories || !(reset || m_hasMoreCategories)) co_return;
    const auto guard = m_lifetime.guard();
    const QString key = categoryCacheKey(m_selection.query);
    // A cached list replaces the shown state whole and returns without a request. The loading flag
    // is not raised on this way, so there is nothing to lower.
    if (reset && useCache && m_categoryCache.contains(key)) {
        const auto& cached = m_categoryCache[key];
        m_categories = cached.items;
        m_categoryOffset = cached.offset;
        m_hasMoreCategories = cached.hasMore;
        setDeckList({});
        m_deckOffset = 0;
        m_hasMoreDecks = true;
        m_selection.showingDecks = false;
        m_errorText.reset();
        m_showCategorySkeleton = false;
        changed();
        co_return;
    }
    if (reset) {
        m_categoryOffset = 0;
        m_hasMoreCategories = true;
        setDeckList({});
        m_deckOffset = 0;
        m_hasMoreDecks = true;
        m_selection.showingDecks = false;
        m_errorText.reset();
        // Placeholders stand only where the old tiles were cleared; a refresh in place keeps them
        // until the answer comes.
        m_showCategorySkeleton = !preserveExisting;
        if (!preserveExisting) m_categories.clear();
    }
    m_loadingCategories = true;
    changed();
    // Kept by itself because m_categoryOffset may have moved by the time the page arrives;
    // comparing the two shows whether the page still fits.
    const qint64 offset = m_categoryOffset;
    std::shared_ptr<BrowseBackend> backend = m_backend;  // the request may outlive the screen
    try {
        const QList<BrowseCategoryEntry> page = co_await backend->fetchGoalPage(offset, m_selection.query);
        if (!guard) co_return;
        // The record of the key this page was asked for; a next page extends it only when it
        // continues exactly where the record ends.
        PageCache<BrowseCategoryEntry> record;
        bool store = true;
        // The cached record is tried first. Failing that, the list on screen serves if it still
        // ends at this offset. Otherwise the page has nothing to continue and is dropped, as
        // storing it would leave a gap.
        if (!reset) {
            const auto it = m_categoryCache.constFind(key);
            if (it != m_categoryCache.cend() && it->offset == offset) record = *it;
            else if (key == categoryCacheKey(m_selection.query) && m_categoryOffset == offset) record = {m_categories, m_categoryOffset, m_hasMoreCategories};
            else store = false;
        }
        if (store) {
            record.items = record.items + page;
            record.offset = offset + page.size();
            // A full page of 24 promises another. Pages of 24 and 10 end at offset 34 with no more
            // to ask; exactly 24 goals cost one further, empty request.
            record.hasMore = page.size() == kPageSize;
            m_categoryCache.insert(key, record);
            // A page for an earlier query goes into the cache but not onto the screen.
            if (key == categoryCacheKey(m_selection.query)) {
                m_categories = record.items;
                m_categoryOffset = record.offset;
                m_hasMoreCategories = record.hasMore;
            }
        }
        m_showCategorySkeleton = false;
    } catch (const std::exception& error) {
        if (!guard) co_return;
        if (key == categoryCacheKey(m_selection.query)) m_errorText = errorOf(error);
        m_showCategorySkeleton = false;
    }
    if (!guard) co_return;
    // Lowered before afterLoad(), whose refresh would otherwise find a load running and merely
    // mark itself pending again.
    m_loadingCategories = false;
    m_showCategorySkeleton = false;
    changed();
    afterLoad();
}

QString BrowseScreen::currentDeckKey() const { return deckCacheKey(m_selection.goalPath, m_selection.query); }

// Follows the same course as loadCategories, with a goal path as a further condition. The page
// size is passed on, so the request and the test for a full page use the same number.
QCoro::Task<> BrowseScreen::loadCategoryDecks(bool reset, bool useCache) {
    if (!m_backend || !m_selection.goalPath || m_loadingDecks || !(reset || m_hasMoreDecks)) co_return;
    const auto guard = m_lifetime.guard();
    const QString key = currentDeckKey();
    if (reset && useCache && m_deckCache.contains(key)) {
        const auto& cached = m_deckCache[key];
        setDeckList(cached.items);
        m_deckOffset = cached.offset;
        m_hasMoreDecks = cached.hasMore;
        m_errorText.reset();
        m_showDeckSkeleton = false;
        changed();
        co_return;
    }
    if (reset) {
        m_deckOffset = 0;
        m_hasMoreDecks = true;
        m_errorText.reset();
        m_showDeckSkeleton = true;
        setDeckList({});
    }
    m_loadingDecks = true;
    changed();
    const qint64 offset = m_deckOffset;
    // Copied before waiting, since another tap may replace m_selection.goalPath while the request
    // still needs it.
    const QString path = *m_selection.goalPath;
    std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        const QList<DeckSummary> page = co_await backend->fetchDeckPage(path, kPageSize, offset, m_selection.query);
        if (!guard) co_return;
        // True only if the decks are still open and neither goal nor query has changed. A page for
        // a list left behind may still be cached, but does not reach the screen.
        const bool current = m_selection.showingDecks && key == currentDeckKey();
        PageCache<DeckSummary> record;
        bool store = true;
        if (!reset) {
            // Taken out of the cache, so that the page is appended to the list in place rather
            // than to a copy of the thousands of decks before it.
            const auto it = m_deckCache.find(key);
            // The record is extended only when it ends exactly where this page begins; a page
            // asked at 48 fits a record with offset 48.
            if (it != m_deckCache.end() && it->offset == offset) {
                record = std::move(*it);
                m_deckCache.erase(it);
            } else if (current && m_deckOffset == offset) {
                record = {m_decks, m_deckOffset, m_hasMoreDecks};
            } else {
                store = false;
            }
        }
        if (store) {
            // The list shown is the record's: the page extends it.
            const bool extendsShown = current && record.items.constData() == m_decks.constData() && record.items.size() == m_decks.size();
            if (current) m_decks = QList<DeckSummary>();  // not shared while the page is appended
            record.items.append(page);
            record.offset = offset + page.size();
            record.hasMore = page.size() == kPageSize;
            // From here the cache and the shown list share one buffer; that sharing is what the
            // pointer test above recognises on the next page.
            m_deckCache.insert(key, record);
            if (current) {
                // Equal data pointers and sizes meant that both lists shared one buffer, so the
                // shown decks are the start of the new list. Assigning directly lets m_decksKept
                // survive: with 48 decks drawn and 24 new ones, refresh() can tell the grid that
                // the first 48 are unchanged. setDeckList would set that count to 0.
                if (extendsShown) m_decks = record.items;
                else setDeckList(record.items);
                m_deckOffset = record.offset;
                m_hasMoreDecks = record.hasMore;
            }
        }
        if (current) m_showDeckSkeleton = false;
    } catch (const std::exception& error) {
        if (!guard) co_return;
        if (m_selection.showingDecks && key == currentDeckKey()) {
            m_errorText = errorOf(error);
            m_showDeckSkeleton = false;
        }
    }
    if (!guard) co_return;
    // Also when the goal was left meanwhile: the page is not left dimmed.
    m_loadingDecks = false;
    m_showDeckSkeleton = false;
    changed();
    // Comes before the test below: a refresh started here may already be loading the right decks,
    // and then no second load is needed.
    afterLoad();
    // A goal opened while another goal's page was loading did not start its own first load.
    if (!m_refreshPending && m_selection.showingDecks && key != currentDeckKey() && !m_loadingDecks) loadCategoryDecks(true);
}

void BrowseScreen::afterLoad() {
    if (m_refreshPending) refreshBrowse();
}

void BrowseScreen::loadNextPage() {
    if (m_selection.showingDecks) loadCategoryDecks(false);
    else loadCategories(false);
}

void BrowseScreen::handleScroll() {
    QScrollBar* bar = m_column->verticalScrollBar();
    // Starts the next page 220 pixels before the end: at a maximum of 1000 it is asked for from
    // position 780 on.
    if (bar->maximum() - bar->value() > kScrollLoadDistance) return;
    loadNextPage();
}

void BrowseScreen::scheduleFillCheck() {
    // One queued check is enough for any number of refreshes. A hidden page queues none;
    // showEvent() does it on return.
    if (m_fillCheckQueued || !isVisible()) return;
    m_fillCheckQueued = true;
    // After the layouts' queued passes, so the scroll range is that of the page just built.
    QTimer::singleShot(0, this, [this] {
        m_fillCheckQueued = false;
        askNextPageIfNothingToScroll();
    });
}

// In a window taller than its content there is no scroll bar to move, so handleScroll() would
// never ask for more. Each page that arrives leads through refresh() to another check, until the
// page scrolls or nothing is left. After an error it stops, or the failing request would repeat
// without end.
void BrowseScreen::askNextPageIfNothingToScroll() {
    if (!isVisible() || m_loadingCategories || m_loadingDecks || m_errorText || m_refreshPending) return;
    const bool more = m_selection.showingDecks ? m_hasMoreDecks : m_hasMoreCategories;
    if (!more || m_column->verticalScrollBar()->maximum() > 0) return;
    loadNextPage();
}

QCoro::Task<> BrowseScreen::loadGoalStatuses(QString user) {
    if (m_loadingGoalStatuses || !m_backend) co_return;
    m_loadingGoalStatuses = true;
    const auto guard = m_lifetime.guard();
    std::shared_ptr<BrowseBackend> backend = m_backend;
    std::optional<QList<StudyGoal>> goals;
    try {
        goals = co_await backend->fetchGoals(user);
    } catch (const std::exception&) {
    }
    if (!guard) co_return;
    // Lowered before the user check, because the call below for the new user returns at once while
    // the flag is set.
    m_loadingGoalStatuses = false;
    // Another user signed in while this load ran: that user's load was dropped, and these goals
    // are not theirs.
    if (const std::optional<QString> current = userId(); current != user) {
        if (current && !current->isEmpty()) detach(loadGoalStatuses(*current), "goal statuses");
        co_return;
    }
    if (goals) {
        // The map is replaced whole, so goals deleted elsewhere lose their mark.
        QHash<QString, GoalTileStatus> statuses;
        for (const auto& goal : std::as_const(*goals)) statuses.insert(goalKey(goal.goalType, goal.goalText), GoalTileStatus::ready);
        m_goalStatuses = statuses;
    } else {
        m_goalStatuses.clear();
    }
    changed();
}

// ---- navigation -------------------------------------------------------------------------------

void BrowseScreen::handleRootTap(const BrowseCategoryEntry& node) {
    // No load is needed: the groups are built from the goal list already in memory. The deeper
    // fields are cleared so that levelOf lands on the groups.
    m_selection.rootPath = node.categoryPath;
    m_selection.groupPath.reset();
    m_selection.goalPath.reset();
    m_selection.showingDecks = false;
    changed();
}

void BrowseScreen::handleGroupTap(const BrowseCategoryEntry& node) {
    m_selection.groupPath = node.categoryPath;
    m_selection.goalPath.reset();
    m_selection.showingDecks = false;
    changed();
}

// Serves both goal tiles and search results. rootPath, groupPath and query stay, which is how Back
// finds the list the goal was opened from.
void BrowseScreen::handleGoalTap(const BrowseCategoryEntry& node) {
    m_selection.goalPath = node.categoryPath;
    m_selection.showingDecks = true;
    // The lists of another goal never show under this one, even while its own page loads.
    if (!m_loadingDecks) {
        loadCategoryDecks(true);
    } else {
        // loadCategoryDecks would return at once while another page of decks is loading, so here
        // the page is only cleared and dimmed; the running load starts this goal's own when it
        // ends.
        setDeckList({});
        m_showDeckSkeleton = true;
    }
    changed();
}

void BrowseScreen::handleCategoryBack() {
    // Going back loads nothing, as the goal list stays in memory while decks are shown.
    m_selection = afterBack(m_selection);
    changed();
}

void BrowseScreen::commitSearch(const QString& text) {
    m_selection.query = nonEmpty(text.trimmed());
    // Cleared here and not left to refreshBrowse, which returns before its own reset while a load
    // is running.
    m_selection.rootPath.reset();
    m_selection.groupPath.reset();
    m_selection.goalPath.reset();
    m_selection.showingDecks = false;
    refreshBrowse({.resetPath = true});
    changed();
}

QList<BrowseCategoryEntry> BrowseScreen::currentNodes() const {
    switch (level()) {
    case BrowseLevel::decks:
        return {};
    case BrowseLevel::search:
        return m_categories;
    case BrowseLevel::roots:
        return buildRootNodes(m_categories);
    // rootPath and groupPath are read here without a test, which relies on level() giving groups
    // and goals only when they are set, as levelOf does.
    case BrowseLevel::groups:
        return buildGroupNodes(m_categories, *m_selection.rootPath);
    case BrowseLevel::goals:
        return buildGoalNodesForGroup(m_categories, *m_selection.groupPath);
    }
    return {};
}

QString BrowseScreen::headingText() const { return currentBrowseLabel(m_selection); }

std::optional<GoalTileStatus> BrowseScreen::goalStatus(const QString& key) const {
    const auto it = m_goalStatuses.constFind(key);
    if (it == m_goalStatuses.cend()) return std::nullopt;
    return *it;
}

void BrowseScreen::setGoalStatus(const QString& key, std::optional<GoalTileStatus> status) {
    if (status) m_goalStatuses.insert(key, *status);
    else m_goalStatuses.remove(key);
    changed();
}

// ---- goals ------------------------------------------------------------------------------------

QCoro::Task<> BrowseScreen::addGoalFromGroup(BrowseCategoryEntry node) {
    // The user is read before any wait and passed on, so the goal goes to whoever pressed the
    // badge even if the session changes meanwhile.
    const auto user = userId();
    if (!user) {
        message(QStringLiteral("Sign in to add goals."));
        co_return;
    }
    const auto request = goalRequestForGroup(node);
    if (!request) {
        message(QStringLiteral("Unable to add this goal yet."));
        co_return;
    }
    co_await createGoalIfNeeded(*request, *user);
}

QCoro::Task<> BrowseScreen::addGoalFromGoal(BrowseCategoryEntry node) {
    const auto user = userId();
    if (!user) {
        message(QStringLiteral("Sign in to add goals."));
        co_return;
    }
    const auto request = goalRequestForGoal(node);
    if (!request) {
        message(QStringLiteral("Unable to add this goal yet."));
        co_return;
    }
    co_await createGoalIfNeeded(*request, *user);
}

// Looks at the user's goals as the backend has them now and then takes one of four ways: already
// there with the same details, there but lacking some, limit reached, or created. The badge status
// follows along under goalKey.
QCoro::Task<> BrowseScreen::createGoalIfNeeded(GoalRequest request, QString user) {
    const QString text = request.goalText.trimmed().toLower();
    if (text.isEmpty()) {
        message(QStringLiteral("Enter a goal first."));
        co_return;
    }
    if (!m_backend) co_return;
    const auto guard = m_lifetime.guard();
    const QString key = goalKey(request.type, request.goalText);
    // An entry already present is kept, so a goal marked ready does not flicker to loading.
    if (!m_goalStatuses.contains(key)) setGoalStatus(key, GoalTileStatus::loading);
    const qint64 limit = ApiConfig::homeGoalLimit();
    std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        const QList<StudyGoal> goals = co_await backend->fetchGoals(user);
        if (!guard) co_return;
        // Type and text are compared just as goalKey combines them, so the goal found is the one
        // the status key stands for.
        const auto existing = std::find_if(goals.begin(), goals.end(), [&](const StudyGoal& goal) {
            return goal.goalType == request.type && goal.goalText.trimmed().toLower() == text;
        });
        if (existing != goals.end()) {
            setGoalStatus(key, GoalTileStatus::ready);
            if (goalMatches(*existing, request)) {
                message(QStringLiteral("Already on Home."));
                co_return;
            }
            // Details in the request win and the others keep their stored value: a request with a
            // language but no skill changes the language and leaves the skill.
            const StudyGoal updated = co_await backend->updateGoal(
                CategoryPath::normalize(request.categoryPath), existing->id, request.language ? request.language : existing->language,
                request.skill ? request.skill : existing->skill, request.topic ? request.topic : existing->topic);
            if (!guard) co_return;
            if (m_appState) {
                m_appState->emitHomeGoalCreated(updated);
                m_appState->requestHomeRefresh();
            }
            message(QStringLiteral("Updated goal details."));
            co_return;
        }
        // The limit is checked after the search for an existing goal, so updating stays possible
        // when Home is full.
        if (goals.size() >= limit) {
            setGoalStatus(key, std::nullopt);
            message(QStringLiteral("Goal limit reached (%1).").arg(limit));
            co_return;
        }
        StudyGoalFields fields;
        fields.categoryPath = request.categoryPath;
        fields.goalType = request.type;
        fields.language = request.language;
        fields.skill = request.skill;
        fields.topic = request.topic;
        const StudyGoal created = co_await backend->createGoal(request.goalText, user, fields);
        if (!guard) co_return;
        if (m_appState) {
            m_appState->emitHomeGoalCreated(created);
            m_appState->requestHomeRefresh();
        }
        setGoalStatus(key, GoalTileStatus::ready);
        message(QStringLiteral("Added to Home."));
    } catch (const std::exception& error) {
        if (!guard) co_return;
        setGoalStatus(key, std::nullopt);
        message(errorOf(error));
    }
}

// ---- study and download ------------------------------------------------------------------------

bool BrowseScreen::isDeckAdded(const DeckSummary& deck) const {
    return m_appState && browse::isDeckAdded(deck, m_appState->decks(), userId());
}

// Finds or creates a goal named after the deck's topic, links the deck to it and downloads the
// deck if the library lacks it. Signed out or without a backend, it comes down to the download
// alone.
QCoro::Task<> BrowseScreen::studyDeck(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const auto user = userId();
    // Taken before any wait; it decides whether the first link is written as ready or queued.
    const bool added = isDeckAdded(deck);
    if (!user) {
        if (added) {
            message(QStringLiteral("Already in your library."));
            co_return;
        }
        const bool downloaded = co_await downloadDeck(deck, false);
        if (guard && downloaded) message(QStringLiteral("Downloaded. Sign in to add it to Home."));
        co_return;
    }
    if (!m_backend) {
        co_await downloadDeck(deck, true);
        co_return;
    }
    // One press settles its goal before another may: a second press while the first looks up or
    // creates the goal would find no goal either and create a second one (past the limit too).
    if (m_studyGoalBusy) co_return;
    m_studyGoalBusy = true;
    std::shared_ptr<BrowseBackend> backend = m_backend;
    QList<StudyGoal> goals;
    try {
        goals = co_await backend->fetchGoals(*user);
    } catch (const std::exception&) {
        goals.clear();
    }
    // The busy flag is left alone here, as it is a member of a screen that no longer exists.
    if (!guard) co_return;
    const QString topic = deck.topic.trimmed().toLower();
    auto goal = std::find_if(goals.begin(), goals.end(), [&](const StudyGoal& g) { return g.goalText.trimmed().toLower() == topic; });
    std::optional<StudyGoal> target;
    if (goal != goals.end()) target = *goal;
    if (!target) {
        const qint64 limit = ApiConfig::homeGoalLimit();
        if (goals.size() >= limit) {
            // Released before the download, which may take long and should not hold up another
            // deck's goal.
            m_studyGoalBusy = false;
            message(QStringLiteral("Goal limit reached (%1).").arg(limit));
            co_await downloadDeck(deck, true);
            co_return;
        }
        // Carried out of the handler because co_await is not allowed inside a catch block, and the
        // download below has to be awaited.
        std::optional<QString> failure;
        try {
            target = co_await backend->createGoal(deck.topic, *user, StudyGoalFields{});
        } catch (const std::exception& error) {
            failure = errorOf(error);
        }
        if (!guard) co_return;
        m_studyGoalBusy = false;
        if (failure) {
            message(*failure);
            co_await downloadDeck(deck, true);
            co_return;
        }
        // Home is not told at once; it reads its goals again when it is next shown.
        if (m_appState) m_appState->noteGoalsChanged();
    }
    // The goal is settled, whether found or created, so other presses may go on while this one
    // links and downloads.
    m_studyGoalBusy = false;
    // Builds the one row for goal and deck. lastSyncedAt is set only for a ready row, so a queued
    // one does not claim a sync.
    auto link = [&](bool ready) {
        const Timestamp now = Timestamp::nowUtc();
        StudyGoalDeck row;
        row.userId = *user;
        row.goalId = target->id;
        row.deckId = deck.deckId;
        row.status = ready ? StudyGoalDeckStatus::Ready : StudyGoalDeckStatus::Queued;
        row.lastCardCount = deck.cardCount;
        if (ready) row.lastSyncedAt = now;
        row.createdAt = now;
        row.updatedAt = now;
        return QList<StudyGoalDeck>{row};
    };
    try {
        // For a deck not yet in the library the link is written as queued before the download and
        // written again as ready after it. If the download adds nothing, the row stays queued.
        co_await backend->upsertGoalDecks(link(added));
        if (!guard) co_return;
        if (m_appState) m_appState->noteGoalsChanged();
        if (!added) {
            const bool downloaded = co_await downloadDeck(deck, false);
            if (!guard) co_return;
            if (downloaded) co_await backend->upsertGoalDecks(link(true));
            if (!guard) co_return;
            if (m_appState) m_appState->noteGoalsChanged();
        }
    } catch (const std::exception&) {
        co_return;
    }
    message(QStringLiteral("Added to Home."));
}

// True means a deck was added to the library; a missing backend, a running download, a deck
// already there, a failure and a vanished screen all give false. showMessage silences the outcome,
// not the note on missing credentials.
QCoro::Task<bool> BrowseScreen::downloadDeck(DeckSummary deck, bool showMessage) {
    if (!m_backend) {
        message(QStringLiteral("Add Supabase credentials to browse decks."));
        co_return false;
    }
    // One download per deck at a time; the id is removed on every way out below while the screen
    // lives, or the deck could not be fetched again.
    if (m_downloadingDeckIds.contains(deck.deckId)) co_return false;
    const auto guard = m_lifetime.guard();
    // Fixed before waiting, so signing in or out during the download does not change how the deck
    // is saved.
    const bool asCopy = downloadsAsCopy(deck, userId());
    m_downloadingDeckIds.insert(deck.deckId);
    m_downloadProgress.remove(deck.deckId);
    markMoved(deck.deckId);
    changed();
    AnalyticsController* analytics = m_analytics;
    QElapsedTimer started;
    started.start();
    std::shared_ptr<BrowseBackend> backend = m_backend;
    const QString deckId = deck.deckId;
    try {
        // A named callback: GCC 12 may destroy a temporary of an awaited call twice.
        BrowseBackend::ProgressCallback onProgress = [this, guard, deckId](const DeckDownloadProgress& progress) {
            // The download may go on reporting after the screen is gone, so the guard comes before
            // any member.
            if (!guard) return;
            m_downloadProgress.insert(deckId, progress);
            markMoved(deckId);
            changed();
        };
        const DeckDraft draft = co_await backend->fetchDeck(deckId, onProgress);
        if (!guard) co_return false;
        // The count decides, not the finished fetch: zero means nothing new was stored, and
        // without an app state there is nowhere to store it.
        const int added = m_appState ? m_appState->addRemoteDecks({draft}, asCopy, deckId) : 0;
        if (added == 0) {
            if (showMessage) message(QStringLiteral("Deck already in your library."));
            m_downloadingDeckIds.remove(deckId);
            markMoved(deckId);
            changed();
            co_return false;
        }
        if (showMessage) {
            message(asCopy ? QStringLiteral("Saved a copy of \"%1\".").arg(draft.topic) : QStringLiteral("Downloaded \"%1\".").arg(draft.topic));
        }
        if (analytics) {
            analytics->trackEvent(QStringLiteral("deck_download_completed"),
                                  Json{{"topic", deck.topic}, {"saved_copy", asCopy}, {"added_count", added}}, QStringLiteral("Browse"),
                                  deckId, started.elapsed(), true);
        }
        m_downloadingDeckIds.remove(deckId);
        markMoved(deckId);
        changed();
        co_return true;
    } catch (const std::exception& error) {
        if (!guard) co_return false;
        if (showMessage) message(errorOf(error));
        if (analytics) {
            analytics->trackEvent(QStringLiteral("deck_download_failed"), Json{{"topic", deck.topic}, {"error", QString::fromUtf8(error.what())}},
                                  QStringLiteral("Browse"), deckId, started.elapsed(), false);
        }
        m_downloadingDeckIds.remove(deckId);
        markMoved(deckId);
        changed();
        co_return false;
    }
}

bool BrowseScreen::canGeneratePreview(const DeckSummary& deck) const {
    if (!m_auth || !m_auth->user()) return false;
    const AuthUser& user = *m_auth->user();
    // An owner viewing as undercover boss falls through to the rule for everyone else: their own
    // decks or any deck that is not private.
    if (user.role == UserRole::Owner && m_auth->roleOverride() != UserRole::UndercoverBoss) return true;
    return (deck.ownerId && *deck.ownerId == user.id) || deck.visibility != DeckVisibility::Private;
}

void BrowseScreen::setDeckList(QList<DeckSummary> decks) {
    m_decks = std::move(decks);
    // m_decksKept counts the leading decks the grid has already been given; a list set afresh is
    // taken to share none with it.
    m_decksKept = 0;
}

void BrowseScreen::markMoved(const QString& deckId) {
    if (m_movedDecks) m_movedDecks->insert(deckId);
}

void BrowseScreen::ensureDeckPreview(const DeckSummary& deck) {
    if (!m_backend || m_requestedPreviewIds.contains(deck.deckId)) return;
    // Noted before the request, so tiles built again while it runs do not ask twice.
    m_requestedPreviewIds.insert(deck.deckId);
    // The lambda captures nothing and takes everything as parameters: those are copied into the
    // coroutine's frame, whereas captures would vanish with the lambda object while the request is
    // waiting.
    auto task = [](BrowseScreen* self, LifetimeToken::Guard guard, std::shared_ptr<BrowseBackend> backend, DeckSummary deck,
                   bool allowGenerate) -> QCoro::Task<> {
        std::optional<QByteArray> bytes;
        try {
            bytes = co_await backend->loadPreview(deck, allowGenerate);
        } catch (const std::exception&) {
            // A failed request counts as no image.
        }
        // No image (none there, or the request failed): the deck stays in the asked set, so it is
        // not asked again in this visit; a preview made meanwhile comes with the image counter
        // (its job's completion) or at the next visit.
        if (!guard || !bytes) co_return;
        // Raises the number that refresh() hands to the grid for this deck, and the mark below has
        // its tile looked at again.
        ++self->m_pictureNumbers[deck.deckId];
        self->markMoved(deck.deckId);
        self->changed();
    };
    detach(task(this, m_lifetime.guard(), m_backend, deck, canGeneratePreview(deck)), "deck preview");
}

// ---- the page ---------------------------------------------------------------------------------

void BrowseScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    changed();
}

bool BrowseScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_column->viewport() && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        if (resize->size().width() != resize->oldSize().width()) changed();
    }
    return QWidget::eventFilter(watched, event);
}

void BrowseScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (std::exchange(m_visitEnded, false)) beginVisit();
    scheduleFillCheck();  // pages that arrived while the tab was hidden
}

void BrowseScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A window minimised is not a visit ended; a tab put away is.
    if (!event->spontaneous()) m_visitEnded = true;
}

void BrowseScreen::beginVisit() {
    // The preview service lets go of the marks old enough to ask again; the decks with a tile are
    // asked now (those it knows cost no request), the others when their tiles are made.
    m_requestedPreviewIds.clear();
    if (m_backend) m_backend->beginPreviewVisit();
    // isHidden() asks whether the grid itself was put away, which is what matters here while the
    // page is only just being shown.
    if (!m_deckGrid->isHidden()) m_deckGrid->announceTiles();
}

void BrowseScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The header's icons are drawn in palette colours; a theme change draws them again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) changed();
}

// Draws the whole page from the members, so it may run after any change: sizes first, then the
// header, then the widget for the level, then the dimming and the status card.
void BrowseScreen::refresh() {
    // The page's metrics follow the window, not the room the page is given beside the rail and the
    // scroll bar: a scroll bar coming or going changes neither the metrics nor the columns.
    const BrowseLayout layout = BrowseLayout::forWidth(window()->width());
    const int h = int(layout.horizontalInset);
    const int v = int(layout.verticalInset);
    m_column->layout()->setContentsMargins(h, v, h, v);
    const double contentWidth = layout.contentWidth();
    // The field never stands past the page: a scroll bar beside it takes its width from the window's.
    const double room = std::max(220.0, m_column->viewport()->width() - 2 * layout.horizontalInset);
    // At a window width of 700 the field wants 660; a viewport of 680 leaves 640, and the smaller
    // wins.
    m_search->setFixedWidth(int(std::min(layout.searchFieldWidth(), room)));
    // The compact header keeps 8 px between the titles and the refresh button.
    if (auto* headerRow = qobject_cast<QBoxLayout*>(m_refreshButton->parentWidget()->layout());
        headerRow && headerRow->spacing() != (layout.isCompact ? 8 : 0)) {
        headerRow->setSpacing(layout.isCompact ? 8 : 0);
    }
    const AppPalette palette = AppPaletteContext::palette(this);

    const bool busy = m_loadingCategories || m_loadingDecks;
    if (palette.ink != m_iconInk) {
        // Set again only for a new ink: a new icon repaints the header and lays it out again.
        m_iconInk = palette.ink;
        m_refreshButton->setIcon(Icons::icon(QStringLiteral("refresh"), palette.ink, 22));
        m_searchIcon->setIcon(Icons::icon(QStringLiteral("search"), palette.ink, 18));
    }
    m_refreshButton->setEnabled(!busy && m_backend);
    m_refreshButton->setToolTip(busy ? QStringLiteral("Refreshing...") : QStringLiteral("Refresh"));

    const BrowseLevel current = level();
    m_levelTitle->setText(current == BrowseLevel::decks ? QStringLiteral("Packs") : QStringLiteral("Goals"));
    m_back->setVisible(showsBackButton(m_selection));
    m_heading->setText(headingText());

    for (TileGrid* grid : {static_cast<TileGrid*>(m_categoryGrid), static_cast<TileGrid*>(m_shimmerGrid), static_cast<TileGrid*>(m_deckGrid)})
        grid->setContentWidth(contentWidth);

    bool showCategories = false, showShimmer = false, showSingle = false, showEmpty = false, showDecks = false;
    if (current == BrowseLevel::decks) {
        // An empty list still shows the deck grid while a load runs; the empty line waits until
        // the answer is in.
        if (!m_decks.isEmpty() || m_loadingDecks || m_showDeckSkeleton) {
            showDecks = true;
            DeckTileGrid::Actions actions;
            actions.study = [this](const DeckSummary& deck) { detach(studyDeck(deck), "study deck"); };
            actions.busy = [this](const QString& id) { return m_downloadingDeckIds.contains(id); };
            actions.progress = [this](const QString& id) -> std::optional<DeckDownloadProgress> {
                const auto it = m_downloadProgress.constFind(id);
                if (it == m_downloadProgress.cend()) return std::nullopt;
                return *it;
            };
            // The library is read once per rebuild, not once per tile.
            auto library = std::make_shared<const browse::LibraryIndex>(m_appState ? m_appState->decks() : QList<DeckLibraryItem>());
            actions.inLibrary = [library, user = userId()](const DeckSummary& deck) { return library->contains(deck, user); };
            actions.tileBuilt = [this](const DeckSummary& deck) { ensureDeckPreview(deck); };
            if (m_backend) {
                actions.preview = [backend = m_backend](DeckSummary deck) { return backend->loadPreview(std::move(deck), false); };
            }
            if (canOwnerEdit()) actions.owner = [this](const DeckSummary& deck) { detach(showOwnerDeckActions(deck), "owner deck actions"); };
            // Grows with the round for all decks or with a deck's own count: round 2 and one new
            // picture give 3.
            actions.pictureNumber = [this](const QString& id) { return m_pictureRound + m_pictureNumbers.value(id); };
            // Leaves an empty set behind, so until dependencyPass() resets it the next refresh
            // names only decks marked since. m_decksKept is passed before it is raised, as the
            // grid has to hear what it held until now.
            m_deckGrid->setDecks(m_decks, actions, std::exchange(m_movedDecks, QSet<QString>()), m_decksKept);
            m_decksKept = m_decks.size();
        } else {
            showEmpty = true;
            m_emptyLine->setText(QStringLiteral("No decks for this goal."));
        }
    } else {
        const QList<BrowseCategoryEntry> nodes = currentNodes();
        CategoryGrid::Actions actions;
        switch (current) {
        case BrowseLevel::roots:
            actions.tap = [this](const BrowseCategoryEntry& n) { handleRootTap(n); };
            break;
        case BrowseLevel::groups:
            actions.tap = [this](const BrowseCategoryEntry& n) { handleGroupTap(n); };
            actions.addGoal = [this](const BrowseCategoryEntry& n) { detach(addGoalFromGroup(n), "add goal"); };
            actions.status = [this](const BrowseCategoryEntry& n) {
                // The key has to be built as createGoalIfNeeded() builds it, or the status stored
                // there is not found.
                return goalStatus(goalKey(goalTypeForPath(n.categoryPath), goalTextForGroup(n.categoryPath)));
            };
            break;
        case BrowseLevel::goals:
            actions.tap = [this](const BrowseCategoryEntry& n) { handleGoalTap(n); };
            actions.addGoal = [this](const BrowseCategoryEntry& n) { detach(addGoalFromGoal(n), "add goal"); };
            actions.status = [this](const BrowseCategoryEntry& n) {
                return goalStatus(goalKey(goalTypeForPath(n.categoryPath), goalTextForGoal(n.categoryPath)));
            };
            break;
        default:  // search results
            actions.tap = [this](const BrowseCategoryEntry& n) { handleGoalTap(n); };
            break;
        }
        if ((current == BrowseLevel::goals || current == BrowseLevel::search) && canOwnerEdit()) {
            actions.owner = [this](const BrowseCategoryEntry& n) { detach(showOwnerCategoryActions(n), "owner category actions"); };
        }
        const bool generate = ApiConfig::openAiKey().has_value() && !ApiConfig::openAiKey()->isEmpty();
        // Tiles at hand win over placeholders. At the roots there are always Languages and Study,
        // so the skeleton flag on the grid covers the first load there; the separate placeholders
        // serve the other levels. The single box is for a load that kept its old tiles but has
        // none for this level.
        if (!nodes.isEmpty()) {
            showCategories = true;
            m_categoryGrid->setNodes(nodes, actions, generate);
            m_categoryGrid->setSkeleton(m_showCategorySkeleton);
        } else if (m_showCategorySkeleton) {
            showShimmer = true;
            m_shimmerGrid->setCount(std::nullopt);
        } else if (m_loadingCategories) {
            showSingle = true;
        } else {
            showEmpty = true;
            m_emptyLine->setText(current == BrowseLevel::search   ? QStringLiteral("No goals match this search.")
                                 : current == BrowseLevel::groups ? QStringLiteral("No sections available yet.")
                                                                  : QStringLiteral("No goals in this section."));
        }
    }
    m_categoryGrid->setVisible(showCategories);
    m_shimmerGrid->setVisible(showShimmer);
    m_singleShimmer->setVisible(showSingle);
    m_emptyLine->setVisible(showEmpty);
    m_deckGrid->setVisible(showDecks);

    if (m_showDeckSkeleton) {
        // The effect is made once and kept over repeated refreshes; setting none deletes it, which
        // ends the cost of drawing the level through it.
        if (!m_content->graphicsEffect()) {
            auto* effect = new QGraphicsOpacityEffect(m_content);
            effect->setOpacity(0.6);
            m_content->setGraphicsEffect(effect);
        }
        m_deckTint->setGeometry(m_content->rect());
        m_deckTint->show();
        m_deckTint->raise();
    } else {
        m_content->setGraphicsEffect(nullptr);
        m_deckTint->hide();
    }

    // A missing backend outranks an error, as trying again could not help.
    if (!m_backend) {
        m_statusCard->setContent(QStringLiteral("Connect Supabase to browse decks."),
                                 QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to enable deck discovery."), {});
        m_statusCard->show();
    } else if (m_errorText) {
        m_statusCard->setContent(QStringLiteral("Browse is unavailable"), *m_errorText, [this] { refreshBrowse(); });
        m_statusCard->show();
    } else {
        m_statusCard->hide();
    }
    // The level is drawn whole in the next frame: a grid shown or resized here is not left at the
    // place and height of the level before until the layouts' queued passes.
    settleLayouts({m_content, m_statusCard});
    // What was just drawn may be too short to scroll, and then the next page has to be asked for
    // from here.
    scheduleFillCheck();
}
