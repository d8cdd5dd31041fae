#pragma once
// The five application-wide objects that every screen reaches through the scopes. Created at
// start-up and handed to the root window; none of them is owned here.

class AnalyticsController;
class AppSettings;
class AppState;
class AuthController;
class ThemeController;

struct AppContext {
    AppSettings* settings = nullptr;
    AuthController* auth = nullptr;
    // None where no analytics is wired in (some tests); callers then skip their analytics call.
    AnalyticsController* analytics = nullptr;
    AppState* appState = nullptr;
    ThemeController* theme = nullptr;
};
