#pragma once
// The switches a deck was generated with. Catalogue deck rows carry the same JSON form.

#include "platform/json_fwd.h"

#include <QtGlobal>

#include <optional>

struct DeckGenerationSettings {
    qint64 cardCount = 0;  // cards asked for
    bool generateImages = false;
    bool generateAudio = false;
    bool batchImageMode = false;  // one grid image per group of cards, cut into tiles
    qint64 batchGridSize = 0;     // tiles per side of one grid image
    // Each card is followed by its reversed twin: even positions ask from the learning language,
    // odd positions ask back from the answer language.
    bool mirrorCards = false;

    Json toJson() const;
    // Only an object whose "card_count" and "batch_grid_size" read as integers gives settings.
    static std::optional<DeckGenerationSettings> fromJson(const Json& value);

    friend bool operator==(const DeckGenerationSettings&, const DeckGenerationSettings&) = default;
};
