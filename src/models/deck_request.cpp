/*
 * Narrows a request to the six fields its deck keeps; topic, languages, voice and generateText
 * stay behind.
 */
#include "models/deck_request.h"

DeckGenerationSettings DeckRequest::toGenerationSettings() const {
    return DeckGenerationSettings{
        .cardCount = cardCount,
        .generateImages = generateImages,
        .generateAudio = generateAudio,
        .batchImageMode = batchImageMode,
        .batchGridSize = batchGridSize,
        .mirrorCards = mirrorCards,
    };
}
