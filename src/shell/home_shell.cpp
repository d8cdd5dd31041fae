#include "shell/home_shell.h"

#include "utils/build_config.h"
#include "models/how_to_use.h"
#include "shell/how_to_use_screen.h"
#include "shell/lazy_indexed_stack.h"
#include "shell/shell_navigation_rail.h"
#include "shell/tab_placeholder.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "services/deck_preview_service.h"
#include "services/onboarding_store.h"
#include "services/preset_catalog.h"
#include "services/supabase_worker_service.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/navigation_rail.h"
#include "uikit/navigator.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "widgets/app_scopes.h"
#include "widgets/backdrop.h"
#include "widgets/generation_progress_card.h"

#include <QGuiApplication>
#include <algorithm>
#include <limits>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>

namespace {

// The bottom bar's ground: the surface, slightly translucent.
class BottomBarFrame final : public QWidget {
public:
    explicit BottomBarFrame(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.fillRect(rect(), AppPalette::withOpacity(pal.surface, 0.9));
    }
};

QString failureText(const std::exception& e) { return failureMessage(QString::fromUtf8(e.what())); }

}  // namespace

HomeShell::HomeShell(AuthController* auth, AppState* appState, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState), m_demoBuild(BuildConfig::isDemoMode()) {
    setObjectName(QStringLiteral("homeShell"));
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    // Nothing is read until it is asked; the walkthrough itself depends on no stored state.
    m_onboarding = std::make_unique<OnboardingStore>();

    m_backdrop = new AppBackdrop(this);
    m_rail = new ShellNavigationRail(this);
    m_bottomFrame = new BottomBarFrame(this);
    m_bottomFrame->setObjectName(QStringLiteral("shell.bottomBar"));
    m_bottomBar = new NavigationRail(NavigationRail::Mode::BottomBar, m_bottomFrame);
    m_bottomBar->setObjectName(QStringLiteral("shell.bottomBar.destinations"));

    // The progress card and its chip row float over the content; they cast their shadows over it.
    m_tabs = new GenerationTabs(this);
    m_tabs->hide();
    m_sliver = new GenerationSliver(this);
    m_sliver->hide();

    connect(m_rail, &ShellNavigationRail::destinationSelected, this, &HomeShell::selectTab);
    connect(m_bottomBar, &NavigationRail::destinationSelected, this, &HomeShell::selectTab);
    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(m_appState, &AppState::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &HomeShell::onApplicationStateChanged);

    // A finished preview job makes the process's preview service fetch that deck's preview afresh.
    m_services.invalidateDeckPreview = [](const QString& deckId) { DeckPreviewService::instance().invalidate(deckId); };

    detach(PresetCatalog::instance().ensureLoaded(), "preset catalogue load");
    detach(BackendSettingsStore::instance().ensureLoaded(), "backend settings load");
    detach(AppConfigStore::instance().ensureLoaded(), "configuration overrides load");

    // The first pass runs from the event loop, after whoever made the shell has finished setting it up.
    m_refresh->schedule();
}

HomeShell::HomeShell(QWidget* parent)
    : HomeShell(&AuthControllerScope::of(parent), &AppStateScope::of(parent), parent) {}

HomeShell::~HomeShell() {
    m_lifetime.end();
    QObject::disconnect(m_noticeConnection);
    disconnect(m_appState, nullptr, this, nullptr);
    disconnect(m_appState, nullptr, m_refresh, nullptr);
    // The user is gone: the next user's shell must not see this user's backend tasks.
    if (m_lastSyncedUserId) m_appState->clearRemoteJobs();
}

void HomeShell::setScreenFactory(ScreenFactory factory) { m_factory = std::move(factory); }

void HomeShell::setServices(Services services) {
    // A hook left empty keeps the one the shell was made with.
    if (!services.invalidateDeckPreview) services.invalidateDeckPreview = std::move(m_services.invalidateDeckPreview);
    if (!services.clock) services.clock = m_services.clock;
    if (!services.timers) services.timers = m_services.timers;
    m_services = std::move(services);
}

QList<HomeShell::Destination> HomeShell::destinationsFor(bool ownerView) {
    QList<Destination> all{
        {HomeDestination::home, QStringLiteral("Home"), QStringLiteral("home_outlined"), QStringLiteral("home")},
        {HomeDestination::browse, QStringLiteral("Browse"), QStringLiteral("storefront_outlined"), QStringLiteral("storefront")},
        {HomeDestination::library, QStringLiteral("Library"), QStringLiteral("dashboard_outlined"), QStringLiteral("dashboard")},
        {HomeDestination::studio, QStringLiteral("Studio"), QStringLiteral("auto_awesome_outlined"), QStringLiteral("auto_awesome")},
        {HomeDestination::admin, QStringLiteral("Admin"), QStringLiteral("admin_panel_settings_outlined"),
         QStringLiteral("admin_panel_settings")},
        {HomeDestination::settings, QStringLiteral("Settings"), QStringLiteral("tune_outlined"), QStringLiteral("tune")},
    };
    if (ownerView) return all;
    QList<Destination> shared;
    for (const auto& d : all) {
        if (d.destination == HomeDestination::home || d.destination == HomeDestination::browse ||
            d.destination == HomeDestination::settings) {
            shared << d;
        }
    }
    return shared;
}

bool HomeShell::isOwnerView(const AuthController& auth) {
    return auth.user() && auth.user()->role == UserRole::Owner && auth.roleOverride() != UserRole::UndercoverBoss;
}

QList<HomeDestination> HomeShell::destinations() const {
    QList<HomeDestination> out;
    for (const auto& d : destinationsFor(m_stackOwnerView.value_or(false))) out << d.destination;
    return out;
}

int HomeShell::contentOffset() const {
    if (m_taskCount == 0) return 0;
    return m_taskCount >= 2 ? kOneTaskOffset + kTabsOffset : kOneTaskOffset;
}

void HomeShell::flushRefresh() { m_refresh->flush(); }

void HomeShell::navigateTo(HomeDestination destination) {
    const auto list = destinations();
    const auto index = list.indexOf(destination);
    if (index < 0) return;
    selectTab(int(index));
}

void HomeShell::selectTab(int index) {
    m_selectedIndex = index;
    m_refresh->schedule();
}

void HomeShell::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) refreshRemoteJobs();
}

void HomeShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideWidth;
    const bool extended = width() >= kExtendedWidth;
    relayout();
    if (wide != m_wide || extended != m_extended) m_refresh->schedule();
}

// ---- building the frame ------------------------------------------------------------------------

void HomeShell::firstDependencyPass() {
    m_firstPassDone = true;
    connect(m_appState, &AppState::storageProblemsAdded, this, &HomeShell::showStorageProblems);
    // Problems found before this shell existed (an earlier user's session) are shown now.
    showStorageProblems();
    detach(m_appState->loadLocalData(), "local data load");
    m_noticeConnection = connect(m_appState, &AppState::remoteJobNotice, this, &HomeShell::handleRemoteNotice);
}

void HomeShell::showStorageProblems() {
    for (const QString& text : m_appState->takeStorageProblems()) SnackbarHost::of(this)->showMessage(text);
}

void HomeShell::refresh() {
    if (!m_firstPassDone) firstDependencyPass();

    m_wide = width() >= kWideWidth;
    m_extended = width() >= kExtendedWidth;

    const bool ownerView = isOwnerView(*m_auth);
    if (!m_stack || m_stackOwnerView != ownerView) rebuildStack(ownerView);
    const auto destinations = destinationsFor(ownerView);
    // A change of the tab set keeps the position, not the destination.
    m_selectedIndex = std::clamp(m_selectedIndex, 0, int(destinations.size()) - 1);
    m_stack->setCurrentIndex(m_selectedIndex);

    QList<NavigationRail::Destination> nav;
    for (const auto& d : destinations) nav << NavigationRail::Destination{d.label, d.icon, d.selectedIcon};
    m_rail->setDestinations(nav, m_selectedIndex);
    m_rail->setExtended(m_extended);
    if (m_bottomBar->count() != nav.size() || m_bottomBar->destinations().value(0).label != nav.value(0).label ||
        m_bottomBar->destinations().value(2).label != nav.value(2).label) {
        m_bottomBar->setDestinations(nav);
    }
    m_bottomBar->setSelectedIndex(m_selectedIndex);

    const auto tasks = m_appState->activeGenerationTasks();
    m_taskCount = int(tasks.size());
    if (!tasks.isEmpty()) {
        auto shown = std::find_if(tasks.begin(), tasks.end(),
                                  [this](const GenerationTaskSnapshot& t) { return m_selectedTaskId && t.id == *m_selectedTaskId; });
        if (shown == tasks.end()) {
            shown = tasks.begin();
            m_selectedTaskId = shown->id;
        }
        const QString id = shown->id;
        std::function<void()> cancel;
        if (shown->isRemote) cancel = [this, id] { detach(cancelRemoteJob(id), "job cancellation"); };
        m_sliver->setTask(shown->progress, shown->topic, shown->isRemote, cancel, m_cancelling.contains(id));
        m_tabs->setTasks(tasks, id, [this](const QString& taskId) { selectTask(taskId); });
    }
    m_tabs->setVisible(tasks.size() >= 2);
    m_sliver->setVisible(!tasks.isEmpty());

    scheduleDemoOnboarding();
    maybeSyncRemoteJobs();
    relayout();
}

// ---- demo walkthrough ----------------------------------------------------------------------------

// Once per sign-in of the demo account in a demo build; nothing is stored, so every sign-in shows it.
void HomeShell::scheduleDemoOnboarding() {
    if (!m_demoBuild || !m_auth->isDemoAccount()) {
        m_walkthroughScheduled = false;
        return;
    }
    if (m_walkthroughScheduled || m_walkthroughOpen) return;
    m_walkthroughScheduled = true;
    QTimer::singleShot(0, this, [this] { detach(openDemoOnboarding(), "demo walkthrough"); });
}

QCoro::Task<> HomeShell::openDemoOnboarding() {
    if (m_walkthroughOpen || !m_lifetime.isAlive()) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    auto alive = m_lifetime.guard();
    m_walkthroughOpen = true;
    co_await navigator->push(new HowToUseScreen(HowToFlow::builtIn(), 0));
    if (alive) m_walkthroughOpen = false;
}

void HomeShell::rebuildStack(bool ownerView) {
    // Keyed by the tab set: entering or leaving the owner view starts every tab's screen afresh.
    if (m_stack) {
        m_stack->hide();
        m_stack->deleteLater();
    }
    m_stackOwnerView = ownerView;
    m_stack = new LazyIndexedStack(this);
    m_stack->setObjectName(QStringLiteral("shell.tabs"));
    QList<LazyIndexedStack::Builder> builders;
    for (const auto& d : destinationsFor(ownerView)) {
        const auto destination = d.destination;
        builders << [this, destination](QWidget* parent) { return buildScreen(destination, parent); };
    }
    m_stack->setCurrentIndex(std::clamp(m_selectedIndex, 0, int(builders.size()) - 1));
    m_stack->setBuilders(builders);
    m_stack->show();
    raiseProgress();
}

void HomeShell::raiseProgress() {
    m_tabs->raise();
    m_sliver->raise();
}

QWidget* HomeShell::buildScreen(HomeDestination destination, QWidget* parent) {
    auto navigate = [this](HomeDestination d) { navigateTo(d); };
    if (m_factory) {
        if (QWidget* screen = m_factory(destination, navigate, parent)) return screen;
    }
    for (const auto& d : destinationsFor(true)) {
        if (d.destination == destination) {
            auto* page = new TabPlaceholder(d.label, parent);
            page->setObjectName(QStringLiteral("tab.") + toString(destination));
            return page;
        }
    }
    return new QWidget(parent);
}

void HomeShell::relayout() {
    const QRect all = rect();
    m_backdrop->setGeometry(all);
    const int offset = contentOffset();
    QRect content = all.adjusted(0, offset, 0, 0);

    m_rail->setVisible(m_wide);
    m_bottomFrame->setVisible(!m_wide);
    if (m_wide) {
        m_rail->setGeometry(content.left(), content.top(), m_rail->width(), content.height());
        content.setLeft(m_rail->geometry().right() + 1);
    } else {
        const int barHeight = NavigationRail::kBarHeight;
        m_bottomFrame->setGeometry(all.left(), all.bottom() - barHeight + 1, all.width(), barHeight);
        m_bottomBar->setGeometry(m_bottomFrame->rect());
        content.setBottom(m_bottomFrame->geometry().top() - 1);
    }
    if (m_stack) m_stack->setGeometry(content);

    if (!m_sliver->isHidden()) {
        // The chip row, 8 px, then the card, on the side insets at the top.
        const int width = std::max(0, all.width() - 2 * kSideInset);
        int top = all.top();
        if (!m_tabs->isHidden()) {
            m_tabs->setGeometry(kSideInset, top, width, GenerationTabs::kHeight);
            top += GenerationTabs::kHeight + 8;
        }
        m_sliver->setGeometry(kSideInset, top, width, m_sliver->sizeHint().height());
        raiseProgress();
    }
    if (!m_wide) m_bottomFrame->raise();
}

// ---- backend jobs ------------------------------------------------------------------------------

void HomeShell::maybeSyncRemoteJobs() {
    const auto& user = m_auth->user();
    const QString id = user ? user->id : QString();
    if (!id.isEmpty()) {
        if (id != m_lastSyncedUserId) {
            m_lastSyncedUserId = id;
            detach(m_appState->syncRemoteJobs(id), "remote job sync");
        }
        return;
    }
    if (m_lastSyncedUserId) {
        m_lastSyncedUserId.reset();
        m_appState->clearRemoteJobs();
    }
}

void HomeShell::refreshRemoteJobs() {
    if (m_lastSyncedUserId && !m_lastSyncedUserId->isEmpty()) {
        detach(m_appState->syncRemoteJobs(*m_lastSyncedUserId), "remote job sync");
    }
}

void HomeShell::handleRemoteNotice(const RemoteJobNotice& notice) {
    if (!m_lifetime.isAlive()) return;
    if (notice.status == GenerationJobStatus::Completed && notice.resultDeckId && !notice.resultDeckId->isEmpty()) {
        if (notice.jobType == QStringLiteral("deck_preview")) {
            if (m_services.invalidateDeckPreview) m_services.invalidateDeckPreview(*notice.resultDeckId);
            m_appState->requestBrowseImageRefresh();
        } else {
            detach(refreshDeckFromRemote(*notice.resultDeckId), "finished deck refresh");
        }
    }
    if (notice.status == GenerationJobStatus::Completed || notice.status == GenerationJobStatus::Failed ||
        notice.status == GenerationJobStatus::Canceled) {
        m_lastJobFinishedAt = clock().now();
        // Minutes past what a day's timer holds are armed as a day: the check arms again for the rest.
        const qint64 minutes = BackendSettingsStore::instance().settings()->workerIdleShutdownMinutes;
        armIdleStop(std::chrono::minutes(std::clamp<qint64>(minutes, 0, 24 * 60)));
    }
}

// The worker may stop once the idle period has passed since the last backend job ended without a
// further one ending: a timer armed at each job end runs the check when the period is over. The
// period armed is the one known at that moment; when the check finds a longer one (the settings
// arrived or changed since), it arms itself again for what is left.
void HomeShell::armIdleStop(std::chrono::milliseconds delay) {
    if (!m_auth->client()) return;
    Timers& timers = m_services.timers ? *m_services.timers : Timers::system();
    // A timer runs at most a day ahead; a longer period is checked then and armed again for the rest.
    const auto bounded = std::clamp(delay, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24)));
    // A new handle cancels the timer armed before.
    m_idleStop = timers.singleShot(bounded,
                                   [this] { detach(maybeStopWorkerIfIdle(), "worker idle stop"); });
}

const Clock& HomeShell::clock() const { return m_services.clock ? *m_services.clock : Clock::system(); }

QCoro::Task<> HomeShell::maybeStopWorkerIfIdle() {
    SupabaseClient* client = m_auth->client();
    if (!client || !ApiConfig::hasSupabase()) co_return;
    auto alive = m_lifetime.guard();
    try {
        co_await BackendSettingsStore::instance().ensureLoaded();
        if (!alive) co_return;
        const BackendSettings settings = BackendSettingsStore::instance().settings().value();
        if (!settings.autoManageWorker || settings.workerMinInstances >= 1 || settings.workerIdleShutdownMinutes <= 0) co_return;
        if (!m_auth->user() || !m_lastJobFinishedAt) co_return;
        // Periods too long to count in microseconds never pass.
        if (settings.workerIdleShutdownMinutes > std::numeric_limits<qint64>::max() / Timestamp::kMicrosPerMinute) co_return;
        const qint64 idleMicros = settings.workerIdleShutdownMinutes * Timestamp::kMicrosPerMinute;
        const qint64 idleFor = clock().now().micros() - m_lastJobFinishedAt->micros();
        if (idleFor < idleMicros) {
            // Woken early: check again when the period is over (rounded up to the millisecond).
            armIdleStop(std::chrono::milliseconds((idleMicros - idleFor + 999) / 1000));
            co_return;
        }
        if (!SupabaseWorkerService::canTriggerAction(settings.workerCooldownSeconds)) co_return;
        SupabaseWorkerService worker(client);
        co_await worker.stopWorkerIfIdle();
        SupabaseWorkerService::recordAction();
    } catch (const std::exception&) {
        // Worker control in the background reports nothing.
    }
}

QCoro::Task<> HomeShell::refreshDeckFromRemote(QString deckId) {
    if (!m_services.fetchDeckById) co_return;
    auto alive = m_lifetime.guard();
    auto fetch = m_services.fetchDeckById;
    AppState* appState = m_appState;
    std::optional<DeckDraft> fetched;
    try {
        fetched = co_await fetch(deckId);
    } catch (const std::exception&) {
        // A deck that cannot be fetched leaves the library as it was.
        co_return;
    }
    if (!alive || !fetched) co_return;
    // Searched only now, after the fetch, so a deck added by an earlier refresh is found.
    const auto decks = appState->decks();
    for (const auto& item : decks) {
        if (item.remoteId == deckId || item.sourceDeckId == deckId) {
            appState->updateDeck(item, *fetched);
            co_return;
        }
    }
    appState->addRemoteDecks({*fetched});
}

QCoro::Task<> HomeShell::cancelRemoteJob(QString jobId) {
    if (m_cancelling.contains(jobId)) co_return;
    auto alive = m_lifetime.guard();
    m_cancelling.insert(jobId);
    m_refresh->schedule();
    AppState* appState = m_appState;
    std::optional<QString> failure;
    try {
        co_await appState->cancelRemoteJob(jobId);
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    if (!alive) co_return;
    if (failure) SnackbarHost::of(this)->showMessage(*failure);
    m_cancelling.remove(jobId);
    m_refresh->schedule();
}

void HomeShell::selectTask(const QString& id) {
    m_selectedTaskId = id;
    m_refresh->schedule();
}
