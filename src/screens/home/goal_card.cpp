/*
 * Builds the Home tab's card for one study goal: a title and status, a sideways row of deck tiles,
 * then recommended decks and topic suggestions with their buttons. GoalCard lays out everything in
 * its constructor from the values it is given, and reports clicks as signals carrying the goal, so
 * its callers do the actual work. A GoalDeckTile starts from a gradient or a remembered picture
 * and loads its preview in a coroutine. That coroutine can outlast the tile, so it checks a
 * lifetime guard after its waits before touching members. Pictures are shared between tiles
 * through one process-wide store keyed by deck id.
 */
#include "screens/home/goal_card.h"

#include "models/home_rules.h"
#include "theme/app_theme.h"
#include "uikit/shadow.h"
#include "uikit/shown_pictures.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/deck_preview_styles.h"
#include "widgets/section_card.h"
#include "widgets/shimmer.h"

#include <QHBoxLayout>
#include <QHash>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

// The last picture shown per deck. The Home tab rebuilds its cards on every change, so a new
// tile starts from the picture its predecessor showed instead of a placeholder, and the preview
// service's answer then replaces it without a blank frame.
ShownPictures& shownPictures() {
    // Created on first use and kept until the process ends, so it outlives the tiles that read and
    // fill it.
    static ShownPictures pictures;
    return pictures;
}

void rememberPicture(const QString& deckId, const QImage& image) { shownPictures().remember(deckId, image); }

QProgressBar* thinBar(const QString& objectName, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(objectName);
    // An equal minimum and maximum of 0 puts a QProgressBar into its busy state, which moves
    // without showing a share of work done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(2);
    setThemedStyleSheet(bar, [=](const AppPalette& pal) {
        // HexArgb writes the alpha along with the colour, so a translucent palette colour stays
        // translucent in the style sheet.
        return QStringLiteral("QProgressBar { border: none; background: %1; } QProgressBar::chunk { background: %2; }")
            .arg(pal.line.name(QColor::HexArgb), pal.teal.name(QColor::HexArgb));
    });
    return bar;
}

// The region of a box of `size` with its top corners rounded to the tile's radius.
QRegion roundedTop(QSize size, int radius) {
    QPainterPath rounded;
    // The rounded box is made taller than the wanted one by the radius, which pushes its lower
    // curves below the edge where the intersection cuts them off. For a size of 100 by 80 and a
    // radius of 20 the path is 100 high, its lower corners curve between 80 and 100, and the cut
    // at 80 leaves a square bottom.
    rounded.addRoundedRect(QRectF(0, 0, size.width(), size.height() + radius), radius, radius);
    return QRegion(rounded.toFillPolygon().toPolygon()).intersected(QRect(QPoint(0, 0), size));
}

ToneLabel* errorLine(const QString& objectName, const QString& text, QWidget* parent) {
    auto* label = new ToneLabel(text, AppTheme::type().bodySmall.withWeight(600), &AppPalette::coral, 1.0, parent);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    return label;
}

// A sideways list's scroll bar, drawn over the list's bottom edge while the pointer is over a list
// that has more to show, so the list is as high as its tiles.
class OverlayScrollBar final : public QObject {
public:
    static constexpr int kHeight = 8;

    // Hides the area's own bar, which still keeps its range and value, and mirrors it in a second
    // bar laid over the content. The area is the parent of both this object and the visible bar,
    // so callers create it and need not keep the pointer.
    explicit OverlayScrollBar(QScrollArea* area) : QObject(area), m_area(area) {
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_bar = new QScrollBar(Qt::Horizontal, area);
        m_bar->setObjectName(QStringLiteral("home.rowScrollBar"));
        m_bar->hide();
        QScrollBar* inner = area->horizontalScrollBar();
        // The page step is copied with the range so that the handle's length matches the visible
        // share of the row. A maximum of 0 means the content fits, so a bar that is showing under
        // the pointer is hidden at once.
        connect(inner, &QScrollBar::rangeChanged, m_bar, [this, inner](int min, int max) {
            m_bar->setRange(min, max);
            m_bar->setPageStep(inner->pageStep());
            if (max <= 0) m_bar->hide();
        });
        // The two bars set each other's value. This does not loop, because setValue emits
        // valueChanged only when the value differs.
        connect(inner, &QScrollBar::valueChanged, m_bar, &QScrollBar::setValue);
        connect(m_bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
        area->installEventFilter(this);
    }

protected:
    // Watches without consuming: the base class's answer lets the area handle the events as usual.
    // Moving the pointer from the area onto a tile or onto the bar sends the area no Leave, since
    // both lie inside it, so the bar stays up while it is being dragged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_area) {
            switch (event->type()) {
            case QEvent::Enter:
                if (m_bar->maximum() > 0) {
                    m_bar->setGeometry(0, m_area->height() - kHeight, m_area->width(), kHeight);
                    // The bar shares its parent with the area's viewport and has to be lifted
                    // above it, or the tiles would cover it.
                    m_bar->raise();
                    m_bar->show();
                }
                break;
            case QEvent::Leave:
                m_bar->hide();
                break;
            case QEvent::Resize:
                m_bar->setGeometry(0, m_area->height() - kHeight, m_area->width(), kHeight);
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QScrollArea* m_area;
    QScrollBar* m_bar;
};

}  // namespace

// The order matters: the artwork exists first, a remembered picture goes into it next, and the
// shimmer is added only if there is still no picture. Without a loader the tile stays with the
// gradient or the remembered picture and nothing is pending.
GoalDeckTile::GoalDeckTile(const DeckSummary& deck, PreviewLoader preview, QWidget* parent) : Card(parent), m_deck(deck) {
    setObjectName(QStringLiteral("home.deckTile"));
    setRadius(kArtRadius);
    setBorder(true);
    // Given as a function, so the shadow's colour is looked up in the palette when it is called
    // instead of being fixed at construction.
    setShadow(std::function<BoxShadow()>([this] {
        return BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette(this).shadow, 0.05), QPointF(0, 6), 12, 0};
    }));
    setFixedSize(kSize, kSize);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    // Square corners, cut to the tile's rounded top corners; square at the bottom, where the
    // topic strip follows.
    m_art = new DeckPreviewEffect(DeckPreviewEffectStyle::glowShimmer, deckPreviewGradient(AppPaletteContext::palette(this), deck.deckId),
                                  nullptr, 0, this);
    m_art->setObjectName(QStringLiteral("home.deckArt"));
    // Installed before the layout first sizes the artwork, so the first Resize already sets the
    // mask.
    m_art->installEventFilter(this);
    v->addWidget(m_art, 1);
    auto* strip = new QWidget(this);
    auto* s = new QHBoxLayout(strip);
    s->setContentsMargins(10, 8, 10, 8);
    auto* topic = new ToneLabel(deck.topic, AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, strip);
    topic->setObjectName(QStringLiteral("home.deckTopic"));
    topic->setElided(true);
    s->addWidget(topic);
    v->addWidget(strip);

    if (shownPictures().contains(deck.deckId)) showImage(shownPictures().value(deck.deckId));
    if (preview) {
        // Set before the load starts: the coroutine runs at once up to its first real wait and may
        // even finish there, clearing the flag. Setting it afterwards would leave such a tile
        // pending.
        m_pending = true;
        if (!hasPreviewImage()) {
            auto* shimmer = ShimmerBox::withPaletteColors(std::nullopt, std::nullopt, CornerRadii::all(20), m_art);
            shimmer->setObjectName(QStringLiteral("home.deckShimmer"));
            m_art->setChild(shimmer);
        }
        detach(loadPreview(std::move(preview)), "goal deck preview");
    }
}

// Ends the guard that a suspended loadPreview holds, so that when it resumes it returns without
// touching the destroyed tile.
GoalDeckTile::~GoalDeckTile() { m_lifetime.end(); }

// Decided by the type of the artwork's child. That child may be absent, the shimmer or the picture
// widget, and the cast succeeds for the last alone.
bool GoalDeckTile::hasPreviewImage() const { return qobject_cast<DeckPreviewHover*>(m_art->child()) != nullptr; }

// An existing picture widget is kept and just given the new image, which is how a remembered
// picture changes to the loaded one without a gap. Otherwise a new widget takes the place of the
// shimmer or of the empty artwork.
void GoalDeckTile::showImage(const QImage& image) {
    if (auto* hover = qobject_cast<DeckPreviewHover*>(m_art->child())) {
        hover->setImage(image);
        return;
    }
    auto* hover = new DeckPreviewHover(image, 10, 1.04, 160, m_art);
    hover->setObjectName(QStringLiteral("home.deckPicture"));
    hover->installEventFilter(this);
    m_art->setChild(hover);
}

bool GoalDeckTile::eventFilter(QObject* watched, QEvent* event) {
    // The art and its picture are cut to the tile's rounded top corners, or their square corners
    // would stand over the tile's frame.
    if (event->type() == QEvent::Resize) {
        // A mask is a fixed pixel region and does not follow its widget's size, so it is computed
        // again on each resize. The picture is recognised by type because it is created later than
        // the artwork, in showImage.
        if (watched == m_art || qobject_cast<DeckPreviewHover*>(watched)) {
            auto* widget = static_cast<QWidget*>(watched);
            widget->setMask(roundedTop(widget->size(), kArtRadius));
        }
    }
    return Card::eventFilter(watched, event);
}

// Loads, decodes and shows the picture. The loader is taken by value and the deck copied to a
// local, so both live in the coroutine's frame and stay valid across the waits even if the tile is
// destroyed.
QCoro::Task<> GoalDeckTile::loadPreview(PreviewLoader preview) {
    const auto guard = m_lifetime.guard();
    const DeckSummary deck = m_deck;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await preview(deck);
    } catch (const std::exception&) {
        bytes.reset();  // a missing picture leaves the gradient artwork
    }
    // The tile may have gone during the wait. This has to come before the next lines, which call
    // devicePixelRatioF on it.
    if (!guard) co_return;
    QImage image;
    // Measured in device pixels: at a ratio of 2 the sides are twice kSize, which keeps the
    // picture sharp on a dense screen.
    const QSize cover = QSize(kSize, kSize) * devicePixelRatioF();
    if (bytes) image = co_await decodePreviewImage(*bytes, cover);
    // Decoding is a second wait, so the guard is asked again. A tile that ended meanwhile neither
    // shows its picture nor remembers it.
    if (!guard) co_return;
    m_pending = false;
    // A failed load and an undecodable picture both arrive here as a null image. A picture already
    // on show then stays; with none, the shimmer is taken away and the gradient remains.
    if (!image.isNull()) {
        rememberPicture(deck.deckId, image);
        showImage(image);
    } else if (!hasPreviewImage()) {
        m_art->setChild(nullptr);
    }
}

GoalCard::GoalCard(const StudyGoal& goal, const QList<DeckSummary>& feedDecks, int buffer, std::optional<DeckLibraryItem> reviewDeck,
                   GoalRecommendationsView recs, GoalDeckTile::PreviewLoader preview, QWidget* parent)
    : Card(parent), m_goal(goal), m_shown(home_rules::shownFeedCount(int(feedDecks.size()), buffer)) {
    setObjectName(QStringLiteral("home.goalCard"));
    setRadius(22);
    setBorder(true);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(18, 18, 18, 18);
    v->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    auto* title = new ToneLabel(goal.goalText, AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, this);
    title->setObjectName(QStringLiteral("home.goalTitle"));
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    auto* remove = themedButton(QString(), ButtonVariant::kText, QStringLiteral("home.removeGoal"), QStringLiteral("close"), this);
    remove->setToolTip(QStringLiteral("Remove goal"));
    connect(remove, &QPushButton::clicked, this, [this] { emit removeRequested(m_goal); });
    titleRow->addWidget(remove, 0, Qt::AlignTop);
    v->addLayout(titleRow);
    v->addSpacing(4);

    auto* statusRow = new QHBoxLayout;
    auto* status = new ToneLabel(statusText(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this);
    status->setObjectName(QStringLiteral("home.goalStatus"));
    statusRow->addWidget(status, 1);
    // The button is there in both cases under the same object name: enabled when there is a deck
    // to review, otherwise disabled with another label and icon.
    QPushButton* review = nullptr;
    if (reviewDeck) {
        review = themedButton(QStringLiteral("Review now"), ButtonVariant::kFilled, QStringLiteral("home.review"),
                              QStringLiteral("play_arrow"), this);
        // Copies the deck into the handler, because the `reviewDeck` parameter is gone once the
        // constructor returns.
        connect(review, &QPushButton::clicked, this, [this, item = *reviewDeck] { emit reviewRequested(item); });
    } else {
        review = themedButton(QStringLiteral("Review soon"), ButtonVariant::kOutlined, QStringLiteral("home.review"),
                              QStringLiteral("schedule"), this);
        review->setEnabled(false);
    }
    statusRow->addWidget(review);
    v->addLayout(statusRow);
    v->addSpacing(12);

    if (m_shown == 0) {
        auto* searching = new ToneLabel(QStringLiteral("Searching for decks. If none exist, the backend will generate new ones."),
                                        AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this);
        searching->setObjectName(QStringLiteral("home.searching"));
        searching->setWordWrap(true);
        v->addWidget(searching);
    } else {
        // The filling lambda may capture locals by reference, since horizontalRow runs it before
        // returning and does not keep it. m_shown must not exceed the number of feed decks, as
        // at() requires a valid index.
        v->addWidget(horizontalRow(QStringLiteral("home.feed"), GoalDeckTile::kSize, [&](QLayout* row, QWidget* host) {
            for (int i = 0; i < m_shown; ++i) row->addWidget(new GoalDeckTile(feedDecks.at(i), preview, host));
        }));
    }

    // Recommended catalogue decks: the previous list stays while a new search runs or after it failed.
    if (recs.recommendationsLoading) {
        v->addSpacing(12);
        v->addWidget(thinBar(QStringLiteral("home.recommendationsLoading"), this));
    }
    if (recs.recommendationsError) {
        v->addSpacing(10);
        v->addWidget(errorLine(QStringLiteral("home.recommendationsError"), *recs.recommendationsError, this));
    }
    if (!recs.recommendations.isEmpty()) {
        v->addSpacing(12);
        auto* heading = new ToneLabel(QStringLiteral("Recommended decks"), AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, this);
        heading->setObjectName(QStringLiteral("home.recommendedHeading"));
        v->addWidget(heading);
        v->addSpacing(8);
        // 132 is the fixed height of a pick tile; the two have to change together, because the row
        // does not scroll vertically and a taller tile would be cut off.
        v->addWidget(horizontalRow(QStringLiteral("home.recommendations"), 132, [&](QLayout* row, QWidget* host) {
            for (const DeckSummary& deck : std::as_const(recs.recommendations)) {
                const bool linked = recs.linkedDeckIds.contains(deck.deckId);
                auto* button = themedButton(linked ? QStringLiteral("Added") : QStringLiteral("Get"), ButtonVariant::kFilled,
                                            QStringLiteral("home.get"), {}, nullptr);
                // Two separate reasons disable the button. A linked deck reads "Added", while a
                // busy one still reads "Get" but cannot be pressed again.
                button->setEnabled(!linked && !recs.busyDeckIds.contains(deck.deckId));
                connect(button, &QPushButton::clicked, this, [this, deck] { emit getRequested(m_goal, deck); });
                // Keyed by deck id for getButton. If an id came twice, both tiles would appear but
                // the lookup would find the later button.
                m_getButtons.insert(deck.deckId, button);
                row->addWidget(pickTile(deck.topic, QStringLiteral("Available in Browse."), button, host));
            }
        }));
    }

    // Topic suggestions.
    if (recs.suggestionsLoading) {
        v->addSpacing(12);
        v->addWidget(thinBar(QStringLiteral("home.suggestionsLoading"), this));
    }
    if (recs.suggestionsError) {
        v->addSpacing(10);
        v->addWidget(errorLine(QStringLiteral("home.suggestionsError"), *recs.suggestionsError, this));
    }
    if (recs.suggestions && !recs.suggestions->topics.isEmpty()) {
        v->addSpacing(12);
        auto* heading = new ToneLabel(QStringLiteral("Need more? Generate new decks"), AppTheme::type().titleSmall.withWeight(700),
                                      &AppPalette::ink, 1.0, this);
        heading->setObjectName(QStringLiteral("home.suggestionsHeading"));
        v->addWidget(heading);
        v->addSpacing(8);
        v->addWidget(horizontalRow(QStringLiteral("home.suggestions"), 132, [&](QLayout* row, QWidget* host) {
            for (const TopicAdvisorSuggestion& suggestion : std::as_const(recs.suggestions->topics)) {
                // Suggestions have no id here, so the topic text itself is the key for the queued
                // and busy checks and for the button lookup. Two suggestions with the same topic
                // would therefore share their state.
                const bool queued = recs.queuedTopics.contains(suggestion.topic);
                auto* button = themedButton(queued ? QStringLiteral("Queued") : QStringLiteral("Generate"), ButtonVariant::kFilled,
                                            QStringLiteral("home.generate"), {}, nullptr);
                button->setEnabled(!queued && !recs.busyTopics.contains(suggestion.topic));
                connect(button, &QPushButton::clicked, this, [this, suggestion] { emit generateRequested(m_goal, suggestion); });
                m_generateButtons.insert(suggestion.topic, button);
                const QString reason = suggestion.reason.isEmpty() ? QStringLiteral("Suggested to broaden coverage.") : suggestion.reason;
                row->addWidget(pickTile(suggestion.topic, reason, button, host));
            }
        }));
    }
}

// Wraps the widgets that `fill` adds in a sideways scroller of fixed height. The overlay scroll
// bar takes no room of its own, so `height` is simply the height of the tiles.
QWidget* GoalCard::horizontalRow(const QString& objectName, int height, const std::function<void(QLayout*, QWidget*)>& fill) {
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(objectName);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    new OverlayScrollBar(scroller);
    // The card's surface shows through the row: nothing between paints a background of its own.
    scroller->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget, QWidget#scrollRow { background: transparent; }"));
    scroller->setAutoFillBackground(false);
    scroller->viewport()->setAutoFillBackground(false);
    auto* row = new QWidget;
    // The style sheet above selects the row by this name; renaming one without the other would end
    // the row's transparent background.
    row->setObjectName(QStringLiteral("scrollRow"));
    row->setAutoFillBackground(false);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    fill(h, row);
    // The row is stretched to the viewport's width when its tiles need less, and this takes up the
    // surplus so they stay together on the left.
    h->addStretch(1);
    scroller->setWidget(row);
    scroller->setFixedHeight(height);
    return scroller;
}

// Takes over `action`, which the callers create without a parent: it becomes the tile's child and
// is destroyed with it. The click handlers are connected by the callers.
QWidget* GoalCard::pickTile(const QString& title, const QString& text, QPushButton* action, QWidget* parent) {
    auto* tile = new Card(parent);
    tile->setObjectName(QStringLiteral("home.pickTile"));
    tile->setRadius(16);
    tile->setBorder(true);
    tile->setFill(&AppPalette::canvas);
    tile->setSurfaceOpacity(0.45);
    tile->setFixedSize(240, 132);
    auto* v = new QVBoxLayout(tile);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(0);
    auto* heading = new ToneLabel(title, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, tile);
    heading->setObjectName(QStringLiteral("home.pickTitle"));
    heading->setElided(true);
    v->addWidget(heading);
    v->addSpacing(4);
    auto* body = new ToneLabel(text, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, tile);
    body->setObjectName(QStringLiteral("home.pickText"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // At most three lines.
    body->setMaximumHeight(QFontMetrics(AppTheme::type().bodySmall.font()).lineSpacing() * 3 + 2);
    v->addWidget(body, 1, Qt::AlignTop);
    v->addStretch(1);
    action->setParent(tile);
    v->addWidget(action, 0, Qt::AlignRight);
    return tile;
}

// Counts the tiles on show, not the whole feed: with m_shown at 3 it reads "Ready 3". The
// constructor calls it, so m_shown has to be set in the initialiser list.
QString GoalCard::statusText() const { return QStringLiteral("Ready %1").arg(m_shown); }

// The search goes through nested children, which is needed because the tiles sit inside the
// scroller's row. Pick tiles are plain Cards and are not included.
QList<GoalDeckTile*> GoalCard::tiles() const { return findChildren<GoalDeckTile*>(); }

// Answers null for a deck that is not among the recommendations this card was built with.
QPushButton* GoalCard::getButton(const QString& deckId) const { return m_getButtons.value(deckId); }

// Null when no suggestion has exactly this topic text.
QPushButton* GoalCard::generateButton(const QString& topic) const { return m_generateButtons.value(topic); }
