#pragma once
// The frame a signed-in user lives in: the tabs the user may see (a bottom bar in compact windows,
// a side rail in wide ones), each tab's screen kept once opened, the floating progress of running
// generations, and the bookkeeping of backend jobs for the signed-in user.

#include "models/deck_draft.h"
#include "models/generation_job.h"
#include "platform/async.h"
#include "platform/clock.h"
#include "platform/timers.h"
#include "platform/timestamp.h"
#include "shell/home_navigation.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class AuthController;
class GenerationSliver;
class GenerationTabs;
class LazyIndexedStack;
class NavigationRail;
class OnboardingStore;
class RefreshScheduler;
class ShellNavigationRail;
class QTimer;

class HomeShell final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWideWidth = 980;
    static constexpr int kExtendedWidth = 1200;
    static constexpr int kSideInset = 16;
    static constexpr int kOneTaskOffset = 74;
    static constexpr int kTabsOffset = 52;  // the 44 px task row and 8 px of space

    struct Destination {
        HomeDestination destination;
        QString label;
        QString icon;
        QString selectedIcon;
    };

    // Makes the screen of a tab. `navigateTo` is for the Home screen's onNavigate.
    // Builds a tab's screen under `parent`.
    using ScreenFactory = std::function<QWidget*(HomeDestination, std::function<void(HomeDestination)> navigateTo, QWidget* parent)>;

    // The catalogue services the job bookkeeping uses; each may be left empty when the backend is
    // not configured, and that part of the bookkeeping then does nothing.
    struct Services {
        // The catalogue deck with that id, carrying it as its remote id. Throws when it is missing.
        std::function<QCoro::Task<DeckDraft>(QString deckId)> fetchDeckById;
        // Forgets the cached preview image of a deck; by default DeckPreviewService::instance().
        std::function<void(const QString& deckId)> invalidateDeckPreview;
        // The time of the idle stop of the remote worker; none: the system's clock and timers.
        const Clock* clock = nullptr;
        Timers* timers = nullptr;
    };

    HomeShell(AuthController* auth, AppState* appState, QWidget* parent = nullptr);
    // Reaches the AuthController and AppState through the scopes: `parent` must already lie under
    // the root that provides the AppContext.
    explicit HomeShell(QWidget* parent);
    ~HomeShell() override;

    // Screens of later builds replace the placeholder pages through this; takes effect for tabs
    // not built yet.
    void setScreenFactory(ScreenFactory factory);
    void setServices(Services services);
    // Whether this is a demo build (the build flavour decides; tests set it): the demo account
    // then gets the how-to walkthrough once per sign-in.
    void setDemoBuild(bool demoBuild) { m_demoBuild = demoBuild; }
    bool isWalkthroughOpen() const { return m_walkthroughOpen; }
    // The store over "onboarding_state.json" the shell makes when it is created.
    OnboardingStore* onboardingStore() const { return m_onboarding.get(); }

    // The tabs for the owner view, or the three everybody sees.
    static QList<Destination> destinationsFor(bool ownerView);
    // An owner who is not viewing the application as a free user.
    static bool isOwnerView(const AuthController& auth);

    // Selects the destination's tab; a destination not in the current tab set is ignored.
    void navigateTo(HomeDestination destination);
    void selectTab(int index);

    QList<HomeDestination> destinations() const;
    int selectedIndex() const { return m_selectedIndex; }
    bool isWideLayout() const { return m_wide; }
    bool isExtendedRail() const { return m_extended; }
    LazyIndexedStack* stack() const { return m_stack; }
    ShellNavigationRail* sideRail() const { return m_rail; }
    NavigationRail* bottomBar() const { return m_bottomBar; }
    GenerationSliver* progressCard() const { return m_sliver; }
    GenerationTabs* progressTabs() const { return m_tabs; }
    // How far the content is pushed down for the progress card.
    int contentOffset() const;
    std::optional<QString> selectedTaskId() const { return m_selectedTaskId; }
    QSet<QString> cancellingJobIds() const { return m_cancelling; }
    std::optional<QString> lastSyncedUserId() const { return m_lastSyncedUserId; }
    std::optional<QString> syncedUserId() const { return m_lastSyncedUserId; }
    std::optional<Timestamp> lastJobFinishedAt() const { return m_lastJobFinishedAt; }

    // Runs a pending refresh now (tests, screenshots).
    void flushRefresh();

public Q_SLOTS:
    // The application came back to the foreground (or went elsewhere).
    void onApplicationStateChanged(Qt::ApplicationState state);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void firstDependencyPass();
    void maybeSyncRemoteJobs();
    void refreshRemoteJobs();
    void relayout();
    void rebuildStack(bool ownerView);
    QWidget* buildScreen(HomeDestination destination, QWidget* parent);

    void handleRemoteNotice(const RemoteJobNotice& notice);
    // A transient message for each problem with the local files not shown yet.
    void showStorageProblems();
    QCoro::Task<> refreshDeckFromRemote(QString deckId);
    QCoro::Task<> cancelRemoteJob(QString jobId);
    QCoro::Task<> maybeStopWorkerIfIdle();
    void armIdleStop(std::chrono::milliseconds delay);
    const Clock& clock() const;
    void selectTask(const QString& id);
    void scheduleDemoOnboarding();
    // Puts the progress card and its chip row above the content.
    void raiseProgress();
    QCoro::Task<> openDemoOnboarding();

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppState* m_appState;
    ScreenFactory m_factory;
    Services m_services;
    RefreshScheduler* m_refresh;
    std::unique_ptr<OnboardingStore> m_onboarding;

    QWidget* m_backdrop;
    ShellNavigationRail* m_rail;
    QWidget* m_bottomFrame;
    NavigationRail* m_bottomBar;
    LazyIndexedStack* m_stack = nullptr;
    GenerationTabs* m_tabs;
    GenerationSliver* m_sliver;

    int m_selectedIndex = 0;
    bool m_firstPassDone = false;
    bool m_wide = false;
    bool m_extended = false;
    std::optional<bool> m_stackOwnerView;
    int m_taskCount = 0;
    QMetaObject::Connection m_noticeConnection;
    std::optional<QString> m_lastSyncedUserId;
    std::optional<Timestamp> m_lastJobFinishedAt;
    std::unique_ptr<TimerHandle> m_idleStop;
    QSet<QString> m_cancelling;
    std::optional<QString> m_selectedTaskId;
    bool m_demoBuild;
    bool m_walkthroughScheduled = false;
    bool m_walkthroughOpen = false;
};
