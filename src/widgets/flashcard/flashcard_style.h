#pragma once
// The look of a flip card, taken from the theme and the palette of where it is shown.

#include "theme/app_theme.h"

#include <QColor>
#include <QMargins>

class QObject;

struct FlashcardStyle {
    QColor surfaceColor;
    QColor borderColor;
    QColor shadowColor;  // the palette's shadow at 12% opacity
    int borderRadius = 24;
    QMargins contentPadding{12, 12, 12, 12};
    QMargins imagePadding{4, 4, 4, 4};
    TextStyle questionStyle;  // headline-small, bold, line height 1.2
    TextStyle answerStyle;    // title-large, bold, line height 1.2
    TextStyle hintStyle;      // body-small in ink at 60%
    double imageRadius = 18;

    // The palette of `context` (see AppPaletteContext).
    static FlashcardStyle fromTheme(const QObject* context = nullptr);
};
