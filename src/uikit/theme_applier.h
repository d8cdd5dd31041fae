#pragma once
// Puts the theme the ThemeController asks for on the application: palette, style sheet, fonts and
// the current AppPalette. A change cross-fades each window from a picture of it before the change
// to one after it over 200 ms, with reduced motion too (that stills the card flip only).

#include "theme/app_theme.h"

#include <QObject>
#include <QPointer>

#include <functional>

class ThemeController;
class QWidget;

class ThemeApplier final : public QObject {
    Q_OBJECT

public:
    explicit ThemeApplier(ThemeController* controller, QObject* parent = nullptr);

    const AppTheme& theme() const { return m_theme; }
    bool isDark() const { return m_theme.isDark(); }
    bool isAnimating() const { return m_fades > 0; }

    // Applies a theme to the running application without animation. The first call sets the one
    // style sheet of both themes; a switch after it restyles only the widgets whose look the theme
    // changes (see switchableStyleSheet()), applies the theme rules and repaints.
    static void apply(const AppTheme& theme);

    // The work done by apply() since the last reset: application style sheets set, widgets
    // restyled, theme rules applied.
    struct Counters {
        int sheetSets = 0;
        int restyled = 0;
        int rules = 0;
    };
    static Counters counters();
    static void resetCounters();

Q_SIGNALS:
    void applied(bool dark);

private:
    void onModeChanged();

    ThemeController* m_controller;
    AppTheme m_theme;
    bool m_systemDark = false;
    int m_fades = 0;
};

// Work that draws with palette colours into a widget (its style sheet, its icon), done now with the
// palette the widget is shown in and again each time a theme is applied, so a widget built before a
// theme change follows it like one built after. One rule per widget and kind: a second call with
// the same kind replaces the first.
using PaletteRule = std::function<void(const AppPalette&)>;
void followTheme(QWidget* widget, const char* kind, PaletteRule rule);

// The widget's own style sheet, written from the palette.
using PaletteStyleRule = std::function<QString(const AppPalette&)>;
void setThemedStyleSheet(QWidget* widget, PaletteStyleRule rule);

// A button's icon, drawn from the palette.
class QAbstractButton;
class QIcon;
void setThemedIcon(QAbstractButton* button, std::function<QIcon(const AppPalette&)> rule);
