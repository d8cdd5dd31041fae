/*
 * Runs the studio page: it lays out the header, hero and build panel, and carries a press of
 * generate through to a queued backend job or a locally generated deck. Handlers store their
 * change in members and schedule a refresh, and refresh() hands the whole state to the panel.
 * Generation is a chain of coroutines from handleGenerateDeck to runCloud or runLocal. Since the
 * screen can close during a wait, each stage tests a lifetime guard before touching it again.
 * m_preparing covers the checks before a run and m_isGenerating the run itself; either one blocks
 * another press.
 */
#include "screens/studio/studio_screen.h"

#include "models/home_rules.h"
#include "shell/how_to_use_screen.h"
#include "widgets/section_card.h"
#include "screens/studio/studio_panel.h"
#include "screens/studio/studio_services.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "services/study_feed_plan.h"
#include "services/supabase_worker_service.h"
#include "state/analytics_controller.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "uikit/animation_controller.h"
#include "uikit/navigator.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "uikit/page.h"
#include "widgets/animated_entry.h"
#include "widgets/backdrop.h"

#include <QBoxLayout>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QResizeEvent>

#include <stdexcept>

namespace {


}  // namespace

// Without services passed in, it makes its own from the signed-in client, or from a null client
// when there is no auth controller.
StudioScreen::StudioScreen(AuthController* auth, AppState* appState, AnalyticsController* analytics,
                           std::shared_ptr<StudioServices> services, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState), m_analytics(analytics),
      m_services(services ? std::move(services) : StudioServices::make(auth ? auth->client() : nullptr)) {
    setObjectName(QStringLiteral("studio"));
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    m_controller = new AnimationController(kEntranceMs, this);
    // These hold the owner's choices and start from the configured defaults. For other users
    // effectiveSwitches ignores them and reads the defaults itself.
    m_generateText = ApiConfig::generatorTextDefault();
    m_generateImages = ApiConfig::generatorImageDefault();
    m_generateAudio = ApiConfig::generatorAudioDefault();

    // The shell paints the backdrop behind its tabs; a page of its own (tests) paints one here.
    m_backdrop = new AppBackdrop(this);
    // Hidden until resizeEvent finds out whether the screen stands alone.
    m_backdrop->setVisible(false);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("studio.scroll"));
    stack->addWidget(m_column);
    QVBoxLayout* v = m_column->layout();
    v->setSpacing(0);

    m_header = new StudioHeader;
    m_hero = new HeroSection;
    m_panel = new BuildDeckPanel;
    // With both languages filled in, the topic is the one field a new form still needs to pass
    // validationError.
    m_panel->learningLanguageField()->setText(QStringLiteral("French"));
    m_panel->nativeLanguageField()->setText(QStringLiteral("English"));

    v->addWidget(new AnimatedEntry(m_controller, 0.0, 0.3, m_header));
    m_content = new QWidget(m_column->body());
    m_content->setObjectName(QStringLiteral("studio.content"));
    m_contentLayout = new QBoxLayout(QBoxLayout::TopToBottom, m_content);
    // Each block sits at the top of a column of its own: side by side, the shorter one keeps its
    // own height instead of being stretched to the taller one's.
    for (auto* entry : {new AnimatedEntry(m_controller, 0.1, 0.6, m_hero), new AnimatedEntry(m_controller, 0.3, 0.9, m_panel)}) {
        auto* column = new QWidget(m_content);
        // This v is the column's own layout and hides the page's v inside the loop; the page's v
        // is in use again after it.
        auto* v = new QVBoxLayout(column);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(entry);
        v->addStretch(1);
        m_contentLayout->addWidget(column);
    }
    v->addWidget(m_content);
    v->addStretch(1);

    // Both header requests open the same guide, at step 0 or step 1. The coroutine is detached
    // because a slot cannot wait for it.
    connect(m_header, &StudioHeader::howToUseRequested, this, [this] { detach(openHowToUse(0), "studio guide"); });
    connect(m_header, &StudioHeader::examplesRequested, this, [this] { detach(openHowToUse(1), "studio guide"); });
    connect(m_panel, &BuildDeckPanel::deckTypeChosen, this, &StudioScreen::handleDeckTypeChanged);
    connect(m_panel, &BuildDeckPanel::learningLanguageEdited, this, [this] { setError(std::nullopt); });
    connect(m_panel, &BuildDeckPanel::nativeLanguageEdited, this, [this] { setError(std::nullopt); });
    connect(m_panel, &BuildDeckPanel::generateRequested, this, [this] { detach(handleGenerateDeck(), "studio generate"); });
    connect(m_panel, &BuildDeckPanel::textToggled, this, [this](bool on) { m_generateText = on; m_refresh->schedule(); });
    connect(m_panel, &BuildDeckPanel::imagesToggled, this, [this](bool on) { m_generateImages = on; m_refresh->schedule(); });
    connect(m_panel, &BuildDeckPanel::voiceToggled, this, [this](bool on) { m_generateAudio = on; m_refresh->schedule(); });

    // The scheduler is the context object of these connections, so Qt drops them when it is
    // destroyed and no late signal reaches it.
    if (m_auth) connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(&BackendSettingsStore::instance().settings(), &ObservableSignal::changed, m_refresh, [this] { m_refresh->schedule(); });

    // The settings load in the background; the form shows the backend's audio switch once they are in.
    auto alive = m_lifetime.guard();
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda object, which is gone by the
    // time loadSettings resumes. The guard is tested before the scheduler is touched, as the
    // screen may have closed by then.
    detach([](std::shared_ptr<StudioServices> services, LifetimeToken::Guard guard, RefreshScheduler* refresh) -> QCoro::Task<> {
        co_await services->loadSettings();
        if (guard) refresh->schedule();
    }(m_services, alive, m_refresh), "studio settings");

    m_controller->forward();
    // Gives the layouts a first arrangement; the refresh() after it switches to compact if the
    // width already calls for it, and fills the panel without waiting for the settings.
    arrange(false);
    refresh();
}

// Ends the lifetime before the members go, so coroutines still waiting find their guards false and
// leave the screen alone.
StudioScreen::~StudioScreen() { m_lifetime.end(); }

void StudioScreen::flushRefresh() { m_refresh->flush(); }

// Returns the texts untrimmed; handleGenerateDeck trims them before checking.
studio::Form StudioScreen::form() const {
    return studio::Form{m_deckType, m_panel->topicField()->text(), m_panel->learningLanguageField()->text(),
                        m_panel->nativeLanguageField()->text()};
}

bool StudioScreen::ownerView() const {
    if (!m_auth) return false;
    return studio::isOwnerView(m_auth->roleOverride(), m_auth->user());
}

// Without a snackbar host above the screen the message is dropped.
void StudioScreen::showMessage(const QString& text) {
    if (auto* host = SnackbarHost::of(this)) host->showMessage(text);
}

void StudioScreen::setError(std::optional<QString> error) {
    // A state change: the panel is rebuilt even when the error line was already clear, so what it
    // derives from the fields (the category line) follows them.
    m_error = std::move(error);
    m_refresh->schedule();
}

void StudioScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_backdrop->setVisible(Page::isPage(this) || isWindow());
    m_backdrop->setGeometry(rect());
    m_backdrop->lower();
    const bool compact = width() < studio::kCompactBelow;
    // The new arrangement is left to the scheduled refresh instead of being made inside the
    // resize. Only crossing the limit of 980 counts: going from 1000 to 970 schedules one, going
    // on from 970 to 900 does not.
    if (compact != m_compact || !m_arranged) m_refresh->schedule();
}

void StudioScreen::arrange(bool compact) {
    m_compact = compact;
    m_arranged = true;
    m_column->layout()->setContentsMargins(compact ? 20 : 48, compact ? 28 : 36, compact ? 20 : 48, compact ? 28 : 36);
    m_contentLayout->setContentsMargins(0, compact ? 32 : 48, 0, compact ? 32 : 40);
    m_contentLayout->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    m_contentLayout->setSpacing(compact ? 32 : 48);
    // Side by side, equal stretch shares the width between the two columns. Stacked, a stretch of
    // 0 leaves each block the height it asks for.
    for (int i = 0; i < m_contentLayout->count(); ++i) m_contentLayout->setStretch(i, compact ? 0 : 1);
    m_header->setCompact(compact);
}

// The one path from the screen's members to the panel. It uses the settings at hand rather than
// waiting for a load, so it can run at any time, including before the first load is done.
void StudioScreen::refresh() {
    const bool compact = width() < studio::kCompactBelow;
    if (compact != m_compact || !m_arranged) arrange(compact);

    const BackendSettings settings = m_services->currentSettings();
    const bool owner = ownerView();
    const studio::Switches switches =
        studio::effectiveSwitches({owner, m_generateText, m_generateImages, m_generateAudio}, settings);

    BuildDeckPanelInputs in;
    in.compact = m_compact;
    in.deckType = m_deckType;
    in.text = switches.text;
    in.images = switches.images;
    in.audio = switches.audio;
    in.ownerView = owner;
    in.tokenBalance = m_auth ? m_auth->effectiveTokenBalance() : std::nullopt;
    in.unlimitedTokens = m_auth && m_auth->hasUnlimitedTokens();
    in.generating = m_isGenerating;
    in.progress = m_progress;
    in.error = m_error;
    // Kept apart from in.audio: audio can be off by choice while the voice switch still has a
    // handler, which goes away only when the backend disables audio.
    in.voiceHandler = !settings.audioGenerationDisabled;
    m_panel->setInputs(in);
}

void StudioScreen::handleDeckTypeChanged(StudioDeckType type) {
    m_deckType = type;
    QLineEdit* learning = m_panel->learningLanguageField();
    // With "French" and "English" in the fields, choosing a term deck puts "English" in the
    // learning field. Changing back to bilingual finds the two equal and restores "French". No
    // value means the typed text stays.
    if (const auto text = studio::learningLanguageAfterTypeChange(type, learning->text(), m_panel->nativeLanguageField()->text())) {
        learning->setText(*text);
    }
    m_error.reset();
    m_refresh->schedule();
}

QCoro::Task<> StudioScreen::openHowToUse(int initialStep) {
    Navigator* navigator = Navigator::of(this);
    // Without a navigator above the screen there is nowhere to push the guide, so the request does
    // nothing.
    if (!navigator) co_return;
    co_await navigator->push(new HowToUseScreen(HowToFlow::builtIn(), initialStep));
}

// ---- generation --------------------------------------------------------------------------------------

QCoro::Task<> StudioScreen::handleGenerateDeck() {
    // Refused from the first moment: the waits below would otherwise let a second press through.
    if (m_preparing || m_isGenerating) co_return;
    // The form is copied before the first wait, so typing during the checks does not alter this
    // run. The switches are read later, once the settings are loaded.
    const studio::Form form = this->form().trimmed();
    if (auto invalid = studio::validationError(form)) {
        setError(std::move(invalid));
        co_return;
    }
    // Set before the first wait. A refusal clears it through done(); runCloud and runLocal clear
    // it as they set m_isGenerating, so no gap opens for a second press.
    m_preparing = true;
    auto alive = m_lifetime.guard();
    // A shared copy in the coroutine frame keeps the services alive through the waits even if the
    // screen is destroyed.
    const auto services = m_services;
    // Captures the screen itself, so call it only after the guard has been tested.
    const auto done = [this] {
        m_preparing = false;
        m_refresh->schedule();
    };

    const BackendSettings settings = co_await services->loadSettings();
    if (!alive) co_return;
    // Named rather than braced in place: GCC 12 mishandles braced temporaries in coroutine frames.
    studio::SwitchChoice choice;
    choice.ownerView = ownerView();
    choice.text = m_generateText;
    choice.images = m_generateImages;
    choice.audio = m_generateAudio;
    const studio::Switches switches = studio::effectiveSwitches(choice, settings);
    if (!switches.text) {
        m_error = studio::kTextRequired;
        co_return done();
    }
    const DeckRequest request = studio::buildRequest(form, switches);
    // Estimated from the very request that will run, so the tokens checked or reserved below
    // belong to the same cards, images and audio.
    const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request);

    const bool backend = co_await shouldUseBackend();
    // This test must come before the answer is used: shouldUseBackend also returns false when the
    // screen has closed, and that would otherwise be taken as a choice to generate here.
    if (!alive) co_return;
    if (backend) {
        co_await runCloud(request, estimate);
        co_return;
    }

    // Only a local run needs the providers on this machine. They are checked before the
    // reservation, so a run that cannot start takes no tokens.
    const QStringList missing = services->missingProviders(request);
    if (!missing.isEmpty()) {
        m_error = studio::missingProvidersText(missing);
        co_return done();
    }
    if (!m_auth) co_return done();
    // Built before the reservation waits, while the screen's members can still be read; from here
    // on the run depends on this context and not on the screen.
    const RunContext run = runContext();
    const auto refused = co_await run.auth->reserveGenerationTokens(estimate);
    if (refused) {
        if (!alive) co_return;
        m_error = *refused;
        co_return done();
    }
    // The tokens are taken: the run goes on even if the screen has closed meanwhile.
    co_await runLocal(run, request, form.deckType);
}

// Answers false at once without a configured backend or a signed-in user, which saves loading
// settings that could not change the result.
QCoro::Task<bool> StudioScreen::shouldUseBackend() {
    const auto services = m_services;
    if (!services->backendConfigured() || !m_auth || !m_auth->user()) co_return false;
    auto alive = m_lifetime.guard();
    const BackendSettings settings = co_await services->loadSettings();
    if (!alive || !m_auth) co_return false;
    // User and role are read after the wait, so a change of account or override during the load is
    // taken into account.
    studio::BackendChoice choice;
    choice.backendConfigured = true;
    choice.user = m_auth->user();
    choice.roleOverride = m_auth->roleOverride();
    choice.settings = settings;
    co_return studio::usesBackend(choice);
}

// Request and estimate come by value, so the coroutine frame owns them through the waits.
QCoro::Task<> StudioScreen::runCloud(DeckRequest request, OpenAiCostEstimate estimate) {
    auto alive = m_lifetime.guard();
    if (m_auth && !m_auth->hasUnlimitedTokens()) {
        // An unknown balance counts as 0. The balance has to cover the estimate but may equal it:
        // 5 for 5 batches goes on, 4 is refused. Nothing is reserved at this point, only compared.
        const qint64 balance = m_auth->effectiveTokenBalance().value_or(0);
        if (balance < estimate.tokenBatches) {
            m_error = studio::insufficientTokensText(balance, estimate.tokenBatches);
            m_preparing = false;
            m_refresh->schedule();
            co_return;
        }
    }
    m_isGenerating = true;
    m_preparing = false;
    m_error.reset();
    m_progress.reset();
    m_refresh->schedule();
    // The failure is carried out of the try block so that success and error share one ending,
    // behind the guard test. On success it is empty, which also clears the error line.
    std::optional<QString> failure;
    try {
        co_await queueBackendDeck(request, estimate);
    } catch (const std::exception& e) {
        failure = home_rules::failureOf(e);
    }
    if (!alive) co_return;
    m_isGenerating = false;
    m_error = failure;
    m_refresh->schedule();
    if (!failure) showMessage(studio::kQueuedMessage);
}

// All that is needed from the screen is taken before the first wait. Afterwards the coroutine
// works with its own copies, and the QPointer turns null if the app state is deleted.
QCoro::Task<> StudioScreen::queueBackendDeck(DeckRequest request, OpenAiCostEstimate estimate) {
    const auto services = m_services;
    const QPointer<AppState> appState = m_appState;
    const QString userId = m_auth && m_auth->user() ? m_auth->user()->id : QString();
    // Caught in runCloud, which shows it as the panel's error. It is thrown before anything is
    // queued.
    if (userId.isEmpty()) throw std::runtime_error(studio::kNoSession.toStdString());
    Json payload = studio::backendPayload(request, estimate);
    const QString jobId = co_await services->enqueueJob(std::move(payload), userId);
    // Followed whether or not the screen is still shown: the job runs on either way, and the
    // progress card is where it is seen.
    if (appState) appState->trackRemoteJob(jobId, request.topic);
    co_await autoStartWorkerIfNeeded(services);
}

// Takes the services as an argument and uses no screen members, so the delayed retry can call it
// again after the screen is gone. Errors end here: the job is already queued, and a worker that
// fails to start must not make queueing look failed.
QCoro::Task<bool> StudioScreen::autoStartWorkerIfNeeded(std::shared_ptr<StudioServices> services) {
    try {
        if (!services->backendConfigured()) co_return false;
        const BackendSettings settings = co_await services->loadSettings();
        if (!studyfeed::shouldAutoStartWorker(settings)) co_return false;
        if (!SupabaseWorkerService::canTriggerAction(settings.workerCooldownSeconds)) {
            // After a stop, made once the cooldown has run out, whether or not the screen is still
            // shown; after a start the worker is running and none is sent.
            co_return SupabaseWorkerService::retryWhenCooldownEnds(settings.workerCooldownSeconds, [services] {
                detach(autoStartWorkerIfNeeded(services), "worker start after the cooldown");
            });
        }
        co_await services->startWorker();
        // Reached only when startWorker did not throw, so a failed attempt is not recorded as a
        // start.
        SupabaseWorkerService::recordStart();
    } catch (const std::exception&) {
        // The job stays queued for a worker started another way.
    }
    co_return false;
}

StudioScreen::RunContext StudioScreen::runContext() {
    return RunContext{m_lifetime.guard(), this, m_services, m_appState, m_auth, m_analytics};
}

// Writes a run's state to the screen if it still exists and does nothing otherwise, so callers
// need no test of their own. It also ends the preparing phase, which makes the first call of a run
// the handover to m_isGenerating.
void StudioScreen::showRun(const RunContext& run, bool generating, std::optional<GenerationProgress> progress,
                           std::optional<QString> error) {
    if (!run.alive || !run.screen) return;
    StudioScreen* screen = run.screen;
    screen->m_isGenerating = generating;
    screen->m_preparing = false;
    screen->m_progress = std::move(progress);
    screen->m_error = std::move(error);
    screen->m_refresh->schedule();
}

// Works only through run and its own copies, never through the screen's members, because the run
// may outlast the screen. The app state is told of the start, the progress and the end, so it can
// follow a run whose screen has closed.
QCoro::Task<> StudioScreen::runLocal(RunContext run, DeckRequest request, StudioDeckType deckType) {
    const GenerationProgress first = studio::startingProgress(request);
    showRun(run, true, first, std::nullopt);
    if (run.appState) run.appState->startGeneration(first, request.topic);
    if (run.analytics) {
        run.analytics->trackEvent(QStringLiteral("deck_generation_started"), studio::startedProperties(request, deckType),
                                  studio::kAnalyticsScreen);
    }
    QElapsedTimer clock;
    clock.start();

    std::optional<DeckGenerationResult> result;
    QString failure;
    // A named callback: a temporary one would live in the coroutine frame across the wait, which
    // GCC 12 destroys twice.
    GenerationProgressCallback onProgress = [run](const GenerationProgress& progress) {
        // Each report goes to both places: showRun falls silent once the screen closes, while the
        // app state goes on receiving progress.
        showRun(run, true, progress, std::nullopt);
        if (run.appState) run.appState->updateGeneration(progress);
    };
    try {
        result = co_await run.services->generateDeck(request, std::move(onProgress));
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }

    // An empty result marks the failure, not the text, since an exception may carry an empty
    // message. Analytics gets the raw text and the panel the worded one.
    if (!result) {
        if (run.appState) run.appState->completeGeneration();
        if (run.analytics) {
            run.analytics->trackEvent(QStringLiteral("deck_generation_failed"), studio::failedProperties(request, deckType, failure),
                                      studio::kAnalyticsScreen, std::nullopt, clock.elapsed(), false);
        }
        // What was reserved for the run stays spent.
        showRun(run, false, std::nullopt, home_rules::failureText(failure));
        co_return;
    }

    if (!run.appState) co_return;
    // The deck enters the library before the upload starts, so a failed sync still leaves it
    // there. The returned item is what autoSyncGeneratedDeck later marks as uploaded.
    const DeckLibraryItem item = run.appState->addGeneratedDeck(result->deck);
    run.appState->completeGeneration();
    showRun(run, false, std::nullopt, std::nullopt);
    // Detached so that the run ends and the panel is free again without waiting for the upload.
    detach(autoSyncGeneratedDeck(run, result->deck, item), "studio deck upload");
    if (run.analytics) {
        run.analytics->trackEvent(QStringLiteral("deck_generation_completed"),
                                  studio::completedProperties(request, deckType, result->deck.displayCardCount()),
                                  studio::kAnalyticsScreen, std::nullopt, clock.elapsed(), true);
    }
    if (run.alive && run.screen && !result->warnings.isEmpty()) run.screen->showMessage(result->warnings.join(QLatin1Char(' ')));
}

// Takes the run, deck and item by value because it is detached and outlives runLocal's locals.
// Without a configured backend it ends silently; without a user it asks for a sign-in and the deck
// stays local.
QCoro::Task<> StudioScreen::autoSyncGeneratedDeck(RunContext run, DeckDraft deck, DeckLibraryItem item) {
    const auto message = [&run](const QString& text) {
        if (run.alive && run.screen) run.screen->showMessage(text);
    };
    if (!run.services->backendConfigured()) co_return;
    if (!run.auth || !run.auth->user()) co_return message(studio::kSignInToSync);
    try {
        const DeckSyncResult synced = co_await run.services->syncDeck(deck);
        // Inside the try, so an error while marking the deck is also reported as a failed sync.
        if (run.appState) run.appState->markDeckUploaded(item, synced.remoteId, synced.ownerId, synced.sourceDeckId, synced.visibility);
    } catch (const std::exception&) {
        message(studio::kSyncFailed);
    }
}
