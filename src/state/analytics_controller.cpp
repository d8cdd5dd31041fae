/*
 * Feeds one analytics service from three sides: the application's state, the user source and
 * direct trackEvent calls. Qt's state changes are translated to lifecycle states, of which some
 * start or end a session, and each notice from the user source sends the whole user context again.
 * Both the application and the user source may be absent, and events can still be tracked then.
 */
#include "state/analytics_controller.h"

#include "services/analytics/supabase_analytics_sink.h"
#include "services/api_config.h"

#include <QGuiApplication>

namespace {

// A null client gives an empty list, so the service is still created, just without a sink.
std::vector<std::shared_ptr<AnalyticsSink>> sinksFor(SupabaseClient* client) {
    std::vector<std::shared_ptr<AnalyticsSink>> sinks;
    if (client) sinks.push_back(std::make_shared<SupabaseAnalyticsSink>(client, ApiConfig::supabaseAnalyticsTable()));
    return sinks;
}

}  // namespace

AnalyticsController::AnalyticsController(std::unique_ptr<AnalyticsUserSource> user, SupabaseClient* client,
                                         AnalyticsService::Seams seams, QObject* parent)
    : AnalyticsController(std::move(user), sinksFor(client), seams, parent) {}

AnalyticsController::AnalyticsController(std::unique_ptr<AnalyticsUserSource> user,
                                         std::vector<std::shared_ptr<AnalyticsSink>> sinks, AnalyticsService::Seams seams,
                                         QObject* parent)
    : QObject(parent), m_user(std::move(user)), m_service(std::make_unique<AnalyticsService>(std::move(sinks), seams)) {
    observeApplication();
    // Subscribing only covers later changes, so the context is also pushed once right after, which
    // gives the service its starting values.
    if (m_user) m_user->subscribe(this, [this] { pushUserContext(); });
    pushUserContext();
}

AnalyticsController::~AnalyticsController() = default;

void AnalyticsController::observeApplication() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The cast gives null under a plain QCoreApplication or with no application object; sessions
    // then follow only direct calls to handleLifecycle.
    if (!app) return;
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        switch (state) {
        case Qt::ApplicationActive: handleLifecycle(AppLifecycleState::resumed); break;
        case Qt::ApplicationInactive: handleLifecycle(AppLifecycleState::inactive); break;
        case Qt::ApplicationHidden: handleLifecycle(AppLifecycleState::hidden); break;
        case Qt::ApplicationSuspended: handleLifecycle(AppLifecycleState::paused); break;
        }
    });
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { handleLifecycle(AppLifecycleState::detached); });
}

void AnalyticsController::pushUserContext() {
    if (!m_user) {
        // Without a user source the context is that of a non-demo account with no role and no id.
        m_service->setUserContext(false, std::nullopt, std::nullopt);
        return;
    }
    m_service->setUserContext(m_user->isDemoAccount(), m_user->currentRoleName(), m_user->currentUserId());
}

void AnalyticsController::trackEvent(const QString& eventName, const Json& properties, const QString& screen,
                                     const std::optional<QString>& deckId, std::optional<qint64> durationMs,
                                     std::optional<bool> success) {
    m_service->trackEvent(eventName, properties, screen, deckId, durationMs, success);
}

void AnalyticsController::handleLifecycle(AppLifecycleState state) {
    // Inactive and hidden leave the session open, so a short loss of focus does not split it.
    // Going from active to inactive and back therefore calls startSession again with no endSession
    // between, and quitting after a suspension can call endSession twice in a row.
    switch (state) {
    case AppLifecycleState::resumed: m_service->startSession(); break;
    case AppLifecycleState::paused:
    case AppLifecycleState::detached: m_service->endSession(); break;
    case AppLifecycleState::inactive:
    case AppLifecycleState::hidden: break;
    }
}
