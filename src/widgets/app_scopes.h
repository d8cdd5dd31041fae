#pragma once
// The lookups by which a widget reaches the application-wide objects: each walks up from the
// widget to the root that provides the AppContext. A widget that wants to be refreshed when an
// object changes connects to its changed() signal.

class AnalyticsController;
class AppSettings;
class AppState;
class AuthController;
class QObject;
class QWidget;
class ThemeController;
struct AppContext;

namespace app_scopes {
// Makes `context` reachable from `root` and everything below it; `context` must outlive `root`.
void provide(QObject* root, const AppContext* context);
// The context of the nearest providing ancestor (or `from` itself), none when there is none.
const AppContext* find(const QObject* from);
}  // namespace app_scopes

// Each `of` raises std::logic_error when no enclosing root provides the object, with a text that
// names the scope; AppStateScope's has none (every screen lies under the root).
class AppSettingsScope {
public:
    static AppSettings& of(const QWidget* widget);
};

class AuthControllerScope {
public:
    static AuthController& of(const QWidget* widget);
};

class AnalyticsControllerScope {
public:
    // None outside the root or when analytics is not wired in: the caller skips its analytics call.
    static AnalyticsController* maybeOf(const QWidget* widget);
};

class AppStateScope {
public:
    static AppState& of(const QWidget* widget);
};

class ThemeControllerScope {
public:
    static ThemeController& of(const QWidget* widget);
};
