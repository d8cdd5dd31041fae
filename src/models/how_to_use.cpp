/*
 * Supplies the built-in walkthrough, keeps a requested step within its range and maps each accent
 * to a colour. The steps name an accent rather than a colour, so the palette in use decides the
 * shade when howToAccentColor() is called.
 */
#include "models/how_to_use.h"

#include "theme/app_theme.h"

#include <algorithm>

const HowToFlow& HowToFlow::builtIn() {
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference. The entries are filled by position, and their order is the index order that
    // clampStep() works on.
    static const HowToFlow flow{
        QStringLiteral("How to use Tivorn"),
        QStringLiteral("A quick walkthrough of every page."),
        {
            {QStringLiteral("studio"), QStringLiteral("Create a deck"), QStringLiteral("Studio"),
             QStringLiteral("Describe a topic, pick a preset, and generate cards with AI text, images, and audio."),
             QStringLiteral("auto_awesome_outlined"), HowToPreviewKind::studio, HowToAccent::coral, QStringLiteral("Build a deck")},
            {QStringLiteral("browse"), QStringLiteral("Explore the marketplace"), QStringLiteral("Browse"),
             QStringLiteral("Preview community decks, then save a copy to your library."), QStringLiteral("storefront_outlined"),
             HowToPreviewKind::browse, HowToAccent::teal, QStringLiteral("Browse decks")},
            {QStringLiteral("library"), QStringLiteral("Organize your library"), QStringLiteral("Library"),
             QStringLiteral("Track progress, expand decks, and sync your favorites to the cloud."), QStringLiteral("dashboard_outlined"),
             HowToPreviewKind::library, HowToAccent::gold, QStringLiteral("Manage decks")},
            {QStringLiteral("review"), QStringLiteral("Review with SRS"), QStringLiteral("Review"),
             QStringLiteral("Flip cards, rate recall, and let spaced repetition pick what to study next."), QStringLiteral("style_outlined"),
             HowToPreviewKind::review, HowToAccent::violet, QStringLiteral("Start reviewing")},
            {QStringLiteral("settings"), QStringLiteral("Customize & sync"), QStringLiteral("Settings"),
             QStringLiteral("Tune voices, check updates, and keep your cloud connection healthy."), QStringLiteral("tune_outlined"),
             HowToPreviewKind::settings, HowToAccent::ink, QStringLiteral("Adjust settings")},
        },
    };
    return flow;
}

int HowToFlow::clampStep(int requested) const {
    // Without this exit the upper bound would be -1, below the lower one, which std::clamp does
    // not allow. The 0 returned here is not a valid index, so a caller must still check for an
    // empty list.
    if (steps.isEmpty()) return 0;
    // With the five built-in steps, 7 becomes 4 and -2 becomes 0.
    return std::clamp(requested, 0, int(steps.size()) - 1);
}

QColor howToAccentColor(HowToAccent accent, const AppPalette& palette) {
    switch (accent) {
    case HowToAccent::teal: return palette.teal;
    case HowToAccent::coral: return palette.coral;
    case HowToAccent::gold: return palette.gold;
    // Violet is a fixed colour that does not come from the palette, so it stays the same whichever
    // palette is passed.
    case HowToAccent::violet: return QColor(0x7E, 0x8E, 0xF1);
    case HowToAccent::ink: return palette.ink;
    }
    // A value outside the enum falls back to ink.
    return palette.ink;
}
