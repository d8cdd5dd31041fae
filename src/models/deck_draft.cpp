#include "models/deck_draft.h"

#include "models/deck_json_support.h"

qint64 DeckDraft::displayCardCount() const {
    const qint64 count = cards.size();
    if (!generationSettings || !generationSettings->mirrorCards) return count;
    if (count > 0) return (count + 1) / 2;
    return qMax<qint64>(generationSettings->cardCount, 0);
}

Json DeckDraft::toJson() const {
    Json j = Json::object();
    j["topic"] = deckjson::text(topic);
    j["difficulty"] = deckjson::text(difficulty);
    j["category"] = deckjson::textOrNull(category);
    j["focus"] = deckjson::textOrNull(focus);
    j["format_rules"] = deckjson::textOrNull(formatRules);
    j["image_style"] = deckjson::textOrNull(imageStyle);
    j["language"] = deckjson::text(language);
    j["answer_language"] = deckjson::textOrNull(answerLanguage);
    j["voice_id"] = deckjson::textOrNull(voiceId);
    j["generation_settings"] = generationSettings ? generationSettings->toJson() : Json(nullptr);
    j["prompt_log"] = promptLog ? promptLog->toJson() : Json(nullptr);
    j["owner_id"] = deckjson::textOrNull(ownerId);
    j["visibility"] = deckjson::text(toString(visibility));
    j["source_deck_id"] = deckjson::textOrNull(sourceDeckId);
    j["rating_average"] = json::orNull(ratingAverage);
    j["rating_count"] = json::orNull(ratingCount);
    Json cardList = Json::array();
    for (const FlashcardDraft& card : cards) cardList.push_back(card.toJson());
    j["cards"] = std::move(cardList);
    j["generated_at"] = deckjson::writeTime(generatedAt);
    j["remote_id"] = deckjson::textOrNull(remoteId);
    return j;
}

static std::optional<QString> nonEmptyText(const Json& object, std::string_view key) {
    auto t = json::text(json::at(object, key));
    if (!t || t->isEmpty()) return std::nullopt;
    return t;
}

std::optional<DeckDraft> DeckDraft::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto topic = nonEmptyText(value, "topic");
    auto difficulty = nonEmptyText(value, "difficulty");
    auto language = nonEmptyText(value, "language");
    const auto generatedAt = deckjson::readTime(json::at(value, "generated_at"));
    const Json& cardList = json::at(value, "cards");
    if (!topic || !difficulty || !language || !generatedAt || !cardList.is_array()) return std::nullopt;

    QList<FlashcardDraft> cards;
    cards.reserve(qsizetype(cardList.size()));
    for (const Json& element : cardList)
        if (auto card = FlashcardDraft::fromJson(element)) cards.append(std::move(*card));

    const auto text = [&value](std::string_view key) { return json::text(json::at(value, key)); };
    return DeckDraft{
        .topic = std::move(*topic),
        .difficulty = std::move(*difficulty),
        .category = text("category"),
        .focus = text("focus"),
        .formatRules = text("format_rules"),
        .imageStyle = text("image_style"),
        .language = std::move(*language),
        .answerLanguage = text("answer_language"),
        .voiceId = text("voice_id"),
        .generationSettings = DeckGenerationSettings::fromJson(json::at(value, "generation_settings")),
        .promptLog = DeckPromptLog::fromJson(json::at(value, "prompt_log")),
        .ownerId = text("owner_id"),
        .visibility = parseDeckVisibility(text("visibility")),
        .sourceDeckId = text("source_deck_id"),
        .ratingAverage = json::number(json::at(value, "rating_average")),
        .ratingCount = json::integer(json::at(value, "rating_count")),
        .cards = std::move(cards),
        .generatedAt = *generatedAt,
        .remoteId = text("remote_id"),
    };
}
