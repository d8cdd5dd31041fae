#include "screens/tab_screens.h"

#include "screens/home/home_screen.h"
#include "screens/settings_screen.h"
#include "state/app_context.h"

HomeShell::ScreenFactory tabScreenFactory(const AppContext* context) {
    return [context](HomeDestination destination, std::function<void(HomeDestination)> navigateTo) -> QWidget* {
        switch (destination) {
        case HomeDestination::home:
            return new HomeScreen(context->auth, context->appState, std::move(navigateTo));
        case HomeDestination::settings:
            return new SettingsScreen(context->auth, context->settings, context->theme, context->appState);
        default:
            return nullptr;
        }
    };
}
