#pragma once
// The admin console as a signed-in owner sees it, over a temporary app state and no backend: the
// widget tests of single console cards start from here and open the card they check.

#include "auth_test_backend.h"
#include "fake_timers.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "test_app_state.h"
#include "uikit/navigator.h"

#include <QTemporaryDir>

#include <memory>

struct OwnerConsole {
    // The signed-in owner's id, as the console's debug line shows it.
    static inline const QString kUserId = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");

    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    Navigator navigator;
    AdminScreen* screen = nullptr;

    explicit OwnerConsole(int height = 1400) : OwnerConsole(QSize(1200, height)) {}
    explicit OwnerConsole(QSize size) {
        auth.signInAs(kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        navigator.resize(size);
        screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, {});
        navigator.setRoot(screen);
        navigator.show();
    }

    // Shows `tab`, expands the card `cardName` and gives the section in `slot` (none when it is not a `Section`).
    template <typename Section>
    Section* open(AdminTab tab, const QString& cardName, AdminSlot slot) {
        screen->selectTab(tab);
        screen->card(cardName)->setExpanded(true);
        return qobject_cast<Section*>(screen->section(slot));
    }
};
