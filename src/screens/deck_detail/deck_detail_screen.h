#pragma once
// The page of one library deck: its title and state, the access panel (visibility, ratings,
// report, share), one card at a time on the flip card with its audio, moving between cards,
// deleting a card from the local deck, the owner's prompt log and the PDF export.
//
// The page keeps its own copy of the library item and changes the library only through
// AppState::updateDeck; it never writes the catalogue's cards. Changes made to the deck elsewhere
// while the page is open are not shown. Card audio is written to temporary files named
// "vq_audio_..." that are deleted when a card is deleted and when the page closes.

#include "models/deck_library_item.h"
#include "platform/async.h"
#include "screens/deck_detail/deck_detail_backend.h"
#include "services/deck_pdf_builder.h"
#include "uikit/navigator.h"

#include <QHash>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class AppSettings;
class AppState;
class AudioPlayer;
class AuthController;
class Clock;
class DeckAccessPanel;
class FlashcardView;
class FlowLayout;
class PageColumn;
class QBoxLayout;
class QLayout;
class QPushButton;
class RefreshScheduler;
class ToneLabel;

namespace deck_detail_widgets {
class CardViewer;
class CardCountPill;
}  // namespace deck_detail_widgets

class DeckDetailScreen final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNarrowBelow = 640;

    // `backend` is none when the backend is not configured; `clock` defaults to the system clock.
    DeckDetailScreen(const DeckLibraryItem& item, AppState* appState, AppSettings* settings, AuthController* auth,
                     std::shared_ptr<DeckDetailBackend> backend, QWidget* parent = nullptr, Clock* clock = nullptr);
    ~DeckDetailScreen() override;

    // How a screen that lists decks opens one: pushes the page on the navigator of `from`, with the
    // application objects of `from`'s window. Completes when the page is closed.
    static Navigator::Popped open(QWidget* from, const DeckLibraryItem& item);

    // clamp(0.6 x width, 220, 380).
    static int cardAreaHeight(int width);

    const DeckLibraryItem& deck() const { return m_deck; }
    int currentIndex() const { return m_currentIndex; }
    bool answerShown() const { return m_showAnswer; }
    bool isPlaying() const { return m_playing; }
    bool isExporting() const { return m_exporting; }
    bool isNarrow() const { return m_narrow; }
    const DeckPdfOptions& pdfOptions() const { return m_pdfOptions; }
    QStringList audioFiles() const { return m_tempAudioFiles; }
    bool isOwnerView() const;
    bool canEditDeck() const;
    FlashcardView* flashcard() const;
    void flushRefresh();

    void next();
    void previous();
    void toggleAnswer();
    void toggleAudio();
    void deleteCard();
    void exportPdf();
    void showPromptLog();
    void updateVisibility(DeckVisibility visibility);
    void rateDeck();
    void reportDeck();
    void shareDeck();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<FlashcardDraft> cards() const;
    std::optional<QString> ownerId() const;
    void applyDraftUpdate(const DeckDraft& draft);
    void autoPlayIfEnabled(const FlashcardDraft& card);
    // The page's audio player, made when a card's audio is first played: making one loads the
    // platform's media back end, which the first page of a process would otherwise wait for.
    AudioPlayer& player();
    void playOrStop(const QByteArray& bytes);
    QString resolveAudioPath(const QByteArray& bytes, int index);
    void clearAudioCache();
    void stopPlayer();
    void showMessage(const QString& text);
    void refresh();
    void layoutForWidth();

    QCoro::Task<> loadRatingSummary();
    QCoro::Task<> deleteCardFlow();
    QCoro::Task<> exportFlow();
    QCoro::Task<> visibilityFlow(DeckVisibility visibility);
    QCoro::Task<> rateFlow();
    QCoro::Task<> reportFlow();
    QCoro::Task<> shareFlow();

    LifetimeToken m_lifetime;
    AppState* m_appState;
    AppSettings* m_settings;
    AuthController* m_auth;
    std::shared_ptr<DeckDetailBackend> m_backend;
    Clock* m_clock;

    DeckLibraryItem m_deck;
    int m_currentIndex = 0;
    bool m_showAnswer = false;
    bool m_playing = false;
    bool m_exporting = false;
    bool m_updatingVisibility = false;
    bool m_rating = false;
    DeckPdfOptions m_pdfOptions;
    QHash<int, QString> m_audioPathCache;
    QStringList m_tempAudioFiles;
    std::unique_ptr<AudioPlayer> m_player;
    std::optional<double> m_ratingAverage;
    std::optional<qint64> m_ratingCount;
    std::optional<int> m_userRating;
    bool m_narrow = false;

    RefreshScheduler* m_refresh;
    QWidget* m_backdrop;
    PageColumn* m_column;
    QBoxLayout* m_headerLayout;
    ToneLabel* m_title;
    ToneLabel* m_subtitle;
    deck_detail_widgets::CardCountPill* m_countPill;
    QWidget* m_accessGap;
    DeckAccessPanel* m_access;
    QWidget* m_empty;
    deck_detail_widgets::CardViewer* m_viewer;
    QWidget* m_controls;
    QPushButton* m_previous;
    QPushButton* m_next;
    QPushButton* m_export;
    QPushButton* m_promptLog;
    QPushButton* m_reveal;
};
