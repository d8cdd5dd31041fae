/*
 * Runs one review session as a page: it shows a card, turns it, takes a rating and moves on to the
 * next. Keys, button clicks and taps on the card lead to toggleAnswer, rate, end or toggleAudio,
 * which change m_session or the audio state and schedule a refresh. The refresh has m_session
 * build a new m_view from the app state and writes it into widgets the constructor made once; only
 * the card's view is replaced. Handlers act on the m_view of the last refresh. A rating is stored
 * by a coroutine that checks m_lifetime before it touches the page again, and once end has set
 * m_closing, refresh does nothing.
 */
#include "screens/review_screen.h"

#include "platform/clock.h"
#include "services/review_labels.h"
#include "state/analytics_controller.h"
#include "state/app_context.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "uikit/animation_controller.h"
#include "uikit/audio_player.h"
#include "uikit/card.h"
#include "uikit/icons.h"
#include "uikit/page.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"
#include "widgets/animated_entry.h"
#include "widgets/app_scopes.h"
#include "widgets/backdrop.h"
#include "widgets/flashcard/flashcard_animator.h"
#include "widgets/flashcard/flashcard_stage.h"
#include "widgets/flashcard/flashcard_view.h"
#include "widgets/section_card.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

// Builds a page button whose look comes from the variant property. The icon's colour is read from
// the parent's palette once, here, so the parent must already be the right one when this is
// called.
QPushButton* button(const QString& text, const char* variant, const QString& name, const QString& icon, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setProperty(ButtonVariant::kProperty, variant);
    b->setCursor(Qt::PointingHandCursor);
    // Clicks leave the keyboard with the page (space turns the card); tab still reaches the button.
    b->setFocusPolicy(Qt::TabFocus);
    b->setMinimumHeight(40);
    if (!icon.isEmpty()) {
        // The variant is compared by its text, because comparing the two char pointers would
        // compare addresses.
        const QColor color = QString::fromLatin1(variant) == QLatin1String(ButtonVariant::kFilled)
                                 ? AppPaletteContext::palette(parent).surface
                                 : AppPaletteContext::palette(parent).ink;
        b->setIcon(Icons::icon(icon, color, 18));
    }
    return b;
}

// A transparent row that scrolls sideways when its content is wider than the page.
class SideScroll final : public QScrollArea {
public:
    explicit SideScroll(QWidget* content, QWidget* parent = nullptr) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        // The content is stretched to the viewport while there is room, which lets a stretch
        // inside the row push its last widget to the right edge. Scrolling starts once the
        // viewport is narrower than the content's minimum width.
        setWidgetResizable(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        viewport()->setAutoFillBackground(false);
        // The page's backdrop shows through the row.
        setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
        // The scroll area owns the content from here on and deletes it with itself.
        setWidget(content);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The height is the content's plus that of the horizontal bar while it is visible: a row 44
    // high with a bar of 12 asks for 56, so the bar does not cover the content.
    QSize sizeHint() const override {
        const QSize inner = widget()->sizeHint();
        const int bar = horizontalScrollBar()->isVisible() ? horizontalScrollBar()->sizeHint().height() : 0;
        return QSize(inner.width(), inner.height() + bar);
    }
    // A minimum width of 0 lets the page shrink the row below its content's width, which is what
    // makes it scroll instead of widening the page.
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // Comes after the base call, which settles for the new width whether the bar is visible.
        // The bar depends on the width and not on the height, so the resize this may cause
        // computes the same height again and the chain ends.
        setFixedHeight(sizeHint().height());
    }
};

}  // namespace

namespace review_widgets {

// A count in a rounded outline: an optional badge, the value in bold, then the label, paler.
class StatChip final : public QWidget {
public:
    // With an empty badge m_badge stays null, and paintEvent tests for that. The value is blank
    // until the first setValue.
    StatChip(const QString& label, const QString& badge, const QString& name, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(name);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 8, 16, 8);
        row->setSpacing(8);
        if (!badge.isEmpty()) {
            m_badge = new ToneLabel(badge, AppTheme::type().labelSmall.withWeight(700), &AppPalette::surface, 1.0, this);
            m_badge->setObjectName(name + QStringLiteral(".badge"));
            // These margins make room for the pill that paintEvent draws over the badge's whole
            // geometry.
            m_badge->setContentsMargins(7, 2, 7, 2);
            row->addWidget(m_badge);
        }
        m_value = new ToneLabel(QString(), AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, this);
        m_value->setObjectName(name + QStringLiteral(".value"));
        row->addWidget(m_value);
        m_label = new ToneLabel(label, AppTheme::type().labelMedium, &AppPalette::ink, 0.6, this);
        row->addWidget(m_label);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setValue(const QString& value) { m_value->setText(value); }
    QString value() const { return m_value->text(); }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppPalette palette = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette.line, 1));
        p.setBrush(AppPalette::withOpacity(palette.surface, 0.9));
        // Half a pixel inwards puts the 1 wide pen on whole pixels and keeps it inside the widget:
        // at 100 by 40 the box runs from 0.5 to 99.5 and from 0.5 to 39.5, with a radius of 19.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        if (m_badge) {
            // The badge's background is painted by the chip and not by the badge. A parent paints
            // before its children, so the badge's text lands on top.
            const QRectF b = QRectF(m_badge->geometry());
            p.setPen(Qt::NoPen);
            p.setBrush(palette.teal);
            p.drawRoundedRect(b, b.height() / 2, b.height() / 2);
        }
    }

private:
    ToneLabel* m_badge = nullptr;
    ToneLabel* m_value;
    ToneLabel* m_label;
};

// One rating button: the bar paints it; the button only takes the click (and names it for tests
// and accessibility).
class RatingSegmentButton final : public QAbstractButton {
public:
    RatingSegmentButton(const review_labels::RatingSegment& segment, QWidget* parent) : QAbstractButton(parent) {
        setText(segment.label);
        setObjectName(QStringLiteral("review.rate.") + toString(segment.rating));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(segment.label);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // At rest nothing is drawn and the bar's colour and label show through. Focus gives the
        // stronger white wash (70 of 255), hover alone the weaker one (40), and focus wins when
        // both hold.
        if (!hasFocus() && !underMouse()) return;
        QPainter p(this);
        p.fillRect(rect(), QColor(255, 255, 255, hasFocus() ? 70 : 40));
    }
    // paintEvent reads the hover state through underMouse, so entering and leaving each have to
    // ask for a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};

// Four equal segments, 40 high, inside one fully rounded outline.
class RatingPillBar final : public QWidget {
public:
    static constexpr int kHeight = 40;

    // The buttons are appended in the order of ratingSegments(), so button i belongs to segment i.
    // The painting below and the click connections in the ReviewScreen constructor both pair them
    // by index.
    explicit RatingPillBar(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("review.ratingBar"));
        setFixedHeight(kHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        for (const auto& segment : review_labels::ratingSegments()) {
            auto* b = new RatingSegmentButton(segment, this);
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            // Equal stretch without spacing makes the cells touch and share the width evenly: a
            // bar 400 wide with four segments gives cells of 100.
            row->addWidget(b, 1);
            m_buttons.append(b);
        }
    }
    const QList<QAbstractButton*>& buttons() const { return m_buttons; }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppPalette palette = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath outline;
        outline.addRoundedRect(box, box.height() / 2, box.height() / 2);
        p.save();
        // The clip cuts the square outer cells to the rounded ends. It is dropped again by the
        // restore below before the outline is drawn, because the pen runs along the clip's edge
        // and would lose its outer half.
        p.setClipPath(outline);
        const auto& segments = review_labels::ratingSegments();
        QFont font = AppTheme::type().labelLarge.withWeight(700).font();
        p.setFont(font);
        for (int i = 0; i < segments.size() && i < m_buttons.size(); ++i) {
            const QRect cell = m_buttons[i]->geometry();
            // A segment names its colour as a pointer to a palette member, so the fill follows the
            // palette in force at each paint. The label's colour is then chosen from that fill.
            const QColor fill = palette.*segments[i].color;
            p.fillRect(cell, fill);
            p.setPen(review_labels::ratingLabelColor(fill));
            p.drawText(cell, Qt::AlignCenter, segments[i].label);
        }
        p.restore();
        p.setPen(QPen(palette.line, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(outline);
    }

private:
    QList<QAbstractButton*> m_buttons;
};

}  // namespace review_widgets

using review_widgets::RatingPillBar;
using review_widgets::StatChip;

// Builds every widget once, without card data, and leaves the filling to refresh. The settings and
// analytics may be null, and a null clock means the system clock, but appState is used unchecked.
// m_session is given *m_clock, so m_clock has to be declared before m_session in the class, as
// members are initialised in that order.
ReviewScreen::ReviewScreen(const DeckLibraryItem& item, AppState* appState, AppSettings* settings,
                           AnalyticsController* analytics, QWidget* parent, Clock* clock)
    : QWidget(parent),
      m_appState(appState),
      m_settings(settings),
      m_analytics(analytics),
      m_clock(clock ? clock : &Clock::system()),
      m_session(item, *m_clock) {
    setObjectName(QStringLiteral("review"));
    Page::mark(this);
    // The page itself takes the keyboard, which keyPressEvent needs; the column below takes no
    // focus so that a click on it does not draw the keys away.
    setFocusPolicy(Qt::StrongFocus);
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    m_entrance = new AnimationController(kEntranceMs, this);

    m_backdrop = new AppBackdrop(this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("review.scroll"));
    m_column->setFocusPolicy(Qt::NoFocus);
    stack->addWidget(m_column);
    // The backdrop is outside the layout and has to lie behind the column, or it would cover the
    // content.
    m_backdrop->lower();
    QVBoxLayout* v = m_column->layout();
    v->setSpacing(0);

    // Header.
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("review.header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    m_back = new QPushButton(header);
    m_back->setObjectName(QStringLiteral("review.back"));
    m_back->setProperty(ButtonVariant::kProperty, ButtonVariant::kText);
    m_back->setIcon(Icons::icon(QStringLiteral("arrow_back"), AppPaletteContext::palette(this).ink, 22));
    m_back->setAccessibleName(QStringLiteral("Back"));
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setFocusPolicy(Qt::TabFocus);
    m_back->setFixedSize(40, 40);
    headerRow->addWidget(m_back, 0, Qt::AlignTop);
    auto* titles = new QWidget(header);
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(6);
    auto* title = new ToneLabel(review_labels::kTitle, AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, titles);
    title->setObjectName(QStringLiteral("review.title"));
    m_deckLine = new ToneLabel(QString(), AppTheme::type().titleMedium.withWeight(600), &AppPalette::ink, 0.8, titles);
    m_deckLine->setObjectName(QStringLiteral("review.deck"));
    m_deckLine->setWordWrap(true);
    m_status = new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, titles);
    m_status->setObjectName(QStringLiteral("review.status"));
    titleColumn->addWidget(title);
    titleColumn->addWidget(m_deckLine);
    titleColumn->addWidget(m_status);
    headerRow->addWidget(titles, 1);
    // The header, the empty panel, the bar and the card panel are each wrapped in an entry driven
    // by the same m_entrance, which is started once at the end of the constructor.
    v->addWidget(new AnimatedEntry(m_entrance, 0.0, 0.4, header));
    v->addSpacing(20);

    // Empty panel: no button of its own (the header's back button and escape lead away).
    auto* empty = new Card;
    empty->setObjectName(QStringLiteral("review.empty"));
    empty->setBorder(true);
    empty->setSurfaceOpacity(0.92);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(28, 32, 28, 32);
    emptyColumn->setSpacing(8);
    m_emptyTitle = new ToneLabel(QString(), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, empty);
    m_emptyTitle->setObjectName(QStringLiteral("review.emptyTitle"));
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setWordWrap(true);
    m_emptyBody = new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 0.7, empty);
    m_emptyBody->setObjectName(QStringLiteral("review.emptyBody"));
    m_emptyBody->setAlignment(Qt::AlignCenter);
    m_emptyBody->setWordWrap(true);
    emptyColumn->addWidget(m_emptyTitle);
    emptyColumn->addWidget(m_emptyBody);
    // refresh shows and hides the entry, not the panel inside it, because the entry is what
    // occupies the place in the page's layout. The same goes for the bar and the card panel.
    m_emptyEntry = new AnimatedEntry(m_entrance, 0.1, 0.7, empty);
    v->addWidget(m_emptyEntry);

    // Utility bar.
    auto* barContent = new QWidget;
    auto* barRow = new QHBoxLayout(barContent);
    barRow->setContentsMargins(0, 0, 0, 4);
    barRow->setSpacing(10);
    m_audioOn = button(review_labels::kAudioOn, ButtonVariant::kOutlined, QStringLiteral("review.audioOn"),
                       QStringLiteral("equalizer"), barContent);
    m_dueChip = new StatChip(review_labels::kDueNow, QString(), QStringLiteral("review.due"), barContent);
    m_newChip = new StatChip(review_labels::kNewCards, review_labels::kNewBadge, QStringLiteral("review.new"), barContent);
    auto* endButton = button(review_labels::kEnd, ButtonVariant::kFilled, QStringLiteral("review.end"), QString(), barContent);
    endButton->setMinimumWidth(88);
    barRow->addWidget(m_audioOn);
    barRow->addWidget(m_dueChip);
    barRow->addWidget(m_newChip);
    // Takes up the spare width, so the End button stays at the right edge.
    barRow->addStretch(1);
    barRow->addWidget(endButton);
    auto* bar = new SideScroll(barContent);
    bar->setObjectName(QStringLiteral("review.bar"));
    m_barEntry = new AnimatedEntry(m_entrance, 0.1, 0.6, bar);
    v->addWidget(m_barEntry);

    // Card panel.
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("review.cardPanel"));
    auto* panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(0, 4, 0, 0);
    panelColumn->setSpacing(0);
    m_audioButton = new QPushButton;
    m_audioButton->setObjectName(QStringLiteral("review.cardAudio"));
    m_audioButton->setProperty(ButtonVariant::kProperty, ButtonVariant::kOutlined);
    m_audioButton->setCursor(Qt::PointingHandCursor);
    m_audioButton->setFocusPolicy(Qt::TabFocus);
    m_audioButton->setFixedSize(40, 40);
    // A radius of 20 on a button fixed at 40 by 40 gives a circle.
    m_audioButton->setStyleSheet(QStringLiteral("border-radius: 20px; padding: 0;"));
    m_languageLabel = new ToneLabel(QString(), AppTheme::type().labelMedium.withWeight(600), &AppPalette::ink, 0.7);
    m_languageLabel->setObjectName(QStringLiteral("review.language"));
    // The card is as wide as the panel and clamp(0.6 x that width, 220, 380) high; the audio
    // button and the language badge sit at its top corners.
    m_stage = new FlashcardStage([](int width) { return std::clamp(int(0.6 * width), 220, 380); }, panel);
    m_stage->setObjectName(QStringLiteral("review.cardStage"));
    m_stage->setTopLeft(m_audioButton);
    m_stage->setTopRight(m_languageLabel);
    panelColumn->addWidget(m_stage);
    m_hint = new ToneLabel(QString(), FlashcardStyle::fromTheme(this).hintStyle, &AppPalette::ink, 0.6, panel);
    m_hint->setObjectName(QStringLiteral("review.hint"));
    m_hint->setAlignment(Qt::AlignCenter);
    panelColumn->addWidget(m_hint);
    panelColumn->addSpacing(18);
    m_question = new ToneLabel(review_labels::kQuestion, AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 0.85, panel);
    m_question->setObjectName(QStringLiteral("review.ratingQuestion"));
    m_question->setAlignment(Qt::AlignCenter);
    m_question->setWordWrap(true);
    panelColumn->addWidget(m_question);
    panelColumn->addSpacing(10);
    m_ratingBar = new RatingPillBar(panel);
    panelColumn->addWidget(m_ratingBar);
    m_cardEntry = new AnimatedEntry(m_entrance, 0.2, 0.8, panel);
    // The stage's height follows its width, and the page's layout sees only the entry around the
    // panel, so a new height has to be announced through the entry.
    m_stage->onHeightChanged = [this] { m_cardEntry->updateGeometry(); };
    v->addWidget(m_cardEntry);
    v->addStretch(1);

    connect(m_back, &QPushButton::clicked, this, &ReviewScreen::end);
    connect(endButton, &QPushButton::clicked, this, &ReviewScreen::end);
    connect(m_audioButton, &QPushButton::clicked, this, &ReviewScreen::toggleAudio);
    const auto& segments = review_labels::ratingSegments();
    for (int i = 0; i < segments.size(); ++i) {
        // Copied into a local of the loop body, so each click handler keeps the rating of its own
        // button.
        const ReviewRating rating = segments[i].rating;
        connect(m_ratingBar->buttons()[i], &QAbstractButton::clicked, this, [this, rating] { rate(rating); });
    }
    // The scheduler is the context of the connection, so a change that comes after it has been
    // destroyed calls nothing.
    connect(m_appState, &AppState::changed, m_refresh, [this] { m_refresh->schedule(); });
    if (m_settings) connect(m_settings, &AppSettings::changed, m_refresh, [this] { m_refresh->schedule(); });

    // Called directly because layoutForWidth returns early when m_compact does not change, and a
    // page that starts out with the matching value would otherwise never get its margins.
    applyInsets();
    layoutForWidth();
    m_entrance->forward();
    // Nothing above puts card data into the widgets; this first refresh builds m_view and does so.
    m_refresh->schedule();
}

// Creates the player on first use and connects its reports, so callers need not check for null.
// Code that must not create one, such as stopAudio and the destructor, tests m_player itself.
AudioPlayer& ReviewScreen::player() {
    if (m_player) return *m_player;
    m_player = AudioPlayer::create();
    connect(m_player.get(), &AudioPlayer::playingChanged, this, [this](bool playing) {
        m_playing = playing;
        // A stop for whatever reason, the end of the clip included, clears the id, so that the
        // refresh turns the card's icon back from stop to play.
        if (!playing) m_playingCardId.reset();
        m_refresh->schedule();
    });
    connect(m_player.get(), &AudioPlayer::failed, this, [this](const QString& error) {
        SnackbarHost::of(this)->showMessage(review_labels::kAudioFailedPrefix + error);
    });
    return *m_player;
}

// The order matters. Ending m_lifetime first makes a rateCard that is still waiting return without
// touching the page. The player is disconnected before it is stopped, so its stop report cannot
// run a handler on a page being destroyed, and it is released before the files it may hold open
// are removed.
ReviewScreen::~ReviewScreen() {
    m_lifetime.end();
    // end makes the same call; this one also reaches a page that is destroyed without going
    // through end.
    m_session.trackSessionEnd(eventSink());
    if (m_player) {
        disconnect(m_player.get(), nullptr, this, nullptr);
        // An exception leaving a destructor would terminate the program, so a failing stop is
        // swallowed and the clean-up goes on.
        try {
            if (m_player->isPlaying()) m_player->stop();
        } catch (const std::exception&) {
        }
        m_player.reset();
    }
    // A file that cannot be removed is left behind without a word.
    for (const QString& path : std::as_const(m_deletionList)) QFile::remove(path);
}

// Finds the navigator and the app context from the calling widget and throws std::logic_error when
// either, or the app state, is missing. Settings and analytics are passed on even when null, which
// the constructor accepts.
Navigator::Popped ReviewScreen::open(QWidget* from, const DeckLibraryItem& item) {
    Navigator* navigator = Navigator::of(from);
    const AppContext* context = app_scopes::find(from);
    if (!navigator || !context || !context->appState) throw std::logic_error("ReviewScreen::open needs a window with a navigator");
    return navigator->push(new ReviewScreen(item, context->appState, context->settings, context->analytics));
}

// Gives an empty function when there is no analytics controller. The lambda holds the controller
// and not the screen, so it does not depend on the page's lifetime, but the controller has to
// outlive it.
ReviewSession::EventSink ReviewScreen::eventSink() {
    AnalyticsController* analytics = m_analytics;
    if (!analytics) return {};
    return [analytics](const QString& name, const Json& properties, const std::optional<QString>& deckId,
                       std::optional<qint64> durationMs, std::optional<bool> success) {
        analytics->trackEvent(name, properties, ReviewSession::kScreenName, deckId, durationMs, success);
    };
}

void ReviewScreen::flushRefresh() { m_refresh->flush(); }

// Brings the whole page in line with the session and the app state. An empty order shows the back
// button and the empty panel; otherwise the bar and the card panel are shown and the bar's End
// button is the way out. Since everything is set again from m_view, it may run any number of
// times.
void ReviewScreen::refresh() {
    if (m_closing) return;
    m_view = m_session.build(*m_appState, eventSink());
    const bool hasCards = !m_view.order.isEmpty();
    const std::optional<FlashcardDraft> card = m_view.shownCard();

    m_deckLine->setVisible(m_view.active.has_value());
    if (m_view.active) m_deckLine->setText(review_labels::deckLine(*m_view.active));
    m_status->setText(review_labels::statusLine(m_view.active.has_value(), m_view.position, m_view.order.size()));
    m_back->setVisible(!hasCards);

    m_emptyEntry->setVisible(!hasCards);
    if (!hasCards) {
        // The empty panel has two wordings, depending on whether the library holds any cards at
        // all or just none to review now.
        const bool anyCards = review_labels::libraryHasCards(m_appState->decks());
        m_emptyTitle->setText(review_labels::emptyTitle(anyCards));
        m_emptyBody->setText(review_labels::emptyBody(anyCards));
    }

    m_barEntry->setVisible(hasCards);
    m_cardEntry->setVisible(hasCards);
    const bool hasAudio = card && card->audioBytes && !card->audioBytes->isEmpty();
    // The player is created as soon as a card with audio comes up, so it exists before the first
    // press.
    if (hasAudio) player();
    if (hasCards) {
        // Dereferences the active deck after checking only the order, so it relies on build
        // setting one whenever the order has cards.
        const SrsSummary summary = m_appState->summarizeDeck(*m_view.active);
        m_dueChip->setValue(QString::number(summary.due));
        m_newChip->setValue(QString::number(summary.newCards));
        m_audioOn->setVisible(hasAudio);
    }
    updateCard(card);
    if (card) {
        // Both parts are needed: m_playing follows the player's reports and says nothing about the
        // card, while the id alone is set by playAudio without waiting for a report.
        const bool playingThis = m_playing && m_playingCardId == card->id;
        m_audioButton->setVisible(hasAudio);
        m_audioButton->setIcon(Icons::icon(playingThis ? QStringLiteral("stop") : QStringLiteral("equalizer"),
                                           AppPaletteContext::palette(this).ink, 20));
        m_audioButton->setAccessibleName(playingThis ? QStringLiteral("Stop audio") : QStringLiteral("Play audio"));
        const std::optional<QString> language = review_labels::languagePairLabel(m_view.active, *card);
        m_languageLabel->setVisible(language.has_value());
        m_languageLabel->setText(language.value_or(QString()));
        m_hint->setText(review_labels::hint(m_session.answerShown()));
        // The question and the ratings appear only with the answer, matching rate, which ignores a
        // rating while the answer is hidden.
        m_question->setVisible(m_session.answerShown());
        m_ratingBar->setVisible(m_session.answerShown());
        // Runs after the audio button and the language label have their new visibility and text,
        // since these decide the room the corners take.
        m_stage->arrange();
    }
    // The entries stand in for their blocks in the page's layout and keep cached size hints.
    for (QWidget* entry : {m_emptyEntry, m_barEntry, m_cardEntry}) entry->updateGeometry();
}

// Without a card the stage is emptied, with the same card the existing view is turned at most, and
// with a different one a new view is built.
void ReviewScreen::updateCard(const std::optional<FlashcardDraft>& card) {
    if (!card) {
        m_card = nullptr;
        m_cardShown.reset();
        m_stage->setCard(nullptr);
        return;
    }
    // Compares the drafts themselves and not their ids. Keeping the view matters because refresh
    // also runs for unrelated changes, and a new view would start on its side without turning.
    if (m_card && m_cardShown == card) {
        if (m_card->showBack() != m_session.answerShown()) m_card->setShowBack(m_session.answerShown());
        return;
    }
    // A new card gets a view of its own (the stage deletes the old one), which starts on the side
    // the flag names without turning.
    FlashcardStyle style = FlashcardStyle::fromTheme(this);
    // The corner overlays sit 12 from the card's top; the faces start below them so that a short
    // card's text never runs under the audio button or the language badge.
    const bool hasAudio = card->audioBytes && !card->audioBytes->isEmpty();
    const bool hasLabel = review_labels::languagePairLabel(m_view.active, *card).has_value();
    // The audio button is fixed at 40 high, so the faces start at 52. With a language label alone
    // they start at 32, and when both are there the larger value clears both.
    if (hasAudio) {
        style.contentPadding.setTop(12 + 40);
    } else if (hasLabel) {
        style.contentPadding.setTop(12 + 20);
    }
    m_card = new FlashcardView({card->question, card->questionRuby, card->questionReading},
                               {card->answer, card->answerRuby, card->answerReading}, card->imageBytes,
                               m_session.answerShown(), style);
    connect(m_card, &FlashcardView::tapped, this, &ReviewScreen::toggleAnswer);
    // Remembered for the comparison at the top; without it each refresh would build the view anew.
    m_cardShown = card;
    m_stage->setCard(m_card);
}

void ReviewScreen::layoutForWidth() {
    const bool compact = width() < kCompactBelow;
    // Most resizes end here. With the limit at 980, going from 1000 to 990 changes nothing, while
    // going from 990 to 970 sets the smaller margins.
    if (compact == m_compact) return;
    m_compact = compact;
    applyInsets();
}

void ReviewScreen::applyInsets() {
    // 20 by 28 below 980 pixels, else 40 by 36; nothing else on the page depends on the width.
    const int h = m_compact ? 20 : 40;
    const int v = m_compact ? 28 : 36;
    m_column->layout()->setContentsMargins(h, v, h, v);
}

void ReviewScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout manages the backdrop, so it has to be fitted to the page by hand on each resize.
    m_backdrop->setGeometry(rect());
    layoutForWidth();
}

void ReviewScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Takes the focus when the page appears, so the keys work without a click first.
    setFocus(Qt::OtherFocusReason);
}

// Keys arrive here when the page has the focus or when the focused child ignored them. Space on a
// button reached by tab therefore presses that button and does not turn the card.
void ReviewScreen::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        toggleAnswer();
        return;
    case Qt::Key_1:
    case Qt::Key_2:
    case Qt::Key_3:
    case Qt::Key_4:
        // The codes of the digit keys follow one another, so 3 gives index 2, the third segment
        // from the left. The list needs at least four entries for this.
        rate(review_labels::ratingSegments()[event->key() - Qt::Key_1].rating);
        return;
    case Qt::Key_Escape:
        end();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// Flips the side in the session only; the scheduled refresh turns the card. Audio starts by itself
// just on the way to the answer, not when turning back.
void ReviewScreen::toggleAnswer() {
    const std::optional<FlashcardDraft> card = m_view.shownCard();
    if (!card) return;
    m_session.setAnswerShown(!m_session.answerShown());
    if (m_session.answerShown()) autoPlayIfEnabled(*card);
    m_refresh->schedule();
}

// Drops the rating when no card is up, when its answer is still hidden or while an earlier rating
// is being stored, so pressing 3 twice quickly rates one card once.
void ReviewScreen::rate(ReviewRating rating) {
    const std::optional<FlashcardDraft> card = m_view.shownCard();
    if (!card || !m_view.active || !m_session.answerShown() || m_rating) return;
    detach(rateCard(*m_view.active, *card, rating), "review rating");
}

// The parameters are taken by value because they have to survive the wait in the coroutine's own
// frame, while a refresh may replace m_view.
QCoro::Task<> ReviewScreen::rateCard(DeckLibraryItem item, FlashcardDraft card, ReviewRating rating) {
    // Taken before the wait: afterwards the page may be gone, and then even reading a member to
    // find out would be invalid.
    const auto alive = m_lifetime.guard();
    // A QCoro task runs at once up to its first suspension, so this is set before the call in rate
    // returns and no second press can slip in between.
    m_rating = true;
    try {
        co_await m_appState->recordReview(std::move(item), std::move(card), rating);
    } catch (const std::exception&) {
        // Only the file could not be written (the storage notice says so): the rating is held in
        // memory and written with the next save, so it stands and the review moves on, as after a
        // write that worked. Showing the card again would let it be rated a second time.
    }
    if (!alive) co_return;
    m_rating = false;
    // The sound of the rated card is stopped before the session moves on, so it does not run into
    // the next card.
    stopAudio();
    m_session.ratingStored();
    m_refresh->schedule();
}

// Both End and Back lead here, as does escape. The check of m_closing makes a second call do
// nothing, so the page is popped at most once.
void ReviewScreen::end() {
    if (m_closing) return;
    stopAudio();
    m_session.trackSessionEnd(eventSink());
    // Once ended, no later refresh may open a session again while the page goes away.
    m_closing = true;
    // Pops only while this page is on top, as otherwise another page would be closed in its place.
    // Nothing may follow this line that uses the page, since the pop gives it up.
    if (auto* navigator = Navigator::of(this); navigator && navigator->currentPage() == this) navigator->pop();
}

void ReviewScreen::toggleAudio() {
    const std::optional<FlashcardDraft> card = m_view.shownCard();
    if (!card || !card->audioBytes || card->audioBytes->isEmpty()) return;
    playAudio(*card->audioBytes, card->id);
}

// Plays the clip when the setting asks for it and the card has one.
void ReviewScreen::autoPlayIfEnabled(const FlashcardDraft& card) {
    if (!m_settings || !m_settings->autoPlayAudioOnReveal()) return;
    if (!card.audioBytes || card.audioBytes->isEmpty()) return;
    // playAudio takes a second request for the playing card as a wish to stop, so revealing the
    // answer during playback would silence the clip without this check.
    if (m_playing && m_playingCardId == card.id) return;
    playAudio(*card.audioBytes, card.id);
}

// One player serves all cards. A press for the card that is playing stops it; a press for another
// card stops the old clip and starts the new one. A failure on the way, from creating the player
// to starting the file, ends up in the snack-bar.
void ReviewScreen::playAudio(const QByteArray& bytes, const QString& cardId) {
    try {
        const double speed = m_settings ? m_settings->playbackSpeed() : 1.0;
        // player() creates the player if needed, which is why m_player can be used unchecked
        // below.
        if (player().isPlaying()) {
            // The player's stop report clears the playing card id; the press is judged by the card
            // that played before it.
            const std::optional<QString> wasPlaying = m_playingCardId;
            m_player->stop();
            if (wasPlaying == cardId) {
                m_playingCardId.reset();
                m_refresh->schedule();
                return;
            }
        }
        m_player->setPlaybackRate(speed);
        m_player->playFile(resolveAudioPath(bytes, cardId));
        // Set after the start, so that an exception from the path or from the player skips it and
        // the new card is not marked as playing.
        m_playingCardId = cardId;
        m_refresh->schedule();
    } catch (const std::exception& e) {
        SnackbarHost::of(this)->showMessage(review_labels::kAudioFailedPrefix + QString::fromUtf8(e.what()));
    }
}

// The player is given a path, so the bytes are first written to a file in the temporary directory.
// A card played again reuses its file, and if that has disappeared in the meantime a new one is
// written.
QString ReviewScreen::resolveAudioPath(const QByteArray& bytes, const QString& cardId) {
    if (const auto it = m_audioFiles.constFind(cardId); it != m_audioFiles.constEnd() && QFileInfo::exists(*it)) return *it;
    const QString path = QDir::tempPath() + QLatin1Char('/') + review_labels::audioFileName(cardId, m_clock->now().micros());
    writeAudioFile(path, bytes);
    m_audioFiles.insert(cardId, path);
    // Keeps each path written, including one whose entry in m_audioFiles is replaced later, so
    // that the destructor can remove them all.
    m_deletionList.append(path);
    return path;
}

// Works on m_player directly, so that leaving or rating a card without audio does not create a
// player just to stop it. The id is cleared even if nothing was playing or the stop failed, and
// the next refresh then shows the play icon without waiting for the player's report.
void ReviewScreen::stopAudio() {
    try {
        if (m_player && m_player->isPlaying()) m_player->stop();
    } catch (const std::exception&) {
        // Stopping after a rating or on End is not waited for; the player's reports settle the state.
    }
    m_playingCardId.reset();
    m_refresh->schedule();
}
