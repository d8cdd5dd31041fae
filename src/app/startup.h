#pragma once
// Start-up after the toolkit exists: the configuration file, the backend client when the backend
// is configured, the two controllers, the application state and the root window.

#include "supabase/supabase_client.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

class AnalyticsController;
class AppState;
class AuthController;
class TivornApp;

struct StartedApp {
    // Declared in the order of their making, so each is destroyed before what it uses.
    std::unique_ptr<SupabaseClient> client;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<AnalyticsController> analytics;
    // Follows the backend jobs through the client, so it goes before the client.
    std::unique_ptr<AppState> appState;
    std::unique_ptr<TivornApp> window;
    // Why the backend could not be connected although it is configured; empty when all is well.
    QString backendProblem;

    StartedApp();
    ~StartedApp();
};

namespace startup {

// ".env" next to the executable, and only there: one in the folder the application is started
// from is never read.
QString configPath();

// Loads `configPath` (a missing, unreadable or malformed file leaves every key absent and is only
// written to the log; the application starts as without the file), makes the backend client when
// SUPABASE_URL and SUPABASE_ANON_KEY are both non-empty, creates the controllers, then the
// application state and the root window (not yet shown), and starts restoring the stored session
// without waiting for it. Never
// fails: whatever goes wrong while connecting leaves the backend unconnected and is told on the
// gate's page. The settings stores of the process get the client (or none).
QCoro::Task<std::unique_ptr<StartedApp>> start(QString configPath, SupabaseClientOptions clientOptions = {});

// Why `url` cannot be the backend's address, or empty when it can.
QString backendUrlProblem(const QString& url);

}  // namespace startup
