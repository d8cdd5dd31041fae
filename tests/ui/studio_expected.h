#pragma once
// What the studio tests expect of the bilingual "Birds" deck they both make (French cards with
// English answers, 12 cards, pictures, audio, mirrored cards): the backend job's payload, keys in
// order, with the given estimated cost.

#include "screens/studio/studio_rules.h"

#include "platform/json.h"

inline Json birdsBackendPayload(const Json& estimatedCostUsd) {
    Json expected = Json::object();
    expected["topic"] = "Birds";
    expected["difficulty"] = "Beginner";
    expected["category"] = "Languages > French > Birds";
    expected["focus"] = studioFocusForDeckType(StudioDeckType::bilingual, QStringLiteral("English"), QStringLiteral("French"),
                                               QStringLiteral("Birds"), QString());
    expected["format_rules"] = studioFormatRulesForDeckType(StudioDeckType::bilingual, QStringLiteral("English"), QStringLiteral("French"));
    expected["image_style"] = studio::kImageStyle;
    expected["language"] = "French";
    expected["answer_language"] = "English";
    expected["voice_id"] = "voice-fr";
    expected["card_count"] = 12;
    expected["generate_images"] = true;
    expected["generate_audio"] = true;
    expected["batch_image_mode"] = false;
    expected["batch_grid_size"] = 5;
    expected["mirror_cards"] = true;
    expected["auto_skill_category"] = true;
    expected["visibility"] = "public";
    expected["token_batches"] = 12;
    expected["estimated_cost_usd"] = estimatedCostUsd;
    return expected;
}
