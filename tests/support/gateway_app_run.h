#pragma once
// One run of the application against a GatewayFixture, for the tests that drive screens: a client
// and controller of its own, an app state over a temporary folder with a test clock, and the
// navigator the screens are shown in. Header-only, since only the widget-linked tests use it.

#include "gateway_accounts.h"
#include "test_app_state.h"

#include "screens/admin/admin_screen.h"
#include "uikit/navigator.h"

#include <QSize>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

struct GatewayAppRun : GatewaySession {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    Navigator navigator;

    explicit GatewayAppRun(const GatewayFixture& gateway, QSize size = QSize(1280, 900)) : GatewaySession(newGatewaySession(gateway)) {
        navigator.resize(size);
    }

    // Shows the administration console, with the options the application gives it, as the root.
    AdminScreen* openConsole() {
        auto* screen = new AdminScreen(auth.get(), appState.get(), nullptr, AdminScreen::defaultOptions(auth.get()));
        navigator.setRoot(screen);
        navigator.show();
        return screen;
    }
};

// A run signed in as `email` (see signInAccount); a failed sign-in still gives the run, with the
// reason in its controller's errorMessage().
inline std::unique_ptr<GatewayAppRun> startSignedIn(const GatewayFixture& gateway, const QString& email,
                                                    QSize size = QSize(1280, 900)) {
    auto run = std::make_unique<GatewayAppRun>(gateway, size);
    signInAccount(*run->auth, email);
    return run;
}

}  // namespace testsupport
