/*
 * Builds the light and dark look of the application from a small set of palette colours.
 * AppTheme::build() derives the colour scheme, text styles and control styles from one palette;
 * qpalette() and styleSheet() then express them in the two forms Qt widgets take.
 * switchableStyleSheet() merges a light and a dark sheet line by line into one, where a property
 * on each widget picks the rules, so styleSheet() has to keep one rule per line. Separately,
 * AppPaletteContext finds the palette for an object by walking up its parents, then falls back to
 * a process-wide palette and finally to the light one.
 */
#include "theme/app_theme.h"

#include "theme/typefaces.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QVariant>

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------------------------------
// AppPalette

AppPalette AppPalette::light() {
    // Designated initialisers must follow the order in which the fields are declared, here and in
    // the other aggregates of this file.
    return {
        .ink = QColor(0x10, 0x15, 0x1F),
        .teal = QColor(0x2B, 0xB3, 0xA4),
        .coral = QColor(0xF0, 0x6A, 0x4D),
        .canvas = QColor(0xF6, 0xEF, 0xE6),
        .line = QColor(0xE7, 0xE0, 0xD7),
        .gold = QColor(0xF2, 0xC1, 0x4E),
        .surface = QColor(0xFF, 0xFF, 0xFF),
        .shadow = QColor(0x0B, 0x0F, 0x16),
    };
}

// Teal, coral and gold are the same as in the light palette; the other colours change. Ink is the
// text colour, so here it is the pale one, and canvas stays darker than surface as it does in
// light.
AppPalette AppPalette::dark() {
    return {
        .ink = QColor(0xE7, 0xEE, 0xF7),
        .teal = QColor(0x2B, 0xB3, 0xA4),
        .coral = QColor(0xF0, 0x6A, 0x4D),
        .canvas = QColor(0x0C, 0x11, 0x18),
        .line = QColor(0x23, 0x2C, 0x3B),
        .gold = QColor(0xF2, 0xC1, 0x4E),
        .surface = QColor(0x14, 0x1B, 0x25),
        .shadow = QColor(0x00, 0x00, 0x00),
    };
}

namespace {

int lerpChannel(int a, int b, double t) {
    return std::clamp(int(std::lround(a + (b - a) * t)), 0, 255);
}

QColor lerpColor(const QColor& a, const QColor& b, double t) {
    return QColor(lerpChannel(a.red(), b.red(), t), lerpChannel(a.green(), b.green(), t),
                  lerpChannel(a.blue(), b.blue(), t), lerpChannel(a.alpha(), b.alpha(), t));
}

}  // namespace

// Blends every colour, alpha included, into a new palette; t = 0 yields this palette and t = 1
// yields `other`.
AppPalette AppPalette::lerp(const AppPalette& other, double t) const {
    return {
        .ink = lerpColor(ink, other.ink, t),
        .teal = lerpColor(teal, other.teal, t),
        .coral = lerpColor(coral, other.coral, t),
        .canvas = lerpColor(canvas, other.canvas, t),
        .line = lerpColor(line, other.line, t),
        .gold = lerpColor(gold, other.gold, t),
        .surface = lerpColor(surface, other.surface, t),
        .shadow = lerpColor(shadow, other.shadow, t),
    };
}

// Replaces the alpha of the colour rather than scaling it, so a colour that is already translucent
// does not get fainter by the product. An opacity of 0.38 becomes alpha 97 (96.9 rounded).
QColor AppPalette::withOpacity(const QColor& color, double opacity) {
    QColor c = color;
    c.setAlpha(std::clamp(int(std::lround(opacity * 255.0)), 0, 255));
    return c;
}

// ---------------------------------------------------------------------------------------------------
// AppPaletteContext

namespace {
// The process-wide palette, kept in a function-local static so that it is constructed on first
// use, whatever the order in which other static objects are initialised.
std::optional<AppPalette>& currentPalette() {
    static std::optional<AppPalette> palette;
    return palette;
}
}  // namespace

// The nearest object with a palette wins, starting with `context` itself, so a palette set on a
// container covers everything below it unless a descendant has its own. A null `context` skips the
// walk and gets the process-wide palette.
AppPalette AppPaletteContext::palette(const QObject* context) {
    for (const QObject* o = context; o; o = o->parent()) {
        const QVariant v = o->property(kProperty);
        if (v.isValid() && v.canConvert<AppPalette>()) {
            return v.value<AppPalette>();
        }
    }
    return currentPalette().value_or(AppPalette::light());
}

// Passing none removes the process-wide palette, after which palette() falls back to the light
// one.
void AppPaletteContext::setCurrent(std::optional<AppPalette> palette) {
    currentPalette() = std::move(palette);
}

std::optional<AppPalette> AppPaletteContext::current() {
    return currentPalette();
}

// Stores the palette as a property on the object, so it lives and dies with that object. `context`
// must not be null.
void AppPaletteContext::setPalette(QObject* context, const AppPalette& palette) {
    context->setProperty(kProperty, QVariant::fromValue(palette));
}

void AppPaletteContext::clearPalette(QObject* context) {
    // Setting an invalid QVariant removes a dynamic property in Qt, so lookups from this object
    // continue with its parents again.
    context->setProperty(kProperty, QVariant());
}

// ---------------------------------------------------------------------------------------------------
// TextStyle

namespace {

// Logical dots per inch of the screen, what the font system turns points into pixels with.
double fontDpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 96 dpi is assumed, where one point is 4/3 of a pixel.
    return screen ? screen->logicalDotsPerInchY() : 96.0;
}

}  // namespace

QFont TextStyle::font() const {
    QFont f(Typefaces::family(typeface));
    // A pixel size is whole; a fractional size is asked for in points, which the font system keeps
    // fractional.
    if (pixelSize == std::floor(pixelSize)) f.setPixelSize(int(pixelSize));
    else f.setPointSizeF(pixelSize * 72.0 / fontDpi());
    f.setWeight(QFont::Weight(weight));
    if (letterSpacing != 0) {
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    }
    return f;
}

// The inverse of the size choice in font(). QFont reports a pixel size of -1 when its size was set
// in points, and then the points are converted back: 10.125 pt at 96 dpi is 13.5 px.
double TextStyle::sizeOf(const QFont& font) {
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * fontDpi() / 72.0;
}

// ---------------------------------------------------------------------------------------------------
// AppTheme

namespace {

TextStyle style(Typeface face, double size, int weight, double letterSpacing, const QColor& color) {
    return TextStyle{.typeface = face, .pixelSize = size, .weight = weight, .lineHeight = 0,
                     .letterSpacing = letterSpacing, .color = color};
}

// The toolkit's default type scale set in Space Grotesk, with the display and headline overrides.
TextTheme textTheme(const AppPalette& p) {
    constexpr auto SG = Typeface::SpaceGrotesk;
    const QColor ink = p.ink;
    TextTheme t{
        .displayLarge = style(SG, 57, 400, -0.25, ink),
        .displayMedium = style(SG, 45, 400, 0, ink),
        .displaySmall = style(SG, 36, 400, 0, ink),
        .headlineLarge = style(SG, 32, 400, 0, ink),
        .headlineMedium = style(SG, 28, 400, 0, ink),
        .headlineSmall = style(SG, 24, 400, 0, ink),
        .titleLarge = style(SG, 22, 400, 0, ink),
        .titleMedium = style(SG, 16, 500, 0.15, ink),
        .titleSmall = style(SG, 14, 500, 0.1, ink),
        .bodyLarge = style(SG, 16, 400, 0.5, ink),
        .bodyMedium = style(SG, 14, 400, 0.25, ink),
        .bodySmall = style(SG, 12, 400, 0.4, ink),
        .labelLarge = style(SG, 14, 500, 0.1, ink),
        .labelMedium = style(SG, 12, 500, 0.5, ink),
        .labelSmall = style(SG, 11, 500, 0.5, ink),
    };
    // These assignments replace the whole style, so displayLarge also loses its -0.25 letter
    // spacing. The values are positional: typeface, size, weight, line height, letter spacing,
    // colour. In titleLarge the 0 is thus the line height and 0.2 the letter spacing.
    t.displayLarge = {Typeface::Fraunces, 54, 600, 1.05, 0, ink};
    t.headlineMedium = {Typeface::Fraunces, 30, 600, 1.1, 0, ink};
    t.titleLarge = {SG, 20, 600, 0, 0.2, ink};
    // Only the line height changes here; size, weight and letter spacing stay as set above.
    t.bodyLarge.lineHeight = 1.6;
    t.bodyMedium.lineHeight = 1.6;
    return t;
}

QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Yields declarations without braces, to be placed inside a rule. Line height and letter spacing
// are left out.
QString fontCss(const TextStyle& s) {
    return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
        .arg(Typefaces::family(s.typeface))
        .arg(s.pixelSize)
        .arg(s.weight);
}

}  // namespace

AppTheme AppTheme::light() { return build(AppPalette::light(), false); }

AppTheme AppTheme::dark() { return build(AppPalette::dark(), true); }

// Built once from the light theme and shared by all callers, so its colours are the light ink
// whatever theme is in use. Sizes, families and weights do not depend on the palette; for the
// colours of a given theme, use that theme's text().
const TextTheme& AppTheme::type() {
    static const AppTheme theme = light();
    return theme.text();
}

// Everything but the dark flag is derived from `p`. The flag decides the places where swapping the
// palette is not enough: the primary colour and the filled button are ink in the light theme, but
// teal in the dark one, where ink is pale.
AppTheme AppTheme::build(const AppPalette& p, bool dark) {
    AppTheme t;
    t.m_dark = dark;
    t.m_palette = p;
    const QColor white(Qt::white);

    t.m_scheme = ColorScheme{
        .primary = dark ? p.teal : p.ink,
        .onPrimary = dark ? p.ink : white,
        .secondary = p.teal,
        .onSecondary = p.ink,
        .surface = p.surface,
        .onSurface = p.ink,
        .error = p.coral,
        .onError = white,
        .outline = p.line,
        .surfaceTint = p.teal,
    };
    t.m_text = textTheme(p);
    t.m_input = InputStyle{.fill = p.surface, .padding = 16, .radius = 16, .border = p.line, .borderWidth = 1.0,
                           .focusBorder = p.teal, .focusBorderWidth = 1.4};
    // The label repeats the foreground colour, so both choices on `dark` have to stay in step. The
    // invalid QColor stands for no border, matching the "border: none" that styleSheet() writes
    // for this variant.
    t.m_filled = ButtonStyle{.background = dark ? p.teal : p.ink,
                             .foreground = dark ? p.ink : white,
                             .border = QColor(),
                             .horizontalPadding = 20,
                             .verticalPadding = 16,
                             .label = style(Typeface::SpaceGrotesk, 16, 600, 0, dark ? p.ink : white),
                             .radius = 14};
    t.m_outlined = ButtonStyle{.background = QColor(Qt::transparent),
                               .foreground = p.ink,
                               .border = p.line,
                               .horizontalPadding = 18,
                               .verticalPadding = 14,
                               .label = style(Typeface::SpaceGrotesk, 14, 600, 0, p.ink),
                               .radius = 14};
    t.m_card = CardStyle{.color = p.surface, .elevation = 0, .margin = 0, .radius = 24};
    return t;
}

// Gives the theme's colours to whatever is drawn from the QPalette rather than from the style
// sheet. Tooltips are inverted, with ink behind surface-coloured text, as in the QToolTip rule of
// styleSheet().
QPalette AppTheme::qpalette() const {
    const auto& p = m_palette;
    QPalette pal;
    const QColor disabledText = AppPalette::withOpacity(p.ink, 0.38);
    pal.setColor(QPalette::Window, p.canvas);
    pal.setColor(QPalette::WindowText, p.ink);
    pal.setColor(QPalette::Base, p.surface);
    pal.setColor(QPalette::AlternateBase, p.canvas);
    pal.setColor(QPalette::Text, p.ink);
    pal.setColor(QPalette::PlaceholderText, AppPalette::withOpacity(p.ink, 0.5));
    pal.setColor(QPalette::Button, p.surface);
    pal.setColor(QPalette::ButtonText, p.ink);
    pal.setColor(QPalette::BrightText, p.coral);
    pal.setColor(QPalette::Highlight, p.teal);
    pal.setColor(QPalette::HighlightedText, m_dark ? p.ink : QColor(Qt::white));
    pal.setColor(QPalette::Link, p.teal);
    pal.setColor(QPalette::LinkVisited, p.teal);
    pal.setColor(QPalette::ToolTipBase, p.ink);
    pal.setColor(QPalette::ToolTipText, p.surface);
    pal.setColor(QPalette::Light, p.surface);
    pal.setColor(QPalette::Midlight, p.line);
    pal.setColor(QPalette::Mid, p.line);
    pal.setColor(QPalette::Dark, p.line.darker(130));
    pal.setColor(QPalette::Shadow, p.shadow);
    // setColor() without a group writes all groups, the disabled one included. This loop must
    // therefore come after the calls above, or they would overwrite the faded text.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        pal.setColor(QPalette::Disabled, role, disabledText);
    }
    return pal;
}

// Each rule must stay on a line of its own ending in a newline, and both themes must produce the
// same number of rules in the same order, because switchableStyleSheet() pairs them by line. So
// m_dark may change a colour inside a rule, but should not add or drop one. Calls of arg() with
// several strings fill their placeholders in one go, and each later arg() fills the lowest number
// left.
QString AppTheme::styleSheet() const {
    const auto& p = m_palette;
    const auto& in = m_input;
    const QString inputs = QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox, QDoubleSpinBox");
    QString css;
    // Fonts of plain widgets come from the application font (baseFont()): a font rule on QWidget here
    // would override every setFont() below it.
    css += QStringLiteral("QToolTip { background: %1; color: %2; border: none; border-radius: 8px; padding: 6px 10px; }\n")
               .arg(rgba(p.ink), rgba(p.surface));

    // Inputs: filled, rounded, a line border that turns teal with focus. Selected text stays in
    // ink on its light teal band (white on it would hardly read).
    css += QStringLiteral("%1 { background: %2; border: %3px solid %4; border-radius: %5px; padding: %6px; "
                          "selection-background-color: %7; selection-color: %8; }\n")
               .arg(inputs, rgba(in.fill))
               .arg(int(in.borderWidth))
               .arg(rgba(in.border))
               .arg(in.radius)
               .arg(in.padding)
               .arg(rgba(AppPalette::withOpacity(p.teal, 0.35)), rgba(p.ink));
    // Only the border colour changes with focus; the width stays, so the text does not shift.
    css += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus, "
                          "QDoubleSpinBox:focus { border-color: %1; }\n")
               .arg(rgba(in.focusBorder));
    css += QStringLiteral("QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QComboBox:disabled { color: %1; }\n")
               .arg(rgba(AppPalette::withOpacity(p.ink, 0.38)));
    css += QStringLiteral("QComboBox::drop-down { border: none; width: 28px; }\n");
    // A drop-down set without a frame is its text and arrow alone: no fill, border or underline.
    css += QStringLiteral("QComboBox[frame=\"false\"], QComboBox[frame=\"false\"]:focus { background: transparent; border: none; padding: 0px 4px; }\n");
    // The open list drops below the field as a panel of the theme: the surface with a line border,
    // roomy rows, a teal tint under the pointer and on the chosen row (no menu-like list with
    // scroll bands laid over the field).
    css += QStringLiteral("QComboBox { combobox-popup: 0; }\n");
    // QComboBoxPrivateContainer is the class Qt uses internally for the frame around the open
    // list. The selector depends on that name, as the frame has no public class to address.
    css += QStringLiteral("QComboBoxPrivateContainer { background: %1; border: 1px solid %2; border-radius: 0px; padding: 0px; }\n")
               .arg(rgba(p.surface), rgba(p.line));
    // %2 appears twice and both are filled with ink, so chosen rows keep their text colour.
    css += QStringLiteral("QComboBox QAbstractItemView { background: %1; color: %2; border: none; padding: 4px; "
                          "selection-background-color: %3; selection-color: %2; outline: none; }\n")
               .arg(rgba(p.surface), rgba(p.ink), rgba(AppPalette::withOpacity(p.teal, 0.2)));
    // A row can be chosen and under the pointer at once. Both rules then match with equal weight
    // and the later one wins, so the stronger tint of the chosen row must come second.
    css += QStringLiteral("QComboBox QAbstractItemView::item { min-height: 32px; padding: 0px 10px; border-radius: 8px; }\n"
                          "QComboBox QAbstractItemView::item:hover { background: %1; }\n"
                          "QComboBox QAbstractItemView::item:selected { background: %2; color: %3; }\n")
               .arg(rgba(AppPalette::withOpacity(p.teal, 0.12)), rgba(AppPalette::withOpacity(p.teal, 0.22)), rgba(p.ink));

    // Buttons: outlined unless a variant says otherwise.
    const auto& o = m_outlined;
    // The base look for every push button; the variant rules below carry an attribute selector, so
    // they outweigh it. Padding is vertical first, here 14px 18px.
    css += QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: %3px; "
                          "padding: %4px %5px; %6 }\n")
               .arg(rgba(o.foreground), rgba(o.border))
               .arg(o.radius)
               .arg(o.verticalPadding)
               .arg(o.horizontalPadding)
               .arg(fontCss(o.label));
    // A state weighs as much as an attribute in a selector, so this rule ties with the plain
    // variant rules below, and the later rule wins. Moved after them, it would replace the fill of
    // a filled button with this faint tint on hover.
    css += QStringLiteral("QPushButton:hover { background: %1; }\n").arg(rgba(AppPalette::withOpacity(p.ink, 0.05)));
    css += QStringLiteral("QPushButton:pressed { background: %1; }\n").arg(rgba(AppPalette::withOpacity(p.ink, 0.10)));
    css += QStringLiteral("QPushButton:disabled { color: %1; border-color: %2; }\n")
               .arg(rgba(AppPalette::withOpacity(p.ink, 0.38)), rgba(AppPalette::withOpacity(p.line, 0.6)));
    const auto& f = m_filled;
    // Sets every property the outlined base sets, because whatever is left out here would still
    // come from that base rule.
    css += QStringLiteral("QPushButton[variant=\"filled\"] { background: %1; color: %2; border: none; border-radius: %3px; "
                          "padding: %4px %5px; %6 }\n")
               .arg(rgba(f.background), rgba(f.foreground))
               .arg(f.radius)
               .arg(f.verticalPadding)
               .arg(f.horizontalPadding)
               .arg(fontCss(f.label));
    // lighter(112) raises the brightness by 12 percent, which keeps the fill opaque, unlike the
    // translucent tint of outlined buttons.
    css += QStringLiteral("QPushButton[variant=\"filled\"]:hover { background: %1; }\n").arg(rgba(f.background.lighter(112)));
    // Takes its radius, padding and label font from the filled button, so the two line up side by
    // side; only the colours differ.
    css += QStringLiteral("QPushButton[variant=\"danger\"] { background: %1; color: white; border: none; border-radius: %2px; "
                          "padding: %3px %4px; %5 }\n")
               .arg(rgba(p.coral))
               .arg(f.radius)
               .arg(f.verticalPadding)
               .arg(f.horizontalPadding)
               .arg(fontCss(f.label));
    css += QStringLiteral("QPushButton[variant=\"danger\"]:hover { background: %1; }\n").arg(rgba(p.coral.lighter(108)));
    // The variants need a disabled rule of their own: their plain rules come later than
    // QPushButton:disabled with equal weight and would keep the full colours.
    css += QStringLiteral("QPushButton[variant=\"filled\"]:disabled, QPushButton[variant=\"danger\"]:disabled "
                          "{ background: %1; color: %2; }\n")
               .arg(rgba(AppPalette::withOpacity(p.ink, 0.12)), rgba(AppPalette::withOpacity(p.ink, 0.38)));
    // Has fixed, tighter padding and the labelLarge size at weight 600. Its colour follows the
    // primary colour of the scheme: teal in dark, ink in light.
    css += QStringLiteral("QPushButton[variant=\"text\"] { background: transparent; color: %1; border: none; "
                          "border-radius: %2px; padding: 10px 12px; %3 }\n")
               .arg(rgba(m_dark ? p.teal : p.ink))
               .arg(o.radius)
               .arg(fontCss(m_text.labelLarge.withWeight(600)));
    css += QStringLiteral("QPushButton[variant=\"text\"]:hover { background: %1; }\n")
               .arg(rgba(AppPalette::withOpacity(p.teal, 0.10)));

    // Icon buttons: no panel of their own; a soft rounded tint of the ink under the pointer.
    css += QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 10px; padding: 4px; }\n"
                          "QToolButton:hover { background: %1; }\n"
                          "QToolButton:pressed { background: %2; }\n")
               .arg(rgba(AppPalette::withOpacity(p.ink, 0.08)), rgba(AppPalette::withOpacity(p.ink, 0.14)));

    // Scrolling surfaces stay transparent so the backdrop shows through.
    css += QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget#qt_scrollarea_viewport { background: transparent; border: none; }\n");
    // The arrow buttons are reduced to nothing and the track is transparent, so only the handle is
    // seen. Its minimum of 24px is given for both directions because one rule serves vertical and
    // horizontal bars, and it keeps the handle large enough to grab when the content is long.
    css += QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
                          "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }\n"
                          "QScrollBar::handle { background: %1; border-radius: 3px; min-height: 24px; min-width: 24px; }\n"
                          "QScrollBar::handle:hover { background: %2; }\n"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
               .arg(rgba(AppPalette::withOpacity(p.ink, 0.18)), rgba(AppPalette::withOpacity(p.ink, 0.32)));
    css += QStringLiteral("QCheckBox, QRadioButton { spacing: 8px; }\n");
    // The radius of 4px is half the bar's height, which makes the ends round.
    css += QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; height: 8px; text-align: center; }\n"
                          "QProgressBar::chunk { background: %2; border-radius: 4px; }\n")
               .arg(rgba(p.line), rgba(p.teal));
    return css;
}

// ---------------------------------------------------------------------------------------------------
// Both themes in one sheet

namespace {

// "A B:hover" limited to `theme` is "A B[tivornTheme="dark"]:hover": the attribute goes on the last
// part of the selector, before its states and sub-controls, so it names the styled widget itself.
QString limitSelector(const QString& selector, const QString& theme, QString* subject) {
    const QString s = selector.trimmed();
    // Start of the last part of the selector. Without a space lastIndexOf() gives -1, so this is 0
    // and the whole selector is the last part. It relies on attribute values containing no spaces.
    const int last = s.lastIndexOf(QLatin1Char(' ')) + 1;
    // The search starts at the last part so that a state on an ancestor is not taken for the end.
    // For "QComboBox QAbstractItemView::item:hover" it stops at "::item", and the attribute lands
    // right after QAbstractItemView.
    int pseudo = s.indexOf(QLatin1Char(':'), last);
    if (pseudo < 0) pseudo = s.size();
    // Reads the class name up to the first other character, such as "[", "#" or ":".
    // QPushButton[variant="filled"] thus reports QPushButton.
    int type = last;
    while (type < pseudo && (s[type].isLetterOrNumber() || s[type] == QLatin1Char('_'))) ++type;
    *subject = s.mid(last, type - last);
    return s.left(pseudo) + QStringLiteral("[%1=\"%2\"]").arg(QLatin1String(AppTheme::kThemeProperty), theme) + s.mid(pseudo);
}

// Expects a single rule. Every selector in the comma list is limited by itself, since an attribute
// on one does not apply to its neighbours, and the class each one styles is added to `classes`
// once. Text without a brace is returned unchanged.
QString limitRule(const QString& rule, const QString& theme, QStringList* classes) {
    const int open = rule.indexOf(QLatin1Char('{'));
    if (open < 0) return rule;
    QStringList selectors;
    for (const QString& selector : rule.left(open).split(QLatin1Char(','))) {
        QString subject;
        selectors << limitSelector(selector, theme, &subject);
        if (!subject.isEmpty() && !classes->contains(subject)) classes->append(subject);
    }
    return selectors.join(QStringLiteral(", ")) + QLatin1Char(' ') + rule.mid(open);
}

}  // namespace

// A widget's theme property holds one name at a time, so of each limited pair at most one rule
// matches it. Qt evaluates property selectors when a widget is polished, so changing the property
// shows only after the widget is polished again.
SwitchableStyleSheet switchableStyleSheet(const QString& light, const QString& dark) {
    const QStringList lightRules = light.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList darkRules = dark.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Line i of one sheet corresponds to line i of the other only if the counts agree. Otherwise
    // no rule is treated as shared, and every one is limited to its theme.
    const bool paired = lightRules.size() == darkRules.size();
    SwitchableStyleSheet out;
    QStringList sharedClasses;  // unused: shared rules tag no widget
    // Runs to the longer list; the index checks below cover the shorter one when the counts
    // differ.
    for (int i = 0; i < std::max(lightRules.size(), darkRules.size()); ++i) {
        if (paired && lightRules[i] == darkRules[i]) {
            // As it was for the widgets without the property; for those with it, copies that weigh
            // as much as the theme-limited rules, so that the rules keep their order of precedence.
            out.sheet += lightRules[i] + QLatin1Char('\n');
            out.sheet += limitRule(lightRules[i], AppTheme::name(false), &sharedClasses) + QLatin1Char('\n');
            out.sheet += limitRule(darkRules[i], AppTheme::name(true), &sharedClasses) + QLatin1Char('\n');
            continue;
        }
        // Only rules that differ between the themes record their classes, so themedClasses names
        // the widget classes whose look depends on the property.
        if (i < lightRules.size()) out.sheet += limitRule(lightRules[i], AppTheme::name(false), &out.themedClasses) + QLatin1Char('\n');
        if (i < darkRules.size()) out.sheet += limitRule(darkRules[i], AppTheme::name(true), &out.themedClasses) + QLatin1Char('\n');
    }
    return out;
}
