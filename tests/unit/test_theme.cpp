/*
 * Checks the light and dark palettes colour by colour, then uses them as the reference for the
 * colour scheme, widget looks and text styles built on them. Sizes and fonts are compared with
 * fixed numbers. Blending between the palettes is tested at its ends and on the way. The palette
 * for an object is looked up through its parents, then in the running theme, and last falls back
 * to light. That running palette is shared by the whole process, so it is cleared after each test.
 * The theme controller is tested apart from this, by counting its change signals.
 */
#include "theme/app_theme.h"
#include "theme/theme_controller.h"

#include <QSignalSpy>
#include <QTest>
#include "test_main.h"

namespace {
// The member pointer lets one row read the same slot from both palettes; light and dark hold the
// expected colours without alpha.
struct SlotCase {
    const char* name;
    QColor AppPalette::*slot;
    QRgb light;
    QRgb dark;
};

// Values are 0xRRGGBB. Teal, coral and gold are the same on both sides, which lerpFollowsTheChange
// depends on.
const SlotCase kSlots[] = {
    {"ink", &AppPalette::ink, 0x10151F, 0xE7EEF7},     {"teal", &AppPalette::teal, 0x2BB3A4, 0x2BB3A4},
    {"coral", &AppPalette::coral, 0xF06A4D, 0xF06A4D}, {"canvas", &AppPalette::canvas, 0xF6EFE6, 0x0C1118},
    {"line", &AppPalette::line, 0xE7E0D7, 0x232C3B},   {"gold", &AppPalette::gold, 0xF2C14E, 0xF2C14E},
    {"surface", &AppPalette::surface, 0xFFFFFF, 0x141B25}, {"shadow", &AppPalette::shadow, 0x0B0F16, 0x000000},
};

// One expected style, reached by member pointer so both themes share the row. Colour isn't listed
// because each style is compared with its own theme's ink.
struct StyleCase {
    const char* name;
    TextStyle TextTheme::*style;
    Typeface face;
    int size;
    int weight;
    double lineHeight;
    double letterSpacing;
};

// Sets the alpha byte, so 0x10151F becomes 0xFF10151F. QColor equality includes alpha, and the
// palette colours are opaque.
QColor opaque(QRgb rgb) { return QColor::fromRgb(rgb | 0xFF000000u); }
}  // namespace

// Lets a SlotCase travel through a data column. The macro specialises a global Qt template, so it
// has to sit outside the unnamed namespace.
Q_DECLARE_METATYPE(SlotCase)

class TestTheme final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test and data row, even a failed one. paletteLookup leaves the dark palette
    // current, and without this later tests would inherit it.
    void cleanup() { AppPaletteContext::setCurrent(std::nullopt); }

    void paletteSlots_data() {
        QTest::addColumn<SlotCase>("c");
        for (const auto& c : kSlots) QTest::addRow("%s", c.name) << c;
    }
    void paletteSlots() {
        QFETCH(SlotCase, c);
        const QColor light = AppPalette::light().*c.slot;
        const QColor dark = AppPalette::dark().*c.slot;
        QCOMPARE(light, opaque(c.light));
        QCOMPARE(dark, opaque(c.dark));
        QCOMPARE(light.alpha(), 255);
        QCOMPARE(dark.alpha(), 255);
    }

    void lerpFollowsTheChange() {
        const auto light = AppPalette::light();
        const auto dark = AppPalette::dark();
        const auto mid = light.lerp(dark, 0.5);
        // Channel-wise midpoint of #F6EFE6 and #0C1118, rounded.
        QCOMPARE(mid.canvas, QColor(0x81, 0x80, 0x7F));
        // Slots with equal ends must not drift through rounding at any of these steps.
        for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
            const auto p = light.lerp(dark, t);
            QCOMPARE(p.teal, light.teal);
            QCOMPARE(p.coral, light.coral);
            QCOMPARE(p.gold, light.gold);
        }
        // The ends must be hit exactly, or a finished change would rest on a slightly wrong
        // palette.
        QCOMPARE(light.lerp(dark, 0.0), light);
        QCOMPARE(light.lerp(dark, 1.0), dark);
        // Alpha is interpolated too.
        auto seeThrough = dark;
        seeThrough.surface.setAlpha(0);
        // Halfway between 255 and 0 is 127.5, which rounds up to 128.
        QCOMPARE(light.lerp(seeThrough, 0.5).surface.alpha(), 128);
        // Nothing to move towards: unchanged.
        QCOMPARE(light.lerp(nullptr, 0.7), light);
    }

    void opacityVariantKeepsTheColour() {
        const QColor c = AppPalette::withOpacity(AppPalette::light().surface, 0.92);
        // 0.92 × 255 = 234.6, rounded to 235.
        QCOMPARE(c.alpha(), 235);
        // rgb() reports full alpha whatever the colour's own, so this compares red, green and blue
        // alone.
        QCOMPARE(c.rgb(), AppPalette::light().surface.rgb());
    }

    void paletteLookup() {
        QObject root;
        // The child never gets a palette of its own; it can only find one through its parent.
        QObject child(&root);
        // No palette anywhere: the light one.
        QCOMPARE(AppPaletteContext::palette(&child), AppPalette::light());
        QCOMPARE(AppPaletteContext::palette(nullptr), AppPalette::light());
        AppPaletteContext::setCurrent(AppPalette::dark());
        QCOMPARE(AppPaletteContext::palette(&child), AppPalette::dark());
        // A subtree with its own palette wins over the running theme.
        AppPaletteContext::setPalette(&root, AppPalette::light());
        QCOMPARE(AppPaletteContext::palette(&child), AppPalette::light());
        // Clearing must uncover the running dark theme again, not fall through to the light
        // default.
        AppPaletteContext::clearPalette(&root);
        QCOMPARE(AppPaletteContext::palette(&child), AppPalette::dark());
    }

    void colourScheme() {
        const auto light = AppTheme::light();
        const auto dark = AppTheme::dark();
        const auto lp = AppPalette::light();
        const auto dp = AppPalette::dark();
        QVERIFY(!light.isDark());
        QVERIFY(dark.isDark());
        QCOMPARE(light.colorScheme().primary, lp.ink);
        QCOMPARE(light.colorScheme().onPrimary, QColor(Qt::white));
        // Dark ink is near white, so it serves as the text colour here and teal takes the primary
        // role.
        QCOMPARE(dark.colorScheme().primary, dp.teal);
        QCOMPARE(dark.colorScheme().onPrimary, dp.ink);
        // Apart from the white on error, these roles are compared with the theme's own palette, by
        // the same rule in light and dark.
        for (const auto* t : {&light, &dark}) {
            const auto& p = t->palette();
            const auto& s = t->colorScheme();
            QCOMPARE(s.secondary, p.teal);
            QCOMPARE(s.onSecondary, p.ink);
            QCOMPARE(s.surface, p.surface);
            QCOMPARE(s.onSurface, p.ink);
            QCOMPARE(s.error, p.coral);
            QCOMPARE(s.onError, QColor(Qt::white));
            QCOMPARE(s.outline, p.line);
            QCOMPARE(s.surfaceTint, p.teal);
            QCOMPARE(t->scaffoldBackground(), p.canvas);
            QCOMPARE(t->qpalette().color(QPalette::Window), p.canvas);
            QCOMPARE(t->qpalette().color(QPalette::Text), p.ink);
        }
        QCOMPARE(light.palette(), lp);
        QCOMPARE(dark.palette(), dp);
    }

    void buttonsInputsAndCards() {
        const auto light = AppTheme::light();
        const auto dark = AppTheme::dark();
        // Light: a dark (ink) button with white text; dark: teal with light (ink) text.
        QCOMPARE(light.filledButton().background, AppPalette::light().ink);
        QCOMPARE(light.filledButton().foreground, QColor(Qt::white));
        QCOMPARE(dark.filledButton().background, AppPalette::dark().teal);
        QCOMPARE(dark.filledButton().foreground, AppPalette::dark().ink);
        // Dark ink 0xE7EEF7 has an HSL lightness of (247 + 231) / 2 = 239; light ink 0x10151F
        // would give about 23 and fail.
        QVERIFY(dark.filledButton().foreground.lightness() > 200);
        const auto& f = light.filledButton();
        QCOMPARE(f.horizontalPadding, 20);
        QCOMPARE(f.verticalPadding, 16);
        QCOMPARE(f.label.pixelSize, 16.0);
        QCOMPARE(f.label.weight, 600);
        QCOMPARE(f.radius, 14);
        const auto& o = light.outlinedButton();
        QCOMPARE(o.foreground, AppPalette::light().ink);
        QCOMPARE(o.border, AppPalette::light().line);
        QCOMPARE(o.horizontalPadding, 18);
        QCOMPARE(o.verticalPadding, 14);
        QCOMPARE(o.label.pixelSize, 14.0);
        QCOMPARE(o.label.weight, 600);
        QCOMPARE(o.radius, 14);
        const auto& in = light.input();
        QCOMPARE(in.fill, AppPalette::light().surface);
        QCOMPARE(in.padding, 16);
        QCOMPARE(in.radius, 16);
        QCOMPARE(in.border, AppPalette::light().line);
        QCOMPARE(in.borderWidth, 1.0);
        QCOMPARE(in.focusBorder, AppPalette::light().teal);
        QCOMPARE(in.focusBorderWidth, 1.4);
        QCOMPARE(light.card().color, AppPalette::light().surface);
        QCOMPARE(light.card().elevation, 0);
        QCOMPARE(light.card().margin, 0);
        QCOMPARE(light.card().radius, 24);
        QCOMPARE(dark.card().color, AppPalette::dark().surface);
    }

    void styleSheetCarriesTheLook() {
        const QString css = AppTheme::dark().styleSheet();
        QVERIFY(css.contains(QStringLiteral("border-radius: 16px; padding: 16px;")));
        // rgba(43, 179, 164) is teal 0x2BB3A4 in decimal.
        QVERIFY(css.contains(QStringLiteral("QPushButton[variant=\"filled\"] { background: rgba(43, 179, 164, 255)")));
        QVERIFY(css.contains(QStringLiteral("border-color: rgba(43, 179, 164, 255)")));  // focus outline in teal
        // CSS puts the vertical padding first: 14 above and below, 18 at the sides.
        QVERIFY(css.contains(QStringLiteral("padding: 14px 18px;")));                     // outlined buttons
    }

    void textStyles() {
        const StyleCase cases[] = {
            {"displayLarge", &TextTheme::displayLarge, Typeface::Fraunces, 54, 600, 1.05, 0},
            {"headlineMedium", &TextTheme::headlineMedium, Typeface::Fraunces, 30, 600, 1.1, 0},
            {"titleLarge", &TextTheme::titleLarge, Typeface::SpaceGrotesk, 20, 600, 0, 0.2},
            {"bodyLarge", &TextTheme::bodyLarge, Typeface::SpaceGrotesk, 16, 400, 1.6, 0.5},
            {"bodyMedium", &TextTheme::bodyMedium, Typeface::SpaceGrotesk, 14, 400, 1.6, 0.25},
            {"bodySmall keeps the base", &TextTheme::bodySmall, Typeface::SpaceGrotesk, 12, 400, 0, 0.4},
            {"titleMedium keeps the base", &TextTheme::titleMedium, Typeface::SpaceGrotesk, 16, 500, 0, 0.15},
            {"labelSmall keeps the base", &TextTheme::labelSmall, Typeface::SpaceGrotesk, 11, 500, 0, 0.5},
        };
        for (const auto* theme : {new AppTheme(AppTheme::light()), new AppTheme(AppTheme::dark())}) {
            for (const auto& c : cases) {
                const TextStyle& s = theme->text().*c.style;
                QVERIFY2(s.typeface == c.face, c.name);
                QVERIFY2(s.pixelSize == c.size, c.name);
                QVERIFY2(s.weight == c.weight, c.name);
                // qFuzzyCompare is relative and doesn't work against 0, which several rows expect,
                // so both sides are shifted by 1.
                QVERIFY2(qFuzzyCompare(1 + s.lineHeight, 1 + c.lineHeight), c.name);
                QVERIFY2(qFuzzyCompare(1 + s.letterSpacing, 1 + c.letterSpacing), c.name);
                QVERIFY2(s.color == theme->palette().ink, c.name);
            }
            delete theme;
        }
    }

    void controllerNotifiesOnlyOnChange() {
        ThemeController controller;
        QVERIFY(controller.mode() == ThemeMode::light);
        QSignalSpy spy(&controller, &ThemeController::changed);
        controller.setMode(ThemeMode::light);
        QCOMPARE(spy.count(), 0);
        controller.setMode(ThemeMode::dark);
        QCOMPARE(spy.count(), 1);
        // In dark mode the argument is overruled; in system mode, checked below, the answer
        // follows it.
        QVERIFY(controller.isDark(false));
        controller.setMode(ThemeMode::dark);
        QCOMPARE(spy.count(), 1);
        controller.setMode(ThemeMode::system);
        QCOMPARE(spy.count(), 2);
        QVERIFY(controller.isDark(true));
        QVERIFY(!controller.isDark(false));
        QCOMPARE(ThemeController::kChangeDurationMs, 200);
    }

    void modeNames() {
        for (auto mode : {ThemeMode::light, ThemeMode::dark, ThemeMode::system}) {
            QVERIFY(themeModeFromString(toString(mode)) == std::optional<ThemeMode>(mode));
        }
        QCOMPARE(toString(ThemeMode::system), QStringLiteral("system"));
        // Names are matched with their case, so "Dark" gives no mode.
        QVERIFY(!themeModeFromString(QStringLiteral("Dark")));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestTheme)
#include "test_theme.moc"
