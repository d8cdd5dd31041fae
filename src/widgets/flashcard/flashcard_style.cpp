/*
 * Fills a card style from the palette and text theme of the given context; the radii and paddings
 * are not touched and keep their header defaults.
 */
#include "widgets/flashcard/flashcard_style.h"

FlashcardStyle FlashcardStyle::fromTheme(const QObject* context) {
    const AppPalette palette = AppPaletteContext::palette(context);
    // The theme is built as dark only when the palette equals the dark one.
    const AppTheme theme = AppTheme::build(palette, palette == AppPalette::dark());
    FlashcardStyle style;
    style.surfaceColor = palette.surface;
    style.borderColor = palette.line;
    style.shadowColor = AppPalette::withOpacity(palette.shadow, 0.12);
    style.questionStyle = theme.text().headlineSmall.withWeight(700).withColor(palette.ink);
    style.questionStyle.lineHeight = 1.2;
    style.answerStyle = theme.text().titleLarge.withWeight(700).withColor(palette.ink);
    style.answerStyle.lineHeight = 1.2;
    style.hintStyle = theme.text().bodySmall.withColor(AppPalette::withOpacity(palette.ink, 0.6));
    return style;
}
