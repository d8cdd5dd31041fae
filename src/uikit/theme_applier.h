#pragma once
// Puts the theme the ThemeController asks for on the application: palette, style sheet, fonts and
// the current AppPalette. A change cross-fades from a snapshot of each window over 200 ms, or
// happens at once with reduced motion.

#include "theme/app_theme.h"

#include <QObject>
#include <QPointer>

class ThemeController;
class QWidget;

class ThemeApplier final : public QObject {
    Q_OBJECT

public:
    explicit ThemeApplier(ThemeController* controller, QObject* parent = nullptr);

    const AppTheme& theme() const { return m_theme; }
    bool isDark() const { return m_theme.isDark(); }
    bool isAnimating() const { return m_fades > 0; }

    // Applies a theme to the running application without animation.
    static void apply(const AppTheme& theme);

Q_SIGNALS:
    void applied(bool dark);

private:
    void onModeChanged();

    ThemeController* m_controller;
    AppTheme m_theme;
    bool m_systemDark = false;
    int m_fades = 0;
};
