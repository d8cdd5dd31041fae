/*
 * Shows one deck as a page: a header, the access panel, one flashcard at a time and the controls
 * under it. Input handlers change members such as m_deck, m_currentIndex and m_showAnswer and then
 * schedule refresh(), which writes that state into the widgets. Work that waits for a dialog, the
 * backend or a PDF runs in detached coroutines; these take a lifetime guard first and test it
 * after waiting, before they touch the page again. Changes to the deck's draft go to AppState as
 * well as to the page's own m_deck. Card audio is written to temporary files, which are removed
 * with the page.
 */
#include "screens/deck_detail/deck_detail_screen.h"

#include "platform/clock.h"
#include "screens/deck_detail/access_panel.h"
#include "screens/deck_detail/pdf_export.h"
#include "screens/deck_detail/prompt_log_view.h"
#include "shell/home_shell.h"
#include "state/app_context.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/audio_player.h"
#include "uikit/card.h"
#include "uikit/confirm.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/page.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "uikit/surface_shadow.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "utils/text_hash.h"
#include "widgets/app_scopes.h"
#include "widgets/backdrop.h"
#include "widgets/flashcard/flashcard_stage.h"
#include "widgets/flashcard/flashcard_view.h"
#include "widgets/section_card.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

// Shared by the two ways playback can fail: the player's failed signal and an exception caught in
// playOrStop().
const QString kAudioFailedPrefix = QStringLiteral("Audio playback failed: ");

// Sets no icon, only the icon's name as a property; refresh() draws the picture later through
// paintIcon(), when the palette and the enabled state are known.
QPushButton* button(const QString& text, const char* variant, const QString& name, const QString& icon, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setProperty(ButtonVariant::kProperty, variant);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(40);
    b->setProperty("iconName", icon);
    return b;
}

// A button of the controls row: its icon follows the theme in its label's colour.
QPushButton* controlButton(const QString& text, const char* variant, const QString& name, const QString& icon, QWidget* parent) {
    QPushButton* b = themedButton(text, variant, name, icon, parent);
    b->setMinimumHeight(40);
    return b;
}

// The card viewer's buttons paint their icons themselves: ink, or the colour given.
void paintIcon(QPushButton* b, const AppPalette& palette, const QString& icon, std::optional<QColor> color = std::nullopt) {
    b->setIcon(Icons::icon(icon, color.value_or(palette.ink), 18));
}

}  // namespace

namespace deck_detail_widgets {

// The "Card i of n" pill at the header's far side.
class CardCountPill final : public QWidget {
public:
    explicit CardCountPill(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("detail.position"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 8, 16, 8);
        m_label = new ToneLabel(QString(), AppTheme::type().labelLarge.withWeight(600), &AppPalette::ink, 1.0, this);
        m_label->setObjectName(QStringLiteral("detail.position.label"));
        row->addWidget(m_label);
        // The pill keeps to its size hint, so the header's spare width goes to the titles.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString& text) {
        m_label->setText(text);
        // A new text changes the size hint, as from "Card 9 of 10" to "Card 10 of 10", so the
        // layout has to measure the pill again.
        updateGeometry();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppPalette palette = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawing half a pixel inside the edge puts the one-pixel outline on whole pixels and
        // keeps it from being clipped. The corner radius of half the height then gives round ends.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(palette.line, 1));
        p.setBrush(palette.surface);
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }

private:
    ToneLabel* m_label;
};

// The shown card in its box: the flip card, the hint under it and the card's own buttons.
class CardViewer final : public Card {
public:
    explicit CardViewer(QWidget* parent = nullptr) : Card(parent) {
        setObjectName(QStringLiteral("detail.viewer"));
        setBorder(true);
        setShadow(BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette().shadow, 0.08), QPointF(0, 12), 20, 0});
        auto* column = new QVBoxLayout(this);
        // The card area spans the box's full width from its top.
        column->setContentsMargins(0, 0, 0, 16);
        column->setSpacing(0);
        // The card is clamp(0.6 x width, 220, 380) high; the audio button sits at its top-left
        // corner, raised over it: filled with the surface at 95%, outlined in the line colour.
        stage = new FlashcardStage([](int width) { return DeckDetailScreen::cardAreaHeight(width); }, this);
        stage->setObjectName(QStringLiteral("detail.cardStage"));
        audio = new QPushButton(stage);
        audio->setObjectName(QStringLiteral("detail.cardAudio"));
        audio->setCursor(Qt::PointingHandCursor);
        audio->setFixedSize(40, 40);
        // The colours are written as #AARRGGBB, since the plain form would lose the 95% opacity. A
        // radius of 20 on the fixed 40 by 40 button makes it a circle.
        setThemedStyleSheet(audio, [](const AppPalette& pal) {
            return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 20px; padding: 0; }"
                                  "QPushButton:hover { background: %3; }")
                .arg(AppPalette::withOpacity(pal.surface, 0.95).name(QColor::HexArgb), pal.line.name(QColor::HexArgb),
                     pal.surface.name(QColor::HexArgb));
        });
        auto* raised = new SurfaceShadow(audio);
        raised->setFloating(true);
        raised->setRadius(20);
        // Given as a function, so the shadow colour comes from the palette at the time of the call
        // and not from the one in force when the viewer was built.
        raised->setShadow(std::function<BoxShadow()>([this] {
            // Elevation 2.
            return BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette(this).shadow, 0.2), QPointF(0, 1), 4, 0};
        }));
        stage->setTopLeft(audio);
        column->addWidget(stage);
        column->addSpacing(12);
        hint = new ToneLabel(QString(), FlashcardStyle::fromTheme(this).hintStyle, &AppPalette::ink, 0.6, this);
        hint->setObjectName(QStringLiteral("detail.hint"));
        hint->setAlignment(Qt::AlignCenter);
        column->addWidget(hint);
        column->addSpacing(12);
        auto* buttons = new QWidget(this);
        auto* flow = new FlowLayout(buttons, 12, 12);
        flow->setContentsMargins(0, 0, 0, 0);
        flow->setCentered(true);
        deleteButton = button(QStringLiteral("Delete card"), ButtonVariant::kOutlined, QStringLiteral("detail.deleteCard"),
                              QStringLiteral("delete"), buttons);
        editButton = button(QStringLiteral("Edit card"), ButtonVariant::kOutlined, QStringLiteral("detail.editCard"),
                            QStringLiteral("edit"), buttons);
        flow->addWidget(deleteButton);
        flow->addWidget(editButton);
        column->addWidget(buttons);
    }

    FlashcardStage* stage;
    QPushButton* audio;
    ToneLabel* hint;
    QPushButton* deleteButton;
    QPushButton* editButton;
    // The card that the current flashcard view was built from. refresh() compares it with the
    // deck's card to decide whether a new view is needed.
    std::optional<FlashcardDraft> shown;
    bool shownWithAudio = false;
};

}  // namespace deck_detail_widgets

using deck_detail_widgets::CardCountPill;
using deck_detail_widgets::CardViewer;

// Builds the widget tree and the connections only; texts, icons and visibility come from the
// refresh scheduled at the end. Settings, auth and backend may be null and are tested where they
// are used, while appState is used without a test whenever a draft changes. Without a clock the
// system clock is taken.
DeckDetailScreen::DeckDetailScreen(const DeckLibraryItem& item, AppState* appState, AppSettings* settings, AuthController* auth,
                                   std::shared_ptr<DeckDetailBackend> backend, QWidget* parent, Clock* clock)
    : QWidget(parent),
      m_appState(appState),
      m_settings(settings),
      m_auth(auth),
      m_backend(std::move(backend)),
      m_clock(clock ? clock : &Clock::system()),
      m_deck(item) {
    setObjectName(QStringLiteral("detail"));
    Page::mark(this);
    // Handlers ask this scheduler for a refresh instead of calling refresh() themselves, and
    // flushRefresh() passes on to its flush().
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });

    // The backdrop is not in the layout: resizeEvent() sizes it by hand, and lower() below puts it
    // behind the column.
    m_backdrop = new AppBackdrop(this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("detail.scroll"));
    stack->addWidget(m_column);
    m_backdrop->lower();
    QVBoxLayout* v = m_column->layout();
    v->setSpacing(0);

    // Header: back, title and state on the left; the card position at the far side, below the
    // titles on a narrow page.
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("detail.header"));
    // A QBoxLayout and not a QHBoxLayout, because layoutForWidth() turns its direction on narrow
    // pages.
    m_headerLayout = new QBoxLayout(QBoxLayout::LeftToRight, header);
    m_headerLayout->setContentsMargins(0, 0, 0, 0);
    m_headerLayout->setSpacing(12);
    auto* left = new QWidget(header);
    auto* leftRow = new QHBoxLayout(left);
    leftRow->setContentsMargins(0, 0, 0, 0);
    leftRow->setSpacing(8);
    auto* back = new QPushButton(left);
    back->setObjectName(QStringLiteral("detail.back"));
    back->setProperty(ButtonVariant::kProperty, ButtonVariant::kText);
    back->setProperty("iconName", QStringLiteral("arrow_back"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setCursor(Qt::PointingHandCursor);
    back->setFixedSize(40, 40);
    leftRow->addWidget(back, 0, Qt::AlignTop);
    auto* titles = new QWidget(left);
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(4);
    m_title = new ToneLabel(QString(), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, titles);
    m_title->setObjectName(QStringLiteral("detail.title"));
    m_title->setWordWrap(true);
    m_subtitle = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, titles);
    m_subtitle->setObjectName(QStringLiteral("detail.subtitle"));
    titleColumn->addWidget(m_title);
    titleColumn->addWidget(m_subtitle);
    leftRow->addWidget(titles, 1);
    // The stretch of 1 gives this side the spare width, which pushes the count pill to the far
    // edge.
    m_headerLayout->addWidget(left, 1);
    m_countPill = new CardCountPill(header);
    m_headerLayout->addWidget(m_countPill, 0, Qt::AlignVCenter);
    v->addWidget(header);

    // The gap is a widget and not layout spacing so that refresh() can hide it together with the
    // access panel; otherwise 16 empty pixels would stay behind.
    m_accessGap = new QWidget;
    m_accessGap->setFixedHeight(16);
    v->addWidget(m_accessGap);
    m_access = new DeckAccessPanel;
    v->addWidget(m_access);
    v->addSpacing(24);

    auto* empty = new Card;
    empty->setObjectName(QStringLiteral("detail.empty"));
    empty->setBorder(true);
    empty->setSurfaceOpacity(0.9);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(24, 28, 24, 28);
    auto* emptyText = new ToneLabel(QStringLiteral("This deck does not have generated cards yet."), AppTheme::type().bodyMedium,
                                    &AppPalette::ink, 0.8, empty);
    emptyText->setObjectName(QStringLiteral("detail.emptyText"));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    emptyColumn->addWidget(emptyText);
    // refresh() shows either this box or the viewer with its controls, depending on whether the
    // deck has cards.
    m_empty = empty;
    v->addWidget(m_empty);

    m_viewer = new CardViewer;
    v->addWidget(m_viewer);

    // Controls under the card: moving, export and the prompt log on the left, turning the card at
    // the far side.
    m_controls = new QWidget;
    m_controls->setObjectName(QStringLiteral("detail.controls"));
    auto* controlsRow = new QHBoxLayout(m_controls);
    controlsRow->setContentsMargins(0, 20, 0, 0);
    controlsRow->setSpacing(12);
    auto* leftControls = new QWidget(m_controls);
    auto* flow = new FlowLayout(leftControls, 12, 12);
    flow->setContentsMargins(0, 0, 0, 0);
    m_previous = controlButton(QStringLiteral("Previous"), ButtonVariant::kOutlined, QStringLiteral("detail.previous"),
                        QStringLiteral("chevron_left"), leftControls);
    m_next = controlButton(QStringLiteral("Next"), ButtonVariant::kOutlined, QStringLiteral("detail.next"), QStringLiteral("chevron_right"),
                    leftControls);
    // Right-to-left direction puts the chevron after the word, on the side it points to.
    m_next->setLayoutDirection(Qt::RightToLeft);
    m_export = controlButton(QStringLiteral("Export PDF"), ButtonVariant::kOutlined, QStringLiteral("detail.exportPdf"),
                      QStringLiteral("picture_as_pdf"), leftControls);
    m_promptLog = controlButton(QStringLiteral("Prompt log"), ButtonVariant::kOutlined, QStringLiteral("detail.promptLog"),
                         QStringLiteral("receipt"), leftControls);
    for (QPushButton* b : {m_previous, m_next, m_export, m_promptLog}) flow->addWidget(b);
    controlsRow->addWidget(leftControls, 1);
    m_reveal = controlButton(QStringLiteral("Reveal"), ButtonVariant::kFilled, QStringLiteral("detail.reveal"), QStringLiteral("visibility"),
                      m_controls);
    controlsRow->addWidget(m_reveal, 0, Qt::AlignTop);
    v->addWidget(m_controls);
    v->addStretch(1);

    connect(back, &QPushButton::clicked, this, [this] {
        // Pops only while this page is on top, so a late or repeated click cannot take a different
        // page off the stack.
        if (auto* navigator = Navigator::of(this); navigator && navigator->currentPage() == this) navigator->pop();
    });
    connect(m_previous, &QPushButton::clicked, this, &DeckDetailScreen::previous);
    connect(m_next, &QPushButton::clicked, this, &DeckDetailScreen::next);
    connect(m_export, &QPushButton::clicked, this, &DeckDetailScreen::exportPdf);
    connect(m_promptLog, &QPushButton::clicked, this, &DeckDetailScreen::showPromptLog);
    connect(m_reveal, &QPushButton::clicked, this, &DeckDetailScreen::toggleAnswer);
    connect(m_viewer->audio, &QPushButton::clicked, this, &DeckDetailScreen::toggleAudio);
    connect(m_viewer->deleteButton, &QPushButton::clicked, this, &DeckDetailScreen::deleteCard);
    // "Edit card" has nothing to edit with yet; it is shown so the card's actions keep their place.
    connect(m_access, &DeckAccessPanel::visibilityChosen, this, &DeckDetailScreen::updateVisibility);
    connect(m_access, &DeckAccessPanel::shareRequested, this, &DeckDetailScreen::shareDeck);
    connect(m_access, &DeckAccessPanel::rateRequested, this, &DeckDetailScreen::rateDeck);
    connect(m_access, &DeckAccessPanel::reportRequested, this, &DeckDetailScreen::reportDeck);
    // The signed-in user decides who may edit, who sees the prompt log and who may report, so a
    // change of account has to redraw the page. With m_refresh as context object the connection
    // ends when the scheduler is destroyed.
    if (m_auth) connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });

    // Sets margins and header direction for the starting width, before any resize event has come.
    layoutForWidth();
    // loadRatingSummary() dereferences both the remote id and the backend without a test of its
    // own, so this condition is its precondition.
    if (m_deck.remoteId && m_backend) detach(loadRatingSummary(), "deck rating summary");
    m_refresh->schedule();
}

// The order matters. Ending the lifetime first makes coroutines that resume later see a dead
// guard. The player's signals are cut before it is stopped, so its last reports do not run
// handlers on a half-destroyed page. The temporary files go last, once the player that may hold
// one open is gone.
DeckDetailScreen::~DeckDetailScreen() {
    m_lifetime.end();
    if (m_player) {
        disconnect(m_player.get(), nullptr, this, nullptr);
        // An exception leaving a destructor would end the program, so a failing stop is swallowed
        // here.
        try {
            if (m_player->isPlaying()) m_player->stop();
        } catch (const std::exception&) {
        }
        m_player.reset();
    }
    clearAudioCache();
}

// Creates the player on first use and connects its signals just once, so a page whose audio is
// never played makes no player.
AudioPlayer& DeckDetailScreen::player() {
    if (m_player) return *m_player;
    m_player = AudioPlayer::create();
    // m_playing is set from the player's own signal and not by the code that starts or stops it,
    // so playback that ends by itself also brings the play icon back.
    connect(m_player.get(), &AudioPlayer::playingChanged, this, [this](bool playing) {
        m_playing = playing;
        m_refresh->schedule();
    });
    connect(m_player.get(), &AudioPlayer::failed, this, [this](const QString& error) { showMessage(kAudioFailedPrefix + error); });
    return *m_player;
}

// Throws std::logic_error when the widget has no navigator, context or app state, as the page
// cannot work without them. A missing client or configuration only leaves the backend null: the
// page still opens, and its online actions answer with a message.
Navigator::Popped DeckDetailScreen::open(QWidget* from, const DeckLibraryItem& item) {
    Navigator* navigator = Navigator::of(from);
    const AppContext* context = app_scopes::find(from);
    if (!navigator || !context || !context->appState) throw std::logic_error("DeckDetailScreen::open needs a window with a navigator");
    auto backend = SupabaseDeckDetailBackend::createIfConfigured(context->auth ? context->auth->client() : nullptr);
    return navigator->push(new DeckDetailScreen(item, context->appState, context->settings, context->auth, std::move(backend)));
}

// Takes 60% of the width, cut to whole pixels and held between 220 and 380. A width of 501 gives
// 300, a width of 300 gives 180 and so 220, and a width of 700 gives 420 and so 380.
int DeckDetailScreen::cardAreaHeight(int width) { return std::clamp(int(0.6 * width), 220, 380); }

FlashcardView* DeckDetailScreen::flashcard() const { return m_viewer->stage->card(); }

void DeckDetailScreen::flushRefresh() { m_refresh->flush(); }

// A deck without a draft counts as a deck without cards. The list is returned by value, which is
// cheap because QList shares its data until one copy is changed.
QList<FlashcardDraft> DeckDetailScreen::cards() const { return m_deck.draft ? m_deck.draft->cards : QList<FlashcardDraft>{}; }

bool DeckDetailScreen::isOwnerView() const { return m_auth && HomeShell::isOwnerView(*m_auth); }

// The draft's owner comes before the one on the library item; the result is empty when neither
// names one.
std::optional<QString> DeckDetailScreen::ownerId() const {
    if (m_deck.draft && m_deck.draft->ownerId) return m_deck.draft->ownerId;
    return m_deck.ownerId;
}

// Editing is allowed in the owner view, for a deck with no known owner, and for the user whose id
// equals the owner's. A deck that names an owner is therefore read-only while nobody is signed in,
// unless the owner view applies.
bool DeckDetailScreen::canEditDeck() const {
    if (isOwnerView()) return true;
    const std::optional<QString> owner = ownerId();
    if (!owner) return true;
    return m_auth && m_auth->user() && m_auth->user()->id == *owner;
}

void DeckDetailScreen::showMessage(const QString& text) { SnackbarHost::of(this)->showMessage(text); }

// Stores a changed draft in the app state and in the page's item, repeating the access figures on
// the item so that both agree. A draft without a remote id does not erase the one the item already
// has.
void DeckDetailScreen::applyDraftUpdate(const DeckDraft& draft) {
    // Must run before m_deck is replaced: the app state is given the item as it was, together with
    // the new draft.
    m_appState->updateDeck(m_deck, draft);
    m_deck = m_deck.copyWith({.visibility = draft.visibility,
                              .ownerId = draft.ownerId,
                              .sourceDeckId = draft.sourceDeckId,
                              .ratingAverage = draft.ratingAverage,
                              .ratingCount = draft.ratingCount,
                              .draft = draft,
                              .remoteId = draft.remoteId ? draft.remoteId : m_deck.remoteId});
    m_refresh->schedule();
}

void DeckDetailScreen::next() {
    // The size is signed, so an empty deck gives 0 >= -1 and returns. With three cards, index 2 is
    // the last and stays put.
    if (m_currentIndex >= cards().size() - 1) return;
    ++m_currentIndex;
    // A newly chosen card starts on its question side, so moving on does not give the answer away.
    m_showAnswer = false;
    m_refresh->schedule();
}

void DeckDetailScreen::previous() {
    if (m_currentIndex <= 0) return;
    --m_currentIndex;
    m_showAnswer = false;
    m_refresh->schedule();
}

// Runs for the reveal button and for a tap on the card alike. Audio may start only when the answer
// is being shown, not when it is hidden again.
void DeckDetailScreen::toggleAnswer() {
    const QList<FlashcardDraft> all = cards();
    if (m_currentIndex >= all.size()) return;
    m_showAnswer = !m_showAnswer;
    if (m_showAnswer) autoPlayIfEnabled(all[m_currentIndex]);
    m_refresh->schedule();
}

// playOrStop() is a toggle, so calling it during playback would silence the sound; the m_playing
// test keeps a reveal from doing that. Without settings there is no automatic playback.
void DeckDetailScreen::autoPlayIfEnabled(const FlashcardDraft& card) {
    if (!m_settings || !m_settings->autoPlayAudioOnReveal() || m_playing) return;
    if (!card.audioBytes || card.audioBytes->isEmpty()) return;
    playOrStop(*card.audioBytes);
}

void DeckDetailScreen::toggleAudio() {
    const QList<FlashcardDraft> all = cards();
    if (m_currentIndex >= all.size()) return;
    const FlashcardDraft& card = all[m_currentIndex];
    if (!card.audioBytes || card.audioBytes->isEmpty()) return;
    playOrStop(*card.audioBytes);
}

// Stops when something is playing, whichever card it belongs to, and otherwise starts the given
// bytes. They must be those of the card at m_currentIndex, since the file is cached under that
// index; both callers see to it. Exceptions become a message, so click handlers need no handling
// of their own.
void DeckDetailScreen::playOrStop(const QByteArray& bytes) {
    try {
        if (m_playing) {
            player().stop();
            return;
        }
        AudioPlayer& audio = player();
        // The speed is read at each start, so a changed setting applies from the next playback;
        // without settings it is 1.0.
        audio.setPlaybackRate(m_settings ? m_settings->playbackSpeed() : 1.0);
        audio.playFile(resolveAudioPath(bytes, m_currentIndex));
    } catch (const std::exception& e) {
        showMessage(kAudioFailedPrefix + QString::fromUtf8(e.what()));
    }
}

// Gives a file holding the card's audio, reusing the one written earlier for this index while it
// still exists, as the system may clear its temporary folder. A new name joins the title's hash,
// the index and the time in microseconds, so that pages and repeated writes do not share a file.
QString DeckDetailScreen::resolveAudioPath(const QByteArray& bytes, int index) {
    if (const auto it = m_audioPathCache.constFind(index); it != m_audioPathCache.constEnd() && QFileInfo::exists(*it)) return *it;
    const QString path = QDir::tempPath() + QLatin1Char('/') +
                         QStringLiteral("vq_audio_%1_%2_%3.mp3").arg(textHash(m_deck.title)).arg(index).arg(m_clock->now().micros());
    // Written before it is recorded, so an exception from the write leaves no cache entry behind.
    writeAudioFile(path, bytes);
    m_audioPathCache.insert(index, path);
    // The map holds just the latest path for an index, while this list keeps each path written, so
    // replaced files are cleaned up too.
    m_tempAudioFiles.append(path);
    return path;
}

// Forgets the paths as well as removing the files. Needed whenever card positions shift, because
// the cache knows a card by its index alone.
void DeckDetailScreen::clearAudioCache() {
    // A file that cannot be removed is left behind without a word.
    for (const QString& path : std::as_const(m_tempAudioFiles)) QFile::remove(path);
    m_tempAudioFiles.clear();
    m_audioPathCache.clear();
}

// Uses m_player directly, as player() would create one merely to stop it.
void DeckDetailScreen::stopPlayer() {
    try {
        if (m_player && m_player->isPlaying()) m_player->stop();
    } catch (const std::exception&) {
        // The player's own reports settle the playing state.
    }
}

void DeckDetailScreen::deleteCard() {
    if (cards().isEmpty()) return;
    detach(deleteCardFlow(), "card deletion");
}

// Asks first, then removes the card at the current index from a copy of the draft and stores that
// copy. The index is read after the dialog has closed, not when the button was pressed.
QCoro::Task<> DeckDetailScreen::deleteCardFlow() {
    // The guard lives in the coroutine's frame and so can still be asked after the page itself is
    // gone.
    const auto alive = m_lifetime.guard();
    // Every co_await below takes a named task: GCC 12 may destroy temporaries of the awaited
    // expression twice when the coroutine resumes.
    auto asked = confirm(this, QStringLiteral("Delete this card?"),
                         QStringLiteral("This removes the card from your local deck. Cloud copies are not updated automatically."),
                         QStringLiteral("Delete"));
    const bool confirmed = co_await std::move(asked);
    // The guard is tested before any member is used; the page may have been closed while the
    // question was open.
    if (!confirmed || !alive) co_return;
    // Playback stops before the cache is cleared, since the playing file is among those about to
    // be removed.
    if (m_playing) stopPlayer();
    // Without this, deleting the card at index 2 would let the card that moves up from index 3
    // play the deleted card's audio.
    clearAudioCache();
    // Tested again, along with the index below, because deleteCard() looked at the deck before the
    // wait.
    if (!m_deck.draft) co_return;
    DeckDraft draft = *m_deck.draft;
    if (m_currentIndex < 0 || m_currentIndex >= draft.cards.size()) co_return;
    draft.cards.removeAt(m_currentIndex);
    m_appState->updateDeck(m_deck, draft);
    // The item's card count is taken from the shortened draft, so the subtitle's number follows
    // the deletion.
    m_deck = m_deck.copyWith({.cards = draft.displayCardCount(),
                              .draft = draft,
                              .remoteId = draft.remoteId ? draft.remoteId : m_deck.remoteId});
    if (draft.cards.isEmpty()) {
        m_currentIndex = 0;
    } else {
        // The index stays where it is and so shows the following card, except at the end. Deleting
        // index 4 of five cards leaves four, and min(4, 3) moves to index 3; deleting index 1
        // stays at 1.
        m_currentIndex = std::min<int>(m_currentIndex, int(draft.cards.size()) - 1);
    }
    m_showAnswer = false;
    m_refresh->schedule();
}

// The view is opened even without a draft or a log; it is then handed an empty optional.
void DeckDetailScreen::showPromptLog() {
    const std::optional<DeckPromptLog> log = m_deck.draft ? m_deck.draft->promptLog : std::nullopt;
    detach(prompt_log::showPromptLog(this, log), "prompt log");
}

void DeckDetailScreen::exportPdf() {
    // exportFlow() dereferences the draft at once, so a missing one has to be turned away here.
    if (!m_deck.draft || m_deck.draft->cards.isEmpty()) {
        showMessage(QString::fromLatin1(pdf_export::kNoCards));
        return;
    }
    detach(exportFlow(), "PDF export");
}

QCoro::Task<> DeckDetailScreen::exportFlow() {
    const auto alive = m_lifetime.guard();
    // A copy, so the PDF holds the cards as they were at the press, whatever happens to the page's
    // deck during the waits.
    const DeckDraft draft = *m_deck.draft;
    QPointer<DeckDetailScreen> self(this);
    // Called from the options sheet, perhaps more than once. It keeps the chosen options for the
    // next time the sheet opens and starts the preview as its own task, so the export flow goes on
    // waiting for the sheet.
    std::function<void(DeckPdfOptions)> onPreview = [self, alive, draft](DeckPdfOptions chosen) {
        if (!alive || !self) return;
        self->m_pdfOptions = chosen;
        detach(pdf_export::showPdfPreview(self, draft, chosen), "PDF preview");
    };
    auto sheet = pdf_export::showPdfOptionsSheet(this, m_pdfOptions, std::move(onPreview));
    const std::optional<DeckPdfOptions> options = co_await std::move(sheet);
    if (!options || !alive) co_return;
    // Remembered before the busy test below, so the choice is kept even if this export does not go
    // ahead.
    m_pdfOptions = *options;
    // m_exporting is set only after the sheet closes, so two sheets could have been opened; the
    // second flow to get here leaves.
    if (m_exporting) co_return;
    m_exporting = true;
    m_refresh->schedule();
    // Taken now because the page may be gone after the build. The QPointer turns null if the
    // window is destroyed as well, and the save then gets a null parent.
    const QPointer<QWidget> window = this->window();
    QString message;
    try {
        const DeckPdfBuilder builder;
        auto building = builder.build(draft, *options);
        DeckPdfDocument document = co_await std::move(building);
        // The learner asked for the file: it is still saved when the page has gone meanwhile;
        // only the message then goes unshown.
        QWidget* parent = alive ? static_cast<QWidget*>(this) : window.data();
        auto saving = pdf_export::savePdf(parent, std::move(document));
        const PdfSaveResult result = co_await std::move(saving);
        if (!alive) co_return;
        switch (result.status) {
        case PdfSaveStatus::Failed: message = QString::fromLatin1(pdf_export::kFailedPrefix) + result.error; break;
        case PdfSaveStatus::Cancelled: message = QString::fromLatin1(pdf_export::kCancelled); break;
        case PdfSaveStatus::Saved: message = QString::fromLatin1(pdf_export::kSavedPrefix) + result.file; break;
        }
    } catch (const std::exception& e) {
        if (!alive) co_return;
        message = QString::fromLatin1(pdf_export::kFailedPrefix) + QString::fromUtf8(e.what());
    }
    showMessage(message);
    // Reached after saving, cancelling and a caught exception alike, so the button becomes usable
    // again. The early exits above this point are taken only when the page no longer exists.
    m_exporting = false;
    m_refresh->schedule();
}

// Fetches the figures once, when the page opens. They are kept apart from the deck: refresh()
// prefers them, but neither the draft nor the app state is changed.
QCoro::Task<> DeckDetailScreen::loadRatingSummary() {
    const auto alive = m_lifetime.guard();
    // Owning a share of the backend keeps it alive until the request ends, even if the page is
    // destroyed first.
    std::shared_ptr<DeckDetailBackend> backend = m_backend;
    try {
        auto loading = backend->fetchSummary(*m_deck.remoteId);
        const DeckRatingSummary summary = co_await std::move(loading);
        if (!alive) co_return;
        m_ratingAverage = summary.average;
        m_ratingCount = summary.count;
        m_userRating = summary.userRating;
        m_refresh->schedule();
    } catch (const std::exception&) {
        // The panel keeps showing the deck's own figures.
    }
}

// A choice made while an update is still running is dropped without a message. The flow relies on
// the remote id and backend tested here.
void DeckDetailScreen::updateVisibility(DeckVisibility visibility) {
    if (m_updatingVisibility) return;
    if (!m_deck.remoteId || !m_backend) {
        showMessage(QStringLiteral("Connect Supabase to update visibility."));
        return;
    }
    detach(visibilityFlow(visibility), "deck visibility");
}

QCoro::Task<> DeckDetailScreen::visibilityFlow(DeckVisibility visibility) {
    const auto alive = m_lifetime.guard();
    std::shared_ptr<DeckDetailBackend> backend = m_backend;
    // Set before the first wait, so the next call to updateVisibility() already finds it.
    m_updatingVisibility = true;
    m_refresh->schedule();
    try {
        auto updating = backend->updateVisibility(*m_deck.remoteId, visibility);
        co_await std::move(updating);
        if (!alive) co_return;
        // The page changes only after the backend has accepted the new value. With a draft the
        // change also reaches the app state; without one, just this page's item is updated.
        if (m_deck.draft) {
            DeckDraft draft = *m_deck.draft;
            draft.visibility = visibility;
            applyDraftUpdate(draft);
        } else {
            m_deck = m_deck.copyWith({.visibility = visibility});
        }
    } catch (const std::exception& e) {
        if (!alive) co_return;
        showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
    m_updatingVisibility = false;
    // After a failure m_deck still has the old visibility, so this refresh hands the old value to
    // the panel again and clears the busy mark.
    m_refresh->schedule();
}

// m_rating means that a rating is being sent, not that a dialog is open, so rateFlow() has to test
// it a second time.
void DeckDetailScreen::rateDeck() {
    if (m_rating) return;
    if (!m_deck.remoteId || !m_backend) {
        showMessage(QStringLiteral("Connect Supabase to rate decks."));
        return;
    }
    detach(rateFlow(), "deck rating");
}

QCoro::Task<> DeckDetailScreen::rateFlow() {
    const auto alive = m_lifetime.guard();
    std::shared_ptr<DeckDetailBackend> backend = m_backend;
    // The dialog is given the user's present rating, which is empty until a summary has brought
    // one.
    auto dialog = access_panel::showRatingDialog(this, m_userRating);
    const std::optional<int> rating = co_await std::move(dialog);
    if (!rating || !alive) co_return;
    // A second press while the dialog was open may have started its own rating.
    if (m_rating) co_return;
    m_rating = true;
    m_refresh->schedule();
    try {
        auto sending = backend->setRating(*m_deck.remoteId, *rating);
        const DeckRatingSummary summary = co_await std::move(sending);
        if (!alive) co_return;
        // The answer to setRating() already carries the new totals, so no second fetch is needed.
        m_ratingAverage = summary.average;
        m_ratingCount = summary.count;
        m_userRating = summary.userRating;
        // The average and count also go into the draft, and through it to the app state. The
        // user's own rating stays on this page alone.
        if (m_deck.draft) {
            DeckDraft draft = *m_deck.draft;
            draft.ratingAverage = summary.average;
            draft.ratingCount = summary.count;
            applyDraftUpdate(draft);
        }
        showMessage(QStringLiteral("Thanks for rating!"));
    } catch (const std::exception& e) {
        if (!alive) co_return;
        showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
    m_rating = false;
    m_refresh->schedule();
}

// Reporting and sharing have no busy flag, unlike rating and visibility, so the panel is not told
// that one is under way.
void DeckDetailScreen::reportDeck() {
    if (!m_deck.remoteId || !m_backend) {
        showMessage(QStringLiteral("Connect Supabase to report decks."));
        return;
    }
    detach(reportFlow(), "deck report");
}

QCoro::Task<> DeckDetailScreen::reportFlow() {
    const auto alive = m_lifetime.guard();
    std::shared_ptr<DeckDetailBackend> backend = m_backend;
    // Copied before the dialog opens, so the report names the deck as it was at the press.
    const QString deckId = *m_deck.remoteId;
    auto dialog = access_panel::showReportDialog(this);
    const std::optional<access_panel::ReportInput> input = co_await std::move(dialog);
    // An empty result ends the flow without a message or a request.
    if (!input || !alive) co_return;
    try {
        auto sending = backend->submitReport(deckId, input->reason, input->details);
        co_await std::move(sending);
        if (alive) showMessage(QStringLiteral("Report submitted. Thank you."));
    } catch (const std::exception& e) {
        if (alive) showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
}

void DeckDetailScreen::shareDeck() {
    if (!m_deck.remoteId || !m_backend) {
        showMessage(QStringLiteral("Connect Supabase to share decks."));
        return;
    }
    detach(shareFlow(), "deck share");
}

// Follows the same steps as reportFlow(): copy the id, wait for the dialog, send, then show the
// outcome if the page still exists. Nothing in the deck or its draft changes.
QCoro::Task<> DeckDetailScreen::shareFlow() {
    const auto alive = m_lifetime.guard();
    std::shared_ptr<DeckDetailBackend> backend = m_backend;
    const QString deckId = *m_deck.remoteId;
    auto dialog = access_panel::showShareDialog(this);
    const std::optional<QString> email = co_await std::move(dialog);
    if (!email || !alive) co_return;
    try {
        auto sending = backend->shareDeck(deckId, *email);
        co_await std::move(sending);
        if (alive) showMessage(QStringLiteral("Shared with %1.").arg(*email));
    } catch (const std::exception& e) {
        if (alive) showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
}

void DeckDetailScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Icons are drawn in palette colours; a theme change repaints them.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) m_refresh->schedule();
}

// Only geometry is renewed here; the contents do not depend on the width, so no refresh is
// scheduled.
void DeckDetailScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_backdrop->setGeometry(rect());
    layoutForWidth();
}

// Below kNarrowBelow the column gets margins of 20 on all sides and the pill moves under the
// titles, aligned left. Otherwise the margins are 32 at the sides and 28 above and below, with the
// pill beside the titles.
void DeckDetailScreen::layoutForWidth() {
    m_narrow = width() < kNarrowBelow;
    const int side = m_narrow ? 20 : 32;
    const int top = m_narrow ? 20 : 28;
    m_column->layout()->setContentsMargins(side, top, side, top);
    m_headerLayout->setDirection(m_narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    m_headerLayout->setAlignment(m_countPill, m_narrow ? Qt::AlignLeft : Qt::AlignVCenter);
}

// Writes the whole state into the widgets and can be run at any time, since it starts nothing and
// repeats without harm. Only the flashcard view is costly, so that one is rebuilt just when its
// card differs.
void DeckDetailScreen::refresh() {
    const AppPalette palette = AppPaletteContext::palette(this);
    const QList<FlashcardDraft> all = cards();
    const bool hasCards = !all.isEmpty();
    const bool canEdit = canEditDeck();
    const bool ownerView = isOwnerView();
    // Has to come before the pill's text and the all[m_currentIndex] below. If the deck shrank to
    // three cards, index 4 becomes 2; with no cards it becomes 0.
    if (m_currentIndex >= all.size()) m_currentIndex = hasCards ? int(all.size()) - 1 : 0;

    m_title->setText(m_deck.title);
    m_subtitle->setText(QStringLiteral("%1 cards • %2").arg(m_deck.cards).arg(m_deck.status));
    m_countPill->setText(hasCards ? QStringLiteral("Card %1 of %2").arg(m_currentIndex + 1).arg(all.size()) : QStringLiteral("No cards"));
    // The back button is not kept as a member but found by its object name, so the name set in the
    // constructor must stay the same for the icon to appear.
    if (auto* back = findChild<QPushButton*>(QStringLiteral("detail.back")))
        back->setIcon(Icons::icon(QStringLiteral("arrow_back"), palette.ink, 22));

    // The access panel.
    const bool showPanel = m_deck.draft.has_value() || m_deck.remoteId.has_value();
    m_accessGap->setVisible(showPanel);
    m_access->setVisible(showPanel);
    if (showPanel) {
        const bool remote = m_deck.remoteId.has_value();
        // This looks at the role in the user's record, which is a different question from
        // ownerView above; it only decides whether reporting is offered.
        const bool storedOwner = m_auth && m_auth->user() && m_auth->user()->role == UserRole::Owner;
        DeckAccessView view;
        view.visibility = m_deck.draft ? m_deck.draft->visibility : m_deck.visibility;
        // Figures are looked up in three places in turn: those fetched or returned by a rating on
        // this page, then the draft's, then the library item's. The count below follows the same
        // order.
        view.ratingAverage = m_ratingAverage ? m_ratingAverage : (m_deck.draft && m_deck.draft->ratingAverage ? m_deck.draft->ratingAverage : m_deck.ratingAverage);
        view.ratingCount = m_ratingCount ? m_ratingCount : (m_deck.draft && m_deck.draft->ratingCount ? m_deck.draft->ratingCount : m_deck.ratingCount);
        view.userRating = m_userRating;
        // Visibility and sharing need both the right to edit and a remote copy; a purely local
        // deck offers neither.
        view.showVisibilitySelector = canEdit && remote;
        view.showShare = canEdit && remote;
        view.showRate = remote;
        view.showReport = remote && !storedOwner;
        view.updatingVisibility = m_updatingVisibility;
        view.rating = m_rating;
        m_access->apply(view);
    }

    // The card.
    m_empty->setVisible(!hasCards);
    m_viewer->setVisible(hasCards);
    m_controls->setVisible(hasCards);
    if (hasCards) {
        const FlashcardDraft& card = all[m_currentIndex];
        const bool hasAudio = card.audioBytes && !card.audioBytes->isEmpty();
        // A different card, or an edit to the same one, needs a new view. If only the side
        // changed, the existing view is turned instead.
        if (!m_viewer->stage->card() || m_viewer->shown != card) {
            FlashcardStyle style = FlashcardStyle::fromTheme(this);
            // The text starts below the audio button so a short card never runs under it.
            if (hasAudio) style.contentPadding.setTop(12 + 40);
            // The view starts on the side that m_showAnswer asks for, so a rebuild does not turn
            // the card back to its question.
            auto* view = new FlashcardView({card.question, card.questionRuby, card.questionReading},
                                           {card.answer, card.answerRuby, card.answerReading}, card.imageBytes, m_showAnswer, style);
            view->setObjectName(QStringLiteral("detail.flashcard"));
            connect(view, &FlashcardView::tapped, this, &DeckDetailScreen::toggleAnswer);
            m_viewer->stage->setCard(view);
            // Recorded together with the new view; otherwise the next refresh would build it
            // again.
            m_viewer->shown = card;
        } else if (m_viewer->stage->card()->showBack() != m_showAnswer) {
            m_viewer->stage->card()->setShowBack(m_showAnswer);
        }
        QPushButton* audio = m_viewer->audio;
        audio->setVisible(hasAudio);
        // The icon depends on m_playing alone, so while sound runs on from another card this
        // button offers to stop it.
        audio->setIcon(Icons::icon(m_playing ? QStringLiteral("stop_circle") : QStringLiteral("graphic_eq"), palette.ink, 18));
        audio->setAccessibleName(m_playing ? QStringLiteral("Stop audio") : QStringLiteral("Play audio"));
        m_viewer->stage->arrange();
        m_viewer->hint->setText(m_showAnswer ? QStringLiteral("Tap card to hide.") : QStringLiteral("Tap card for Answer"));
        m_viewer->deleteButton->setEnabled(canEdit);
        m_viewer->editButton->setEnabled(canEdit);
        // The style sheet sets the colour outright, so the disabled look has to be made here: 40%
        // opacity for text, border and icon.
        const QColor coral = canEdit ? palette.coral : AppPalette::withOpacity(palette.coral, 0.4);
        m_viewer->deleteButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(coral.name(QColor::HexArgb)));
        paintIcon(m_viewer->deleteButton, palette, QStringLiteral("delete"), coral);
        paintIcon(m_viewer->editButton, palette, QStringLiteral("edit"));

        m_export->setText(m_exporting ? QStringLiteral("Exporting...") : QStringLiteral("Export PDF"));
        // Disabled from the closing of the options sheet until the export has finished, which is
        // the span m_exporting covers.
        m_export->setEnabled(!m_exporting);
        m_promptLog->setVisible(ownerView);
        m_reveal->setText(m_showAnswer ? QStringLiteral("Hide answer") : QStringLiteral("Reveal"));
        setThemedButtonIcon(m_reveal, m_showAnswer ? QStringLiteral("visibility_off") : QStringLiteral("visibility"));
    }
    // Boxes may have been shown or hidden and texts may have changed length, so the scrolled body
    // must be measured again.
    m_column->body()->updateGeometry();
}
