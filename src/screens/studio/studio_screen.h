#pragma once
// The Studio tab: an owner makes one new deck from a deck type, one or two languages and a topic.
// Generating validates the form, builds the deck request with the type's defaults, estimates its
// cost and then either queues the deck for the backend worker or generates it on this machine,
// adds it to the library and uploads it to the catalogue.
//
// A run does not belong to the screen: once its tokens are reserved (or its job queued) it goes
// on when the screen is closed, publishing its progress to AppState for the shell's progress
// card, and the deck still reaches the library. Only one run of a screen is prepared or under way
// at a time; a press meanwhile is refused from its first moment.

#include "models/deck_draft.h"
#include "models/deck_library_item.h"
#include "models/deck_request.h"
#include "models/generation_progress.h"
#include "platform/async.h"
#include "screens/studio/studio_rules.h"
#include "services/open_ai_cost_estimator.h"
#include "services/studio_deck_type.h"
#include "state/auth_controller.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AnalyticsController;
class AppBackdrop;
class AnimationController;
class AppState;
class AuthController;
class BuildDeckPanel;
class HeroSection;
class PageColumn;
class QBoxLayout;
class RefreshScheduler;
class StudioHeader;
class StudioServices;

class StudioScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kEntranceMs = 1200;

    // `services` defaults to the application's over the sign-in's backend client; `analytics` may
    // be none (no events are recorded then).
    StudioScreen(AuthController* auth, AppState* appState, AnalyticsController* analytics,
                 std::shared_ptr<StudioServices> services = {}, QWidget* parent = nullptr);
    ~StudioScreen() override;

    // The generate button's handler.
    QCoro::Task<> handleGenerateDeck();
    void handleDeckTypeChanged(StudioDeckType type);
    // Pushes the how-to guide over the window, opened at `initialStep`.
    QCoro::Task<> openHowToUse(int initialStep = 0);

    StudioDeckType deckType() const { return m_deckType; }
    bool isGenerating() const { return m_isGenerating; }
    // A press is being prepared or a run is under way.
    bool isBusy() const { return m_preparing || m_isGenerating; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<GenerationProgress>& progress() const { return m_progress; }
    bool isCompact() const { return m_compact; }
    StudioHeader* header() const { return m_header; }
    BuildDeckPanel* panel() const { return m_panel; }
    void flushRefresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    studio::Form form() const;
    bool ownerView() const;
    void refresh();
    void arrange(bool compact);
    void showMessage(const QString& text);
    void setError(std::optional<QString> error);

    QCoro::Task<bool> shouldUseBackend();
    QCoro::Task<> runCloud(DeckRequest request, OpenAiCostEstimate estimate);
    QCoro::Task<> queueBackendDeck(DeckRequest request, OpenAiCostEstimate estimate);
    // What a run keeps for its whole length, taken while the screen is certainly alive: the run
    // touches the screen only while `alive` holds.
    struct RunContext {
        LifetimeToken::Guard alive;
        QPointer<StudioScreen> screen;
        std::shared_ptr<StudioServices> services;
        QPointer<AppState> appState;
        QPointer<AuthController> auth;
        QPointer<AnalyticsController> analytics;
    };
    RunContext runContext();
    static QCoro::Task<> runLocal(RunContext run, DeckRequest request, StudioDeckType deckType);
    static QCoro::Task<> autoSyncGeneratedDeck(RunContext run, DeckDraft deck, DeckLibraryItem item);
    // Shows the run's state on the screen, when it is still shown.
    static void showRun(const RunContext& run, bool generating, std::optional<GenerationProgress> progress,
                        std::optional<QString> error);
    // Whether the start has to wait for the end of the cooldown.
    static QCoro::Task<bool> autoStartWorkerIfNeeded(std::shared_ptr<StudioServices> services);

    LifetimeToken m_lifetime;
    QPointer<AuthController> m_auth;
    QPointer<AppState> m_appState;
    QPointer<AnalyticsController> m_analytics;
    std::shared_ptr<StudioServices> m_services;
    RefreshScheduler* m_refresh;
    AnimationController* m_controller;

    bool m_generateText = true;
    bool m_generateImages = true;
    bool m_generateAudio = true;
    StudioDeckType m_deckType = StudioDeckType::bilingual;
    std::optional<GenerationProgress> m_progress;
    std::optional<QString> m_error;
    bool m_isGenerating = false;
    bool m_preparing = false;

    bool m_compact = false;
    bool m_arranged = false;
    AppBackdrop* m_backdrop;
    PageColumn* m_column;
    StudioHeader* m_header;
    HeroSection* m_hero;
    BuildDeckPanel* m_panel;
    QWidget* m_content;
    QBoxLayout* m_contentLayout;
};
