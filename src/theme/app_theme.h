#pragma once
// The application's look: eight palette slots in a light and a dark set, and everything derived from
// them (colour roles, text styles, the shared look of inputs, buttons and cards, the QPalette and the
// one application style sheet). Widget-free so the core library can carry it.

#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QPalette>
#include <QString>

#include <cmath>
#include <optional>

class QObject;

struct AppPalette {
    QColor ink;
    QColor teal;
    QColor coral;
    QColor canvas;
    QColor line;
    QColor gold;
    QColor surface;
    QColor shadow;

    static AppPalette light();
    static AppPalette dark();

    // Channel-wise linear interpolation of every slot, alpha included; t is not clamped.
    AppPalette lerp(const AppPalette& other, double t) const;
    // Without a palette to move towards, the palette stays as it is.
    AppPalette lerp(const AppPalette* other, double t) const { return other ? lerp(*other, t) : *this; }

    // The colour with its opacity replaced (red, green and blue kept).
    static QColor withOpacity(const QColor& color, double opacity);

    bool operator==(const AppPalette&) const = default;
};
Q_DECLARE_METATYPE(AppPalette)

// How widgets find the palette: the nearest palette set on the object or one of its parents, else the
// palette of the running theme, else the light palette.
class AppPaletteContext {
public:
    static AppPalette palette(const QObject* context = nullptr);

    // Called by whoever applies the theme (and on each frame of an animated change); nullopt forgets it.
    static void setCurrent(std::optional<AppPalette> palette);
    static std::optional<AppPalette> current();

    // A subtree with its own palette.
    static void setPalette(QObject* context, const AppPalette& palette);
    static void clearPalette(QObject* context);

    static constexpr const char* kProperty = "tivornAppPalette";
};

enum class Typeface { SpaceGrotesk, Fraunces, NotoSans };

struct TextStyle {
    Typeface typeface = Typeface::SpaceGrotesk;
    double pixelSize = 14;        // may be fractional (a reading's 0.55 of its base)
    int weight = 400;             // 100..900
    double lineHeight = 0;        // the distance between lines as a multiple of the size; 0 keeps the face's own
    double letterSpacing = 0;     // logical pixels
    QColor color;

    QFont font() const;
    // The type size of a font in pixels, fractional where font() asked for a fractional size.
    static double sizeOf(const QFont& font);
    TextStyle withWeight(int w) const { auto s = *this; s.weight = w; return s; }
    TextStyle withColor(const QColor& c) const { auto s = *this; s.color = c; return s; }
};

struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;
};

struct ColorScheme {
    QColor primary, onPrimary;
    QColor secondary, onSecondary;
    QColor surface, onSurface;
    QColor error, onError;
    QColor outline, surfaceTint;
};

struct InputStyle {
    QColor fill;
    int padding = 16;
    int radius = 16;
    QColor border;
    double borderWidth = 1.0;
    QColor focusBorder;
    double focusBorderWidth = 1.4;

    // The height of a multi-line input that shows `lines` lines of text without a scroll bar: the
    // text edit lays each line out on whole pixels (the font's exact line spacing rounded up) and
    // keeps one pixel and the document's margin at both ends; around that come the padding and
    // the border on both sides (the same in both themes).
    int multiLineHeight(int lines, double lineSpacing, double documentMargin) const {
        return lines * int(std::ceil(lineSpacing)) + int(std::ceil(2 * documentMargin)) + 1 +
               2 * (padding + int(std::ceil(borderWidth)));
    }
};

struct ButtonStyle {
    QColor background;   // transparent for outlined buttons
    QColor foreground;
    QColor border;       // invalid when there is none
    int horizontalPadding = 0;
    int verticalPadding = 0;
    TextStyle label;
    int radius = 14;
};

struct CardStyle {
    QColor color;
    int elevation = 0;
    int margin = 0;
    int radius = 24;
};

// Values of the dynamic property "variant" that pick a button look in the style sheet.
namespace ButtonVariant {
inline constexpr const char* kProperty = "variant";
inline constexpr const char* kFilled = "filled";
inline constexpr const char* kOutlined = "outlined";  // also the look of a button without a variant
inline constexpr const char* kText = "text";
inline constexpr const char* kDanger = "danger";      // filled in coral, for destructive confirmations
}  // namespace ButtonVariant

class AppTheme {
public:
    static AppTheme light();
    static AppTheme dark();
    static AppTheme build(const AppPalette& palette, bool dark);
    // The type scale the widgets are built with: the light theme's text styles, made once. A widget
    // takes its colours from the palette in force, so the scale is the same in both themes.
    static const TextTheme& type();

    bool isDark() const { return m_dark; }
    const AppPalette& palette() const { return m_palette; }
    const ColorScheme& colorScheme() const { return m_scheme; }
    QColor scaffoldBackground() const { return m_palette.canvas; }
    const TextTheme& text() const { return m_text; }
    const InputStyle& input() const { return m_input; }
    const ButtonStyle& filledButton() const { return m_filled; }
    const ButtonStyle& outlinedButton() const { return m_outlined; }
    const CardStyle& card() const { return m_card; }

    QPalette qpalette() const;
    QString styleSheet() const;

    // The widget property that names the theme a widget is styled in ("light" or "dark"), read by
    // the rules of switchableStyleSheet().
    static constexpr const char* kThemeProperty = "tivornTheme";
    static QString name(bool dark) { return dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    QFont baseFont() const { return m_text.bodyMedium.font(); }

private:
    bool m_dark = false;
    AppPalette m_palette;
    ColorScheme m_scheme;
    TextTheme m_text;
    InputStyle m_input;
    ButtonStyle m_filled;
    ButtonStyle m_outlined;
    CardStyle m_card;
};

// One application style sheet for both themes, made from the two sheets (one rule per line, the
// same rules in the same order): a rule whose colours differ is written twice, each copy limited to
// the widgets whose kThemeProperty names its theme; a rule both sheets write alike stays as it is,
// with limited copies beside it so that for the widgets with the property every rule weighs one
// attribute more and the order of precedence stays the theme's own. A theme switch then changes
// the property of those widgets and restyles them alone; every other widget keeps its style.
struct SwitchableStyleSheet {
    QString sheet;
    // The classes the theme-limited rules style (the type of each selector's last part); only
    // widgets of these classes carry the property.
    QStringList themedClasses;
};
SwitchableStyleSheet switchableStyleSheet(const QString& light, const QString& dark);
