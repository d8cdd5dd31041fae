/*
 * Keeps the chosen theme mode, announces when it changes, and turns modes into text and back.
 */
#include "theme/theme_controller.h"

QString toString(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light: return QStringLiteral("light");
    case ThemeMode::dark: return QStringLiteral("dark");
    case ThemeMode::system: return QStringLiteral("system");
    }
    return {};
}

std::optional<ThemeMode> themeModeFromString(const QString& text) {
    // Parsing compares with what toString() writes, so both directions share one spelling. The
    // match is exact: "dark" gives ThemeMode::dark, while "Dark" or an empty text gives nullopt. A
    // new mode must join this list too, or its name won't parse.
    for (auto mode : {ThemeMode::light, ThemeMode::dark, ThemeMode::system}) {
        if (toString(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

ThemeController& ThemeController::instance() {
    static auto* controller = new ThemeController;  // lives for the process, like the application itself
    return *controller;
}

void ThemeController::setMode(ThemeMode mode) {
    if (mode == m_mode) {
        return;
    }
    m_mode = mode;
    Q_EMIT changed();
}

bool ThemeController::isDark(bool systemPrefersDark) const {
    switch (m_mode) {
    case ThemeMode::light: return false;
    case ThemeMode::dark: return true;
    case ThemeMode::system: return systemPrefersDark;
    }
    return false;
}
