#pragma once
// The input of one deck generation or extension.

#include "models/deck_generation_settings.h"

#include <QString>

#include <optional>

struct DeckRequest {
    std::optional<QString> category{};  // category path to file the deck under
    QString topic{};
    std::optional<QString> focus{};
    std::optional<QString> formatRules{};
    std::optional<QString> imageStyle{};
    QString language{};  // of the fronts
    std::optional<QString> answerLanguage{};
    std::optional<QString> voiceId{};
    QString difficulty = QStringLiteral("Beginner");
    qint64 cardCount = 0;  // before mirroring
    bool generateText = false;
    bool generateImages = false;
    bool generateAudio = false;
    bool batchImageMode = false;  // one grid image per group of cards
    qint64 batchGridSize = 0;     // tiles per side of a grid image
    bool mirrorCards = false;
    bool autoSkillCategory = false;  // let the pipeline put the detected skill into the category

    // The switches the generated deck records.
    DeckGenerationSettings toGenerationSettings() const;

    friend bool operator==(const DeckRequest&, const DeckRequest&) = default;
};
