#pragma once
// Artwork for decks without a preview image: a soft two-colour gradient picked from the deck's key,
// the same on every screen and in every run. Widget-free (and header-only) so the core tests can
// check it without the widget layer.
//
// Callers pass the catalogue deck id as the key, or a local deck's topic when it has none.

#include "theme/app_theme.h"

#include <QLinearGradient>
#include <QString>

#include <cstdint>

// A hash that does not depend on the process or the platform (unlike qHash, which is seeded):
// h = (h * 31 + u) mod 2^31 over the UTF-16 code units. Kept unsigned so the wrap-around is defined.
inline std::uint32_t stableDeckHash(const QString& text) {
    std::uint32_t h = 0;
    for (const QChar unit : text) h = (h * 31u + unit.unicode()) & 0x7FFFFFFFu;
    return h;
}

// Which of the six gradients a key gets.
inline int deckPreviewGradientIndex(const QString& key) { return int(stableDeckHash(key) % 6u); }

// The gradient from the top-left to the bottom-right corner of whatever box it fills (object
// bounding mode): teal, coral or gold, slightly translucent, towards canvas (0-2) or line (3-5).
inline QLinearGradient deckPreviewGradient(const AppPalette& palette, const QString& key) {
    const int index = deckPreviewGradientIndex(key);
    QColor start;
    switch (index % 3) {
    case 0: start = AppPalette::withOpacity(palette.teal, 0.25); break;
    case 1: start = AppPalette::withOpacity(palette.coral, 0.25); break;
    default: start = AppPalette::withOpacity(palette.gold, 0.30); break;
    }
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, index < 3 ? palette.canvas : palette.line);
    return gradient;
}
