#pragma once
// The page on which a learner reviews due cards: a header, a bar with the deck's counts and End,
// the flip card with its answer audio and language badge, and, once the answer shows, the four
// rating buttons. Which deck and card show, their order and the analytics session are
// ReviewSession's; this widget shows its result and plays the answer audio.
//
// Keyboard: space or enter turns the card, 1 to 4 rate a card whose answer shows, escape leaves
// (also when nothing is due: the page has no other way back then besides its back button).
// Each rating is stored through AppState at once; a second rating waits until the first is stored.

#include "models/deck_library_item.h"
#include "platform/async.h"
#include "services/review_session.h"
#include "uikit/navigator.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AnalyticsController;
class AnimationController;
class AppSettings;
class AppState;
class AudioPlayer;
class Clock;
class FlashcardStage;
class FlashcardView;
class PageColumn;
class QLabel;
class QPushButton;
class QScrollArea;
class RefreshScheduler;
class ToneLabel;
struct AppContext;

namespace review_widgets {
class StatChip;
class RatingPillBar;
}  // namespace review_widgets

class ReviewScreen final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kEntranceMs = 1000;
    static constexpr int kCompactBelow = 980;

    // `analytics` may be null; `clock` defaults to the system clock.
    ReviewScreen(const DeckLibraryItem& item, AppState* appState, AppSettings* settings, AnalyticsController* analytics,
                 QWidget* parent = nullptr, Clock* clock = nullptr);
    ~ReviewScreen() override;

    // How a screen that shows decks opens the review: pushes it as a full page on the navigator of
    // `from`, with the application objects of `from`'s window. Completes when the page is closed.
    static Navigator::Popped open(QWidget* from, const DeckLibraryItem& item);

    // The card shown now, none when nothing is due.
    std::optional<FlashcardDraft> shownCard() const { return m_view.shownCard(); }
    std::optional<DeckLibraryItem> activeDeck() const { return m_view.active; }
    bool answerShown() const { return m_session.answerShown(); }
    bool isCompact() const { return m_compact; }
    bool isPlaying() const { return m_playing; }
    std::optional<QString> playingCardId() const { return m_playingCardId; }
    QStringList audioFiles() const { return m_deletionList; }
    const ReviewSession& session() const { return m_session; }
    FlashcardView* flashcard() const { return m_card; }
    AnimationController* entrance() const { return m_entrance; }
    void flushRefresh();

    void toggleAnswer();
    // Ignored while the answer is hidden or another rating is being stored.
    void rate(ReviewRating rating);
    // Stops the audio, ends the session and closes the page.
    void end();
    void toggleAudio();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void updateCard(const std::optional<FlashcardDraft>& card);
    void layoutForWidth();
    void applyInsets();
    QCoro::Task<> rateCard(DeckLibraryItem item, FlashcardDraft card, ReviewRating rating);
    void autoPlayIfEnabled(const FlashcardDraft& card);
    void playAudio(const QByteArray& bytes, const QString& cardId);
    QString resolveAudioPath(const QByteArray& bytes, const QString& cardId);
    void stopAudio();
    ReviewSession::EventSink eventSink();

    LifetimeToken m_lifetime;
    AppState* m_appState;
    AppSettings* m_settings;
    AnalyticsController* m_analytics;
    Clock* m_clock;
    ReviewSession m_session;
    ReviewSession::View m_view;
    bool m_rating = false;
    bool m_compact = false;
    bool m_closing = false;

    // Made when a card with audio is first shown or played: starting the platform's media stack
    // takes longer than building the rest of the page.
    AudioPlayer& player();
    std::unique_ptr<AudioPlayer> m_player;
    bool m_playing = false;
    std::optional<QString> m_playingCardId;
    QHash<QString, QString> m_audioFiles;  // card id -> file written for it
    QStringList m_deletionList;

    RefreshScheduler* m_refresh;
    AnimationController* m_entrance;
    PageColumn* m_column;
    QWidget* m_backdrop;
    // Header.
    QPushButton* m_back;
    ToneLabel* m_deckLine;
    ToneLabel* m_status;
    // Empty panel.
    QWidget* m_emptyEntry;
    ToneLabel* m_emptyTitle;
    ToneLabel* m_emptyBody;
    // Utility bar.
    QWidget* m_barEntry;
    QPushButton* m_audioOn;
    review_widgets::StatChip* m_dueChip;
    review_widgets::StatChip* m_newChip;
    // Card panel.
    QWidget* m_cardEntry;
    FlashcardStage* m_stage = nullptr;
    FlashcardView* m_card = nullptr;
    std::optional<FlashcardDraft> m_cardShown;
    QPushButton* m_audioButton;
    ToneLabel* m_languageLabel;
    ToneLabel* m_hint;
    ToneLabel* m_question;
    review_widgets::RatingPillBar* m_ratingBar;
};
