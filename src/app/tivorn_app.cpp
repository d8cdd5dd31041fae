#include "app/tivorn_app.h"

#include "app/shell_services.h"
#include "screens/auth_gate.h"
#include "screens/tab_screens.h"
#include "services/category_cover_service.h"
#include "shell/home_shell.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "theme/theme_controller.h"
#include "uikit/navigator.h"
#include "widgets/app_scopes.h"
#include "widgets/category_cover_tile.h"

#include <QCoreApplication>
#include <QLocale>

AppSettings& TivornApp::processSettings() {
    static AppSettings* settings = new AppSettings(QCoreApplication::instance());
    return *settings;
}

AppState& TivornApp::processAppState() {
    // The state of windows made without start-up (tests): no backend jobs.
    static AppState* state = [] {
        auto* s = new AppState(QCoreApplication::instance());
        // A library save still waiting at exit is written before the process ends.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, s, [s] { s->flush(); });
        return s;
    }();
    return *state;
}

TivornApp::TivornApp(AuthController& auth, AnalyticsController* analytics, Options options, QWidget* parent)
    : QMainWindow(parent) {
    m_context.settings = options.settings ? options.settings : &processSettings();
    m_context.auth = &auth;
    m_context.analytics = analytics;
    m_context.appState = options.appState ? options.appState : &processAppState();
    m_context.theme = options.theme ? options.theme : &ThemeController::instance();
    app_scopes::provide(this, &m_context);

    setWindowTitle(QStringLiteral("Tivorn"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    resize(1100, 760);
    // Category tiles take their covers from the process-wide cover service.
    CategoryCoverTile::setCoverLoader([](bool generate, QString path, QString label) {
        return CategoryCoverService::instance().loadCoverBytes(std::move(path), std::move(label), generate);
    });
    // Full pages (the account page, the how-to guide) are pushed over the gate.
    m_navigator = new Navigator(this);
    setCentralWidget(m_navigator);
    m_gate = new AuthGate(
        [this, client = auth.client()](QWidget* parent) {
            auto* shell = new HomeShell(parent);
            shell->setServices(shellServices(client));
            shell->setScreenFactory(tabScreenFactory(&m_context));
            return shell;
        },
        m_navigator);
    m_gate->setObjectName(QStringLiteral("authGate"));
    m_gate->setNotConfiguredDetail(options.backendProblem);
    m_navigator->setRoot(m_gate);
}

TivornApp::~TivornApp() = default;
