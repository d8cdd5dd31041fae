#include "models/deck_prompt_log.h"

#include "models/deck_json_support.h"

// In the log forms a required value must be present and not null; texts may be empty, numbers
// and times must parse.

Json OpenAiTextPromptLog::toJson() const {
    Json j = Json::object();
    j["system_prompt"] = deckjson::text(systemPrompt);
    j["user_prompt"] = deckjson::text(userPrompt);
    j["model"] = deckjson::text(model);
    j["temperature"] = temperature;
    j["response_format"] = responseFormat.is_object() ? responseFormat : Json::object();
    j["created_at"] = deckjson::writeTime(createdAt);
    return j;
}

std::optional<OpenAiTextPromptLog> OpenAiTextPromptLog::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto systemPrompt = json::text(json::at(value, "system_prompt"));
    auto userPrompt = json::text(json::at(value, "user_prompt"));
    auto model = json::text(json::at(value, "model"));
    const auto temperature = json::number(json::at(value, "temperature"));
    const auto createdAt = deckjson::readTime(json::at(value, "created_at"));
    if (!systemPrompt || !userPrompt || !model || !temperature || !createdAt) return std::nullopt;
    const Json& format = json::at(value, "response_format");
    return OpenAiTextPromptLog{
        .systemPrompt = std::move(*systemPrompt),
        .userPrompt = std::move(*userPrompt),
        .model = std::move(*model),
        .temperature = *temperature,
        .responseFormat = format.is_object() ? format : Json::object(),
        .createdAt = *createdAt,
    };
}

Json OpenAiImagePromptLog::toJson() const {
    Json j = Json::object();
    j["prompt"] = deckjson::text(prompt);
    j["model"] = deckjson::text(model);
    j["size"] = deckjson::text(size);
    j["count"] = count;
    j["type"] = deckjson::text(toString(type));
    j["grid_size"] = json::orNull(gridSize);
    Json indices = Json::array();
    for (qint64 index : cardIndices) indices.push_back(index);
    j["card_indices"] = std::move(indices);
    j["created_at"] = deckjson::writeTime(createdAt);
    return j;
}

std::optional<OpenAiImagePromptLog> OpenAiImagePromptLog::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto prompt = json::text(json::at(value, "prompt"));
    auto model = json::text(json::at(value, "model"));
    auto size = json::text(json::at(value, "size"));
    const auto count = json::integer(json::at(value, "count"));
    const auto type = json::text(json::at(value, "type"));
    const auto createdAt = deckjson::readTime(json::at(value, "created_at"));
    if (!prompt || !model || !size || !count || !type || !createdAt) return std::nullopt;

    // Anything but a list (missing and null included) reads as an empty list.
    QList<qint64> cardIndices;
    if (const Json& list = json::at(value, "card_indices"); list.is_array())
        for (const Json& element : list)
            if (const auto index = json::integer(element)) cardIndices.append(*index);

    return OpenAiImagePromptLog{
        .prompt = std::move(*prompt),
        .model = std::move(*model),
        .size = std::move(*size),
        .count = *count,
        .type = parseOpenAiImagePromptType(type),
        .gridSize = json::integer(json::at(value, "grid_size")),
        .cardIndices = std::move(cardIndices),
        .createdAt = *createdAt,
    };
}

Json ElevenLabsPromptLog::toJson() const {
    Json j = Json::object();
    j["text"] = deckjson::text(text);
    j["voice_id"] = deckjson::text(voiceId);
    j["model_id"] = deckjson::text(modelId);
    j["stability"] = stability;
    j["similarity_boost"] = similarityBoost;
    j["card_index"] = cardIndex;
    j["created_at"] = deckjson::writeTime(createdAt);
    return j;
}

std::optional<ElevenLabsPromptLog> ElevenLabsPromptLog::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = json::text(json::at(value, "text"));
    auto voiceId = json::text(json::at(value, "voice_id"));
    auto modelId = json::text(json::at(value, "model_id"));
    const auto stability = json::number(json::at(value, "stability"));
    const auto similarityBoost = json::number(json::at(value, "similarity_boost"));
    const auto cardIndex = json::integer(json::at(value, "card_index"));
    const auto createdAt = deckjson::readTime(json::at(value, "created_at"));
    if (!text || !voiceId || !modelId || !stability || !similarityBoost || !cardIndex || !createdAt)
        return std::nullopt;
    return ElevenLabsPromptLog{
        .text = std::move(*text),
        .voiceId = std::move(*voiceId),
        .modelId = std::move(*modelId),
        .stability = *stability,
        .similarityBoost = *similarityBoost,
        .cardIndex = *cardIndex,
        .createdAt = *createdAt,
    };
}

DeckPromptLog DeckPromptLog::merge(const DeckPromptLog& other) const {
    DeckPromptLog merged = *this;
    merged.textRequests += other.textRequests;
    merged.imageRequests += other.imageRequests;
    merged.audioRequests += other.audioRequests;
    return merged;
}

bool DeckPromptLog::isEmpty() const {
    return textRequests.isEmpty() && imageRequests.isEmpty() && audioRequests.isEmpty();
}

namespace {

template <typename Entry>
Json writeList(const QList<Entry>& entries) {
    Json list = Json::array();
    for (const Entry& entry : entries) list.push_back(entry.toJson());
    return list;
}

template <typename Entry>
QList<Entry> readList(const Json& list) {
    QList<Entry> entries;
    if (!list.is_array()) return entries;
    for (const Json& element : list)
        if (auto entry = Entry::fromJson(element)) entries.append(std::move(*entry));
    return entries;
}

}  // namespace

Json DeckPromptLog::toJson() const {
    Json j = Json::object();
    j["text_requests"] = writeList(textRequests);
    j["image_requests"] = writeList(imageRequests);
    j["audio_requests"] = writeList(audioRequests);
    return j;
}

std::optional<DeckPromptLog> DeckPromptLog::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    return DeckPromptLog{
        .textRequests = readList<OpenAiTextPromptLog>(json::at(value, "text_requests")),
        .imageRequests = readList<OpenAiImagePromptLog>(json::at(value, "image_requests")),
        .audioRequests = readList<ElevenLabsPromptLog>(json::at(value, "audio_requests")),
    };
}
