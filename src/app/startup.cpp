#include "app/startup.h"

#include "app/tivorn_app.h"
#include "platform/async.h"
#include "platform/pending_events.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "services/category_cover_service.h"
#include "services/deck_preview_service.h"
#include "services/preset_catalog.h"
#include "services/language_display_profile_service.h"
#include "services/language_display_profile_supabase_source.h"
#include "state/app_state.h"
#include "state/analytics_controller.h"
#include "state/auth_controller.h"
#include "supabase/supabase_auth.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcStartup, "tivorn.startup")

StartedApp::StartedApp() = default;
StartedApp::~StartedApp() {
    // The window's screens hold the controllers; they go first.
    window.reset();
    analytics.reset();
    auth.reset();
    appState.reset();
    client.reset();
    // What they answered on going (a wait for a signal of theirs, a request aborted) resumes its
    // coroutines from the event loop, which has returned when the application ends: deliver it
    // here, so those coroutines end, and free what they hold, before the process does.
    async::deliverPending();
}

namespace startup {

QString configPath() {
    // Only the file packaged with the application: one in whatever folder it is started from could
    // point it at another backend.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(".env"));
}

QString backendUrlProblem(const QString& url) {
    // Session tokens travel with every request, so plain http is accepted only on this machine.
    if (ApiConfig::isAllowedBaseUrl(url.trimmed())) return {};
    return QString::fromUtf8(
        "SUPABASE_URL in .env is not a usable address. Use an https address (plain http only for this computer).");
}

QCoro::Task<std::unique_ptr<StartedApp>> start(QString path, SupabaseClientOptions clientOptions) {
    auto app = std::make_unique<StartedApp>();

    QString configProblem;
    if (!ApiConfig::load(path, &configProblem)) {
        // The file is optional: without it every value takes its default and the gate asks for the keys.
        if (configProblem.isEmpty()) qCInfo(lcStartup) << "No configuration file at" << path << "- using the defaults";
        else qCWarning(lcStartup) << configProblem << "- using the defaults";
    }

    if (ApiConfig::hasSupabase()) {
        const QString url = ApiConfig::supabaseUrl().value_or(QString()).trimmed();
        app->backendProblem = backendUrlProblem(url);
        if (app->backendProblem.isEmpty()) {
            try {
                app->client = std::make_unique<SupabaseClient>(QUrl(url), ApiConfig::supabaseAnonKey().value_or(QString()),
                                                               std::move(clientOptions));
            } catch (const std::exception& e) {
                // A client that cannot be made at all leaves the backend unconnected.
                app->backendProblem = QString::fromUtf8("The backend could not be reached: %1").arg(QString::fromUtf8(e.what()));
                qCWarning(lcStartup) << "Backend start-up:" << e.what();
            }
        }
    }

    AppConfigStore::instance().setClient(app->client.get());
    BackendSettingsStore::instance().setClient(app->client.get());
    PresetCatalog::instance().setClient(app->client.get());
    CategoryCoverService::instance().setClient(app->client.get());
    DeckPreviewService::instance().setClient(app->client.get());
    if (app->client)
        LanguageDisplayProfileService::instance().setSource(
            std::make_shared<SupabaseLanguageDisplayProfileSource>(*app->client));

    app->auth = std::make_unique<AuthController>(app->client.get());
    // The window does not wait for the stored session: the gate shows its loading page until it
    // is restored, so a backend that does not answer never leaves the user without a window.
    detach(app->auth->restoreSession(), "session restore");
    app->analytics = std::make_unique<AnalyticsController>(std::make_unique<SignInUserSource<AuthController>>(*app->auth),
                                                           app->client.get());

    // The application state comes with the root window, after the controllers.
    // Its backend job service joins the application state only when the backend is connected.
    AppState::Parts parts;
    parts.backend = app->client.get();
    app->appState = std::make_unique<AppState>(std::move(parts));
    // A library save still waiting at exit is written before the process ends.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, app->appState.get(),
                     [state = app->appState.get()] { state->flush(); });
    TivornApp::Options options;
    options.backendProblem = app->backendProblem;
    options.appState = app->appState.get();
    app->window = std::make_unique<TivornApp>(*app->auth, app->analytics.get(), options);
    co_return app;
}

}  // namespace startup
