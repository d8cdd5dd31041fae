/*
 * Builds the library page: totals over the decks, then the selected category's decks and
 * sub-categories as grids of cards and tiles. State changes, category taps and layout-changing
 * resizes schedule a refresh, which recounts the totals and rebuilds the body from AppState. The
 * cards' actions run as detached coroutines on this screen, so one can still be waiting when the
 * page goes; m_lifetime tells it, and results that must be kept go through a QPointer to AppState.
 * m_syncing, m_updating and m_expanding each admit one run at a time and mark the busy deck. Both
 * expansion entry points end in runExpansion, which generates locally or queues a backend job.
 */
#include "screens/library/library_screen.h"

#include "screens/library/deck_card.h"
#include "screens/library/expansion_dialog.h"
#include "services/library_rules.h"
#include "widgets/section_card.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "services/deck_generation_service.h"
#include "services/deck_preview_service.h"
#include "services/generation_job_service.h"
#include "services/supabase_deck_service.h"
#include "services/supabase_worker_service.h"
#include "uikit/floating_label.h"
#include "uikit/tone_label.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/animation_controller.h"
#include "uikit/card.h"
#include "uikit/confirm.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/layout_settle.h"
#include "uikit/page.h"
#include "uikit/busy_spinner.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "widgets/animated_entry.h"
#include "widgets/backdrop.h"
#include "widgets/category_cover_tile.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The search field: as wide as a compact page less its insets, else 320.
int searchWidth(int pageWidth) { return pageWidth < 900 ? std::max(200, pageWidth - 40) : 320; }

// Whether the signed-in user may edit the deck: library::canEditDeck with the user's role and id.
bool canEditDeck(const AuthController& auth, const DeckLibraryItem& item) {
    // With nobody signed in the rule is asked with an empty id, so the role and the item alone
    // decide.
    const auto& user = auth.user();
    return library::canEditDeck(auth.effectiveRole(), user ? std::optional(user->id) : std::nullopt, item);
}

// Children in rows of `columns`, each cell `1 / aspect` as high as it is wide, 12 px apart; as
// tall as its rows (it never scrolls by itself).
class AspectGrid final : public QWidget {
public:
    // The size policy has to announce height-for-width, or layouts would ignore heightForWidth and
    // use the hint computed for a width of 600. The column count is a divisor below, so it must be
    // at least 1.
    AspectGrid(int columns, double aspect, QWidget* parent) : QWidget(parent), m_columns(columns), m_aspect(aspect) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // Takes the child over and keeps the order of the calls as the order of the cells. Nothing is
    // placed here: positions are given in resizeEvent, so the grid is filled before it goes into
    // its layout.
    void add(QWidget* child) {
        child->setParent(this);
        m_children << child;
        updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    // The row count is rounded up, and a gap is counted only between rows. Five children in 3
    // columns make (5 + 2) / 3 = 2 rows; at width 600 and aspect 1.1 a cell is 192 by 174, so the
    // grid is 2 * 174 + 12 = 360 high. An empty grid returns early, as the gap term would
    // otherwise be -12.
    int heightForWidth(int width) const override {
        const int rows = (int(m_children.size()) + m_columns - 1) / m_columns;
        if (rows == 0) return 0;
        return rows * cellHeight(width) + (rows - 1) * kGap;
    }
    QSize sizeHint() const override { return QSize(600, heightForWidth(600)); }

protected:
    void resizeEvent(QResizeEvent*) override {
        // The page's scroll area sizes its column by minimum heights, not by height-for-width: the
        // grid claims its rows' height for the width it got, or what follows it would lie over it
        // (drawn, but out of reach of taps).
        const int needed = heightForWidth(width());
        if (minimumHeight() != needed) setMinimumHeight(needed);
        const int w = cellWidth(width());
        const int h = cellHeight(width());
        for (int i = 0; i < m_children.size(); ++i) {
            // Cells fill row by row: in 3 columns, child 4 lands in row 1, column 1, and with
            // cells of 192 by 174 its corner is at (204, 186).
            const int r = i / m_columns, c = i % m_columns;
            const QRect cell(c * (w + kGap), r * (h + kGap), w, h);
            m_children[i]->setGeometry(cell);
        }
    }

private:
    static constexpr int kGap = 12;
    // The gaps are taken off before dividing, and the division drops the remainder, so a pixel or
    // two can stay free at the right edge. The floor of 1 keeps the width positive when the grid
    // is narrower than its own gaps, as it can be before its first layout.
    int cellWidth(int width) const { return std::max(1, (width - (m_columns - 1) * kGap) / m_columns); }
    int cellHeight(int width) const { return int(cellWidth(width) / m_aspect); }

    int m_columns;
    double m_aspect;
    QList<QWidget*> m_children;
};

// Builds one count card and hands its number label back through `value`, so the caller can update
// the text later. The square gets neither size nor picture here: LibraryCountsStrip::style finds
// it by the name "stat.icon" and reads its "iconName" property. That name and property must stay
// in step with style, which uses the found label without a null check.
Card* statCard(const QString& name, const QString& icon, const QString& label, QLabel** value, QWidget* parent) {
    auto* card = new Card(parent);
    card->setObjectName(name);
    card->setBorder(true);
    card->setRadius(18);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(14, 12, 18, 12);
    h->setSpacing(12);
    auto* square = new QLabel(card);
    square->setObjectName(QStringLiteral("stat.icon"));
    square->setProperty("iconName", icon);
    square->setAlignment(Qt::AlignCenter);
    h->addWidget(square);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    *value = new QLabel(QStringLiteral("0"), card);
    (*value)->setObjectName(QStringLiteral("stat.value"));
    (*value)->setFont(AppTheme::type().titleLarge.withWeight(700).font());
    texts->addWidget(*value);
    texts->addWidget(new ToneLabel(label, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, card));
    h->addLayout(texts);
    h->addStretch(1);
    return card;
}

// The library's entry for an item read earlier, found the way the library finds it: by its
// catalogue id, else by its creation time and title.
std::optional<DeckLibraryItem> libraryEntryOf(const QList<DeckLibraryItem>& decks, const DeckLibraryItem& item) {
    // An empty id counts as no id; otherwise such an item would match whichever entry also holds
    // an empty one.
    const bool byId = item.remoteId && !item.remoteId->isEmpty();
    for (const DeckLibraryItem& entry : decks)
        if (byId ? entry.remoteId == item.remoteId : entry.createdAt == item.createdAt && entry.title == item.title) return entry;
    // The entry may not carry the item's id, so a second pass falls back to creation time and
    // title. It runs only after the whole list was searched by id, which keeps an id match ahead
    // of a look-alike earlier in the list.
    if (byId)
        for (const DeckLibraryItem& entry : decks)
            if (entry.createdAt == item.createdAt && entry.title == item.title) return entry;
    return std::nullopt;
}

// The snack-bar text of a caught failure.
QString failureText(const std::exception& e) { return failureMessage(QString::fromUtf8(e.what())); }

}  // namespace

// The three counts. At a width of at least 640 (the width this strip is given, not the
// window's) the cards wrap with 16 between them; below, they stand in one row that scrolls
// sideways, 140 wide each with 12 between them, in the compact look. The strip takes the height
// its cards need for its width, the row's scroll bar in room of its own below the cards (laid
// over the row, it covered the cards' lower edge).
class LibraryCountsStrip final : public QWidget {
public:
    // The limit belongs to the wrap: 639 gives the scrolling row, 640 the wrap.
    static constexpr int kWrapFrom = 640;

    // Both arrangements are built once, and the cards are later moved between them, so the labels
    // the screen holds on to stay the same widgets when the width changes.
    explicit LibraryCountsStrip(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("library.counts"));
        m_scroll = new QScrollArea(this);
        m_scroll->setObjectName(QStringLiteral("library.statsScroll"));
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
        m_row = new QWidget;
        m_rowLayout = new QHBoxLayout(m_row);
        m_rowLayout->setContentsMargins(0, 0, 0, 0);
        m_rowLayout->setSpacing(12);
        // This stretch stays the row's last item and pushes the cards to the left; place inserts
        // the cards in front of it.
        m_rowLayout->addStretch(1);
        m_scroll->setWidget(m_row);
        m_wrap = new QWidget(this);
        m_wrap->setObjectName(QStringLiteral("library.statsWrap"));
        m_flow = new FlowLayout(m_wrap, 16, 16);
        m_flow->setContentsMargins(0, 0, 0, 0);
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        v->addWidget(m_scroll);
        v->addWidget(m_wrap);
    }

    // Only remembers the card. It enters a layout when place first decides on an arrangement or
    // later switches it, so the cards are to be added before the first resize or arrange.
    void addCard(Card* card) { m_cards << card; }
    // Before the first placement there is no decided arrangement, so the current width answers.
    bool isNarrow() const { return m_narrow.value_or(width() < kWrapFrom); }

    // Puts the cards in the row or the wrap for the current width, in that arrangement's look,
    // and takes the height they need.
    void arrange() { place(true); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        place(false);
    }

private:
    // Moves the cards if the arrangement changed, restyles them if asked or moved, then fixes the
    // heights. The order matters: the style sets widths and margins from which the heights are
    // measured. A plain resize passes false and so leaves the icons alone while the arrangement
    // holds.
    void place(bool restyle) {
        const bool narrow = width() < kWrapFrom;
        // An empty optional is unequal to both true and false, so the first call always enters
        // here and places the cards.
        if (narrow != m_narrow) {
            restyle = true;
            m_narrow = narrow;
            for (Card* card : m_cards) {
                // The card is taken out of both layouts because on the first call it is in neither
                // and later in just one; removing a widget a layout doesn't hold has no effect.
                m_rowLayout->removeWidget(card);
                m_flow->removeWidget(card);
                // The index before the stretch keeps the cards in order: with the stretch alone
                // the count is 1 and the first card goes to 0, then the count is 2 and the second
                // goes to 1.
                if (narrow) m_rowLayout->insertWidget(m_rowLayout->count() - 1, card);
                else m_flow->addWidget(card);
            }
            m_scroll->setVisible(narrow);
            m_wrap->setVisible(!narrow);
        }
        if (restyle) style();
        int height = 0;
        if (narrow) {
            // Three cards need 3 * 140 + 2 * 12 = 444, so a strip 400 wide also reserves the
            // scroll bar's height plus 4, while one 500 wide gets the cards' height alone.
            const QSize row = m_row->sizeHint();
            height = row.height() + (row.width() > width() ? m_scroll->horizontalScrollBar()->sizeHint().height() + 4 : 0);
            m_scroll->setFixedHeight(height);
        } else {
            height = m_flow->heightForWidth(width());
            m_wrap->setFixedHeight(height);
            // The cards' widths may have changed with their look: placed now, not at the next turn.
            m_flow->activate();
        }
        // Minimum and maximum are pinned to the same value, so the page's column can neither
        // squeeze the strip nor stretch it over spare room.
        if (minimumHeight() != height || maximumHeight() != height) setFixedHeight(height);
    }

    // Gives the cards the look of the arrangement in m_narrow, which place must have set before.
    // Colours are read from the palette at each call, so arrange is also the way to bring the
    // cards in line with a changed theme.
    void style() {
        const bool narrow = m_narrow.value_or(false);
        const AppPalette palette = AppPaletteContext::palette(this);
        for (Card* card : m_cards) {
            // Three wide cards take 3 * 200 + 2 * 16 = 632 and so still fit on one line at the
            // limit of 640.
            card->setFixedWidth(narrow ? 140 : 200);
            // The narrow card keeps its label whole: less padding beside the smaller square.
            card->layout()->setContentsMargins(narrow ? 12 : 14, 12, narrow ? 10 : 18, 12);
            card->layout()->setSpacing(narrow ? 10 : 12);
            auto* icon = card->findChild<QLabel*>(QStringLiteral("stat.icon"));
            const int box = narrow ? 32 : 40;
            icon->setFixedSize(box, box);
            // A pixmap has its colour and size baked in, so it is drawn again from the icon's name
            // whenever the look is applied.
            icon->setPixmap(Icons::icon(icon->property("iconName").toString(), palette.teal, narrow ? 18 : 22).pixmap(narrow ? 18 : 22));
            icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;")
                                    .arg(AppPalette::withOpacity(palette.teal, 0.14).name(QColor::HexArgb)));
        }
    }

    QScrollArea* m_scroll;
    QWidget* m_row;
    QHBoxLayout* m_rowLayout;
    QWidget* m_wrap;
    FlowLayout* m_flow;
    QList<Card*> m_cards;
    // Empty until place has run once; afterwards the arrangement the cards are in, which a resize
    // compares with the new width.
    std::optional<bool> m_narrow;
};

// Builds the parts that stay for the screen's life (header, search, counts and an empty body) and
// leaves the contents to the first refresh, scheduled at the end when the labels and layouts that
// refresh uses exist.
LibraryScreen::LibraryScreen(AuthController* auth, AppState* appState, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState) {
    setObjectName(QStringLiteral("library"));
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    m_entrance = new AnimationController(kEntranceMs, this);
    m_generationService = std::make_unique<DeckGenerationService>();
    // Stays null without Supabase settings or a client. The flows test for that: syncing and
    // updating answer with a message, and the quiet sync does nothing.
    if (ApiConfig::hasSupabase() && m_auth->client()) m_deckService = std::make_unique<SupabaseDeckService>(m_auth->client());
    // Starts the load without waiting for it. Code that needs the settings awaits ensureLoaded
    // again before reading them, so nothing depends on this call having finished.
    detach(BackendSettingsStore::instance().ensureLoaded(), "backend settings");
    // The default source of previews; setPreviewLoader can put another in its place.
    m_previewLoader = [](DeckSummary deck) { return DeckPreviewService::instance().loadPreviewBytes(std::move(deck), false); };

    m_backdrop = new AppBackdrop(this);
    m_backdrop->setVisible(false);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("library.scroll"));
    stack->addWidget(m_column);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("library.header"));
    auto* hv = new QVBoxLayout(header);
    hv->setContentsMargins(0, 0, 0, 0);
    hv->setSpacing(6);
    auto* title = new ToneLabel(QStringLiteral("Deck Library"), AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, header);
    title->setObjectName(QStringLiteral("library.title"));
    auto* subtitle = new ToneLabel(QStringLiteral("Track every AI-built deck and jump back into review sessions."),
                                   AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, header);
    subtitle->setWordWrap(true);
    hv->addWidget(title);
    hv->addWidget(subtitle);

    auto* filters = new QWidget;
    auto* fv = new QVBoxLayout(filters);
    fv->setContentsMargins(0, 0, 0, 0);
    fv->setSpacing(6);
    fv->addSpacing(FloatingLabel::kRoomAbove);
    m_search = new QLineEdit(filters);
    m_search->setObjectName(QStringLiteral("library.search"));
    m_search->setPlaceholderText(QStringLiteral("Find by topic or tag"));
    m_searchIcon = m_search->addAction(Icons::icon(QStringLiteral("search"), AppPaletteContext::palette(this).ink, 18),
                                       QLineEdit::LeadingPosition);
    m_searchIcon->setObjectName(QStringLiteral("library.searchIcon"));
    fv->addWidget(m_search, 0, Qt::AlignLeft);
    FloatingLabel::attach(m_search, QStringLiteral("Search decks"));

    m_counts = new LibraryCountsStrip;
    const QList<std::tuple<QString, QString, QString>> stats = {
        {QStringLiteral("library.stat.decks"), QStringLiteral("layers"), QStringLiteral("Total decks")},
        {QStringLiteral("library.stat.cards"), QStringLiteral("style"), QStringLiteral("Total cards")},
        {QStringLiteral("library.stat.ai"), QStringLiteral("auto_awesome"), QStringLiteral("AI decks")}};
    // The order of `stats` fixes the indexes refresh writes to: m_statValues[0] is decks, [1]
    // cards and [2] AI decks. A count inserted in between has to be matched there.
    for (const auto& [name, icon, label] : stats) {
        QLabel* value = nullptr;
        m_counts->addCard(statCard(name, icon, label, &value, m_counts));
        m_statValues << value;
    }

    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("library.body"));
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(12);

    QVBoxLayout* v = m_column->layout();
    v->setSpacing(24);
    v->addWidget(new AnimatedEntry(m_entrance, 0.0, 0.4, header));
    v->addWidget(new AnimatedEntry(m_entrance, 0.1, 0.6, filters));
    v->addWidget(new AnimatedEntry(m_entrance, 0.2, 0.7, m_counts));
    v->addWidget(new AnimatedEntry(m_entrance, 0.3, 0.9, m_body));
    v->addStretch(1);

    // The connections have the scheduler as their context, so Qt drops them when it is destroyed
    // and the lambdas can't reach a dead one. They schedule rather than refresh directly, because
    // a change can be raised from a card's own click, and rebuilding at once would remove that
    // card under its handler.
    connect(m_appState, &AppState::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });

    m_entrance->forward();
    m_refresh->schedule();
}

// The lifetime ends first, so a coroutine that resumes later finds its guard false and leaves
// before it touches a member. After that the generation service is told to stop its work.
LibraryScreen::~LibraryScreen() {
    m_lifetime.end();
    if (m_generationService) m_generationService->dispose();
}

void LibraryScreen::setDeckService(std::unique_ptr<SupabaseDeckService> service) { m_deckService = std::move(service); }

// Cards get a copy of the loader when they are built, so a refresh is needed for the new one to
// reach the page.
void LibraryScreen::setPreviewLoader(LibraryDeckPreview::Loader loader) {
    m_previewLoader = std::move(loader);
    m_refresh->schedule();
}

void LibraryScreen::flushRefresh() { m_refresh->flush(); }

// Empty until the first refresh has filled the body. The pointers are good only until the next
// rebuild, which discards these cards.
QList<LibraryDeckCard*> LibraryScreen::deckCards() const { return m_body->findChildren<LibraryDeckCard*>(); }

void LibraryScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The backdrop is shown only when the screen stands as a page or window of its own. This is
    // decided here and not in the constructor, since it depends on where the screen has been put.
    m_backdrop->setVisible(Page::isPage(this) || isWindow());
    m_backdrop->setGeometry(rect());
    m_backdrop->lower();
    // The body is rebuilt only when the width crosses 900 or changes the number of columns. Going
    // from 950 to 960 with the same columns needs no rebuild, as the grids and the strip lay
    // themselves out on their own resize.
    if ((width() < 900) != m_compact || library::gridColumns(width()) != m_columns) m_refresh->schedule();
    // A compact page's field follows every change of its width.
    m_search->setFixedWidth(searchWidth(width()));
}

// The search icon is drawn in the theme's ink: drawn again when the theme changes.
void LibraryScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        m_searchIcon->setIcon(Icons::icon(QStringLiteral("search"), AppPaletteContext::palette(this).ink, 18));
}

// Without a snack-bar host around the screen the text is dropped silently.
void LibraryScreen::showMessage(const QString& text) {
    if (auto* host = SnackbarHost::of(this)) host->showMessage(text);
}

bool LibraryScreen::isOwner() const { return m_auth->effectiveRole() == UserRole::Owner; }

// Compares creation time and title and leaves the catalogue id out, so a deck that receives its id
// in the middle of a run still counts as the running one. With nothing running the answer is
// false.
bool LibraryScreen::sameEntry(const std::optional<DeckLibraryItem>& running, const DeckLibraryItem& item) const {
    return running && running->createdAt == item.createdAt && running->title == item.title;
}

void LibraryScreen::refresh() {
    // These two are also what resizeEvent compares against; if they were not updated here, it
    // would go on scheduling refreshes after the layout had caught up.
    m_compact = width() < 900;
    m_columns = library::gridColumns(width());
    m_column->layout()->setContentsMargins(m_compact ? 20 : 40, m_compact ? 28 : 36, m_compact ? 20 : 40, m_compact ? 28 : 36);
    m_search->setFixedWidth(searchWidth(width()));

    const QList<DeckLibraryItem> items = m_appState->decks();
    qint64 cards = 0, ai = 0;
    for (const DeckLibraryItem& item : items) {
        cards += item.cards;
        // The tag has to match "AI" exactly, case included.
        if (item.tags.contains(QStringLiteral("AI"))) ++ai;
    }
    // While the library is read, its counts are not known yet: none is shown (not a library of 0).
    const bool loading = m_appState->isLoading();
    m_statValues[0]->setText(loading ? QString() : QString::number(items.size()));
    m_statValues[1]->setText(loading ? QString() : QString::number(cards));
    m_statValues[2]->setText(loading ? QString() : QString::number(ai));
    // Called after the texts are set, as the strip measures its cards, and with a restyle even at
    // an unchanged width, so the icons take the current palette.
    m_counts->arrange();
    rebuildBody();
    // The new level is drawn whole in the next frame, not a frame or two after an empty body.
    settleLayouts({m_counts, m_body});
}

void LibraryScreen::rebuildBody() {
    // Runs from the queued refresh only: no tap on the old level is on the stack.
    discardLayoutItems(m_bodyLayout);
    const QList<DeckLibraryItem> items = m_appState->decks();
    const double aspect = m_compact ? 1.15 : 1.1;
    // The spinner is only for a read that has delivered nothing yet. If decks are already there
    // while loading goes on, they are shown as usual below.
    if (items.isEmpty() && m_appState->isLoading()) {
        // The library is being read (a big file takes a while): a spinner, never the empty card.
        auto* loading = new QWidget(m_body);
        loading->setObjectName(QStringLiteral("library.loading"));
        auto* v = new QVBoxLayout(loading);
        v->setContentsMargins(0, 24, 0, 24);
        v->addWidget(new BusySpinner(36, 4, loading), 0, Qt::AlignHCenter);
        m_bodyLayout->addWidget(loading);
        return;
    }
    if (items.isEmpty()) {
        auto* empty = new Card(m_body);
        empty->setObjectName(QStringLiteral("library.empty"));
        empty->setBorder(true);
        auto* v = new QVBoxLayout(empty);
        v->setContentsMargins(24, 24, 24, 24);
        v->setSpacing(8);
        v->addWidget(new ToneLabel(QStringLiteral("No decks yet"), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, empty));
        v->addWidget(new ToneLabel(QStringLiteral("Generate your first deck in the Studio to see it here."), AppTheme::type().bodyMedium,
                                   &AppPalette::ink, 0.6, empty));
        auto* studio = themedButton(QStringLiteral("Go to Studio"), ButtonVariant::kFilled, QStringLiteral("library.goToStudio"),
                                    QStringLiteral("auto_awesome"), empty);
        v->addSpacing(8);
        v->addWidget(studio, 0, Qt::AlignLeft);
        m_bodyLayout->addWidget(empty);
        return;
    }

    // The level points at nodes owned by the cached category index, so it may be used only while
    // that index isn't replaced. Nothing in the rest of this method replaces it.
    const library::LibraryLevel level = library::levelFor(categoryIndex(items), items, m_selectedKey);

    auto* heading = new ToneLabel(QStringLiteral("Categories"), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, m_body);
    heading->setObjectName(QStringLiteral("library.categoriesHeading"));
    m_bodyLayout->addWidget(heading);
    auto* row = new QWidget(m_body);
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->setSpacing(8);
    // The chain is empty at the top of the tree, where there is nothing to go back to.
    if (!level.chain.isEmpty()) {
        auto* back = themedButton(QStringLiteral("Back"), ButtonVariant::kText, QStringLiteral("library.back"), QStringLiteral("arrow_back"), row);
        connect(back, &QPushButton::clicked, this, [this] { goBack(); });
        rh->addWidget(back);
    }
    auto* current = new ToneLabel(level.heading, AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, row);
    current->setObjectName(QStringLiteral("library.level"));
    rh->addWidget(current);
    rh->addStretch(1);
    m_bodyLayout->addWidget(row);

    if (!level.decks.isEmpty()) {
        auto* grid = new AspectGrid(m_columns, aspect, m_body);
        grid->setObjectName(QStringLiteral("library.deckGrid"));
        // The actions capture the item by value. The list read here is local, and the card itself
        // can be discarded by a refresh while its action still waits; the coroutines take their
        // own copy as a parameter for the same reason.
        for (const DeckLibraryItem& item : level.decks) {
            DeckCardActions a;
            a.open = [this, item] { openDeck(item); };
            a.review = [this, item] { reviewDeck(item); };
            a.addCards = [this, item] { detach(expandDeck(item), "add cards"); };
            a.quickGenerate = [this, item] { detach(quickExpandDeck(item), "quick generate"); };
            a.sync = [this, item] { detach(syncDeck(item), "deck sync"); };
            if (item.sourceDeckId && !item.sourceDeckId->isEmpty())
                a.update = [this, item] { detach(updateFromSource(item), "deck update"); };
            a.remove = [this, item] { detach(deleteDeck(item), "delete deck"); };
            // These marks are worked out anew at each rebuild, which is why the flows schedule a
            // refresh after setting one of the members and again after clearing it.
            a.expanding = sameEntry(m_expanding, item);
            a.syncing = sameEntry(m_syncing, item);
            a.updating = sameEntry(m_updating, item);
            a.canEdit = canEditDeck(*m_auth, item);
            // The mode switch is offered only for decks generated with mirrored cards; one with no
            // stored choice starts at Both.
            if (item.draft && item.draft->generationSettings && item.draft->generationSettings->mirrorCards) {
                a.bilingualMode = item.bilingualMode.value_or(BilingualReviewMode::Both);
                a.setBilingualMode = [this, item](BilingualReviewMode mode) { m_appState->updateBilingualMode(item, mode); };
            }
            a.preview = m_previewLoader;
            grid->add(new LibraryDeckCard(item, std::move(a)));
        }
        m_bodyLayout->addWidget(grid);
    }
    if (!level.categories.isEmpty()) {
        auto* grid = new AspectGrid(m_columns, aspect, m_body);
        grid->setObjectName(QStringLiteral("library.categoryGrid"));
        // Missing covers may be generated only when an OpenAI key is present; an unset key and an
        // empty one count the same.
        const bool mayGenerate = !ApiConfig::openAiKey().value_or(QString()).isEmpty();
        for (const library::CategoryNode* node : level.categories) {
            CategoryCoverTile::Config config;
            config.categoryPath = node->path;
            config.label = node->name;
            config.selected = node->key == m_selectedKey;
            config.accent = node->accent();
            // The tap handler keeps a copy of the key and not the node, because the node goes when
            // the category index is rebuilt.
            const QString key = node->key;
            config.onTap = [this, key] { selectCategory(key); };
            config.generateIfMissing = mayGenerate;
            auto* tile = new CategoryCoverTile(config);
            tile->setObjectName(QStringLiteral("library.category"));
            tile->setProperty("categoryKey", key);
            grid->add(tile);
        }
        m_bodyLayout->addWidget(grid);
    }
    if (level.decks.isEmpty() && level.categories.isEmpty()) {
        auto* none = new ToneLabel(QStringLiteral("No decks in this category."), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_body);
        none->setObjectName(QStringLiteral("library.noDecks"));
        m_bodyLayout->addWidget(none);
    }
}

// The rebuild is left to the scheduler: the tap comes from a tile in the body, and rebuilding now
// would discard it while its handler runs.
void LibraryScreen::selectCategory(const QString& key) {
    m_selectedKey = key;
    m_refresh->schedule();
}

// Looks the parent up in the current tree, so the step back follows the decks as they are now and
// not as they were when the page was drawn.
void LibraryScreen::goBack() {
    m_selectedKey = library::parentKey(m_selectedKey, categoryIndex(m_appState->decks()).root().sortedChildren());
    m_refresh->schedule();
}

// Keeps one index and builds another only when the decks no longer file the same way, which spares
// a rebuild on refreshes that change nothing about the categories. The returned reference, and the
// nodes under it, hold until a call with decks that file differently.
const library::CategoryIndex& LibraryScreen::categoryIndex(const QList<DeckLibraryItem>& items) {
    if (!m_categoryIndex || !m_categoryIndex->filesSameAs(items)) m_categoryIndex = std::make_unique<library::CategoryIndex>(items);
    return *m_categoryIndex;
}

// ---- opening, reviewing, deleting ------------------------------------------------------------------

void LibraryScreen::openDeck(const DeckLibraryItem& item) {
    if (!library::hasCards(item)) return showMessage(QStringLiteral("This deck has no generated cards yet."));
    // Where to go is supplied from outside; with no route set the tap does nothing.
    if (m_routes.open) m_routes.open(this, item);
}

void LibraryScreen::reviewDeck(const DeckLibraryItem& item) {
    if (!library::hasCards(item)) return showMessage(QStringLiteral("This deck has no generated cards yet."));
    if (m_routes.review) m_routes.review(this, item);
}

// Asks first and removes the deck only on a yes. The item is a copy, so it stays valid through the
// question even if the card that started it is gone.
QCoro::Task<> LibraryScreen::deleteDeck(DeckLibraryItem item) {
    auto alive = m_lifetime.guard();
    // Arguments of awaited calls are named locals throughout: GCC 12 destroys a temporary passed
    // by value to an awaited coroutine twice, which corrupts the heap.
    const QString title = QStringLiteral("Delete this deck?");
    const QString message = library::deleteConfirmText(item);
    const QString label = QStringLiteral("Delete");
    const bool yes = co_await confirm(this, title, message, label);
    // The page can go while the question is open, so the guard is tested before the answer and
    // before a member is used.
    if (!alive || !yes) co_return;
    m_appState->removeDeck(item);
    showMessage(library::deleteMessage(item));
}

// ---- sync and update -------------------------------------------------------------------------------

QCoro::Task<> LibraryScreen::syncDeck(DeckLibraryItem item) {
    // One sync at a time for the whole page, whichever deck it is for; autoSyncDeck shares this
    // flag. No wait lies between this test and the setting of m_syncing, so two quick taps can't
    // both get through.
    if (m_syncing) co_return;
    if (!m_deckService) co_return showMessage(QStringLiteral("Add Supabase credentials to enable cloud sync."));
    if (!canEditDeck(*m_auth, item)) co_return showMessage(QStringLiteral("Duplicate this deck to edit and sync it."));
    if (!library::hasCards(item)) co_return showMessage(QStringLiteral("This deck has no generated cards yet."));
    // The draft is dereferenced on the strength of the hasCards test above. The item's catalogue
    // id is put into what is sent, so that the existing catalogue deck is updated and no second
    // one is made.
    const DeckDraft deck = library::applyRemoteId(*item.draft, item.remoteId);
    auto alive = m_lifetime.guard();
    // The library outlives this page: the catalogue deck is recorded also when the page went
    // meanwhile, or the next sync would upload a second one.
    const QPointer<AppState> appState = m_appState;
    m_syncing = item;
    m_refresh->schedule();
    try {
        const DeckSyncResult result = co_await m_deckService->syncDeck(deck);
        if (appState) appState->markDeckUploaded(item, result.remoteId, result.ownerId, result.sourceDeckId, result.visibility);
        if (!alive) co_return;
        showMessage(library::syncMessage(result));
    } catch (const std::exception& e) {
        if (alive) showMessage(failureText(e));
    }
    // A failure caught above falls through to here as well, so the mark is cleared on both
    // outcomes. If the page is gone, the mark went with it and must not be touched.
    if (!alive) co_return;
    m_syncing.reset();
    m_refresh->schedule();
}

// Fetches the source deck, appends the cards this deck doesn't have yet and stores the result in
// the library. The deck's own cards are kept, with the new ones after them.
QCoro::Task<> LibraryScreen::updateFromSource(DeckLibraryItem item) {
    if (m_updating) co_return;
    if (!m_deckService) co_return showMessage(QStringLiteral("Add Supabase credentials to update this deck."));
    if (!item.sourceDeckId || item.sourceDeckId->isEmpty()) co_return showMessage(QStringLiteral("No source deck found for updates."));
    if (!library::hasCards(item)) co_return showMessage(QStringLiteral("This deck has no cards to update."));
    auto alive = m_lifetime.guard();
    m_updating = item;
    m_refresh->schedule();
    try {
        const DeckDraft source = co_await m_deckService->fetchDeckById(*item.sourceDeckId);
        if (!alive) co_return;
        const QList<FlashcardDraft> added = library::newSourceCards(*item.draft, source);
        // With nothing new the deck isn't written at all; the message below then reports a count
        // of 0.
        if (!added.isEmpty()) {
            DeckDraft updated = *item.draft;
            updated.cards += added;
            // The settings are merged after the cards were appended, so they get the new total: 20
            // cards plus 5 added passes 25.
            updated.generationSettings =
                library::mergeUpdateSettings(item.draft->generationSettings, source.generationSettings, updated.cards.size());
            m_appState->updateDeck(item, updated);
        }
        showMessage(library::updateMessage(int(added.size())));
    } catch (const std::exception& e) {
        if (alive) showMessage(failureText(e));
    }
    if (!alive) co_return;
    m_updating.reset();
    m_refresh->schedule();
}

// ---- expansion ---------------------------------------------------------------------------------------

std::optional<QString> LibraryScreen::expansionBlock(const DeckLibraryItem& item) const {
    // Answers the first reason that stops an expansion, as text to show, or nothing if it may
    // start. The tests hold only for this moment: the callers wait afterwards, and so runExpansion
    // tests again for a run that has begun since.
    if (!canEditDeck(*m_auth, item)) return QStringLiteral("Duplicate this deck to add more cards.");
    if (m_appState->generationProgress()) return QStringLiteral("Finish the current generation before adding cards.");
    if (!library::hasCards(item)) return QStringLiteral("This deck has no generated cards yet.");
    return std::nullopt;
}

QCoro::Task<bool> LibraryScreen::isBackendAllowed() {
    if (!ApiConfig::hasSupabase() || !m_auth->user()) co_return false;
    auto alive = m_lifetime.guard();
    co_await BackendSettingsStore::instance().ensureLoaded();
    // The user is tested again because a sign-out can happen during the wait, and the next
    // statement dereferences it. A false answer can therefore also mean that the page is gone, so
    // callers test their own guard after awaiting this.
    if (!alive || !m_auth->user()) co_return false;
    co_return expansion::backendAllowed(true, BackendSettingsStore::instance().settings().value(), m_auth->effectiveRole(),
                                        m_auth->user()->allowBackendGeneration);
}

QCoro::Task<bool> LibraryScreen::audioDisabled() {
    // No member of the screen is used after this wait, so this coroutine needs no lifetime guard;
    // its callers test theirs.
    co_await BackendSettingsStore::instance().ensureLoaded();
    co_return BackendSettingsStore::instance().settings().value().audioGenerationDisabled;
}

// Asks for the settings in a dialog, picks the route, builds the request and hands over to
// runExpansion. m_expanding isn't raised while the dialog is open; runExpansion raises it and
// refuses if another flow got there first.
QCoro::Task<> LibraryScreen::expandDeck(DeckLibraryItem item) {
    if (m_expanding) co_return;
    if (auto block = expansionBlock(item)) co_return showMessage(*block);
    auto alive = m_lifetime.guard();
    const bool owner = isOwner();
    const DeckDraft deck = *item.draft;
    auto* dialog = new DeckExpansionDialog(item, deck, owner, m_auth);
    // Taken before the dialog opens, because the dialog may no longer exist once its answer
    // arrives. The shared pointer keeps the last chosen values alive past it.
    const auto latest = dialog->latest();
    dialog->open(this);
    const Overlay::Answer answer = co_await dialog->result();
    if (!alive || !answer) co_return;
    const std::optional<expansion::ExpansionConfig> chosen = *latest;

    // The route is decided after the dialog, from the rights and preference as they stand at that
    // point, not as they were when it opened.
    const bool allowed = co_await isBackendAllowed();
    if (!alive) co_return;
    const bool prefers = m_auth->user() && m_auth->user()->prefersBackendGeneration;
    const expansion::Route route = expansion::chooseRoute(allowed, deck.visibility, prefers);
    if (route == expansion::Route::PublicNeedsBackend) co_return showMessage(expansion::kPublicNeedsBackend);
    const bool noAudio = co_await audioDisabled();
    if (!alive) co_return;
    expansion::ExpansionConfig config = *chosen;
    // For anyone but the owner only the image style and the card count come from the dialog; the
    // rest is taken from the environment's configuration.
    if (!owner) config = expansion::envExpansionConfig(chosen->imageStyle, chosen->cardCount);
    const DeckRequest request = expansion::expansionRequest(deck, config, noAudio);
    co_await runExpansion(item, deck, request, route == expansion::Route::Backend);
}

// The same path as expandDeck without the dialog: quickConfig derives the settings from the deck
// and the role. An owner needs saved generation settings for this and is sent to "Add cards" if
// there are none; other users aren't held to that.
QCoro::Task<> LibraryScreen::quickExpandDeck(DeckLibraryItem item) {
    if (m_expanding) co_return;
    if (auto block = expansionBlock(item)) co_return showMessage(*block);
    const bool owner = isOwner();
    const DeckDraft deck = *item.draft;
    if (owner && !deck.generationSettings) co_return showMessage(QStringLiteral("No saved generation settings. Use Add cards to set them."));
    auto alive = m_lifetime.guard();
    const bool noAudio = co_await audioDisabled();
    if (!alive) co_return;
    const DeckRequest request = expansion::expansionRequest(deck, expansion::quickConfig(deck, owner), noAudio);
    const bool allowed = co_await isBackendAllowed();
    if (!alive) co_return;
    const bool prefers = m_auth->user() && m_auth->user()->prefersBackendGeneration;
    const expansion::Route route = expansion::chooseRoute(allowed, deck.visibility, prefers);
    if (route == expansion::Route::PublicNeedsBackend) co_return showMessage(expansion::kPublicNeedsBackend);
    co_await runExpansion(item, deck, request, route == expansion::Route::Backend);
}

// Carries out an expansion whose request and route are settled. A backend run checks the balance
// and queues a job; a local run reserves the tokens, generates here with shared progress and then
// syncs quietly. Errors from either route are caught in one place and shown, and m_expanding is
// cleared on the way out while the page lives.
QCoro::Task<> LibraryScreen::runExpansion(DeckLibraryItem item, DeckDraft deck, DeckRequest request, bool backend) {
    if (m_expanding) co_return;  // another flow started while this one waited
    auto alive = m_lifetime.guard();
    const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request, deck.cards);
    const qint64 count = request.cardCount;
    // The app state outlives this page: a local run ends the shared progress whether or not this
    // page is still there (it goes when the owner switches the undercover view or signs out), or
    // the progress card would stay and every later run would be refused.
    const QPointer<AppState> appState = m_appState;

    if (backend) {
        if (!m_auth->hasUnlimitedTokens()) {
            // An unknown balance counts as 0. An exact fit passes: 5 against an estimate of 5 goes
            // on, 4 is refused. Nothing is reserved here for a backend run; the estimate travels
            // with the job instead.
            const qint64 balance = m_auth->effectiveTokenBalance().value_or(0);
            if (balance < estimate.tokenBatches) co_return showMessage(expansion::insufficientTokensText(balance, estimate.tokenBatches));
        }
    } else if (m_appState->generationProgress()) {
        // Tested again although expansionBlock did so, because a generation can have started
        // elsewhere while the dialog or the settings were awaited, and the progress is shared.
        co_return showMessage(QStringLiteral("Finish the current generation before adding cards."));
    }

    // Raised before the first wait: a second run started while the tokens are reserved is refused.
    m_expanding = item;
    m_refresh->schedule();
    if (!backend) {
        // What is reserved stays spent, also when the run then fails.
        const auto refused = co_await m_auth->reserveGenerationTokens(estimate);
        if (!alive) co_return;
        // A refusal is a text to show. This early return skips the clean-up at the end, so the
        // mark is cleared here, or the page would refuse further expansions.
        if (refused) {
            m_expanding.reset();
            m_refresh->schedule();
            co_return showMessage(*refused);
        }
    }

    GenerationProgress progress;
    progress.stage = GenerationStage::Text;
    progress.completed = 0;
    progress.total = 1;
    progress.message = QStringLiteral("Drafting cards");
    progress.stepIndex = 1;
    // Two steps are there in any case, and images and audio add one each: a request with images
    // only has 3, one with both has 4.
    progress.stepTotal = 2 + (request.generateImages ? 1 : 0) + (request.generateAudio ? 1 : 0);
    // Only a local run takes the shared progress; a backend run is followed as a tracked remote
    // job, so it neither starts nor ends this one.
    if (!backend) m_appState->startGeneration(progress, item.title);

    try {
        if (backend) {
            co_await queueBackendExpansion(item, deck, estimate, request);
            if (!alive) co_return;
            showMessage(QStringLiteral("Queued %1 new card(s).").arg(count));
        } else {
            // The callback holds the app state and not the screen, so it can go on reporting after
            // the page has closed.
            const GenerationProgressCallback onProgress = [appState](const GenerationProgress& p) {
                if (appState) appState->updateGeneration(p);
            };
            const DeckGenerationResult result = co_await m_generationService->extendDeck(deck, request, onProgress);
            // The new cards were made and paid for: they are kept, shown or not.
            if (appState) {
                // Both calls come before the guard is tested, so a run that outlives its page
                // still stores the deck and ends the progress.
                appState->updateDeck(item, result.deck);
                appState->completeGeneration();
            }
            if (!alive) co_return;
            showMessage(library::expansionMessage(count, item.title, result.warnings));
            // The deck as the library now holds it: a sync that ended during the run gave it its
            // catalogue id, which the quiet sync must update rather than upload a second deck.
            const std::optional<DeckLibraryItem> current = libraryEntryOf(m_appState->decks(), item);
            // Detached, so the expansion ends without waiting for the upload. The sync may also
            // decline, for instance when another one is running; the cards are in the library
            // either way.
            if (current && current->draft) detach(autoSyncDeck(*current, *current->draft), "sync after adding cards");
        }
    } catch (const std::exception& e) {
        if (!backend && appState) appState->completeGeneration();
        if (alive) showMessage(failureText(e));
    }
    if (!alive) co_return;
    m_expanding.reset();
    m_refresh->schedule();
}

// Finds the catalogue id a backend job should work on and uploads the deck if it has none. An
// empty answer means there is no id to use; the caller turns that into an error, unless the page
// is gone.
QCoro::Task<std::optional<QString>> LibraryScreen::ensureBackendDeckId(DeckLibraryItem item, DeckDraft deck) {
    // For a public deck with a source, the source's id is used, ahead of the item's own.
    if (item.visibility == DeckVisibility::Public && item.sourceDeckId && !item.sourceDeckId->isEmpty()) co_return item.sourceDeckId;
    if (item.remoteId && !item.remoteId->isEmpty()) co_return item.remoteId;
    if (!m_deckService) {
        showMessage(QStringLiteral("Add Supabase credentials to enable cloud generation."));
        co_return std::nullopt;
    }
    if (!m_auth->user()) {
        showMessage(QStringLiteral("Sign in to sync this deck to the cloud."));
        co_return std::nullopt;
    }
    auto alive = m_lifetime.guard();
    const QPointer<AppState> appState = m_appState;
    try {
        const DeckSyncResult result = co_await m_deckService->syncDeck(deck);
        // Recorded before the guard is tested: the deck is in the catalogue by now, and without
        // its id in the library a later sync would upload it again.
        if (appState) appState->markDeckUploaded(item, result.remoteId, result.ownerId, result.sourceDeckId, result.visibility);
        if (!alive) co_return std::nullopt;
        co_return result.remoteId;
    } catch (const std::exception&) {
        if (alive) showMessage(QStringLiteral("Cloud sync failed. Try again."));
    }
    co_return std::nullopt;
}

// Makes sure the deck is in the cloud, queues the job, tracks it and then sees to the worker.
// Failures are thrown, and runExpansion's handler shows their text.
QCoro::Task<> LibraryScreen::queueBackendExpansion(DeckLibraryItem item, DeckDraft deck, OpenAiCostEstimate estimate, DeckRequest request) {
    auto alive = m_lifetime.guard();
    const QString userId = m_auth->user() ? m_auth->user()->id : QString();
    if (userId.isEmpty()) throw std::runtime_error("User session not available.");
    const std::optional<QString> deckId = co_await ensureBackendDeckId(item, deck);
    // Tested before the id, because an empty id can also mean that the page went during the
    // upload; that case should end quietly and not as an error.
    if (!alive) co_return;
    if (!deckId || deckId->isEmpty()) throw std::runtime_error("Cloud sync required before expansion.");
    // Created at the first backend run and kept for later ones.
    if (!m_jobService) m_jobService = std::make_unique<GenerationJobService>(m_auth->client());
    const Json payload = expansion::expansionPayload(*deckId, request, estimate);
    const QString jobId = co_await m_jobService->enqueueJob(payload, userId, deckId);
    if (!alive) co_return;
    // The job is tracked as soon as it has an id, before the worker is attempted, so it shows up
    // however the start turns out.
    m_appState->trackRemoteJob(jobId, item.title + QStringLiteral(" (expand)"));
    co_await autoStartWorkerIfNeeded();
}

// A best effort after queueing: it starts the worker if the settings ask for that, and errors end
// here, so a failed start doesn't make the queued job look failed.
QCoro::Task<> LibraryScreen::autoStartWorkerIfNeeded() {
    if (!ApiConfig::hasSupabase() || !m_auth->client()) co_return;
    try {
        co_await BackendSettingsStore::instance().ensureLoaded();
        const BackendSettings s = BackendSettingsStore::instance().settings().value();
        // Both switches that turn things off must be clear and both that ask for automatic starts
        // must be set; one differing value leaves the worker as it is.
        if (s.backendGenerationDisabled || s.backendWorkerControlDisabled || !s.autoManageWorker || !s.workerStartOnQueue) co_return;
        // The service is a local of the coroutine, whose frame keeps it alive until startWorker
        // has finished.
        SupabaseWorkerService worker(m_auth->client());
        co_await worker.startWorker();
    } catch (const std::exception&) {
        // The job stays queued; the worker can be started by hand.
    }
}

// The quiet counterpart of syncDeck, run after an expansion. Where syncDeck explains a refusal,
// this one just returns, and success goes unmentioned too; only a failed upload is reported, with
// the note that the deck is kept locally.
QCoro::Task<> LibraryScreen::autoSyncDeck(DeckLibraryItem item, DeckDraft deck) {
    if (m_syncing || !m_deckService || !m_auth->user() || !canEditDeck(*m_auth, item)) co_return;
    // Decks that come from a source are left out of the automatic upload; a sync the user asks for
    // doesn't make this exception.
    if (item.sourceDeckId && !item.sourceDeckId->isEmpty()) co_return;
    auto alive = m_lifetime.guard();
    const DeckDraft toSend = library::applyRemoteId(deck, item.remoteId);
    const QPointer<AppState> appState = m_appState;
    // Uses the same mark as a sync by hand, so the two exclude each other and the card shows as
    // syncing.
    m_syncing = item;
    m_refresh->schedule();
    try {
        const DeckSyncResult result = co_await m_deckService->syncDeck(toSend);
        if (appState) appState->markDeckUploaded(item, result.remoteId, result.ownerId, result.sourceDeckId, result.visibility);
        if (!alive) co_return;
    } catch (const std::exception&) {
        if (alive) showMessage(QStringLiteral("Cloud sync failed. Deck saved locally."));
    }
    if (!alive) co_return;
    m_syncing.reset();
    m_refresh->schedule();
}
