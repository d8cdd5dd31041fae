#include "screens/tab_screens.h"

#include "screens/settings_screen.h"
#include "state/app_context.h"

HomeShell::ScreenFactory tabScreenFactory(const AppContext* context) {
    return [context](HomeDestination destination, std::function<void(HomeDestination)>) -> QWidget* {
        switch (destination) {
        case HomeDestination::settings:
            return new SettingsScreen(context->auth, context->settings, context->theme, context->appState);
        default:
            return nullptr;
        }
    };
}
