#include "models/deck_generation_settings.h"

#include "models/deck_json_support.h"
#include "platform/json.h"

Json DeckGenerationSettings::toJson() const {
    Json j = Json::object();
    j["card_count"] = cardCount;
    j["generate_images"] = generateImages;
    j["generate_audio"] = generateAudio;
    j["batch_image_mode"] = batchImageMode;
    j["batch_grid_size"] = batchGridSize;
    j["mirror_cards"] = mirrorCards;
    return j;
}

std::optional<DeckGenerationSettings> DeckGenerationSettings::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto cardCount = json::integer(json::at(value, "card_count"));
    const auto batchGridSize = json::integer(json::at(value, "batch_grid_size"));
    if (!cardCount || !batchGridSize) return std::nullopt;
    return DeckGenerationSettings{
        .cardCount = *cardCount,
        .generateImages = deckjson::readSettingsBoolean(json::at(value, "generate_images")),
        .generateAudio = deckjson::readSettingsBoolean(json::at(value, "generate_audio")),
        .batchImageMode = deckjson::readSettingsBoolean(json::at(value, "batch_image_mode")),
        .batchGridSize = *batchGridSize,
        .mirrorCards = deckjson::readSettingsBoolean(json::at(value, "mirror_cards")),
    };
}
