/*
 * Builds the shell's tab screens on demand. The factory returns a closure that keeps the context
 * pointer and, for a destination it knows, creates a new screen from the context's shared
 * controllers and the given parent. The home and library screens also have their links to the
 * review and detail pages wired here.
 */
#include "screens/tab_screens.h"

#include "screens/admin/admin_screen.h"
#include "screens/browse/browse_backend.h"
#include "screens/browse/browse_screen.h"
#include "screens/deck_detail/deck_detail_screen.h"
#include "screens/home/home_screen.h"
#include "screens/library/library_screen.h"
#include "screens/review_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/studio/studio_screen.h"
#include "services/api_config.h"
#include "state/auth_controller.h"
#include "state/app_context.h"

HomeShell::ScreenFactory tabScreenFactory(const AppContext* context) {
    // The context is read at each call, not when the factory is made, so a controller changed in
    // it later reaches only the screens built afterwards.
    return [context](HomeDestination destination, std::function<void(HomeDestination)> navigateTo, QWidget* parent) -> QWidget* {
        switch (destination) {
        case HomeDestination::browse: {
            std::shared_ptr<BrowseBackend> backend;
            // Without a configured backend the pointer stays null and the browse screen is given
            // no backend.
            if (ApiConfig::hasSupabase()) backend = std::make_shared<SupabaseBrowseBackend>(context->auth->client());
            return new BrowseScreen(context->auth, context->appState, context->analytics, std::move(backend), parent);
        }
        case HomeDestination::home: {
            auto* home = new HomeScreen(context->auth, context->appState, std::move(navigateTo), {}, parent);
            // "Review now" pushes the review page over the shell.
            QObject::connect(home, &HomeScreen::reviewRequested, home, [home](const DeckLibraryItem& item) {
                // Qt does not support exceptions leaving a slot, so a failure to open the page
                // ends here as a warning and the home screen stays in use. Home is also the
                // connection's context object, so the handler, which captures it, is disconnected
                // when home is destroyed.
                try {
                    ReviewScreen::open(home, item);
                } catch (const std::exception& error) {
                    qWarning("Review page not opened: %s", error.what());
                }
            });
            return home;
        }
        case HomeDestination::studio:
            return new StudioScreen(context->auth, context->appState, context->analytics, {}, parent);
        case HomeDestination::admin:
            return new AdminScreen(context->auth, context->appState, context->analytics,
                                   AdminScreen::defaultOptions(context->auth), parent);
        case HomeDestination::settings:
            return new SettingsScreen(context->auth, context->settings, context->theme, context->appState, parent);
        case HomeDestination::library: {
            auto* library = new LibraryScreen(context->auth, context->appState, parent);
            LibraryScreen::Routes routes;
            // The routes capture nothing: the widget to open from comes in with each call, so they
            // hold no pointer that could outlive its screen.
            routes.review = [](QWidget* from, const DeckLibraryItem& item) { ReviewScreen::open(from, item); };
            routes.open = [](QWidget* from, const DeckLibraryItem& item) { DeckDetailScreen::open(from, item); };
            library->setRoutes(std::move(routes));
            return library;
        }
        default:
            // The caller must be ready for null, which stands for a destination without a screen
            // here.
            return nullptr;
        }
    };
}
