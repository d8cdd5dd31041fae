#pragma once
// The root window: provides the five application-wide objects to everything below it and shows
// the authentication gate around the signed-in frame.

#include "state/app_context.h"

#include <QMainWindow>
#include <QString>

class AuthGate;
class Navigator;

struct TivornAppOptions {
    // Why start-up could not connect the backend although it is configured; shown by the gate's
    // "Auth not configured" page.
    QString backendProblem;
    // The process-wide objects; left empty they are created on first use.
    AppSettings* settings = nullptr;
    AppState* appState = nullptr;
    ThemeController* theme = nullptr;
};

class TivornApp final : public QMainWindow {
    Q_OBJECT
public:
    using Options = TivornAppOptions;

    TivornApp(AuthController& auth, AnalyticsController* analytics, Options options = {}, QWidget* parent = nullptr);
    ~TivornApp() override;

    const AppContext& context() const { return m_context; }
    AuthGate* gate() const { return m_gate; }
    Navigator* navigator() const { return m_navigator; }

    // The process-wide objects, created on first use and kept until the application object ends.
    static AppSettings& processSettings();
    static AppState& processAppState();

private:
    AppContext m_context;
    Navigator* m_navigator;
    AuthGate* m_gate;
};
